/*
 * Checks the life of permission rules: adding, listing, removing, and loading them again at a
 * start. Commands run through the fixture's registry and change the rules in memory and, for
 * permanent rules, the permissions table; the tests look at both. A restart is played by a second
 * FakeApp opened on the same database file, on which load_permanent_permissions is then called.
 * Damaged rows and refused writes are made with raw SQL. The rest checks the built-in blocked
 * patterns and the error texts.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "guard_fixture.hpp"
#include "lib/text.hpp"

using namespace velmora;
using velmora::testing::FakeApp;
using velmora::testing::GuardFixture;

namespace {

// tool is json and not a string, so that a caller can pass null for a rule bound to no tool as
// well as a name. The request spells its key pathPattern, whereas the listed rule and the table
// column have path_pattern.
json add_args(const std::string& pattern, const json& tool, const std::string& type,
              const std::string& action) {
    return {{"pattern", pattern},
            {"tool", tool},
            {"pathPattern", nullptr},
            {"permissionType", type},
            {"action", action}};
}

} // namespace

TEST_F(GuardFixture, BlockedPatternsAreTheThirteenDefaultsInOrder) {
    const json expected = {"rm -rf /",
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
    // JSON arrays compare element by element, so a changed order fails like a changed pattern.
    EXPECT_EQ(ok("get_blocked_patterns"), expected);
}

// The type is checked before the action: "Session" with "Deny" is wrong in both and gets the
// type's message. Case and blanks count, so "permanent " with a trailing blank is refused.
TEST_F(GuardFixture, AddPermissionRefusesWrongSpellingsTypeFirst) {
    struct Row {
        const char* type;
        const char* action;
        const char* error;
    } rows[] = {{"Permanent", "allow", "Ungültiger Permission-Typ"},
                {"permanent", "Allow", "Ungültige Aktion"},
                {"Session", "Deny", "Ungültiger Permission-Typ"},
                {"permanent ", "deny", "Ungültiger Permission-Typ"}};
    for (const auto& r : rows)
        EXPECT_EQ(fails("add_permission", add_args("x", nullptr, r.type, r.action)), r.error);
    EXPECT_EQ(ok("get_permissions"), json::array());
    EXPECT_EQ(fails("add_permission", {{"pattern", "x"}, {"permissionType", "session"}}),
              "invalid args `action` for command `add_permission`: command add_permission missing required "
              "key action");
}

TEST_F(GuardFixture, PermissionsAreListedPermanentFirstWithTheirKeysInOrder) {
    // The session rule is added first, so a list in order of creation would fail the checks on
    // list[0] below.
    const auto session_id =
        ok("add_permission", add_args("git *", "Bash", "session", "deny")).get<std::string>();
    const auto permanent_id =
        ok("add_permission",
           {{"pattern", "npm install *"}, {"tool", ""}, {"permissionType", "permanent"}, {"action", "allow"}})
            .get<std::string>();
    // The id is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        session_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    auto list = ok("get_permissions");
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "pattern", "tool", "path_pattern", "permission_type",
                                              "action", "created_at", "use_count", "last_used"}));
    EXPECT_EQ(list[0]["id"], permanent_id);
    EXPECT_EQ(list[0]["tool"], "") << "an empty tool stays an empty text";
    EXPECT_EQ(list[0]["path_pattern"], nullptr);
    EXPECT_EQ(list[0]["permission_type"], "Permanent");
    EXPECT_EQ(list[0]["action"], "Allow");
    EXPECT_EQ(list[0]["use_count"], 0);
    EXPECT_EQ(list[0]["last_used"], nullptr);
    // The offset must be numeric, so a trailing Z would fail; the fraction may be missing or have
    // 3, 6 or 9 digits.
    EXPECT_TRUE(std::regex_match(
        list[0]["created_at"].get<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")));
    EXPECT_EQ(list[1]["id"], session_id);
    EXPECT_EQ(list[1]["permission_type"], "Session");
    EXPECT_EQ(list[1]["action"], "Deny");
    EXPECT_EQ(list[1]["tool"], "Bash");

    // The stored row: lower-case action, NULL for an absent path pattern.
    auto g = app_.state<Database>()->lock();
    // Reads the table directly, since the list shows "Allow" where the column holds "allow".
    auto st = g->prepare("SELECT action, tool, path_pattern, use_count, last_used FROM permissions");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "allow");
    EXPECT_EQ(st.text(1), "");
    EXPECT_TRUE(st.is_null(2));
    EXPECT_EQ(st.i64(3), 0);
    EXPECT_TRUE(st.is_null(4));
    EXPECT_FALSE(st.step()) << "session permissions are never written";
}

TEST_F(GuardFixture, RemovePermissionTakesItFromMemoryAndTable) {
    const auto a = ok("add_permission", add_args("a", nullptr, "permanent", "allow")).get<std::string>();
    const auto b = ok("add_permission", add_args("b", nullptr, "session", "allow")).get<std::string>();
    const auto c = ok("add_permission", add_args("c", nullptr, "permanent", "deny")).get<std::string>();
    EXPECT_EQ(ok("remove_permission", {{"id", a}}), nullptr);
    EXPECT_EQ(ok("remove_permission", {{"id", b}}), nullptr);
    // Removing an unknown id is not an error and answers null like a real removal.
    EXPECT_EQ(ok("remove_permission", {{"id", "unknown"}}), nullptr);
    auto list = ok("get_permissions");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], c);
    auto g = app_.state<Database>()->lock();
    auto st = g->prepare("SELECT id FROM permissions");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), c);
    EXPECT_FALSE(st.step());
}

TEST_F(GuardFixture, PermanentPermissionsSurviveARestartSessionOnesDoNot) {
    const auto p = ok("add_permission", add_args("git *", "Bash", "permanent", "deny")).get<std::string>();
    ok("add_permission", add_args("ls *", nullptr, "session", "allow"));

    // Shares the file with app_ but has fresh GuardRails, so a rule found in it can only have come
    // from the table.
    FakeApp restarted;
    open_app(restarted);
    ::testing::internal::CaptureStdout();
    // Opening the app does not load the rules; without this call the list would be empty.
    load_permanent_permissions(restarted);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("🛡️ 1 permanente Permissions geladen"), std::string::npos) << out;

    auto list = velmora::testing::invoke(reg_, restarted, "get_permissions").value;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], p);
    EXPECT_EQ(list[0]["action"], "Deny");
    EXPECT_EQ(list[0]["tool"], "Bash");
    auto check = velmora::testing::invoke(reg_, restarted, "check_action",
                                          {{"tool", "Bash"}, {"command", "git status"}});
    // The reloaded rule keeps its id and decides: "git *" with deny refuses "git status", whose
    // risk stays moderate.
    EXPECT_EQ(check.value.dump(),
              json({{"allowed", false}, {"matched_rule", p}, {"risk", "moderate"}}).dump());
}

TEST_F(GuardFixture, StartSkipsUnreadableRowsAndKeepsTheRest) {
    // The values follow the table's column order: id, pattern, tool, path_pattern, action,
    // created_at, use_count, last_used. The count must fit an unsigned 32-bit number, so
    // 4294967295 loads while 4294967296, -1 and NULL cause the row to be skipped. X'ff' is a blob
    // where a text is needed.
    exec("INSERT INTO permissions VALUES ('good', 'git *', 'Bash', NULL, 'deny', "
         "'2026-01-01T00:00:00+01:00', 3, "
         "'2026-01-02T00:00:00+01:00');"
         "INSERT INTO permissions VALUES ('nullcount', 'a', NULL, NULL, 'allow', 't', NULL, NULL);"
         "INSERT INTO permissions VALUES ('negative', 'b', NULL, NULL, 'deny', 't', -1, NULL);"
         "INSERT INTO permissions VALUES ('toobig', 'c', NULL, NULL, 'deny', 't', 4294967296, NULL);"
         "INSERT INTO permissions VALUES ('mixedcase', 'rm *', NULL, NULL, 'Deny', 't', 4294967295, NULL);"
         "INSERT INTO permissions VALUES ('other', '*', NULL, NULL, 'something', 't', 0, NULL);"
         "INSERT INTO permissions VALUES ('blobpattern', X'ff', NULL, NULL, 'deny', 't', 0, NULL);");
    FakeApp restarted;
    open_app(restarted);
    ::testing::internal::CaptureStdout();
    load_permanent_permissions(restarted);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Each skipped row is named in the output by its id, so it can be found in the table.
    for (const char* id : {"nullcount", "negative", "toobig", "blobpattern"})
        EXPECT_NE(out.find(fmt::format("⚠️ Permission {} übersprungen: ", id)), std::string::npos)
            << id << "\n"
            << out;
    EXPECT_NE(out.find("🛡️ 3 permanente Permissions geladen"), std::string::npos) << out;

    auto list = velmora::testing::invoke(reg_, restarted, "get_permissions").value;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "good");
    EXPECT_EQ(list[0]["use_count"], 3);
    EXPECT_EQ(list[0]["last_used"], "2026-01-02T00:00:00+01:00");
    EXPECT_EQ(list[1]["id"], "mixedcase");
    EXPECT_EQ(list[1]["action"], "Deny");
    EXPECT_EQ(list[1]["use_count"], 4294967295u);
    EXPECT_EQ(list[2]["action"], "Deny") << "an unknown action never allows";
}

TEST_F(GuardFixture, EmptyTableLogsZero) {
    FakeApp restarted;
    open_app(restarted);
    ::testing::internal::CaptureStdout();
    load_permanent_permissions(restarted);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("🛡️ 0 permanente Permissions geladen"),
              std::string::npos);
}

TEST(GuardRows, ReadPermissionRowNamesTheBadColumn) {
    auto dir = velmora::testing::make_temp_dir();
    auto db = Database::open((dir / "velmora.db").string());
    ASSERT_TRUE(db.ok());
    db->conn().exec_batch("INSERT INTO permissions VALUES (NULL, 'p', NULL, NULL, 'allow', 't', 0, NULL)");
    // The index and the name in the expected error come from this SELECT, in which id stands
    // first, so its column order is part of the test.
    auto st = db->prepare(
        "SELECT id, pattern, tool, path_pattern, action, created_at, use_count, last_used FROM permissions");
    ASSERT_TRUE(st.step());
    auto p = read_permission_row(st);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "Invalid column type Null at index: 0, name: id");
    std::filesystem::remove_all(dir);
}

TEST_F(GuardFixture, FailedWriteLeavesNoLiveRule) {
    // The trigger aborts every insert, which makes the write fail while reading still works.
    exec("CREATE TRIGGER no_insert BEFORE INSERT ON permissions BEGIN SELECT RAISE(ABORT, 'Schreiben "
         "verweigert'); END;");
    EXPECT_EQ(fails("add_permission", add_args("*", nullptr, "permanent", "allow")), "Schreiben verweigert");
    // Had the rule gone into memory before the write failed, it would be listed here and its "*"
    // would allow "sudo ls" below.
    EXPECT_EQ(ok("get_permissions"), json::array());
    EXPECT_EQ(ok("check_action", {{"tool", "Bash"}, {"command", "sudo ls"}})["allowed"], false);
    // Session permissions never touch the table.
    ok("add_permission", add_args("*", nullptr, "session", "allow"));
    EXPECT_EQ(ok("get_permissions").size(), 1u);
}

TEST_F(GuardFixture, FailedRemoveChangesNothingSoListCheckAndRestartAgree) {
    const auto deny = ok("add_permission", add_args("rm *", nullptr, "permanent", "deny")).get<std::string>();
    const auto session =
        ok("add_permission", add_args("ls *", nullptr, "session", "allow")).get<std::string>();
    auto ids = [&](FakeApp& app) {
        std::vector<std::string> out;
        for (const auto& p : velmora::testing::invoke(reg_, app, "get_permissions").value)
            out.push_back(p["id"].get<std::string>());
        return out;
    };
    // A reply that no rule decided has no matched_rule, which shows here as "-".
    auto decided_by = [&](FakeApp& app, const char* command) {
        auto r = velmora::testing::invoke(reg_, app, "check_action", {{"tool", "Bash"}, {"command", command}});
        return r.value.value("matched_rule", std::string("-"));
    };

    exec("CREATE TRIGGER no_delete BEFORE DELETE ON permissions BEGIN SELECT RAISE(ABORT, 'Löschen "
         "verweigert'); END;");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fails("remove_permission", {{"id", deny}}), "Löschen verweigert");
    // The removal message must not be logged when nothing was removed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("🗑️"), std::string::npos);
    EXPECT_EQ(ids(app_), (std::vector<std::string>{deny, session}));
    // A session rule has no row, so nothing refuses its removal.
    EXPECT_EQ(ok("remove_permission", {{"id", session}}), nullptr);
    EXPECT_EQ(ids(app_), std::vector<std::string>{deny});
    EXPECT_EQ(decided_by(app_, "rm -rf build"), deny) << "the rule that is still listed still decides";
    {
        // The block destroys this app before the trigger is dropped and the table changes again.
        FakeApp restarted;
        open_app(restarted);
        ::testing::internal::CaptureStdout();
        load_permanent_permissions(restarted);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ids(restarted), std::vector<std::string>{deny}) << "and it comes back at the next start";
    }

    // With the trigger gone, a second try with the same id succeeds, so the failed one left the
    // rule removable.
    exec("DROP TRIGGER no_delete;");
    EXPECT_EQ(ok("remove_permission", {{"id", deny}}), nullptr);
    EXPECT_EQ(ids(app_), std::vector<std::string>{});
    EXPECT_EQ(decided_by(app_, "rm -rf build"), "-");
    FakeApp restarted;
    open_app(restarted);
    ::testing::internal::CaptureStdout();
    load_permanent_permissions(restarted);
    ::testing::internal::GetCapturedStdout();
    // An empty list after a restart shows that the row has left the table and not just the memory
    // of app_.
    EXPECT_EQ(ids(restarted), std::vector<std::string>{});
}

// Only the exact text "allow" loads as Allow. "deny" loads silently, and anything else, even
// "Allow" or "allow " with a blank, counts as Deny and prints a warning, so an unreadable action
// errs towards refusing.
TEST_F(GuardFixture, StoredActionsOtherThanAllowLoadAsDeny) {
    struct Case {
        const char* stored;
        const char* loaded;
        bool warned;
    } cases[] = {
        {"allow", "Allow", false}, {"deny", "Deny", false},  {"Deny", "Deny", true},  {"DENY ", "Deny", true},
        {"block", "Deny", true},   {"", "Deny", true},       {"Allow", "Deny", true}, {"allow ", "Deny", true},
        {"ALLOW", "Deny", true},   {"erlauben", "Deny", true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Locked anew in each pass and released at its end, so the lock is gone before the
        // restarted app opens the file.
        auto g = app_.state<Database>()->lock();
        // Each row gets its own pattern without a star, "cmd0" to "cmd9", so the check below
        // matches just the rule of its own row.
        g->prepare("INSERT INTO permissions VALUES (?1, ?2, NULL, NULL, ?3, 't', 0, NULL)")
            .bind_all(fmt::format("r{}", i), fmt::format("cmd{}", i), std::string(cases[i].stored))
            .run();
    }
    FakeApp restarted;
    open_app(restarted);
    ::testing::internal::CaptureStdout();
    load_permanent_permissions(restarted);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(fmt::format("🛡️ {} permanente Permissions geladen", std::size(cases))), std::string::npos)
        << out;

    const auto list = velmora::testing::invoke(reg_, restarted, "get_permissions").value;
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(debug_str(c.stored));
        EXPECT_EQ(list[i]["id"], fmt::format("r{}", i));
        EXPECT_EQ(list[i]["action"], c.loaded);
        const auto warning =
            fmt::format("⚠️ Permission r{} hat die unbekannte Aktion {} und gilt als Deny", i, debug_str(c.stored));
        // Comparing booleans also catches a warning printed for "allow" or "deny".
        EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
        // Read would be allowed without a rule, so for the denied rows only the rule can turn
        // allowed to false; matched_rule proves the same for the allowed row.
        auto check = velmora::testing::invoke(reg_, restarted, "check_action",
                                              {{"tool", "Read"}, {"command", fmt::format("cmd{}", i)}});
        // std::string makes this a comparison of text; two plain char pointers would be compared
        // by address.
        EXPECT_EQ(check.value["allowed"], c.loaded == std::string("Allow"));
        EXPECT_EQ(check.value["matched_rule"], fmt::format("r{}", i));
    }
}
