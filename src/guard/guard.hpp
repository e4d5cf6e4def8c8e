#pragma once
// Guard rails: blocked command patterns, allow/deny permissions and the risk check of a proposed tool action.
#include <cstdint>
#include <memory>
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

enum class PermissionType { Session, Permanent };
enum class PermissionAction { Allow, Deny };
enum class RiskLevel { Safe, Moderate, Critical, Blocked };

struct Permission {
    std::string id;
    std::string pattern;
    std::optional<std::string> tool;
    std::optional<std::string> path_pattern;
    PermissionType permission_type = PermissionType::Permanent;
    PermissionAction action = PermissionAction::Allow;
    std::string created_at;
    uint32_t use_count = 0;
    std::optional<std::string> last_used;

    json to_json() const;
};

struct GuardRails {
    std::vector<std::string> blocked_patterns;
    std::vector<Permission> permanent_permissions;
    std::vector<Permission> session_permissions;

    // Built at assembly with the 13 default blocked patterns and no permissions.
    static GuardRails with_defaults();
};

// One result row of "SELECT id, pattern, tool, path_pattern, action, created_at, use_count, last_used FROM
// permissions" as a permanent Permission, or the error of the first column that cannot be read. The stored
// action is Allow only when it reads exactly "allow"; every other text is Deny.
Result<Permission> read_permission_row(sql::Stmt& row);

// Set-up: loads the permanent permissions from the database into GuardRails (locks Database, then
// GuardRails). A row that cannot be read is skipped with a warning; the readable rows still load. A row
// whose action is neither "allow" nor "deny" loads as Deny, with a warning.
void load_permanent_permissions(App& app);

// The wildcard rule: "*" covers everything; one "*" splits into a prefix and a suffix that are tested
// separately; otherwise the text must equal the pattern. Byte for byte, case-sensitive.
bool matches_pattern(std::string_view pattern, std::string_view text);
// Whether the path begins with one of the production locations (byte for byte, as written).
bool is_production_path(std::string_view path);
// A permission pattern that would cover the command and actions like it.
std::string suggest_pattern(std::string_view command);

// Where an action runs: its working directory and the user's home, both absolute.
struct ActionSite {
    std::string cwd;
    std::string home;
    // The process's working directory and home.
    static ActionSite of_process();
};

// The action check on one state of GuardRails: the blocked, matched or open reply (keys alphabetical). The
// risk is that of what the line runs (through runners, shells, interpreters and programs that run
// commands, and where it writes and what it reads). Every path is judged where it leads: a relative one
// from the working directory (and from each place a cd on the line goes), "..", "." and doubled slashes
// taken, symbolic links followed where the file system has them. An allow rule covers a command line only
// when it covers each of its simple commands (without their redirections and comments, also with their
// paths resolved) and each command those start, and none of them writes outside the working directory; a
// line that hands commands to a program running them unseen is covered by "*" alone. A deny rule covers
// it when it covers any one of those commands in any of those forms. A
// rule's path pattern is matched against the path given, or without one against a file tool's file or the
// working directory, and for a shell line against each path its words name (an allow needs all of them,
// a deny one).
json check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path);
json check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path, const ActionSite& site);

// The same in two steps. Judging an action (the blocked test, the risk, the texts and paths the rules
// match) asks the file system where paths lead, so the command does it before it locks GuardRails;
// deciding then only reads the rules, under the lock.
struct JudgedAction {
    struct State;
    std::unique_ptr<State> state;
    JudgedAction();
    JudgedAction(JudgedAction&&) noexcept;
    ~JudgedAction();
};
JudgedAction judge_action(const std::vector<std::string>& blocked_patterns, const std::string& tool,
                          const std::string& command, const std::optional<std::string>& path,
                          const ActionSite& site);
json decide_action(const GuardRails& rails, JudgedAction& judged);

// get_blocked_patterns, get_permissions, add_permission, remove_permission, check_action.
void register_guard_commands(Registry& reg);

} // namespace velmora
