// The compaction archive: what a conversation settled, scanned from its messages before it is compacted,
// and read back as the project context.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "context/context.hpp"
#include "context/context_internal.hpp"
#include "lib/record.hpp"
#include "lib/strict_json.hpp"

namespace velmora {

using namespace context_detail;

namespace {

// Keeps the key in the reply with null for a missing text, instead of dropping the key.
json opt_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Lines split at line feeds; "\r\n" loses its carriage return, and a final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the given text and must not outlive it. "a\r\n\nb\n" gives "a", an
    // empty line and "b"; an empty text gives no lines.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

// Lines are measured before trimming, so indentation counts toward the limits.
constexpr size_t kDecisionMinBytes = 11, kQuestionMinBytes = 6, kMaxLineBytes = 199;
// The per-message limits count matching lines, including those whose length then rules them out.
// Lengths are UTF-8 bytes, so an umlaut counts as two.
constexpr size_t kDecisionLinesPerMessage = 3, kQuestionLinesPerMessage = 5, kMaxFileWordBytes = 99;

// Works in two stages: the message must hold one of three exact phrases, then its lines are picked
// by looser words. In a message with "Entscheidung:" somewhere, a line that merely contains
// "nehmen" is therefore taken too.
void scan_decisions(std::string_view text, const std::vector<std::string_view>& lines,
                    std::vector<Decision>& out) {
    if (!contains(text, "Entscheidung:") && !contains(text, "Wir nehmen") && !contains(text, "Ich verwende")) return;
    size_t taken = 0;
    for (auto line : lines) {
        if (!contains(line, "Entscheidung") && !contains(line, "verwende") && !contains(line, "nehmen")) continue;
        // Both bounds are inclusive: "Wir nehmen X" has 12 bytes and is kept, while "Wir nehmen"
        // alone has 10 and is not. Topic is the same fixed word for every hit, and no reason is
        // extracted.
        if (line.size() >= kDecisionMinBytes && line.size() <= kMaxLineBytes)
            out.push_back(Decision{"Architektur", std::string(trim_unicode(line)), std::nullopt});
        // Counts the line even if its length kept it out. With three matching lines of which the
        // first has 250 bytes, two are stored and a fourth match is never looked at.
        if (++taken == kDecisionLinesPerMessage) break;
    }
}

void scan_questions(std::string_view text, const std::vector<std::string_view>& lines,
                    std::vector<std::string>& out) {
    if (!contains(text, "TODO") && !contains(text, "FIXME")) return;
    size_t taken = 0;
    for (auto line : lines) {
        if (!contains(line, "TODO") && !contains(line, "FIXME")) continue;
        if (line.size() >= kQuestionMinBytes && line.size() <= kMaxLineBytes)
            out.emplace_back(trim_unicode(line));
        if (++taken == kQuestionLinesPerMessage) break;
    }
}

// Takes a word for a path when it has both a slash and a dot, so "(src/main.cpp)" is stored as
// "src/main.cpp". The length is checked before the quotes and brackets are stripped.
void scan_files(std::string_view text, std::vector<std::string>& out) {
    constexpr std::string_view strip = "\"'`()";
    for (auto word : split_unicode_whitespace(text)) {
        if (!contains(word, "/") || !contains(word, ".") || word.size() > kMaxFileWordBytes) continue;
        while (!word.empty() && strip.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
        while (!word.empty() && strip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
        // The list is shared by all messages of one extraction, so a path is kept once, at the
        // place of its first mention.
        if (std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
    }
}

// The reason a parsed value is not an array, at the reader's position.
std::string not_a_sequence(std::string_view text, const json& v) {
    // Expects text that has already parsed, so something other than white space is there. For "
    // 42 " the first value byte is at 2, the end is trimmed back to 4, and the reported offset is
    // 3, the last digit; an object is reported at its opening brace.
    size_t start = 0;
    while (start < text.size() && std::string_view(" \t\n\r").find(text[start]) != std::string_view::npos) ++start;
    size_t at = start; // containers are reported at their opening bracket
    if (!v.is_object()) {
        at = text.size();
        while (at > start && std::string_view(" \t\n\r").find(text[at - 1]) != std::string_view::npos) --at;
        at = at == 0 ? 0 : at - 1; // scalars after their last byte
    }
    return json_reason::invalid_type(v, "a sequence") + strict_json::position_suffix(text, at);
}

// All or nothing: a missing column, broken JSON or one element that is not a string gives an empty
// list, so ["a", 1] yields nothing rather than "a".
std::vector<std::string> read_string_list(const std::optional<std::string>& column) {
    if (!column) return {};
    auto parsed = strict_json::parse(*column);
    if (!parsed || !parsed->value.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : parsed->value) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Also all or nothing, with one more condition: an element that repeats a key empties the list. A
// ReadError from the record reader is turned into the same empty result, so callers never see it.
std::vector<Decision> read_decision_list(const std::optional<std::string>& column) {
    if (!column) return {};
    auto parsed = strict_json::parse(*column);
    if (!parsed || !parsed->value.is_array()) return {};
    std::vector<Decision> out;
    try {
        for (size_t i = 0; i < parsed->value.size(); ++i) {
            // The duplicate check asks about the element's own place in the parsed text, such as
            // /0 for the first one, because the finished JSON object no longer shows a repeated
            // key.
            if (parsed->has_duplicate_key_at(json::json_pointer() / i)) return {};
            RecordReader r(parsed->value[i], "Decision", {"topic", "decision", "reason"});
            out.push_back(Decision{r.text("topic"), r.text("decision"), r.opt_text("reason")});
        }
    } catch (const ReadError&) {
        return {};
    }
    return out;
}

json decisions_json(const std::vector<Decision>& ds) {
    json out = json::array();
    for (const auto& d : ds) out.push_back(d.to_json());
    return out;
}

} // namespace

json Decision::to_json() const {
    return json{{"topic", topic}, {"decision", decision}, {"reason", opt_json(reason)}};
}

// extract_context_before_compacting picks its column texts out of this object by key. A list key
// renamed only here would be stored there as "null" and read back as an empty list.
json CompactingArchiveEntry::to_json() const {
    return json{{"session_id", session_id},         {"extracted_at", extracted_at},
                {"decisions", decisions_json(decisions)}, {"open_questions", open_questions},
                {"key_insights", key_insights},     {"mentioned_files", mentioned_files},
                {"mentioned_tools", mentioned_tools}};
}

json ProjectContext::to_json() const {
    return json{{"rirova_md_summary", opt_json(rirova_md_summary)},
                {"decisions", decisions_json(decisions)},
                {"open_todos", open_todos},
                {"key_insights", key_insights}};
}

// Messages are scanned in order and add to the same lists. Only decisions, open questions and
// files are filled; insights and tools stay empty. The time is passed in by the caller and stored
// as given.
Result<CompactingArchiveEntry> extract_archive(const std::string& session_id, std::string_view messages_json,
                                               std::string extracted_at) {
    auto parsed = strict_json::parse(messages_json);
    if (!parsed) return err(parsed.error());
    if (!parsed->value.is_array()) return err(not_a_sequence(messages_json, parsed->value));

    CompactingArchiveEntry entry{session_id, std::move(extracted_at), {}, {}, {}, {}, {}};
    for (const auto& message : parsed->value) {
        // A view into the parsed document, which stays alive for the whole loop; get_ref avoids a
        // temporary copy that the view would outlive. A message that is no object, or whose
        // content is not a string, leaves the text empty and adds nothing.
        std::string_view text;
        if (message.is_object()) {
            auto it = message.find("content");
            if (it != message.end() && it->is_string()) text = it->get_ref<const std::string&>();
        }
        auto lines = lines_of(text);
        scan_decisions(text, lines, entry.decisions);
        scan_questions(text, lines, entry.open_questions);
        scan_files(text, entry.mentioned_files);
    }
    return entry;
}

// Several extractions of one session leave several rows, and only the one with the greatest
// extracted_at text is read; older rows are not merged in.
std::optional<CompactingArchiveEntry> load_latest_archive_entry(const sql::Connection& db,
                                                                const std::string& session_id) {
    auto st = db.prepare(
        "SELECT session_id, extracted_at, decisions, open_questions, key_insights, mentioned_files, mentioned_tools\n"
        "FROM compacting_archive WHERE session_id = ?1 ORDER BY extracted_at DESC LIMIT 1");
    st.bind(1, session_id);
    if (!st.step()) return std::nullopt;
    CompactingArchiveEntry e;
    e.session_id = column_text(st, 0, "session_id");
    e.extracted_at = column_text(st, 1, "extracted_at");
    // A list whose text does not decode comes back empty without costing the other lists of the
    // row.
    e.decisions = read_decision_list(column_opt_text(st, 2, "decisions"));
    e.open_questions = read_string_list(column_opt_text(st, 3, "open_questions"));
    e.key_insights = read_string_list(column_opt_text(st, 4, "key_insights"));
    e.mentioned_files = read_string_list(column_opt_text(st, 5, "mentioned_files"));
    e.mentioned_tools = read_string_list(column_opt_text(st, 6, "mentioned_tools"));
    return e;
}

// Each section appears only if its list has entries. A decision without a reason renders as "-
// Architektur: Wir nehmen X"; a reason would follow in parentheses.
std::string render_project_context(const ProjectContext& ctx) {
    std::vector<std::string> parts;
    if (!ctx.decisions.empty()) {
        parts.emplace_back("**Getroffene Entscheidungen:**");
        for (const auto& d : ctx.decisions)
            parts.push_back(fmt::format("- {}: {}{}", d.topic, d.decision,
                                        d.reason ? fmt::format(" ({})", *d.reason) : std::string()));
    }
    if (!ctx.open_todos.empty()) {
        parts.emplace_back("**Offene TODOs:**");
        for (const auto& t : ctx.open_todos) parts.push_back(fmt::format("- [ ] {}", t));
    }
    if (!ctx.key_insights.empty()) {
        parts.emplace_back("**Wichtige Erkenntnisse:**");
        for (const auto& k : ctx.key_insights) parts.push_back(fmt::format("- {}", k));
    }
    // The empty text matters to get_full_context, which uses it to leave out the separator.
    if (parts.empty()) return "";
    // Headings and entries are all single parts, so a blank line stands between any two of them,
    // entries of one section included.
    return fmt::format("<project-context>\n{}\n</project-context>", fmt::join(parts, "\n\n"));
}

} // namespace velmora
