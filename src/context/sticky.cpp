// Sticky entries: the context schema, reading and classifying the entries, and the text for the agent.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "context/context.hpp"
#include "context/context_internal.hpp"
#include "db/database.hpp"
#include "lib/log.hpp"
#include "lib/record.hpp"
#include "lib/strict_json.hpp"
#include "memory/memory.hpp"

namespace velmora {

using namespace context_detail;

// Turns rows of sticky_context into one block of prompt text. Both build_sticky_context overloads
// go through build_sticky_context_of, which holds the Database lock while it makes sure the tables
// exist, loads the entries by ascending priority, sorts them by key into a StickyContextView and
// renders that view. Memory entries marked for auto-load are appended from the same locked
// Database. The load order carries through to the end: it sets the order of credentials and rules
// in the text and decides which user info and project survive.
const char* const kContextSchema = R"SQL(
-- Sticky Context (Schicht 1)
CREATE TABLE IF NOT EXISTS sticky_context (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    priority INTEGER DEFAULT 2,
    updated_at TEXT NOT NULL
);

-- Compacting-Archiv
CREATE TABLE IF NOT EXISTS compacting_archive (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    extracted_at TEXT NOT NULL,
    decisions TEXT,
    open_questions TEXT,
    key_insights TEXT,
    mentioned_files TEXT,
    mentioned_tools TEXT
);
CREATE INDEX IF NOT EXISTS idx_archive_session ON compacting_archive(session_id);

-- Context-Failures (für Prompt-Optimierung)
CREATE TABLE IF NOT EXISTS context_failures (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    context_type TEXT NOT NULL,
    expected TEXT,
    actual TEXT,
    resolved INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_failures_session ON context_failures(session_id);
)SQL";

// IF NOT EXISTS makes the batch repeatable, so build_sticky_context_of can run it before each
// read.
void ensure_context_schema(const sql::Connection& db) {
    try {
        db.exec_batch(kContextSchema);
    } catch (const sql::SqlError&) {
        // Dropped on purpose: the statement that needs the table reports it by name.
    }
}

// The key alone decides the kind, and the comparison is case-sensitive. user_info must match in
// full, while the others match by prefix: "project:current" is a Project, but "user_info2" falls
// through to Other and build_sticky_view drops it.
StickyKeyKind sticky_key_kind(std::string_view key) {
    if (key == "user_info") return StickyKeyKind::UserInfo;
    if (key.starts_with("cred:")) return StickyKeyKind::Credential;
    if (key.starts_with("project:")) return StickyKeyKind::Project;
    if (key.starts_with("rule:")) return StickyKeyKind::Rule;
    return StickyKeyKind::Other;
}

namespace {

// A stored value as one record: one JSON value with no key given twice; anything else is unreadable.
template <class T, class Read> std::optional<T> read_record(std::string_view text, Read read) {
    // T appears only in the return type, so callers name it explicitly. The duplicate check looks
    // at the top level and runs before read, because a lookup by name could not tell which of two
    // equal keys was meant.
    auto parsed = strict_json::parse(text);
    if (!parsed || parsed->has_duplicate_key_at_top()) return std::nullopt;
    try {
        return read(parsed->value);
    } catch (const ReadError&) {
        // Only ReadError becomes "unreadable"; another exception type thrown by the reader still
        // reaches the caller.
        return std::nullopt;
    }
}

// Both branches are spelled as json so that the conditional has one type. An absent value becomes
// an explicit null, which keeps the key present in the reply.
json opt_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

} // namespace

std::optional<CredentialHint> CredentialHint::read(std::string_view text) {
    // The result is built in the member order of CredentialHint, since the braces assign by
    // position; name and host are required, the other two may be absent.
    return read_record<CredentialHint>(text, [](const json& v) {
        RecordReader r(v, "CredentialHint", {"name", "host", "db_or_path", "inject_pattern"});
        return CredentialHint{r.text("name"), r.text("host"), r.opt_text("db_or_path"), r.opt_text("inject_pattern")};
    });
}

json CredentialHint::to_json() const {
    return json{{"name", name}, {"host", host}, {"db_or_path", opt_json(db_or_path)},
                {"inject_pattern", opt_json(inject_pattern)}};
}

std::optional<ProjectInfo> ProjectInfo::read(std::string_view text) {
    return read_record<ProjectInfo>(text, [](const json& v) {
        RecordReader r(v, "ProjectInfo", {"id", "name", "current_phase", "working_dir"});
        return ProjectInfo{r.text("id"), r.text("name"), r.opt_text("current_phase"), r.opt_text("working_dir")};
    });
}

json ProjectInfo::to_json() const {
    return json{{"id", id}, {"name", name}, {"current_phase", opt_json(current_phase)},
                {"working_dir", opt_json(working_dir)}};
}

json StickyContextView::to_json() const {
    json creds = json::array();
    for (const auto& c : active_credentials) creds.push_back(c.to_json());
    return json{{"user_info", opt_json(user_info)},
                {"active_credentials", std::move(creds)},
                {"current_project", current_project ? current_project->to_json() : json(nullptr)},
                {"critical_rules", critical_rules}};
}

// One row with a wrong column type or a priority outside int32 throws and fails the whole read,
// not just that row. Rows of equal priority come in no order that the query fixes.
std::vector<StickyEntry> load_sticky_entries(const sql::Connection& db) {
    auto st = db.prepare("SELECT key, value, priority FROM sticky_context ORDER BY priority ASC");
    std::vector<StickyEntry> out;
    while (st.step()) {
        // The range check in column_integer runs before the cast, so the narrowing to int32_t
        // cannot change the value.
        out.push_back(StickyEntry{column_text(st, 0, "key"), column_text(st, 1, "value"),
                                  static_cast<int32_t>(column_integer(st, 2, "priority",
                                                                      std::numeric_limits<int32_t>::min(),
                                                                      std::numeric_limits<int32_t>::max()))});
    }
    return out;
}

// Expects the entries in ascending priority. User info and rules are taken as raw text;
// credentials and projects must parse, and an entry that doesn't is skipped without disturbing
// what was collected before it.
StickyContextView build_sticky_view(const std::vector<StickyEntry>& entries) {
    StickyContextView view;
    for (const auto& e : entries) {
        switch (sticky_key_kind(e.key)) {
        // A plain assignment, so with several such entries the last one would stay.
        case StickyKeyKind::UserInfo: view.user_info = e.value; break;
        case StickyKeyKind::Credential:
            if (auto c = CredentialHint::read(e.value)) view.active_credentials.push_back(std::move(*c));
            break;
        case StickyKeyKind::Project:
            // The last readable one wins, so the project switch (priority 10) beats the panel's entries.
            if (auto p = ProjectInfo::read(e.value)) view.current_project = std::move(*p);
            break;
        case StickyKeyKind::Rule: view.critical_rules.push_back(e.value); break;
        case StickyKeyKind::Other: break;
        }
    }
    return view;
}

// Each part appears only when it has content, and a view without any yields an empty string
// instead of an empty tag pair. Credentials show name, host and path, but inject_pattern is left
// out of the text.
std::string render_critical_context(const StickyContextView& view) {
    std::vector<std::string> lines;
    if (view.user_info) lines.push_back(fmt::format("**User:** {}", *view.user_info));
    if (const auto& p = view.current_project) {
        lines.push_back(fmt::format("**Projekt:** {} (Phase: {})", p->name, p->current_phase.value_or("unbekannt")));
        if (p->working_dir) lines.push_back(fmt::format("**Arbeitsverzeichnis:** {}", *p->working_dir));
    }
    if (!view.active_credentials.empty()) {
        lines.emplace_back("**Verfügbare Zugänge (NICHT nachfragen!):**");
        // Name A, host B and path C give "- A: B / C"; without a path the line is "- A: B".
        for (const auto& c : view.active_credentials)
            lines.push_back(fmt::format("- {}: {}{}", c.name, c.host,
                                        c.db_or_path ? fmt::format(" / {}", *c.db_or_path) : std::string()));
    }
    if (!view.critical_rules.empty()) {
        lines.emplace_back("**Kritische Regeln:**");
        for (const auto& r : view.critical_rules) lines.push_back(fmt::format("- {}", r));
    }
    if (lines.empty()) return "";
    return fmt::format("<critical-context>\n{}\n</critical-context>", fmt::join(lines, "\n"));
}

// ---- Auto-load memory ----

std::vector<AutoLoadMemory> autoload_memory_of(const std::vector<MemoryEntry>& entries) {
    std::vector<AutoLoadMemory> out;
    for (const auto& e : entries)
        if (e.auto_load)
            out.push_back(AutoLoadMemory{e.key, std::string(memory_category_name(e.category)), nlohmann::json(e.value)});
    return out;
}

std::string render_memory_section(const std::vector<AutoLoadMemory>& entries) {
    if (entries.empty()) return "";
    std::string out = "\n\n## Persistentes Gedächtnis\n";
    // dump() writes JSON text, so a string value appears in quotes with its escapes, which also
    // keeps a line break inside it from splitting the list item.
    for (const auto& e : entries) out += fmt::format("- **{}** ({}): {}\n", e.key, e.category, e.value.dump());
    return out;
}

namespace {
constexpr std::string_view kCurrentProjectKey = "project:current";

// The pointer carries three cases: nullptr uses the stored project, a pointer to an empty optional
// drops the stored current project, and a pointer to a value puts that text in its place. A
// missing Database or a failed read of the sticky entries gives nullopt.
std::optional<std::string> build_sticky_context_of(App& app, const std::optional<std::string>* project) {
    auto db = app.state<Database>();
    if (!db) return std::nullopt;
    // The guard lives until the return, so sticky entries and memory are read under one lock.
    auto g = db->lock();
    const auto& conn = g->conn();
    ensure_context_schema(conn);
    std::vector<StickyEntry> entries;
    try {
        entries = load_sticky_entries(conn);
    } catch (const sql::SqlError&) {
        return std::nullopt;
    }
    if (project) {
        // Only the exact key is removed. Other "project:" entries stay and can still supply the
        // project when the override is empty or unreadable.
        std::erase_if(entries, [](const StickyEntry& e) { return e.key == kCurrentProjectKey; });
        // with the priority of a project switch, as stored
        if (*project) entries.push_back(StickyEntry{std::string(kCurrentProjectKey), **project, 10});
    }
    // No sticky entry: the memory is not consulted, so auto-load entries alone never reach the agent.
    if (entries.empty()) return std::nullopt;
    auto view = build_sticky_view(entries);

    // A failed memory read leaves the memory section out and keeps the rest.
    auto loaded = load_memory_entries(*g);
    auto memory = loaded ? autoload_memory_of(*loaded) : std::vector<AutoLoadMemory>{};
    std::string section = render_memory_section(memory);
    if (!memory.empty()) logf("🧠 {} Auto-Load Memory-Einträge in Context injiziert", memory.size());

    std::string text = render_critical_context(view) + section;
    // Entries may exist and still render to nothing, for example when their keys are all of kind
    // Other and no memory is auto-loaded. The trimmed copy serves only this test; the text goes
    // out with its leading line breaks.
    if (trim_unicode(text).empty()) return std::nullopt;
    return text;
}
} // namespace

std::optional<std::string> build_sticky_context(App& app) { return build_sticky_context_of(app, nullptr); }

// Passes the address of the optional even when it is empty, which is what separates "no current
// project" from the overload that keeps the stored one.
std::optional<std::string> build_sticky_context(App& app, const std::optional<std::string>& project) {
    return build_sticky_context_of(app, &project);
}

} // namespace velmora
