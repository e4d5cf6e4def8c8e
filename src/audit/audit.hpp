#pragma once
// The audit log: one row per recorded change to guard rails, patterns, hooks, skills, settings, MCP entries
// and memory. Rows are only ever inserted.
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/json_text.hpp"
#include "lib/registry.hpp"

namespace velmora {

enum class AuditCategory { GuardRail, Pattern, Hook, Skill, Setting, MCP, Memory };
enum class AuditAction { Create, Update, Delete, Enable, Disable };

// Argument spellings ("guard_rail", "create", …); none for an unknown text.
std::optional<AuditCategory> audit_category_from_arg(std::string_view s);
std::optional<AuditAction> audit_action_from_arg(std::string_view s);
// Stored texts back to variants: unknown categories read as Setting, unknown actions as Update.
AuditCategory audit_category_from_stored(std::string_view s);
AuditAction audit_action_from_stored(std::string_view s);
std::string_view audit_category_name(AuditCategory c); // "GuardRail", "MCP", …
std::string_view audit_action_name(AuditAction a);     // "Create", …

struct AuditEntry {
    std::string id;
    std::string timestamp;
    AuditCategory category = AuditCategory::Setting;
    AuditAction action = AuditAction::Update;
    std::string item_id;
    std::string item_name;
    std::optional<json> old_value;
    std::optional<json> new_value;
    std::optional<std::string> reason;
    bool auto_corrected = false;
    std::optional<std::string> session_id;

    void write(JsonWriter& w) const; // as the listing replies it
};

// add_audit_entry, get_audit_log, get_audit_stats.
void register_audit_commands(Registry& reg);

} // namespace velmora
