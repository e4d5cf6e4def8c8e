/*
 * Keeps memory entries and patterns in two database tables and registers the commands that load,
 * list, save, delete and match them. Records arrive through the strict from_json readers, are
 * bound into SQL statements, and leave again through to_json. Stored rows are read more leniently
 * than incoming records: an unknown category or a value that is not JSON still gives an entry. The
 * commands share one managed Database and hold its lock while they use it.
 */
#include "memory/memory.hpp"

#include <fmt/format.h>

#include <array>

#include "guard/rows.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

// The position is the enum's numeric value: names are cast to MemoryCategory by index and looked
// up by it, so the order must match the enum's.
constexpr std::array<std::string_view, 6> kCategoryNames = {"Critical",  "Pattern", "Preference",
                                                            "GuardRail", "Hook",    "Skill"};

// A stored value text back to JSON: one whole JSON value, or else the text itself as a JSON string.
json parse_stored_value(const std::string& text) {
    // The text 42 gives a number, while hello is no JSON and gives the string "hello". Text the
    // strict reader refuses for its nesting depth also comes back as a string.
    auto parsed = strict_json::parse(text);
    return parsed ? std::move(parsed->value) : json(text);
}

// Throws instead of returning an error, so the handlers can use the result without a check. They
// keep the shared pointer in a local declared before the lock, so the lock is released first.
std::shared_ptr<Managed<Database>> need_database(App& app) {
    auto db = app.state<Database>();
    if (!db) throw CommandError("Datenbank nicht verfügbar");
    return db;
}

// The strict counterpart of memory_category_from_stored: names must match exactly, case included,
// so "hook" is refused where "Hook" is read.
MemoryCategory read_category(const json& v) {
    if (!v.is_string()) throw ReadError(json_reason::invalid_type(v, "enum MemoryCategory"));
    const auto& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < kCategoryNames.size(); ++i)
        if (kCategoryNames[i] == s) return static_cast<MemoryCategory>(i);
    // Built from the name table, so the message lists each accepted name: `Critical`, `Pattern`
    // and so on, with a comma before all but the first.
    std::string expected;
    for (auto name : kCategoryNames)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
    throw ReadError(fmt::format("unknown variant `{}`, expected one of {}", shown(s), expected));
}

// keep is a plain function pointer, so a lambda passed here cannot capture anything. The order of
// the entries is preserved.
json entries_json(const std::vector<MemoryEntry>& entries, bool (*keep)(const MemoryEntry&)) {
    json out = json::array();
    for (const auto& e : entries)
        if (keep(e)) out.push_back(e.to_json());
    return out;
}

// The caller must hold the database lock. Columns are read by position, so the SELECT list and the
// indexes below have to change together. The query has no ORDER BY, so callers cannot count on a
// row order. A CommandError thrown on the way becomes the error result.
Result<std::vector<Pattern>> load_patterns(const Database& db) {
    try {
        auto st =
            db.prepare("SELECT id, name, description, trigger_text, old_approach, new_approach, reason, "
                       "occurrence_count, auto_corrected, created_at, updated_at FROM patterns");
        std::vector<Pattern> out;
        while (st.step()) {
            Pattern p;
            p.id = rows::text(st, 0);
            p.name = rows::text(st, 1);
            p.description = rows::text(st, 2);
            p.trigger = rows::text(st, 3);
            p.old_approach = rows::text(st, 4);
            p.new_approach = rows::text(st, 5);
            p.reason = rows::text(st, 6);
            p.occurrence_count = rows::u32(st, 7);
            p.auto_corrected = rows::flag32(st, 8);
            p.created_at = rows::text(st, 9);
            p.updated_at = rows::text(st, 10);
            out.push_back(std::move(p));
        }
        return out;
    } catch (const CommandError& e) {
        return err(e.what());
    }
}

} // namespace

// Indexes the table without a range check, so c must be one of the six values it covers.
std::string_view memory_category_name(MemoryCategory c) {
    return kCategoryNames[static_cast<size_t>(c)];
}

// An unknown stored name falls back to Pattern, so one such row does not make the whole load fail.
// If that entry is saved again, the row then holds "Pattern".
MemoryCategory memory_category_from_stored(std::string_view s) {
    for (size_t i = 0; i < kCategoryNames.size(); ++i)
        if (kCategoryNames[i] == s) return static_cast<MemoryCategory>(i);
    return MemoryCategory::Pattern;
}

// Members are written in key order, whatever order v has: {"b":1,"a":2} becomes {"a":2,"b":1}, so
// equal objects give the same text.
std::string stored_json_text(const json& v) {
    // The plain json type keeps object members in a sorted map.
    return nlohmann::json(v).dump();
}

// Only last_used is marked false and read as an optional. The value member is copied as it is,
// whatever its JSON type, while category goes through the strict read_category.
MemoryEntry MemoryEntry::from_json(const json& v) {
    MemoryEntry e;
    rows::read_object(v, "MemoryEntry",
                      {
                          {"id", true, [&](const json& m) { e.id = rows::read_text(m); }},
                          {"category", true, [&](const json& m) { e.category = read_category(m); }},
                          {"key", true, [&](const json& m) { e.key = rows::read_text(m); }},
                          {"value", true, [&](const json& m) { e.value = m; }},
                          {"sticky", true, [&](const json& m) { e.sticky = rows::read_flag(m); }},
                          {"auto_load", true, [&](const json& m) { e.auto_load = rows::read_flag(m); }},
                          {"last_used", false, [&](const json& m) { e.last_used = rows::read_opt_text(m); }},
                          {"use_count", true, [&](const json& m) { e.use_count = rows::read_u32(m); }},
                      });
    return e;
}

// Writes the member names that from_json reads. An absent last_used is written as null, so the
// member is there in each result.
json MemoryEntry::to_json() const {
    json o = json::object();
    o["id"] = id;
    o["category"] = memory_category_name(category);
    o["key"] = key;
    o["value"] = value;
    o["sticky"] = sticky;
    o["auto_load"] = auto_load;
    o["last_used"] = last_used ? json(*last_used) : json(nullptr);
    o["use_count"] = use_count;
    return o;
}

Pattern Pattern::from_json(const json& v) {
    Pattern p;
    // Makes a setter for one text member. It holds a reference into p, which is valid because the
    // setters are used up in the read_object call while p is alive.
    auto text = [](std::string& dst) { return [&dst](const json& m) { dst = rows::read_text(m); }; };
    rows::read_object(
        v, "Pattern",
        {
            {"id", true, text(p.id)},
            {"name", true, text(p.name)},
            {"description", true, text(p.description)},
            {"trigger", true, text(p.trigger)},
            {"old_approach", true, text(p.old_approach)},
            {"new_approach", true, text(p.new_approach)},
            {"reason", true, text(p.reason)},
            {"occurrence_count", true, [&](const json& m) { p.occurrence_count = rows::read_u32(m); }},
            {"auto_corrected", true, [&](const json& m) { p.auto_corrected = rows::read_flag(m); }},
            {"created_at", true, text(p.created_at)},
            {"updated_at", true, text(p.updated_at)},
        });
    return p;
}

// The member is called trigger here and in from_json, but its database column is trigger_text.
json Pattern::to_json() const {
    json o = json::object();
    o["id"] = id;
    o["name"] = name;
    o["description"] = description;
    o["trigger"] = trigger;
    o["old_approach"] = old_approach;
    o["new_approach"] = new_approach;
    o["reason"] = reason;
    o["occurrence_count"] = occurrence_count;
    o["auto_corrected"] = auto_corrected;
    o["created_at"] = created_at;
    o["updated_at"] = updated_at;
    return o;
}

// The caller must hold the database lock. As in load_patterns, the indexes follow the SELECT list
// and a CommandError becomes the error result; a single failing row therefore gives up the whole
// list.
Result<std::vector<MemoryEntry>> load_memory_entries(const Database& db) {
    try {
        auto st = db.prepare(
            "SELECT id, category, key, value, sticky, auto_load, last_used, use_count FROM memory");
        std::vector<MemoryEntry> out;
        while (st.step()) {
            MemoryEntry e;
            e.id = rows::text(st, 0);
            e.category = memory_category_from_stored(rows::text(st, 1));
            e.key = rows::text(st, 2);
            e.value = parse_stored_value(rows::text(st, 3));
            e.sticky = rows::flag32(st, 4);
            e.auto_load = rows::flag32(st, 5);
            e.last_used = rows::opt_text(st, 6);
            e.use_count = rows::u32(st, 7);
            out.push_back(std::move(e));
        }
        return out;
    } catch (const CommandError& e) {
        return err(e.what());
    }
}

// The trigger is searched as a plain substring with both sides lower-cased: the trigger "Timeout"
// matches "connection TIMEOUT after 5s". The first match in the order of the loaded rows wins. A
// failed load is an error, whereas no match is a success holding an empty optional.
Result<std::optional<Pattern>> find_matching_pattern(const Database& db, std::string_view error_message) {
    auto patterns = load_patterns(db);
    if (!patterns) return err(patterns.error());
    const std::string message = unicode_lower(error_message);
    for (auto& p : *patterns)
        if (message.find(unicode_lower(p.trigger)) != std::string::npos)
            return std::optional<Pattern>(std::move(p));
    return std::optional<Pattern>();
}

// Only posts a log line. No entries are cached here; the loading commands read the table on each
// call.
void start_memory_task() {
    runtime::post([] { log_line("🧠 Initialisiere Gedächtnis-System..."); });
}

void register_memory_commands(Registry& reg) {
    reg.add_store("load_memory", {}, [](App& app, const Args&) -> Result<json> {
        log_line("🧠 Lade Gedächtnis-System...");
        auto db = need_database(app);
        auto g = db->lock();
        auto entries = load_memory_entries(*g);
        if (!entries) return err(entries.error());
        uint64_t sticky = 0;
        json by_category = json::object();
        for (const auto& e : *entries) {
            if (e.sticky) ++sticky;
            // Indexing creates a null member for a category met for the first time, which then
            // starts at 1. Entries in Hook, Hook and Skill give {"Hook":2,"Skill":1}; a category
            // without entries does not appear.
            auto& n = by_category[std::string(memory_category_name(e.category))];
            n = n.is_null() ? uint64_t{1} : n.get<uint64_t>() + 1;
        }
        const uint64_t total = entries->size();
        logf("🧠 {} Einträge geladen ({} sticky)", total, sticky);
        return json{{"total", total}, {"sticky", sticky}, {"by_category", std::move(by_category)}};
    });

    reg.add_store("get_sticky_memory_entries", {}, [](App& app, const Args&) -> Result<json> {
        auto db = need_database(app);
        // The inner lambda ends the lock's scope as soon as the rows are loaded, so filtering and
        // building the JSON do not hold up other users of the database.
        auto entries = [&] {
            auto g = db->lock();
            return load_memory_entries(*g);
        }();
        if (!entries) return err(entries.error());
        return entries_json(*entries, [](const MemoryEntry& e) { return e.sticky; });
    });

    reg.add_store("list_memory_entries", {}, [](App& app, const Args&) -> Result<json> {
        auto db = need_database(app);
        auto entries = [&] {
            auto g = db->lock();
            return load_memory_entries(*g);
        }();
        if (!entries) return err(entries.error());
        return entries_json(*entries, [](const MemoryEntry&) { return true; });
    });

    reg.add_store("get_autoload_memory", {}, [](App& app, const Args&) -> Result<json> {
        auto db = need_database(app);
        auto g = db->lock();
        auto entries = load_memory_entries(*g);
        if (!entries) return err(entries.error());
        // Filters on auto_load alone; an entry that is sticky but not auto_load is left out.
        json out = entries_json(*entries, [](const MemoryEntry& e) { return e.auto_load; });
        logf("🧠 {} Auto-Load Einträge für Session-Start", out.size());
        return out;
    });

    reg.add_store("save_memory_entry", {arg::record<MemoryEntry>("entry")},
            [](App& app, const Args& a) -> Result<json> {
                const auto& e = a.get<MemoryEntry>("entry");
                logf("🧠 Speichere Memory: {} (sticky={}, auto_load={})", shown(e.key), e.sticky, e.auto_load);
                auto db = need_database(app);
                auto g = db->lock();
                // A row with the same id is replaced whole, use_count and last_used included, so
                // the caller has to send the complete record. The value is stored as JSON text:
                // the string "42" keeps its quotes in the column and is read back as a string, not
                // as a number. The bind order must follow the column list.
                g->prepare("INSERT OR REPLACE INTO memory (id, category, key, value, sticky, auto_load, "
                           "last_used, use_count)\n"
                           "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
                    .bind_all(e.id, memory_category_name(e.category), e.key, stored_json_text(e.value),
                              e.sticky, e.auto_load, e.last_used, e.use_count)
                    .run();
                return json(nullptr);
            });

    reg.add_store("delete_memory_entry", {arg::text("id")}, [](App& app, const Args& a) -> Result<json> {
        auto db = need_database(app);
        auto g = db->lock();
        // An id that matches no row deletes nothing and still gives null as the result.
        g->prepare("DELETE FROM memory WHERE id = ?1").bind(1, a.text("id")).run();
        return json(nullptr);
    });

    reg.add_store("save_pattern", {arg::record<Pattern>("pattern")}, [](App& app, const Args& a) -> Result<json> {
        const auto& p = a.get<Pattern>("pattern");
        logf("📝 Speichere Vorgehensweise: {}", shown(p.name));
        auto db = need_database(app);
        auto g = db->lock();
        // Replaces the whole row for an existing id, so occurrence_count and created_at also come
        // from the record; nothing is counted up here.
        g->prepare("INSERT OR REPLACE INTO patterns (id, name, description, trigger_text, old_approach, "
                   "new_approach, "
                   "reason, occurrence_count, auto_corrected, created_at, updated_at)\n"
                   "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
            .bind_all(p.id, p.name, p.description, p.trigger, p.old_approach, p.new_approach, p.reason,
                      p.occurrence_count, p.auto_corrected, p.created_at, p.updated_at)
            .run();
        return json(nullptr);
    });

    reg.add_store("detect_issue", {arg::text("errorMessage"), arg::text("context")},
            [](App& app, const Args& a) -> Result<json> {
                const auto& message = a.text("errorMessage");
                // Only the log line is cut to at most 50 bytes; the search below gets the full
                // message.
                logf("🔍 Prüfe auf bekannte Probleme: {}", cut_at_char_boundary(message, 50));
                auto db = need_database(app);
                // The lock covers loading and matching, and is released before the result is
                // turned into JSON. The found pattern is an own copy, so it stays valid
                // afterwards.
                auto found = [&] {
                    auto g = db->lock();
                    return find_matching_pattern(*g, message);
                }();
                if (!found) return err(found.error());
                // No known pattern is a normal answer, given as null, and separate from the error
                // above.
                return *found ? (*found)->to_json() : json(nullptr);
            });
}

} // namespace velmora
