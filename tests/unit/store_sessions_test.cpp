// Settings and sessions through the real dispatcher on a real database file.
#include <regex>

#include <map>
#include <thread>

#include "scoped_state.hpp"
#include "store_fixture.hpp"

using namespace velmora;
using velmora::testing::StdoutCapture;
using velmora::testing::StoreTest;

namespace {
// The fraction is optional but has 3, 6 or 9 digits when present, and the offset is numeric with
// either sign: "2026-01-01T00:00:00.123+01:00" matches, while a trailing Z or a one-digit fraction
// does not. regex_match compares the whole text, so no anchors are needed.
const std::regex kLocalRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");
// The same shape with the offset fixed to +00:00. Every text that matches this also matches
// kLocalRfc3339, so only this pattern can show that a time was stored in UTC.
const std::regex kUtcRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
// A version 4 UUID in lower case: the third group must start with 4, and the fourth with 8, 9, a
// or b, which are the variant bits 10.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
} // namespace

TEST_F(StoreTest, SettingsAreReadAsStoredAndNeverDefaulted) {
    // An absent key replies null while a stored empty text replies "", so a caller can tell "never
    // set" from "set to nothing".
    EXPECT_EQ(ok("get_setting", {{"key", "agent_mode"}}), nullptr);
    EXPECT_EQ(ok("get_all_settings"), json::object());

    EXPECT_EQ(ok("set_setting", {{"key", "agent_mode"}, {"value", ""}}), nullptr);
    EXPECT_EQ(ok("get_setting", {{"key", "agent_mode"}}), "");
    // The second write to the same key must replace the row; the count of 1 below would be 2 if it
    // were added.
    ok("set_setting", {{"key", "agent_mode"}, {"value", "team"}});
    EXPECT_EQ(ok("get_setting", {{"key", "agent_mode"}}), "team");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'agent_mode'"), "1");
    // No WHERE is needed, since agent_mode is the only row at this point.
    EXPECT_TRUE(std::regex_match(scalar("SELECT updated_at FROM settings"), kLocalRfc3339));
    // Keys are exact: another case is another setting.
    EXPECT_EQ(ok("get_setting", {{"key", "Agent_Mode"}}), nullptr);

    ok("set_setting", {{"key", "rirova_model"}, {"value", "orion"}});
    // A size of 2 also shows that the failed lookup of "Agent_Mode" left no row behind.
    json all = ok("get_all_settings");
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all["agent_mode"], "team");
    EXPECT_EQ(all["rirova_model"], "orion");

    // The messages are compared whole, so their wording is part of what callers may rely on. A
    // missing key and a value of the wrong type are reported differently.
    EXPECT_EQ(fails("set_setting", {{"key", "k"}}),
              "invalid args `value` for command `set_setting`: command set_setting missing required key value");
    EXPECT_EQ(fails("get_setting", {{"key", 3}}),
              "invalid args `key` for command `get_setting`: invalid type: integer `3`, expected a string");
}

TEST_F(StoreTest, CreateSessionRepliesTheNewRecordInFieldOrderAndMakesItActive) {
    json s = ok("create_session", {{"title", "Erste"}});
    std::vector<std::string> keys;
    // The keys are collected in iteration order, so the comparison depends on a json type that
    // keeps the order of insertion. One that sorted its keys would give cost_usd before id and
    // fail here.
    for (auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "rirova_session_id", "title", "working_dir", "message_count",
                                              "token_input", "token_output", "cost_usd", "status", "created_at",
                                              "updated_at", "last_message"}));
    EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), kUuid));
    EXPECT_EQ(s["rirova_session_id"], nullptr);
    EXPECT_EQ(s["working_dir"], nullptr);
    EXPECT_EQ(s["last_message"], nullptr);
    EXPECT_EQ(s["message_count"], 0);
    EXPECT_TRUE(s["cost_usd"].is_number_float());
    // dump() shows the kind of number as well as its value: a floating point zero is written
    // "0.0", an integer zero "0".
    EXPECT_EQ(s["cost_usd"].dump(), "0.0");
    EXPECT_EQ(s["status"], "active");
    EXPECT_TRUE(std::regex_match(s["created_at"].get<std::string>(), kUtcRfc3339));
    EXPECT_TRUE(std::regex_match(s["updated_at"].get<std::string>(), kUtcRfc3339));
    // Asks the column itself, because a null in the reply alone would not prove that NULL is what
    // was stored.
    EXPECT_EQ(scalar("SELECT working_dir IS NULL FROM sessions"), "1");

    // Comparing whole records ties the reply to the stored row: every field, times included, must
    // read back as create_session returned it.
    EXPECT_EQ(ok("get_active_session"), s);
    EXPECT_EQ(ok("get_setting", {{"key", "active_session_id"}}), s["id"]);

    // workingDir null is the same as missing; the empty text stays the empty text.
    EXPECT_EQ(ok("create_session", {{"title", "b"}, {"workingDir", nullptr}})["working_dir"], nullptr);
    EXPECT_EQ(ok("create_session", {{"title", "c"}, {"workingDir", ""}})["working_dir"], "");
}

TEST_F(StoreTest, CreateSessionWithoutTitleStoresNothing) {
    EXPECT_EQ(fails("create_session", {{"workingDir", "/tmp"}}),
              "invalid args `title` for command `create_session`: command create_session missing required key title");
    // The arguments must be checked before the first write: neither a session row nor the active
    // marker may be left by the failed call.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");
    EXPECT_EQ(ok("get_setting", {{"key", "active_session_id"}}), nullptr);
}

TEST_F(StoreTest, ListSessionsHonoursTheLimitAndItsDefault) {
    // Rows written directly keep the test fast and give distinct, known updated_at texts.
    std::string sql;
    // All rows share one created_at, so only updated_at can decide the order. The two-digit
    // padding makes text order equal number order, as "09" sorts before "10" where "9" would sort
    // after it.
    for (int i = 0; i < 55; ++i)
        sql += fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s{:02}', 't', "
                           "'2026-01-01T00:00:00+01:00', '2026-01-01T00:00:{:02}+01:00');",
                           i, i);
    exec(sql);
    // Of the 55 rows 50 come back, so the default limit is 50; the null limit on the next line
    // counts as a missing one.
    EXPECT_EQ(ok("list_sessions").size(), 50u);
    EXPECT_EQ(ok("list_sessions", {{"limit", nullptr}}).size(), 50u);
    // Zero is taken as a real limit and gives an empty list; it does not fall back to the default.
    EXPECT_EQ(ok("list_sessions", {{"limit", 0}}), json::array());
    // Newest first: the latest updated_at belongs to s54, so a limit of 3 gives s54, s53 and s52.
    json three = ok("list_sessions", {{"limit", 3}});
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0]["id"], "s54");
    EXPECT_EQ(three[2]["id"], "s52");
    // A limit above the number of rows is no error and simply returns them all.
    EXPECT_EQ(ok("list_sessions", {{"limit", 1000}}).size(), 55u);

    // reason is only the part after the prefix that the three cases share.
    struct Bad {
        json limit;
        const char* reason;
    };
    // -1 is an integer outside the range and so an "invalid value", while 2.5 and "5" are of the
    // wrong type. The text "5" is not converted to a number.
    for (const Bad& b : {Bad{-1, "invalid value: integer `-1`, expected u64"},
                         Bad{2.5, "invalid type: floating point `2.5`, expected u64"},
                         Bad{"5", "invalid type: string \"5\", expected u64"}}) {
        EXPECT_EQ(fails("list_sessions", {{"limit", b.limit}}),
                  std::string("invalid args `limit` for command `list_sessions`: ") + b.reason);
    }
}

TEST_F(StoreTest, GetResumeAndActiveSessionForMissingRows) {
    // Reading an unknown id is answered with null, whereas resuming one below is an error.
    EXPECT_EQ(ok("get_session", {{"id", "nope"}}), nullptr);
    json s = ok("create_session", {{"title", "A"}});
    EXPECT_EQ(fails("resume_session", {{"id", "nope"}}), "Session nope nicht gefunden");
    // The failed resume must leave the marker on the session that was active before.
    EXPECT_EQ(ok("get_setting", {{"key", "active_session_id"}}), s["id"]);

    // The setting names a row that no longer exists.
    ok("set_setting", {{"key", "active_session_id"}, {"value", "gone"}});
    // A marker without its row is answered with null, not with an error.
    EXPECT_EQ(ok("get_active_session"), nullptr);
}

TEST_F(StoreTest, ResumeChangesOnlyTheSettingAndLogsTheAgentIdInDebugForm) {
    json older = ok("create_session", {{"title", "Alt"}});
    json newer = ok("create_session", {{"title", "Neu"}});
    json before = ok("list_sessions");

    std::string out;
    {
        StdoutCapture cap;
        EXPECT_EQ(ok("resume_session", {{"id", older["id"]}}), older);
        // The quote in the id tells the two log forms apart: the resume line prints it escaped
        // inside Some("..."), the line that reports the setting prints it raw.
        ok("set_rirova_session_id", {{"sessionId", newer["id"]}, {"rirovaSessionId", "r\"1"}});
        ok("resume_session", {{"id", newer["id"]}});
        ok("resume_session", {{"id", older["id"]}});
        // The text is copied out inside the block because cap ends with it; the checks then run
        // outside the capture.
        out = cap.text();
    }
    // At the first resume no agent id is set yet, hence None.
    EXPECT_NE(out.find("▶️ Session fortgesetzt: Alt (rirova: None)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("▶️ Session fortgesetzt: Neu (rirova: Some(\"r\\\"1\"))\n"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("🔗 Rirova Session-ID gesetzt: {} → r\"1\n", newer["id"].get<std::string>())),
              std::string::npos);
    EXPECT_EQ(ok("get_active_session")["id"], older["id"]);
    // Resuming writes no session row, so the order stays (newer was written by set_rirova_session_id).
    json after = ok("list_sessions");
    EXPECT_EQ(after[0]["id"], newer["id"]);
    // The whole record is compared, so an updated_at moved by either resume of this session would
    // fail here.
    EXPECT_EQ(after[1], before[1]);
}

TEST_F(StoreTest, DeleteSessionClearsTheActiveMarkerOnlyForItself) {
    json a = ok("create_session", {{"title", "A"}});
    json b = ok("create_session", {{"title", "B"}}); // active
    // The message belongs to b, so that deleting b can show what happens to a session's messages.
    ok("save_message", {{"message", {{"id", "m1"}, {"session_id", b["id"]}, {"role", "user"}, {"content", "x"},
                                     {"timestamp", "2026-01-01T00:00:00.000Z"}}}});

    ok("delete_session", {{"id", a["id"]}});
    // b was created last and is active; deleting a must not touch the marker.
    EXPECT_EQ(ok("get_setting", {{"key", "active_session_id"}}), b["id"]);

    std::string out;
    {
        StdoutCapture cap;
        EXPECT_EQ(ok("delete_session", {{"id", b["id"]}}), nullptr);
        // An unknown id gets the same null reply as a real deletion, and the log line is printed
        // for it too.
        EXPECT_EQ(ok("delete_session", {{"id", "unknown"}}), nullptr);
        out = cap.text();
    }
    EXPECT_NE(out.find("🗑️ Session gelöscht: unknown\n"), std::string::npos);
    // The marker is emptied, not removed: the setting reads "" instead of null, and
    // get_active_session treats that as no session.
    EXPECT_EQ(ok("get_setting", {{"key", "active_session_id"}}), "");
    EXPECT_EQ(ok("get_active_session"), nullptr);
    // The only message went with its session.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(StoreTest, SetRirovaSessionIdWritesOnlyExistingSessions) {
    std::string out;
    {
        StdoutCapture cap;
        EXPECT_EQ(ok("set_rirova_session_id", {{"sessionId", "nope"}, {"rirovaSessionId", "r1"}}), nullptr);
        out = cap.text();
    }
    // For an unknown id the reply is null as on success, so the missing log line and the empty
    // table are what show that nothing was written.
    EXPECT_EQ(out, "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");

    json s = ok("create_session", {{"title", "A"}});
    ok("set_rirova_session_id", {{"sessionId", s["id"]}, {"rirovaSessionId", "r1"}});
    // A later id replaces the earlier one, and created_at keeps its value.
    ok("set_rirova_session_id", {{"sessionId", s["id"]}, {"rirovaSessionId", "r2"}});
    json got = ok("get_session", {{"id", s["id"]}});
    EXPECT_EQ(got["rirova_session_id"], "r2");
    EXPECT_EQ(got["created_at"], s["created_at"]);
}

TEST_F(StoreTest, UpdateSessionStatsReplacesTotalsAndStampsUtc) {
    json s = ok("create_session", {{"title", "A"}});
    json args = {{"sessionId", s["id"]}, {"tokenInput", 100}, {"tokenOutput", 50}, {"costUsd", 1}, {"messageCount", 3}};
    ok("update_session_stats", args);
    // The same totals are sent twice on purpose: adding would give 200 input tokens, replacing
    // leaves 100.
    ok("update_session_stats", args);
    json got = ok("get_session", {{"id", s["id"]}});
    EXPECT_EQ(got["token_input"], 100);
    EXPECT_EQ(got["token_output"], 50);
    EXPECT_EQ(got["message_count"], 3);
    // costUsd was sent as the integer 1 and comes back as a floating point number.
    EXPECT_EQ(got["cost_usd"].dump(), "1.0");
    EXPECT_TRUE(got["updated_at"].get<std::string>().ends_with("+00:00")) << got["updated_at"];

    // In doubles this sum is not 0.3 but 0.30000000000000004, so an exact text shows that the cost
    // is neither rounded nor shortened on its way through the database.
    args["costUsd"] = 0.1 + 0.2;
    ok("update_session_stats", args);
    EXPECT_EQ(ok("get_session", {{"id", s["id"]}})["cost_usd"].dump(), "0.30000000000000004");

    // One more than the largest i32, 2147483647.
    args["messageCount"] = 2147483648LL;
    EXPECT_EQ(fails("update_session_stats", args),
              "invalid args `messageCount` for command `update_session_stats`: invalid value: integer `2147483648`, "
              "expected i32");
    // An unknown id changes nothing and is no error.
    args["messageCount"] = 1;
    args["sessionId"] = "nope";
    EXPECT_EQ(ok("update_session_stats", args), nullptr);
}

TEST_F(StoreTest, UpdateSessionWritesTheRecordButKeepsCreationFieldsCountsAndTotals) {
    json s = ok("create_session", {{"title", "A"}, {"workingDir", "/w"}});
    ok("update_session_stats", {{"sessionId", s["id"]}, {"tokenInput", 1}, {"tokenOutput", 1}, {"costUsd", 0.5},
                                {"messageCount", 1}});
    // The record is the reply from creation, so it was read before the totals above were stored.
    // The fields changed below fall into two groups: title, status and last_message are taken
    // over, the others must be ignored.
    json rec = s;
    rec["title"] = "B";
    rec["status"] = "archived";
    rec["working_dir"] = "/elsewhere";
    rec["created_at"] = "1999-01-01T00:00:00+00:00";
    rec["updated_at"] = "1999-01-01T00:00:00+00:00";
    rec["last_message"] = "hallo";
    // a record read before an answer was added: its counts and totals are older than the stored ones
    rec["cost_usd"] = 0;
    rec["message_count"] = 0;
    rec["token_input"] = 7;
    ok("update_session", {{"session", rec}});
    json got = ok("get_session", {{"id", s["id"]}});
    EXPECT_EQ(got["title"], "B");
    EXPECT_EQ(got["status"], "archived");
    EXPECT_EQ(got["last_message"], "hallo");
    EXPECT_EQ(got["cost_usd"].dump(), "0.5");
    EXPECT_EQ(got["message_count"], 1);
    // The record said 7, but the stored 1 stays, since totals change through update_session_stats
    // and not through a record.
    EXPECT_EQ(got["token_input"], 1);
    EXPECT_EQ(got["token_output"], 1);
    EXPECT_EQ(got["working_dir"], "/w");
    EXPECT_EQ(got["created_at"], s["created_at"]);
    // The 1999 time would satisfy the UTC pattern as well, so this inequality is what proves that
    // updated_at is stamped anew.
    EXPECT_NE(got["updated_at"], "1999-01-01T00:00:00+00:00");
    EXPECT_TRUE(std::regex_match(got["updated_at"].get<std::string>(), kUtcRfc3339));

    // A record without last_message stores NULL there.
    rec.erase("last_message");
    ok("update_session", {{"session", rec}});
    EXPECT_EQ(ok("get_session", {{"id", s["id"]}})["last_message"], nullptr);

    // The array form, in field order.
    json arr = json::array();
    // Relies on items() running in field order; index 2 is then the title, after id and
    // rirova_session_id.
    for (auto& [k, v] : got.items()) arr.push_back(v);
    arr[2] = "C";
    ok("update_session", {{"session", arr}});
    EXPECT_EQ(ok("get_session", {{"id", s["id"]}})["title"], "C");
}

TEST_F(StoreTest, UpdateSessionRecordErrorsNameTheField) {
    json s = ok("create_session", {{"title", "A"}});
    const std::string prefix = "invalid args `session` for command `update_session`: ";
    json no_title = s;
    no_title.erase("title");
    json null_status = s;
    null_status["status"] = nullptr;
    json frac_count = s;
    frac_count["message_count"] = 1.5;
    json big_count = s;
    // This is 2^63, one above the largest i64, and therefore needs an unsigned literal.
    big_count["token_input"] = 9223372036854775808ULL;
    json short_arr = json::array({s["id"], nullptr, "t"});
    json long_arr = json::array();
    // The 12 fields plus "extra" make the length 13 named in the expected message.
    for (auto& [k, v] : s.items()) long_arr.push_back(v);
    long_arr.push_back("extra");

    // rec is sent as `session`, reason is what must follow the common prefix, and name only labels
    // a failed row.
    struct Row {
        const char* name;
        json rec;
        std::string reason;
    };
    const Row rows[] = {
        {"missing title", no_title, "missing field `title`"},
        {"null required", null_status, "invalid type: null, expected a string"},
        {"fractional count", frac_count, "invalid type: floating point `1.5`, expected i64"},
        {"count out of range", big_count, "invalid value: integer `9223372036854775808`, expected i64"},
        {"short array", short_arr, "invalid length 3, expected struct Session with 12 elements"},
        {"long array", long_arr, "invalid length 13, expected fewer elements in array"},
        {"text", "x", "invalid type: string \"x\", expected struct Session"},
    };
    for (const auto& r : rows) EXPECT_EQ(fails("update_session", {{"session", r.rec}}), prefix + r.reason) << r.name;

    // A key given twice in the invocation's text.
    std::string text = s.dump();
    // Position 1 lies just behind the opening brace, so the text begins {"title":"X","id": and
    // title appears again later. The edit is made on the text because a json object holds each key
    // once.
    text.insert(1, R"("title":"X",)");
    auto r = call_text("update_session", R"({"session":)" + text + "}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, prefix + "duplicate field `title`");
    // Unknown keys are ignored, even repeated.
    json extra = s;
    extra["foo"] = 1;
    std::string text2 = extra.dump();
    text2.insert(1, R"("foo":2,)");
    EXPECT_TRUE(call_text("update_session", R"({"session":)" + text2 + "}").ok);
    EXPECT_EQ(ok("get_session", {{"id", s["id"]}})["title"], "A");
}

// In Germany local time is an hour ahead of UTC: with mixed offsets, a session answered a minute ago sorted
// below one created within the last hour. Every writer stores UTC, so the text order is the time order.
TEST_F(StoreTest, SessionTimesAreUtcSoTheListIsInTimeOrderInBerlin) {
    velmora::testing::ScopedEnv tz("TZ", "Europe/Berlin");
    // Keeps the stamps of two successive writes apart; with equal updated_at texts the time could
    // not decide the order.
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    json a = ok("create_session", {{"title", "A"}});
    pause();
    json b = ok("create_session", {{"title", "B"}});
    // Returns the titles in list order; each check below follows one write, which must lift its
    // session to the top.
    const auto order = [&] {
        std::vector<std::string> ids;
        for (const auto& s : ok("list_sessions")) ids.push_back(s["title"].get<std::string>());
        return ids;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"B", "A"}));
    pause();
    ok("update_session_stats", {{"sessionId", a["id"]}, {"tokenInput", 1}, {"tokenOutput", 1}, {"costUsd", 0.1},
                                {"messageCount", 1}});
    EXPECT_EQ(order(), (std::vector<std::string>{"A", "B"}));
    pause();
    // b still carries the updated_at of its creation, so B can only rise if update_session sets a
    // fresh time.
    ok("update_session", {{"session", b}});
    EXPECT_EQ(order(), (std::vector<std::string>{"B", "A"}));
    pause();
    ok("set_rirova_session_id", {{"sessionId", a["id"]}, {"rirovaSessionId", "r"}});
    EXPECT_EQ(order(), (std::vector<std::string>{"A", "B"}));
    // Each row yields both times joined by a space: "+00:00 " proves the first one, the ending
    // proves the second.
    for (const auto& t : query("SELECT created_at || ' ' || updated_at FROM sessions"))
        EXPECT_TRUE(t.ends_with("+00:00") && t.find("+00:00 ") != std::string::npos) << t;
}

// Rows written with a local offset by earlier versions are rewritten to the same instant in UTC when the
// store opens; the fraction stays as written, and a second opening changes nothing.
TEST_F(StoreTest, StoredLocalSessionTimesAreMendedToUtcOnOpen) {
    // The mended text must name the same instant, even across a year: 00:30 on 1 January at +01:00
    // is 23:30 on 31 December in UTC. Z is respelled as +00:00. What does not parse as a time with
    // a full offset, such as "gestern" or "+1:00", stays as it is.
    struct Row {
        const char* id;
        const char* stored;
        const char* mended;
    } rows[] = {
        {"berlin", "2026-12-17T05:30:00.123+01:00", "2026-12-17T04:30:00.123+00:00"},
        {"summer", "2026-07-01T12:00:00.123456789+02:00", "2026-07-01T10:00:00.123456789+00:00"},
        {"new-year", "2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00+00:00"},
        {"west", "2026-12-16T23:30:00-05:00", "2026-12-17T04:30:00+00:00"},
        {"zulu", "2026-12-17T04:00:00Z", "2026-12-17T04:00:00+00:00"},
        {"utc", "2026-12-17T04:00:00.5+00:00", "2026-12-17T04:00:00.5+00:00"},
        {"text", "gestern", "gestern"},
        {"bad-offset", "2026-12-17T04:00:00+1:00", "2026-12-17T04:00:00+1:00"},
    };
    // Written with plain SQL because the commands stamp UTC themselves and could not produce these
    // rows.
    for (const auto& r : rows)
        exec(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('{}', 't', '{}', '{}')", r.id,
                         r.stored, r.stored));
    // The first opening does the rewriting; the second must find the same texts and leave them
    // alone.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        auto db = Database::open(db_path_);
        ASSERT_TRUE(db.ok()) << db.error();
        auto g = db->prepare("SELECT id, created_at, updated_at FROM sessions");
        std::map<std::string, std::pair<std::string, std::string>> got;
        while (g.step()) got[g.text(0)] = {g.text(1), g.text(2)};
        for (const auto& r : rows) {
            // operator[] gives an empty pair for an id that is missing, so a lost row fails here
            // as well.
            EXPECT_EQ(got[r.id].first, r.mended) << r.id;
            EXPECT_EQ(got[r.id].second, r.mended) << r.id;
        }
    }
    // and the list follows the instants
    std::vector<std::string> ids;
    // The two texts that are no valid times are left out, since their place in the list says
    // nothing about time.
    for (const auto& s : ok("list_sessions"))
        if (s["id"] != "text" && s["id"] != "bad-offset") ids.push_back(s["id"].get<std::string>());
    // berlin and west fall in the same second; berlin comes first because "." sorts after "+" in
    // the text, which agrees with its extra 0.123 s. The same holds for utc, with .5, before zulu.
    EXPECT_EQ(ids, (std::vector<std::string>{"berlin", "west", "utc", "zulu", "summer", "new-year"}));
}
