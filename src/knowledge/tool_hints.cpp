// Tool hints: the entries that fit a starting tool action, found from the tool's name, its command or file
// path and an optional context text.
#include <fmt/format.h>

#include <algorithm>

#include "knowledge/internal.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace velmora::kb {

namespace {

// The views point at string literals, so a rule owns no text. One hit in any_of adds all of its
// terms: "cargo build" adds both "cargo" and "rust".
struct TermRule {
    std::vector<std::string_view> any_of; // the command contains one of these (case-sensitive)
    std::vector<std::string_view> terms;
};

const std::vector<TermRule>& bash_rules() {
    static const std::vector<TermRule> rules = {
        {{"npm", "node"}, {"npm"}},     {{"git"}, {"git"}},           {{"docker"}, {"docker"}},
        {{"cargo"}, {"cargo", "rust"}}, {{"dolibarr"}, {"dolibarr"}}, {{"mysql"}, {"mysql", "sql"}}};
    return rules;
}

const std::vector<TermRule>& path_rules() {
    static const std::vector<TermRule> rules = {
        {{"dolibarr"}, {"dolibarr"}}, {{".php"}, {"php"}}, {{".rs"}, {"rust"}}, {{".ts", ".svelte"}, {"svelte"}}};
    return rules;
}

constexpr size_t kContextWords = 10;
// Counted in bytes, not characters: "für" has 4 bytes and is dropped, "über" has 5 and stays.
constexpr size_t kContextWordMinBytes = 5;
constexpr size_t kPreviewBytes = 300;

} // namespace

// Joins the tool name, the terms of the matching rules and the longer context words with spaces.
// With "Bash", "cargo build" and "Fix the borrow checker" the result is "Bash cargo rust borrow
// checker". The tool name is always there, so the text is empty only for an empty name without
// other terms.
std::string tool_query_text(const std::string& tool, const std::optional<std::string>& command,
                            const std::optional<std::string>& context) {
    std::vector<std::string> terms{tool};
    const std::vector<TermRule>* rules = nullptr;
    if (tool == "Bash") rules = &bash_rules();
    else if (tool == "Read" || tool == "Edit" || tool == "Write") rules = &path_rules();
    // For Bash this is the command line, for Read, Edit and Write the file path. With another tool
    // rules stays null, and command adds nothing.
    if (rules && command) {
        for (const auto& rule : *rules) {
            bool applies = std::any_of(rule.any_of.begin(), rule.any_of.end(),
                                       [&](std::string_view s) { return command->find(s) != std::string::npos; });
            if (applies)
                for (auto t : rule.terms) terms.emplace_back(t);
        }
    }
    if (context) {
        auto words = split_unicode_whitespace(*context);
        // Cut before the length test below, so short words use up places too: a long eleventh word
        // is not taken even if the ten before it were all dropped.
        if (words.size() > kContextWords) words.resize(kContextWords);
        for (auto w : words) {
            if (w.size() < kContextWordMinBytes) continue;
            std::string lower = unicode_lower(w);
            // Compared in lower case with all terms so far, so "Docker" in the context does not
            // repeat the "docker" a rule has added.
            if (std::find(terms.begin(), terms.end(), lower) == terms.end()) terms.push_back(std::move(lower));
        }
    }
    std::string out;
    for (size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ' ';
        out += terms[i];
    }
    return out;
}

Result<std::vector<KnowledgeEntry>> find_tool_hints(const std::string& tool, const std::optional<std::string>& command,
                                                    const std::optional<std::string>& context) {
    auto conn = open_knowledge_connection();
    if (!conn) return err(conn.error());
    // MATCH in the WHERE clause only filters, here for rows with some relevance; priority and then
    // recency decide which three remain. MySQL needs a FULLTEXT index over exactly these three
    // columns. The search text is bound as a parameter, so quotes in a command cannot change the
    // statement.
    auto rows = conn->query("SELECT id, category, title, content, tags, priority, status,\n"
                            "related_ids, source, created_at, updated_at\n"
                            "FROM knowledge\n"
                            "WHERE status = 'active'\n"
                            "AND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n"
                            "ORDER BY priority DESC, updated_at DESC\n"
                            "LIMIT 3",
                            {tool_query_text(tool, command, context)});
    if (!rows) return err(statement_error(rows.error()));
    std::vector<KnowledgeEntry> entries;
    try {
        // One row that raises RowError fails the whole call; the entries read before it are not
        // returned.
        for (const auto& r : *rows) entries.push_back(entry_from_row(r));
    } catch (const RowError& e) {
        return err(e.what());
    }
    conn->close();
    if (!entries.empty()) {
        std::string titles;
        for (size_t i = 0; i < entries.size(); ++i) titles += (i ? ", " : "") + debug_str(shown(entries[i].title));
        logf("💡 {} Wissens-Hints geladen für Tool '{}': [{}]", entries.size(), shown(tool), titles);
    }
    return entries;
}

// Without entries the result still holds the heading and the closing tag. Content of exactly 300
// bytes is kept whole; longer content is cut without splitting a character, so the preview can be
// a little shorter, and gets "...".
std::string render_tool_hints(const std::string& tool, const std::vector<KnowledgeEntry>& entries) {
    std::string out = "<knowledge-hints>\n" + fmt::format("Relevante Informationen für {}:", tool);
    for (const auto& e : entries) {
        out += fmt::format("\n\n**{}** ({})\n", e.title, e.category);
        if (e.content.size() <= kPreviewBytes) out += e.content;
        else out += std::string(cut_at_char_boundary(e.content, kPreviewBytes)) + "...";
    }
    out += "\n</knowledge-hints>";
    return out;
}

} // namespace velmora::kb
