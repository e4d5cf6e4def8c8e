#include "guard/guard.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

#include "db/database.hpp"
#include "guard/rows.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

std::string_view type_name(PermissionType t) {
    return t == PermissionType::Session ? "Session" : "Permanent";
}
std::string_view action_name(PermissionAction a) {
    return a == PermissionAction::Allow ? "Allow" : "Deny";
}
std::string_view action_stored(PermissionAction a) {
    return a == PermissionAction::Allow ? "allow" : "deny";
}

std::string_view risk_name(RiskLevel r) {
    switch (r) {
    case RiskLevel::Safe:
        return "safe";
    case RiskLevel::Moderate:
        return "moderate";
    case RiskLevel::Critical:
        return "critical";
    case RiskLevel::Blocked:
        return "blocked";
    }
    return "moderate";
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

// Unicode white space: GLib's space classes plus the two controls they leave out (VT and NEL).
bool is_white_space(gunichar c) {
    return c == 0x0B || c == 0x85 || g_unichar_isspace(c);
}

std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> pieces;
    std::string cur;
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        if (!next) next = end;
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c < 0x110000 && is_white_space(c)) {
            if (!cur.empty()) pieces.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(p, next);
        }
        p = next;
    }
    if (!cur.empty()) pieces.push_back(std::move(cur));
    return pieces;
}

RiskLevel production_or(const std::optional<std::string>& path, RiskLevel otherwise) {
    return path && is_production_path(*path) ? RiskLevel::Critical : otherwise;
}

RiskLevel bash_risk(std::string_view command, const std::optional<std::string>& path) {
    const std::string lower = unicode_lower(command);
    const std::string_view c = lower;
    static constexpr std::array<std::string_view, 13> safe = {"ls ",    "pwd",  "echo ", "cat ",  "head ",
                                                              "tail ",  "wc ",  "grep ", "find ", "which ",
                                                              "whoami", "date", "uname"};
    for (auto p : safe)
        if (starts_with(c, p)) return RiskLevel::Safe;

    const bool dangerous = contains(c, "--force") || contains(c, " -f ") || starts_with(c, "sudo ") ||
                           starts_with(c, "su ") || contains(c, "systemctl") || contains(c, "service ") ||
                           contains(c, "docker ") || contains(c, "kubectl") || starts_with(c, "rm ") ||
                           starts_with(c, "mv ") || contains(c, "chmod ") || contains(c, "chown ");
    if (dangerous) {
        if (path && is_production_path(*path)) return RiskLevel::Critical;
        if (starts_with(c, "rm ")) return contains(c, "-r") ? RiskLevel::Critical : RiskLevel::Moderate;
        return RiskLevel::Critical;
    }

    static constexpr std::array<std::string_view, 6> development = {"npm ",   "cargo ", "git ",
                                                                    "mkdir ", "touch ", "cp "};
    for (auto p : development)
        if (starts_with(c, p)) return contains(c, "git push") ? RiskLevel::Critical : RiskLevel::Moderate;
    return RiskLevel::Moderate;
}

bool covers(const Permission& p, const std::string& tool, const std::string& command,
            const std::optional<std::string>& path) {
    if (p.tool && *p.tool != tool) return false;
    if (path && p.path_pattern && !matches_pattern(*p.path_pattern, *path)) return false;
    return matches_pattern(p.pattern, command);
}

template <class T> std::shared_ptr<Managed<T>> need(App& app, const char* what) {
    auto s = app.state<T>();
    if (!s) throw CommandError(fmt::format("{} nicht verfügbar", what));
    return s;
}

} // namespace

json Permission::to_json() const {
    json o = json::object();
    o["id"] = id;
    o["pattern"] = pattern;
    o["tool"] = tool ? json(*tool) : json(nullptr);
    o["path_pattern"] = path_pattern ? json(*path_pattern) : json(nullptr);
    o["permission_type"] = type_name(permission_type);
    o["action"] = action_name(action);
    o["created_at"] = created_at;
    o["use_count"] = use_count;
    o["last_used"] = last_used ? json(*last_used) : json(nullptr);
    return o;
}

GuardRails GuardRails::with_defaults() {
    GuardRails g;
    g.blocked_patterns = {"rm -rf /",
                          "rm -rf /*",
                          "rm -rf ~",
                          "git push --force origin main",
                          "git push --force origin master",
                          "git push -f origin main",
                          "DROP DATABASE",
                          "DROP TABLE",
                          "TRUNCATE TABLE",
                          "> /dev/sda",
                          "mkfs.",
                          "dd if=/dev/zero",
                          ":(){:|:&};:"};
    return g;
}

Result<Permission> read_permission_row(sql::Stmt& row) {
    try {
        Permission p;
        p.id = rows::text(row, 0);
        p.pattern = rows::text(row, 1);
        p.tool = rows::opt_text(row, 2);
        p.path_pattern = rows::opt_text(row, 3);
        // Read without regard to case: a hand-written "Deny" must never turn into an allow rule.
        p.action =
            iequals_ascii(rows::text(row, 4), "deny") ? PermissionAction::Deny : PermissionAction::Allow;
        p.created_at = rows::text(row, 5);
        p.use_count = rows::u32(row, 6);
        p.last_used = rows::opt_text(row, 7);
        p.permission_type = PermissionType::Permanent;
        return p;
    } catch (const CommandError& e) {
        return err(e.what());
    }
}

void load_permanent_permissions(App& app) {
    auto db = app.state<Database>();
    auto rails = app.state<GuardRails>();
    if (!db || !rails) return;
    // The rows are read under the Database lock alone and added under the GuardRails lock alone: the
    // permission commands hold GuardRails, then Database, and no code may take the two the other way round.
    std::vector<Permission> loaded;
    {
        auto dbg = db->lock();
        try {
            auto st = dbg->prepare(
                "SELECT id, pattern, tool, path_pattern, action, created_at, use_count, last_used "
                "FROM permissions");
            // One unreadable row must not drop the others (deny rules included): skip it and say which.
            while (st.step()) {
                auto p = read_permission_row(st);
                if (!p) {
                    auto id = st.column_type(0) == SQLITE_TEXT ? st.text(0) : std::string("(unlesbar)");
                    logf("⚠️ Permission {} übersprungen: {}", shown(id), p.error());
                    continue;
                }
                loaded.push_back(std::move(*p));
            }
        } catch (const CommandError& e) {
            logf("⚠️ Permissions konnten nicht vollständig geladen werden: {}", e.what());
        }
    }
    auto g = rails->lock();
    for (auto& p : loaded) {
        auto& list = p.permission_type == PermissionType::Permanent ? g->permanent_permissions
                                                                    : g->session_permissions;
        list.push_back(std::move(p));
    }
    logf("🛡️ {} permanente Permissions geladen",
         g->permanent_permissions.size() + g->session_permissions.size());
}

bool matches_pattern(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return true;
    if (std::count(pattern.begin(), pattern.end(), '*') == 1) {
        const auto star = pattern.find('*');
        const auto prefix = pattern.substr(0, star);
        const auto suffix = pattern.substr(star + 1);
        return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix &&
               text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
    }
    return pattern == text;
}

bool is_production_path(std::string_view path) {
    static constexpr std::array<std::string_view, 5> prefixes = {"/var/www/prod", "/var/www/production",
                                                                 "/opt/prod", "/home/prod", "/srv/prod"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return starts_with(path, p); });
}

RiskLevel assess_risk(std::string_view tool, std::string_view command,
                      const std::optional<std::string>& path) {
    if (tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "WebFetch" || tool == "WebSearch")
        return RiskLevel::Safe;
    if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit")
        return production_or(path, RiskLevel::Moderate);
    if (tool == "Bash") return bash_risk(command, path);
    return RiskLevel::Moderate;
}

std::string suggest_pattern(std::string_view command) {
    if (starts_with(command, "npm install ")) return "npm install *";
    if (starts_with(command, "git commit ")) return "git commit *";
    if (starts_with(command, "cargo ")) {
        auto pieces = split_white_space(command);
        if (pieces.size() >= 2) return "cargo " + pieces[1] + " *";
    }
    return std::string(command);
}

json check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path) {
    const std::string lower = unicode_lower(command);
    for (const auto& blocked : rails.blocked_patterns) {
        if (contains(lower, unicode_lower(blocked)))
            return json{{"allowed", false},
                        {"reason", "Diese Aktion ist aus Sicherheitsgründen blockiert."},
                        {"risk", risk_name(RiskLevel::Blocked)}};
    }
    const RiskLevel risk = assess_risk(tool, command, path);
    for (const auto* list : {&rails.session_permissions, &rails.permanent_permissions}) {
        for (const auto& p : *list) {
            if (!covers(p, tool, command, path)) continue;
            return json{{"allowed", p.action == PermissionAction::Allow},
                        {"matched_rule", p.id},
                        {"risk", risk_name(risk)}};
        }
    }
    const bool allowed = risk == RiskLevel::Safe;
    return json{{"allowed", allowed},
                {"needs_confirmation", !allowed},
                {"risk", risk_name(risk)},
                {"suggested_pattern", suggest_pattern(command)}};
}

void register_guard_commands(Registry& reg) {
    reg.add("get_blocked_patterns", {}, [](App& app, const Args&) -> Result<json> {
        auto rails = need<GuardRails>(app, "GuardRails");
        auto patterns = rails->lock()->blocked_patterns;
        return json(patterns);
    });

    reg.add("get_permissions", {}, [](App& app, const Args&) -> Result<json> {
        auto rails = need<GuardRails>(app, "GuardRails");
        std::vector<Permission> all;
        {
            auto g = rails->lock();
            all = g->permanent_permissions;
            all.insert(all.end(), g->session_permissions.begin(), g->session_permissions.end());
        }
        json out = json::array();
        for (const auto& p : all)
            out.push_back(p.to_json());
        return out;
    });

    reg.add_store("add_permission",
            {arg::text("pattern"), arg::opt_text("tool"), arg::opt_text("pathPattern"),
             arg::text("permissionType"), arg::text("action")},
            [](App& app, const Args& a) -> Result<json> {
                auto rails = need<GuardRails>(app, "GuardRails");
                auto g = rails->lock();
                Permission p;
                const auto& type = a.text("permissionType");
                if (type == "session")
                    p.permission_type = PermissionType::Session;
                else if (type == "permanent")
                    p.permission_type = PermissionType::Permanent;
                else
                    return err("Ungültiger Permission-Typ");
                const auto& action = a.text("action");
                if (action == "allow")
                    p.action = PermissionAction::Allow;
                else if (action == "deny")
                    p.action = PermissionAction::Deny;
                else
                    return err("Ungültige Aktion");
                p.id = new_uuid();
                p.pattern = a.text("pattern");
                p.tool = a.opt<std::string>("tool");
                p.path_pattern = a.opt<std::string>("pathPattern");
                p.created_at = now_local();

                if (p.permission_type == PermissionType::Session) {
                    g->session_permissions.push_back(p);
                } else {
                    // The rule goes live only once its row is written, so a failed write leaves nothing
                    // behind that would vanish at the next start.
                    auto db = need<Database>(app, "Datenbank");
                    try {
                        auto dbg = db->lock();
                        dbg->prepare(
                               "INSERT OR REPLACE INTO permissions (id, pattern, tool, path_pattern, action, "
                               "created_at, use_count, last_used) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
                            .bind_all(p.id, p.pattern, p.tool, p.path_pattern, action_stored(p.action),
                                      p.created_at, p.use_count, p.last_used)
                            .run();
                    } catch (const CommandError& e) {
                        return err(e.what());
                    }
                    g->permanent_permissions.push_back(p);
                }
                logf("✅ Permission hinzugefügt: {}", p.id);
                return json(p.id);
            });

    reg.add_store("remove_permission", {arg::text("id")}, [](App& app, const Args& a) -> Result<json> {
        const auto& id = a.text("id");
        auto rails = need<GuardRails>(app, "GuardRails");
        auto g = rails->lock();
        auto drop = [&](std::vector<Permission>& list) {
            list.erase(
                std::remove_if(list.begin(), list.end(), [&](const Permission& p) { return p.id == id; }),
                list.end());
        };
        drop(g->permanent_permissions);
        drop(g->session_permissions);
        auto db = need<Database>(app, "Datenbank");
        try {
            auto dbg = db->lock();
            dbg->prepare("DELETE FROM permissions WHERE id = ?1").bind(1, id).run();
        } catch (const CommandError& e) {
            // The rule is gone for this run, but its row would bring it back at the next start: say so.
            return err(e.what());
        }
        logf("🗑️ Permission entfernt: {}", shown(id));
        return json(nullptr);
    });

    reg.add("check_action", {arg::text("tool"), arg::text("command"), arg::opt_text("path")},
            [](App& app, const Args& a) -> Result<json> {
                auto rails = need<GuardRails>(app, "GuardRails");
                auto g = rails->lock();
                return check_action(*g, a.text("tool"), a.text("command"), a.opt<std::string>("path"));
            });
}

} // namespace velmora
