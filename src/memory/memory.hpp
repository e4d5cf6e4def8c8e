#pragma once
// Memory: remembered facts (entries with a JSON value under a category) and learned patterns with the
// issue detection that recognises them in failed tool output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/registry.hpp"
#include "lib/result.hpp"

namespace velmora {

enum class MemoryCategory { Critical, Pattern, Preference, GuardRail, Hook, Skill };

// The variant name: the one spelling used in arguments, in the `category` column and in replies.
std::string_view memory_category_name(MemoryCategory c);
// A stored category text back to its variant; anything that is not an exact name reads as Pattern.
MemoryCategory memory_category_from_stored(std::string_view s);

struct MemoryEntry {
    std::string id;
    MemoryCategory category = MemoryCategory::Pattern;
    std::string key;
    json value;
    bool sticky = false;
    bool auto_load = false;
    std::optional<std::string> last_used;
    uint32_t use_count = 0;

    // The `entry` argument: an object; throws ReadError with the reader's reason.
    static MemoryEntry from_json(const json& v);
    json to_json() const;
};

// Every memory entry in the table's stored order. The caller holds the Database lock. The first row that
// cannot be read ends the read with its error text; no partial list.
Result<std::vector<MemoryEntry>> load_memory_entries(const Database& db);

struct Pattern {
    std::string id;
    std::string name;
    std::string description;
    std::string trigger; // column trigger_text
    std::string old_approach;
    std::string new_approach;
    std::string reason;
    uint32_t occurrence_count = 0;
    bool auto_corrected = false;
    std::string created_at;
    std::string updated_at;

    static Pattern from_json(const json& v);
    json to_json() const;
};

// The first stored pattern (in stored order) whose lower-cased trigger occurs in the lower-cased message.
// The caller holds the Database lock.
Result<std::optional<Pattern>> find_matching_pattern(const Database& db, std::string_view error_message);

// Compact JSON text with object members sorted by key: the stored form of JSON values.
std::string stored_json_text(const json& v);

// The memory start-up task, started on the runtime by the set-up step.
void start_memory_task();

// load_memory, get_sticky_memory_entries, get_autoload_memory, list_memory_entries, save_memory_entry,
// delete_memory_entry, save_pattern, detect_issue.
void register_memory_commands(Registry& reg);

} // namespace velmora
