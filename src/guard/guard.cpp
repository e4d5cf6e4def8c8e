/*
 * Keeps the allow and deny rules in step between the GuardRails state in memory and the
 * permissions table, and offers them as commands. Set-up reads the table's rows into memory, and
 * listing and checking then use the in-memory lists. Adding a permanent rule or removing a rule
 * writes the table first and changes memory once that has succeeded, with the GuardRails lock held
 * across both steps. A check copies the blocked patterns, judges the action with no lock held,
 * then locks again to weigh it against the rules.
 */
#include "guard/guard.hpp"

#include <algorithm>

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
// The spelling used in the table's action column, lower case where action_name gives "Allow" and
// "Deny" for JSON. add_permission writes it and read_permission_row compares against it, so
// changing the text here would turn allow rows already stored into Deny at the next load.
std::string_view action_stored(PermissionAction a) {
    return a == PermissionAction::Allow ? "allow" : "deny";
}

// Ends the command with a CommandError when the state is missing, so handlers can use the result
// without a null test. A missing database, for example, gives "Datenbank nicht verfügbar".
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
    // An unset optional becomes null instead of being left out, so the object has the same nine
    // keys for every rule.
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
    // The header states the number of entries, so its comment must change along with this list.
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
    // The indexes are positions in the SELECT of load_permanent_permissions, so the two must
    // change together. A CommandError from a column becomes an error result, which lets the caller
    // skip one row and go on with its loop.
    try {
        Permission p;
        p.id = rows::text(row, 0);
        p.pattern = rows::text(row, 1);
        p.tool = rows::opt_text(row, 2);
        p.path_pattern = rows::opt_text(row, 3);
        // Only the stored form of an allow rule allows: any other text ("Deny", "block", a typo) denies.
        p.action = rows::text(row, 4) == action_stored(PermissionAction::Allow) ? PermissionAction::Allow
                                                                                  : PermissionAction::Deny;
        p.created_at = rows::text(row, 5);
        p.use_count = rows::u32(row, 6);
        p.last_used = rows::opt_text(row, 7);
        // The type is not among the selected columns; add_permission writes rows for permanent
        // rules alone.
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
        // An error while preparing or stepping ends the loop, but the rows collected before it
        // stay in loaded and are still added below.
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
                // The raw text is read again because p->action has already folded unknown values
                // into Deny. A row holding "Deny" with a capital D therefore loads as a deny rule
                // and is also logged.
                const auto action = st.text(4);
                if (action != action_stored(PermissionAction::Allow) &&
                    action != action_stored(PermissionAction::Deny))
                    logf("⚠️ Permission {} hat die unbekannte Aktion {} und gilt als Deny", shown(p->id),
                         debug_str(shown(action)));
                loaded.push_back(std::move(*p));
            }
        } catch (const CommandError& e) {
            logf("⚠️ Permissions konnten nicht vollständig geladen werden: {}", e.what());
        }
    }
    // Rows are appended without clearing the lists, so this must run once: a second call would
    // list the stored rules twice.
    auto g = rails->lock();
    for (auto& p : loaded) {
        auto& list = p.permission_type == PermissionType::Permanent ? g->permanent_permissions
                                                                    : g->session_permissions;
        list.push_back(std::move(p));
    }
    logf("🛡️ {} permanente Permissions geladen",
         g->permanent_permissions.size() + g->session_permissions.size());
}

void register_guard_commands(Registry& reg) {
    reg.add("get_blocked_patterns", {}, [](App& app, const Args&) -> Result<json> {
        auto rails = need<GuardRails>(app, "GuardRails");
        // The temporary guard lasts until the end of this statement, so the patterns are copied
        // here and turned into JSON after the lock is released.
        auto patterns = rails->lock()->blocked_patterns;
        return json(patterns);
    });

    reg.add("get_permissions", {}, [](App& app, const Args&) -> Result<json> {
        auto rails = need<GuardRails>(app, "GuardRails");
        std::vector<Permission> all;
        {
            auto g = rails->lock();
            // Both lists are copied under one lock, permanent rules first, so the reply shows a
            // single state; the JSON is built without the lock.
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
                // The accepted words are lower case, unlike the "Session" and "Allow" that
                // get_permissions returns, so sending those back is refused. Type and action are
                // both checked before a list or the table is touched, so a refused request changes
                // nothing.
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
                    // A session rule gets no row, so it needs no database and is gone when the
                    // process ends.
                    g->session_permissions.push_back(p);
                } else {
                    // The rule goes live only once its row is written, so a failed write leaves nothing
                    // behind that would vanish at the next start.
                    auto db = need<Database>(app, "Datenbank");
                    // The Database lock covers just the write, while GuardRails stays locked. A
                    // failure returns from the catch, before the push_back below is reached.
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
        // The id does not tell which kind of rule it names, so the database is required even for a
        // session rule; without it the command ends here and the lists stay as they are.
        auto db = need<Database>(app, "Datenbank");
        try {
            auto dbg = db->lock();
            // Deleting an id that has no row is no error in SQL, which is how a session rule gets
            // past this step. An unknown id passes the same way, and the command still answers
            // null.
            dbg->prepare("DELETE FROM permissions WHERE id = ?1").bind(1, id).run();
        } catch (const CommandError& e) {
            // The row stays and would bring the rule back at the next start: keep the rule for this run too,
            // so the list, the check and the next start all agree.
            return err(e.what());
        }
        auto drop = [&](std::vector<Permission>& list) {
            list.erase(
                std::remove_if(list.begin(), list.end(), [&](const Permission& p) { return p.id == id; }),
                list.end());
        };
        drop(g->permanent_permissions);
        drop(g->session_permissions);
        logf("🗑️ Permission entfernt: {}", shown(id));
        return json(nullptr);
    });

    // It asks the file system where paths lead: on the pool for blocking calls.
    reg.add_blocking("check_action", {arg::text("tool"), arg::text("command"), arg::opt_text("path")},
            [](App& app, const Args& a) -> Result<json> {
                auto rails = need<GuardRails>(app, "GuardRails");
                // The blocked patterns never change; the file system is asked without the lock held.
                const auto blocked = rails->lock()->blocked_patterns;
                auto judged = judge_action(blocked, a.text("tool"), a.text("command"),
                                           a.opt<std::string>("path"), ActionSite::of_process());
                // The second lock reads the rules as they are now, so one added or removed while
                // the paths were looked up already counts. decide_action works on a reference into
                // the locked state, so g must live until it returns.
                auto g = rails->lock();
                return decide_action(*g, judged);
            });
}

} // namespace velmora
