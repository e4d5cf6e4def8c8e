// Monitor events, the error tracker and the database statistics through the real dispatcher.
#include <thread>

#include "store_fixture.hpp"

using namespace velmora;
using velmora::testing::StdoutCapture;
using velmora::testing::StoreTest;

namespace {

// Checks the commands for monitor events, repeated errors and table counts, with each test
// starting from an empty database. Events go in one by one with event and save_monitor_event, or
// in bulk with insert_events, which writes the table directly. Either way an insert fires the
// trigger that removes events older than seven days, so events meant to stay carry dates in 2099.
// Error rows are built up through track_error or inserted with known counts. Replies are compared
// as whole JSON values or exact error texts, and scalar reads what they leave out.
json event(const std::string& id, const std::string& ts, const std::string& type = "tool") {
    return {{"id", id},          {"timestamp", ts},      {"event_type", type}, {"summary", "s " + id},
            {"details", "{}"},   {"agent_id", "a1"},     {"session_id", nullptr}, {"duration_ms", 12},
            {"error", nullptr}};
}

// Rows inserted in one statement, with timestamps far enough ahead that the seven-day trigger keeps them.
void insert_events(int n, const char* type, const std::function<void(const std::string&)>& exec) {
    // The type is also the id prefix, so runs of different types do not collide; a second run of
    // the same type would. For "tool" and i = 1000 the row is tool-1000 at 00:16:40. n must be at
    // least 1, or the statement ends after VALUES and is not valid SQL.
    std::string sql = "INSERT INTO monitor_events (id, timestamp, event_type, summary) VALUES ";
    for (int i = 0; i < n; ++i)
        sql += fmt::format("{}('{}-{:04}', '2099-01-01T00:{:02}:{:02}.000Z', '{}', 's')", i ? "," : "", type, i,
                           (i / 60) % 60, i % 60, type);
    // exec is handed in because the fixture's own is a protected member, out of reach for a free
    // function.
    exec(sql);
}

} // namespace

TEST_F(StoreTest, MonitorEventsOnAnEmptyTable) {
    EXPECT_EQ(ok("load_monitor_events"), json::array());
    EXPECT_EQ(ok("load_monitor_events_by_type", {{"eventType", "api"}}), json::array());
    EXPECT_EQ(ok("get_monitor_stats"), json::array());
    StdoutCapture cap;
    EXPECT_EQ(ok("clear_all_monitor_events"), 0);
    // The line is printed even when nothing was deleted, unlike a compaction that folds nothing.
    EXPECT_EQ(cap.text(), "🗑️ 0 Monitor-Events gelöscht\n");
}

TEST_F(StoreTest, MonitorEventsAreStoredListedFilteredAndCounted) {
    json e1 = event("e1", "2099-01-01T10:00:00.000Z", "api");
    // Differs from the others only in the case of its type, to show that filter and statistics
    // keep "API" and "api" apart.
    json e2 = event("e2", "2099-01-01T11:00:00.000Z", "API");
    json e3 = event("e3", "2099-01-01T12:00:00.000Z", "api");
    // Details are stored as plain text, so a value that is not valid JSON must come back
    // unchanged.
    e2["details"] = "kein JSON {";
    // The four required fields alone; the other five must load as null.
    json minimal = {{"id", "e4"}, {"timestamp", "2099-01-01T09:00:00.000Z"}, {"event_type", "weird"}, {"summary", "m"}};
    for (const json& e : {e1, e2, e3, minimal}) EXPECT_EQ(ok("save_monitor_event", {{"event", e}}), nullptr);

    json all = ok("load_monitor_events");
    ASSERT_EQ(all.size(), 4u);
    // Newest first: 12:00, 11:00, 10:00, and then the minimal event of 09:00, although that was
    // saved last.
    EXPECT_EQ(all[0], e3);
    EXPECT_EQ(all[1]["details"], "kein JSON {");
    EXPECT_EQ(all[3], (json{{"id", "e4"}, {"timestamp", "2099-01-01T09:00:00.000Z"}, {"event_type", "weird"},
                            {"summary", "m"}, {"details", nullptr}, {"agent_id", nullptr}, {"session_id", nullptr},
                            {"duration_ms", nullptr}, {"error", nullptr}}));
    EXPECT_TRUE(all[0]["duration_ms"].is_number_integer());

    json api = ok("load_monitor_events_by_type", {{"eventType", "api"}});
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[0]["id"], "e3");
    EXPECT_EQ(api[1]["id"], "e1");
    EXPECT_EQ(ok("load_monitor_events_by_type", {{"eventType", "api"}, {"limit", 1}}).size(), 1u);

    json stats = ok("get_monitor_stats");
    std::map<std::string, int> counts;
    // Each entry is a pair of type and count; collecting them in a map leaves their order
    // unchecked.
    for (const auto& pair : stats) counts[pair[0]] = pair[1];
    EXPECT_EQ(counts, (std::map<std::string, int>{{"API", 1}, {"api", 2}, {"weird", 1}}));

    // Saving an existing id replaces the whole row.
    ok("save_monitor_event", {{"event", {{"id", "e1"}, {"timestamp", "2099-01-01T10:00:00.000Z"},
                                         {"event_type", "api"}, {"summary", "neu"}}}});
    // Joining with NULL in SQL gives NULL for the whole text, hence the ifnull. The old details
    // and the duration of 12 are gone, so a save replaces the row and does not merge into it.
    EXPECT_EQ(scalar("SELECT summary || '|' || ifnull(details, 'NULL') || '|' || ifnull(duration_ms, 'NULL') "
                     "FROM monitor_events WHERE id = 'e1'"),
              "neu|NULL|NULL");

    // The array form.
    ok("save_monitor_event", {{"event", json::array({"e5", "2099-01-02T00:00:00.000Z", "hook", "h", nullptr, nullptr,
                                                     nullptr, 7, nullptr})}});
    // e5 is a day later than the rest, so a limit of 1 picks it; the 7 stood in the eighth place
    // of the array.
    EXPECT_EQ(ok("load_monitor_events", {{"limit", 1}})[0]["duration_ms"], 7);

    StdoutCapture cap;
    // Five ids, e1 to e5: saving e1 twice added no row.
    EXPECT_EQ(ok("clear_all_monitor_events"), 5);
    EXPECT_EQ(cap.text(), "🗑️ 5 Monitor-Events gelöscht\n");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM monitor_events"), "0");
}

TEST_F(StoreTest, MonitorEventArgumentErrors) {
    const std::string prefix = "invalid args `event` for command `save_monitor_event`: ";
    json frac = event("x", "t");
    frac["duration_ms"] = 12.5;
    json huge = event("x", "t");
    // One more than the largest signed 64-bit integer, so it is a whole number that still does not
    // fit.
    huge["duration_ms"] = 9223372036854775808ULL;
    json no_id = event("x", "t");
    no_id.erase("id");
    json null_id = event("x", "t");
    // A null in a required field is a type error, while the same field left out is reported as
    // missing.
    null_id["id"] = nullptr;
    // Both timestamp and summary are missing, and only the first in field order is reported.
    json no_two = {{"id", "x"}, {"event_type", "t"}};
    struct Row {
        const char* name;
        json ev;
        std::string reason;
    };
    const Row rows[] = {
        {"fractional duration", frac, "invalid type: floating point `12.5`, expected i64"},
        {"duration beyond i64", huge, "invalid value: integer `9223372036854775808`, expected i64"},
        {"missing id", no_id, "missing field `id`"},
        {"null id", null_id, "invalid type: null, expected a string"},
        {"first missing in field order", no_two, "missing field `timestamp`"},
        {"short array", json::array({"x", "t"}), "invalid length 2, expected struct MonitorEvent with 9 elements"},
        {"long array", json::array({"1", "2", "3", "4", nullptr, nullptr, nullptr, nullptr, nullptr, 1}),
         "invalid length 10, expected fewer elements in array"},
        {"boolean", true, "invalid type: boolean `true`, expected struct MonitorEvent"},
    };
    // Compares the whole text, so any change of wording in these errors shows up here.
    for (const auto& r : rows) EXPECT_EQ(fails("save_monitor_event", {{"event", r.ev}}), prefix + r.reason) << r.name;
    EXPECT_EQ(fails("save_monitor_event"),
              "invalid args `event` for command `save_monitor_event`: command save_monitor_event missing required key "
              "event");
    // A valid limit does not help: the missing eventType is what gets reported.
    EXPECT_EQ(fails("load_monitor_events_by_type", {{"limit", 3}}),
              "invalid args `eventType` for command `load_monitor_events_by_type`: command load_monitor_events_by_type "
              "missing required key eventType");
    EXPECT_EQ(fails("load_monitor_events", {{"limit", -1}}),
              "invalid args `limit` for command `load_monitor_events`: invalid value: integer `-1`, expected u64");
    // None of the refused events left a row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM monitor_events"), "0");
}

TEST_F(StoreTest, MonitorLimitsAndDefaults) {
    // One row more than the default of 1000 for the full list, and below one more than the default
    // of 500 for a single type, so each default visibly cuts.
    insert_events(1001, "tool", [&](const std::string& s) { exec(s); });
    insert_events(501, "api", [&](const std::string& s) { exec(s); });
    EXPECT_EQ(ok("load_monitor_events").size(), 1000u);
    EXPECT_EQ(ok("load_monitor_events", {{"limit", nullptr}}).size(), 1000u);
    // Zero is a real limit and gives an empty list; only null or a missing limit means the
    // default.
    EXPECT_EQ(ok("load_monitor_events", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("load_monitor_events", {{"limit", 5000}}).size(), 1502u);
    EXPECT_EQ(ok("load_monitor_events_by_type", {{"eventType", "api"}}).size(), 500u);
    EXPECT_EQ(ok("load_monitor_events_by_type", {{"eventType", "api"}, {"limit", 0}}), json::array());
    // The largest u64 is beyond SQLite's signed 64-bit integers, yet it must be accepted and
    // return every row of the type.
    EXPECT_EQ(ok("load_monitor_events_by_type", {{"eventType", "tool"}, {"limit", 18446744073709551615ULL}}).size(),
              1001u);
}

TEST_F(StoreTest, SevenDayTriggerComparesTimestampsAsText) {
    // Both days come from SQLite's own clock, the one date('now') uses, so they do not depend on
    // the local time zone.
    const std::string cutoff_day = scalar("SELECT date('now', '-7 days')");
    const std::string before_cutoff = scalar("SELECT date('now', '-8 days')");
    // Old rows written while no save happened (the trigger is dropped and put back by the schema).
    exec("DROP TRIGGER cleanup_old_monitor_events");
    // The two rows sit on either side of the limit: the last millisecond of the day before the
    // cut-off and the first of the cut-off day.
    exec(fmt::format("INSERT INTO monitor_events (id, timestamp, event_type, summary) VALUES "
                     "('old', '{}T23:59:59.999Z', 't', 's'), ('edge', '{}T00:00:00.000Z', 't', 's')",
                     before_cutoff, cutoff_day));
    // Running the schema again on a filled database restores the dropped trigger and must leave
    // the rows alone.
    exec(kMainSchema);
    EXPECT_EQ(ok("load_monitor_events").size(), 2u); // nothing ages out without a save

    // This save fires the trigger, which removes "old".
    ok("save_monitor_event", {{"event", event("new", "2099-01-01T00:00:00.000Z")}});
    json ids = json::array();
    for (const auto& e : ok("load_monitor_events")) ids.push_back(e["id"]);
    // The cut-off day's event stays whatever its time of day, because "T" sorts after the blank.
    EXPECT_EQ(ids, json::array({"new", "edge"}));

    // An event more than seven days old is removed by its own insert.
    ok("save_monitor_event", {{"event", event("stale", before_cutoff + "T12:00:00.000Z")}});
    // The save itself answered without an error, so a successful reply does not mean that the
    // event is still stored.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM monitor_events WHERE id = 'stale'"), "0");
}

TEST_F(StoreTest, TrackErrorCountsOccurrencesAndLinksPatterns) {
    auto track = [&](const std::string& hash, const std::string& msg, const std::string& tool) {
        return ok("track_error", {{"errorHash", hash}, {"errorMessage", msg}, {"tool", tool}});
    };
    // The reply is the number of occurrences so far and the linked pattern id, null until one is
    // set.
    EXPECT_EQ(track("h1", "erste", "Bash"), json::array({1, nullptr}));
    EXPECT_EQ(scalar("SELECT first_seen = last_seen FROM error_tracker"), "1");
    const std::string first_seen = scalar("SELECT first_seen FROM error_tracker");
    EXPECT_EQ(track("h1", "zweite", "Edit"), json::array({2, nullptr}));
    // A repeat takes over the new message but keeps the tool and the first_seen of the first
    // occurrence.
    EXPECT_EQ(scalar("SELECT error_message || '|' || tool || '|' || first_seen FROM error_tracker"),
              "zweite|Bash|" + first_seen);
    // Text comparison, and not strictly greater, because both calls can fall on the same
    // timestamp.
    EXPECT_GE(scalar("SELECT last_seen FROM error_tracker"), first_seen);

    EXPECT_EQ(ok("set_error_kb_pattern", {{"errorHash", "h1"}, {"kbPatternId", 42}}), nullptr);
    EXPECT_EQ(track("h1", "dritte", "Bash"), json::array({3, 42}));
    // Linking an unknown hash is accepted without effect: the count below shows that it creates no
    // row.
    EXPECT_EQ(ok("set_error_kb_pattern", {{"errorHash", "never"}, {"kbPatternId", 1}}), nullptr);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM error_tracker"), "1");
    EXPECT_EQ(track("", "leer", "Bash"), json::array({1, nullptr}));

    // A number in quotes is not converted.
    EXPECT_EQ(fails("set_error_kb_pattern", {{"errorHash", "h1"}, {"kbPatternId", "42"}}),
              "invalid args `kbPatternId` for command `set_error_kb_pattern`: invalid type: string \"42\", expected i64");
    EXPECT_EQ(fails("set_error_kb_pattern", {{"errorHash", "h1"}, {"kbPatternId", 4.2}}),
              "invalid args `kbPatternId` for command `set_error_kb_pattern`: invalid type: floating point `4.2`, "
              "expected i64");
    // The tool is missing as well, but errorHash is the one reported.
    EXPECT_EQ(fails("track_error", {{"errorMessage", "m"}}),
              "invalid args `errorHash` for command `track_error`: command track_error missing required key errorHash");

    // A second row with an existing hash is refused by the table itself.
    EXPECT_THROW(exec("INSERT INTO error_tracker (error_hash, error_message, tool, first_seen, last_seen) "
                      "VALUES ('h1', 'm', 't', 'f', 'l')"),
                 sql::SqlError);
}

TEST_F(StoreTest, ConcurrentTrackErrorOfANewHashCountsBoth) {
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never moves.
    std::vector<json> replies(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i)
        threads.emplace_back([&, i] {
            // i is captured by value because the loop variable changes while the threads run.
            replies[i] = call("track_error", {{"errorHash", "race"}, {"errorMessage", "m"}, {"tool", "t"}}).value;
        });
    // The replies may be read only after every thread has finished.
    for (auto& t : threads) t.join();
    std::vector<int> counts;
    for (const auto& r : replies) counts.push_back(r.at(0));
    // Threads finish in any order, so the counts are sorted. Each of 1 to 8 must appear once: a
    // lost update would show as a repeated number, and an error reply, being no array, would make
    // at(0) throw.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(StoreTest, ErrorStatsMostFrequentFirst) {
    EXPECT_EQ(ok("get_error_stats"), json::array());
    std::string sql = "INSERT INTO error_tracker (error_hash, error_message, tool, occurrence_count, first_seen, "
                      "last_seen, kb_pattern_id) VALUES ";
    // Counts rise from 1 to 25 in insertion order, so the reply must sort by count to put h24
    // first; only h24 has a pattern.
    for (int i = 0; i < 25; ++i)
        sql += fmt::format("{}('h{}', 'm{}', 'Bash', {}, 'f', 'l', {})", i ? "," : "", i, i, i + 1,
                           i == 24 ? "7" : "NULL");
    exec(sql);
    json stats = ok("get_error_stats");
    // Without a limit the reply stops at 20 of the 25 rows.
    ASSERT_EQ(stats.size(), 20u);
    EXPECT_EQ(stats[0], json::array({"h24", "m24", "Bash", 25, 7}));
    EXPECT_EQ(stats[1], json::array({"h23", "m23", "Bash", 24, nullptr}));
    EXPECT_EQ(ok("get_error_stats", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("get_error_stats", {{"limit", 100}}).size(), 25u);
}

TEST_F(StoreTest, DatabaseStatisticsCountTheGuardTablesAndThePages) {
    json fresh = ok("get_db_stats");
    std::vector<std::string> keys;
    for (auto& [k, v] : fresh.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"permissions", "audit_entries", "memory_entries", "patterns", "db_size_kb"}));
    EXPECT_EQ(fresh["permissions"], 0);
    // The same whole-number division as the reply: 50 pages of 4096 bytes would give 200. Nothing
    // is written between the two reads, so they must agree.
    EXPECT_EQ(fresh["db_size_kb"], std::stoull(scalar("SELECT page_count * page_size / 1024 FROM "
                                                      "pragma_page_count(), pragma_page_size()")));
    exec("INSERT INTO permissions (id, pattern, created_at) VALUES ('p1', 'ls', 'c'), ('p2', 'cat', 'c');"
         "INSERT INTO memory (id, category, key, value) VALUES ('m1', 'c', 'k', '1');");
    // init_database answers with the same statistics as get_db_stats, as the comparison below
    // shows.
    json after = ok("init_database");
    EXPECT_EQ(after["permissions"], 2);
    EXPECT_EQ(after["audit_entries"], 0);
    EXPECT_EQ(after["memory_entries"], 1);
    EXPECT_EQ(after, ok("get_db_stats"));

    exec("DROP TABLE patterns");
    // One missing table fails the whole command; there is no partial reply.
    EXPECT_EQ(fails("get_db_stats"), "no such table: patterns");
    EXPECT_EQ(ok("get_setting", {{"key", "x"}}), nullptr); // the connection stays usable
}
