#pragma once
// Sticky context, compaction archive, full and project context, and context failures.
//
// The context tables live in velmora.db beside the main schema but are created on demand by
// ensure_context_schema, the first time a context operation needs them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/registry.hpp"
#include "lib/result.hpp"

namespace velmora {

// ---- Sticky entries ----

struct StickyEntry {
    std::string key;
    std::string value;
    int32_t priority = 2;
};

// What a sticky key means: exactly "user_info", or a leading "cred:", "project:" or "rule:" (case-sensitive).
enum class StickyKeyKind { UserInfo, Credential, Project, Rule, Other };
StickyKeyKind sticky_key_kind(std::string_view key);

// A hint that an access exists and where; it has no field for a secret.
struct CredentialHint {
    std::string name;
    std::string host;
    std::optional<std::string> db_or_path;
    std::optional<std::string> inject_pattern;

    // Reads a stored value: one JSON object (or array of the four values), nothing after it, no key twice.
    static std::optional<CredentialHint> read(std::string_view text);
    json to_json() const;
};

struct ProjectInfo {
    std::string id;
    std::string name;
    std::optional<std::string> current_phase;
    std::optional<std::string> working_dir;

    static std::optional<ProjectInfo> read(std::string_view text);
    json to_json() const;
};

struct StickyContextView {
    std::optional<std::string> user_info;
    std::vector<CredentialHint> active_credentials;
    std::optional<ProjectInfo> current_project;
    std::vector<std::string> critical_rules;

    json to_json() const;
};

// Runs the context schema as one batch; a failure is dropped (a later statement then reports the table).
void ensure_context_schema(const sql::Connection& db);
extern const char* const kContextSchema;

// All entries, ascending priority; the first row that cannot be read fails the whole read.
std::vector<StickyEntry> load_sticky_entries(const sql::Connection& db); // throws sql::SqlError
StickyContextView build_sticky_view(const std::vector<StickyEntry>& entries);

// The "<critical-context>" block, or "" when the view has nothing to say.
std::string render_critical_context(const StickyContextView& view);

// ---- Auto-load memory entries, as the sticky context renders them ----

struct AutoLoadMemory {
    std::string key;
    std::string category; // the category's name
    nlohmann::json value; // the plain json type: object members sorted, as the memory stores them
};

struct MemoryEntry;
// The memory entries whose auto_load is set, in the memory's own order.
std::vector<AutoLoadMemory> autoload_memory_of(const std::vector<MemoryEntry>& entries);

// "\n\n## Persistentes Gedächtnis\n" and one line per entry, or "" when there are none.
std::string render_memory_section(const std::vector<AutoLoadMemory>& entries);

// The sticky context sent to the agent with every message, or none. Locks Database itself: callers must
// not hold it.
std::optional<std::string> build_sticky_context(App& app);
// The same with `project` as the sticky project entry ("project:current") in place of the stored one (none:
// without a project): a text that waited goes out with the project it was typed under.
std::optional<std::string> build_sticky_context(App& app, const std::optional<std::string>& project);

// ---- Compaction archive ----

struct Decision {
    std::string topic;
    std::string decision;
    std::optional<std::string> reason;

    json to_json() const;
};

struct CompactingArchiveEntry {
    std::string session_id;
    std::string extracted_at;
    std::vector<Decision> decisions;
    std::vector<std::string> open_questions;
    std::vector<std::string> key_insights;
    std::vector<std::string> mentioned_files;
    std::vector<std::string> mentioned_tools;

    json to_json() const;
};

// Scans the messages (a JSON array of {role, content}) for decisions, open points and file paths. Fails
// with the JSON reader's text when messages_json is not one JSON array.
Result<CompactingArchiveEntry> extract_archive(const std::string& session_id, std::string_view messages_json,
                                               std::string extracted_at);

// The newest archive row of a session (by extracted_at text), none without a row; throws sql::SqlError.
std::optional<CompactingArchiveEntry> load_latest_archive_entry(const sql::Connection& db,
                                                                const std::string& session_id);

struct ProjectContext {
    std::optional<std::string> rirova_md_summary;
    std::vector<Decision> decisions;
    std::vector<std::string> open_todos;
    std::vector<std::string> key_insights;

    json to_json() const;
};

// The "<project-context>" block, or "" when there is nothing in it.
std::string render_project_context(const ProjectContext& ctx);

void register_context_commands(Registry& reg);

} // namespace velmora
