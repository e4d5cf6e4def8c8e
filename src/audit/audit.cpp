/*
 * Registers three commands that write, list and count audit rows, and translates category and
 * action values between their several spellings. A new entry goes from argument text to enum to
 * stored text; the listing takes the stored text back to an enum and replies with its display
 * name. Both directions draw on two constexpr tables that are indexed by enum value. Each command
 * fetches the shared Database and holds its lock while its statements run, and a missing Database
 * ends the command with a CommandError.
 */
#include "audit/audit.hpp"

#include <array>
#include <ctime>
#include <limits>

#include "db/database.hpp"
#include "guard/rows.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "memory/memory.hpp"

namespace velmora {

namespace {

// One category in three spellings: name goes out in replies and log lines, arg is what a command
// caller sends, stored is the column text. They differ in more than case: GuardRail is
// "guard_rail" as an argument but "guardrail" in the table.
struct CategorySpelling {
    AuditCategory category;
    std::string_view name, arg, stored;
};
// Rows must stand in the order of the AuditCategory enumerators, because category_stored and
// audit_category_name index by the enum's number. GuardRail is 0 and so reads row 0; a category
// inserted in the middle of the enum needs its row at the same place here.
constexpr std::array<CategorySpelling, 7> kCategories = {{
    {AuditCategory::GuardRail, "GuardRail", "guard_rail", "guardrail"},
    {AuditCategory::Pattern, "Pattern", "pattern", "pattern"},
    {AuditCategory::Hook, "Hook", "hook", "hook"},
    {AuditCategory::Skill, "Skill", "skill", "skill"},
    {AuditCategory::Setting, "Setting", "setting", "setting"},
    {AuditCategory::MCP, "MCP", "mcp", "mcp"},
    {AuditCategory::Memory, "Memory", "memory", "memory"},
}};

// Actions need no separate argument spelling: audit_action_from_arg compares against the stored
// text.
struct ActionSpelling {
    AuditAction action;
    std::string_view name, stored;
};
// Same rule as for kCategories: row order equals enumerator order, so Delete, number 2, finds
// "delete" in row 2.
constexpr std::array<ActionSpelling, 5> kActions = {{
    {AuditAction::Create, "Create", "create"},
    {AuditAction::Update, "Update", "update"},
    {AuditAction::Delete, "Delete", "delete"},
    {AuditAction::Enable, "Enable", "enable"},
    {AuditAction::Disable, "Disable", "disable"},
}};

// The index is not checked, so the value must be a declared enumerator; the lookups in this file
// return nothing else.
std::string_view category_stored(AuditCategory c) {
    return kCategories[static_cast<size_t>(c)].stored;
}
std::string_view action_stored(AuditAction a) {
    return kActions[static_cast<size_t>(a)].stored;
}

// A stored value text as JSON; text that is not JSON reads as null.
std::optional<json> parse_value(const std::optional<std::string>& text) {
    // An absent value and unreadable text both end as none, and the listing then writes null for
    // either, so one bad value does not cost the whole reply.
    if (!text) return std::nullopt;
    auto parsed = strict_json::parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed->value);
}

// Today in the machine's local time zone as year-month-day, the prefix that get_audit_stats
// matches timestamps against. The text takes ten characters and a terminator, which fits the
// buffer of 16.
std::string local_date_today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Returns the shared handle, not a lock. Callers keep the handle in a local variable and lock it
// themselves, so that it outlives the guard taken from it.
std::shared_ptr<Managed<Database>> need_database(App& app) {
    auto db = app.state<Database>();
    if (!db) throw CommandError("Datenbank nicht verfügbar");
    return db;
}

} // namespace

// Exact and case-sensitive: "guard_rail" is found, while "GuardRail" and the stored form
// "guardrail" give none.
std::optional<AuditCategory> audit_category_from_arg(std::string_view s) {
    for (const auto& c : kCategories)
        if (c.arg == s) return c.category;
    return std::nullopt;
}

std::optional<AuditAction> audit_action_from_arg(std::string_view s) {
    for (const auto& a : kActions)
        if (a.stored == s) return a.action;
    return std::nullopt;
}

// Reads more leniently than the argument lookup: both guard rail spellings are accepted. "setting"
// is absent from the loop because the fallback already yields it; a newly added category must join
// the loop, or its rows would list as Setting.
AuditCategory audit_category_from_stored(std::string_view s) {
    if (s == "guardrail" || s == "guard_rail") return AuditCategory::GuardRail;
    for (auto c : {AuditCategory::Pattern, AuditCategory::Hook, AuditCategory::Skill, AuditCategory::MCP,
                   AuditCategory::Memory})
        if (category_stored(c) == s) return c;
    return AuditCategory::Setting;
}

// "update" is left to the fallback in the same way, so a new action has to be added to this loop
// as well.
AuditAction audit_action_from_stored(std::string_view s) {
    for (auto a : {AuditAction::Create, AuditAction::Delete, AuditAction::Enable, AuditAction::Disable})
        if (action_stored(a) == s) return a;
    return AuditAction::Update;
}

std::string_view audit_category_name(AuditCategory c) {
    return kCategories[static_cast<size_t>(c)].name;
}
std::string_view audit_action_name(AuditAction a) {
    return kActions[static_cast<size_t>(a)].name;
}

// Every key is written even when its value is missing, so a reader can count on a fixed set of
// fields. The old and new values go out as nested JSON, not as quoted text.
void AuditEntry::write(JsonWriter& w) const {
    auto stored = [&](const char* key, const std::optional<json>& v) {
        w.key(key);
        v ? w.json_value(*v) : w.null();
    };
    w.begin_object()
        .field("id", id)
        .field("timestamp", timestamp)
        .field("category", audit_category_name(category))
        .field("action", audit_action_name(action))
        .field("item_id", item_id)
        .field("item_name", item_name);
    stored("old_value", old_value);
    stored("new_value", new_value);
    w.field("reason", reason).field("auto_corrected", auto_corrected).field("session_id", session_id).end_object();
}

void register_audit_commands(Registry& reg) {
    reg.add_store("add_audit_entry",
            {arg::text("category"), arg::text("action"), arg::text("itemId"), arg::text("itemName"),
             arg::opt_value("oldValue"), arg::opt_value("newValue"), arg::opt_text("reason"),
             arg::flag("autoCorrected")},
            [](App& app, const Args& a) -> Result<json> {
                // Both spellings are checked before the Database is fetched, so an unknown one
                // returns an error and leaves no row behind. The category is checked first and is
                // the one reported when both are wrong.
                auto category = audit_category_from_arg(a.text("category"));
                if (!category) return err(fmt::format("Unbekannte Kategorie: {}", shown(a.text("category"))));
                auto action = audit_action_from_arg(a.text("action"));
                if (!action) return err(fmt::format("Unbekannte Aktion: {}", shown(a.text("action"))));
                // Id and time are taken before waiting for the lock, so the timestamp marks when
                // the command ran, not when the insert got its turn.
                const std::string id = new_uuid();
                const std::string timestamp = now_local();
                const auto& item_name = a.text("itemName");

                auto db = need_database(app);
                auto g = db->lock();
                // A missing value stays none instead of becoming a JSON text, which keeps "not
                // given" distinct in the column; parse_value is the way back.
                auto text_of = [](const std::optional<json>& v) -> std::optional<std::string> {
                    if (!v) return std::nullopt;
                    return stored_json_text(*v);
                };
                // The bound values follow the column list by position, so a new column must be
                // added at the same place in both. The last one, session_id, is an empty optional:
                // entries added by this command carry no session.
                g->prepare(
                     "INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name, old_value, "
                     "new_value, reason, auto_corrected, session_id) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
                    .bind_all(id, timestamp, category_stored(*category), action_stored(*action),
                              a.text("itemId"), item_name, text_of(a.opt<json>("oldValue")),
                              text_of(a.opt<json>("newValue")), a.opt<std::string>("reason"),
                              a.get<bool>("autoCorrected"), std::optional<std::string>())
                    .run();
                logf("📋 Audit: {} {} - {}", audit_action_name(*action), audit_category_name(*category),
                     shown(item_name));
                return json(nullptr);
            });

    // Lists the newest entries first by comparing timestamp texts, 50 of them when no limit is
    // given. A limit of 0 yields an empty array.
    reg.add_store("get_audit_log", {arg::opt_u64("limit")}, [](App& app, const Args& a) -> Result<JsonReply> {
        const uint64_t limit = a.opt<uint64_t>("limit").value_or(50);
        auto db = need_database(app);
        std::vector<AuditEntry> entries;
        {
            // The lock covers only the reading. Rows are copied into entries first, and the JSON
            // is built after this block ends, so a long listing does not hold up other users of
            // the database.
            auto g = db->lock();
            auto st = g->prepare(
                "SELECT id, timestamp, category, action, item_id, item_name, old_value, new_value, "
                "reason, auto_corrected, session_id FROM audit_log ORDER BY timestamp DESC LIMIT ?1");
            // LIMIT takes a signed 64-bit value; anything larger means "all" just the same.
            st.bind(1, static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max())));
            while (st.step()) {
                AuditEntry e;
                // The column numbers follow the order of the SELECT list above; changing that list
                // means renumbering these reads.
                e.id = rows::text(st, 0);
                e.timestamp = rows::text(st, 1);
                e.category = audit_category_from_stored(rows::text(st, 2));
                e.action = audit_action_from_stored(rows::text(st, 3));
                e.item_id = rows::text(st, 4);
                e.item_name = rows::text(st, 5);
                e.old_value = parse_value(rows::opt_text(st, 6));
                e.new_value = parse_value(rows::opt_text(st, 7));
                e.reason = rows::opt_text(st, 8);
                e.auto_corrected = rows::flag32(st, 9);
                e.session_id = rows::opt_text(st, 10);
                entries.push_back(std::move(e));
            }
        }
        JsonWriter w;
        w.begin_array();
        for (const auto& e : entries) e.write(w);
        w.end_array();
        return JsonReply(std::move(w));
    });

    reg.add_store("get_audit_stats", {}, [](App& app, const Args&) -> Result<json> {
        auto db = need_database(app);
        auto g = db->lock();
        // Runs a counting query with at most one text parameter. The result of step is not
        // examined because COUNT(*) without grouping yields one row even on an empty table.
        auto count = [&](const char* sql, std::optional<std::string> param = std::nullopt) -> uint64_t {
            auto st = g->prepare(sql);
            if (param) st.bind(1, *param);
            st.step();
            return static_cast<uint64_t>(st.i64(0));
        };
        const uint64_t total = count("SELECT COUNT(*) FROM audit_log");
        const uint64_t auto_corrected = count("SELECT COUNT(*) FROM audit_log WHERE auto_corrected = 1");
        // The date is bound and the wildcard appended in SQL, so a row counts when its timestamp
        // text begins with today's local date. A timestamp format that does not start with
        // year-month-day would make this count 0.
        const uint64_t today =
            count("SELECT COUNT(*) FROM audit_log WHERE timestamp LIKE ?1 || '%'", local_date_today());
        return json{{"total", total}, {"auto_corrected", auto_corrected}, {"today", today}};
    });
}

} // namespace velmora
