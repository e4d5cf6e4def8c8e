// The sticky-context commands through the real dispatcher and a real database file.
#include <gtest/gtest.h>

#include <regex>

#include "context_fixture.hpp"

using namespace velmora;
using velmora::testing::ContextDbTest;

namespace {

TEST_F(ContextDbTest, SetListReplaceAndRemove) {
    auto r = call("list_sticky_context");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(dump(r.value), "[]"); // the list creates the tables on a fresh database

    // The keys go in with priorities 3, none, null and -5, so the order of insertion can't pass
    // for the order of the list, which ascends by priority: -5, 2, 2, 3. A missing priority and an
    // explicit null both become 2.
    ASSERT_TRUE(call("set_sticky_context", {{"key", "rule:c"}, {"value", "drei"}, {"priority", 3}}).ok);
    ASSERT_TRUE(call("set_sticky_context", {{"key", "rule:b"}, {"value", "zwei"}}).ok);
    ASSERT_TRUE(call("set_sticky_context", {{"key", "rule:n"}, {"value", "null"}, {"priority", nullptr}}).ok);
    ASSERT_TRUE(call("set_sticky_context", {{"key", "rule:a"}, {"value", "minus"}, {"priority", -5}}).ok);
    r = call("list_sticky_context");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.size(), 4u);
    EXPECT_EQ(dump(r.value[0]), R"(["rule:a","minus",-5])");
    // rule:b and rule:n share priority 2, so just the number is checked here and not which of the
    // two comes first.
    EXPECT_EQ(r.value[1][2], 2);
    EXPECT_EQ(r.value[2][2], 2);
    EXPECT_EQ(dump(r.value[3]), R"(["rule:c","drei",3])");

    // Setting a key again replaces value and priority; the list keeps one entry of it.
    ASSERT_TRUE(call("set_sticky_context", {{"key", "rule:c"}, {"value", "neu"}, {"priority", 1}}).ok);
    r = call("list_sticky_context");
    ASSERT_EQ(r.value.size(), 4u);
    // With priority 1 the entry moves from the last place to the second: -5, 1, 2, 2.
    EXPECT_EQ(dump(r.value[1]), R"(["rule:c","neu",1])");

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(call("remove_sticky_context", {{"key", "rule:c"}}).ok);
    // Removing an unknown key is no error: it answers null and prints the same line as a real
    // removal.
    auto removed = call("remove_sticky_context", {{"key", "gibt-es-nicht"}});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(removed.ok);
    EXPECT_TRUE(removed.value.is_null());
    EXPECT_EQ(out, "🗑️ Sticky Context entfernt: rule:c\n🗑️ Sticky Context entfernt: gibt-es-nicht\n");
    // Four entries less rule:c; the second removal took nothing away.
    EXPECT_EQ(call("list_sticky_context").value.size(), 3u);
}

TEST_F(ContextDbTest, SetStoresLocalRfc3339Time) {
    ASSERT_TRUE(call("set_sticky_context", {{"key", "user_info"}, {"value", "x"}}).ok);
    // The guard stays locked until the test ends, so the command has to run before this line.
    auto g = app.state<Database>()->lock();
    auto st = g->prepare("SELECT updated_at FROM sticky_context");
    ASSERT_TRUE(st.step());
    // The fraction may be absent or have 3, 6 or 9 digits, and the offset must be numeric, as in
    // 2024-05-01T08:30:00.123+02:00. A trailing Z, or the blank-separated form of SQLite's
    // datetime(), doesn't match, because regex_match has to cover the whole text.
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(st.text(0), rfc3339)) << st.text(0);
}

// Unlike set and list, remove leaves a fresh database as it is, so the caller gets SQLite's own
// message about the absent table. A test that needs the table must first call one of the others or
// schema().
TEST_F(ContextDbTest, RemoveDoesNotCreateTheSchema) {
    auto r = call("remove_sticky_context", {{"key", "rule:x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "no such table: sticky_context");
}

// Each row breaks one argument and expects the full error text, which names that argument and the
// command. 2.5 is refused for its type, while 3000000000 is an integer but exceeds the i32 maximum
// of 2147483647, so it is reported as an invalid value instead.
TEST_F(ContextDbTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
    struct Row {
        json args;
        std::string error;
    } rows[] = {
        {{{"value", "v"}},
         "invalid args `key` for command `set_sticky_context`: command set_sticky_context missing required key key"},
        {{{"key", "k"}, {"value", 3}},
         "invalid args `value` for command `set_sticky_context`: invalid type: integer `3`, expected a string"},
        {{{"key", "k"}, {"value", "v"}, {"priority", 2.5}},
         "invalid args `priority` for command `set_sticky_context`: invalid type: floating point `2.5`, expected i32"},
        {{{"key", "k"}, {"value", "v"}, {"priority", 3000000000LL}},
         "invalid args `priority` for command `set_sticky_context`: invalid value: integer `3000000000`, expected i32"},
    };
    for (const auto& row : rows) {
        auto r = call("set_sticky_context", row.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, row.error);
    }
}

TEST_F(ContextDbTest, GetStickyContextGivesTheViewWithNullsForAbsentMembers) {
    set("user_info", "Mara", 1);
    set("cred:a", R"({"name":"NAS","host":"nas.local"})", 2);
    set("cred:kaputt", "nicht json", 2);
    set("rule:x", "Regel", 3);
    set("other", "egal", 3);
    // The project switch writes its entry with its own statement, outside the context commands.
    exec(R"(INSERT OR REPLACE INTO sticky_context (key, value, priority, updated_at)
            VALUES ('project:current', '{"id":"p1","name":"Velmora","working_dir":"/w"}', 10, datetime('now')))");
    // The expected text fixes the order of the members too. The credential that isn't JSON is left
    // out, the key "other" appears nowhere, and members missing from a stored value, such as
    // current_phase, come back as null rather than being dropped.
    auto r = call("get_sticky_context");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(dump(r.value),
              R"({"user_info":"Mara","active_credentials":[{"name":"NAS","host":"nas.local","db_or_path":null,)"
              R"("inject_pattern":null}],"current_project":{"id":"p1","name":"Velmora","current_phase":null,)"
              R"("working_dir":"/w"},"critical_rules":["Regel"]})");
    // The unreadable credential is still stored and listed.
    EXPECT_EQ(call("list_sticky_context").value.size(), 6u);
}

// The read works without any earlier set: single values are null, while the two lists are empty
// arrays.
TEST_F(ContextDbTest, GetStickyContextOnAnEmptyTable) {
    auto r = call("get_sticky_context");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(dump(r.value), R"({"user_info":null,"active_credentials":[],"current_project":null,"critical_rules":[]})");
}

TEST_F(ContextDbTest, AStoredPriorityThatIsNoIntegerFailsEveryRead) {
    // exec runs plain SQL and creates no tables, so the schema has to come first.
    schema();
    exec("INSERT INTO sticky_context (key, value, priority, updated_at) VALUES ('rule:x', 'r', 'hoch', 'now')");
    // SQLite keeps 'hoch' as text in the priority column. One such row fails the whole read with
    // the column's error; the reader neither skips the row nor falls back to priority 2.
    for (const char* cmd : {"list_sticky_context", "get_sticky_context", "get_full_context"}) {
        auto r = call(cmd);
        EXPECT_FALSE(r.ok) << cmd;
        EXPECT_EQ(r.value, "Invalid column type Text at index: 2, name: priority") << cmd;
    }
}

TEST(ContextCommands, AreAllRegistered) {
    Registry reg;
    register_context_commands(reg);
    // Looks the names up without running a command, which is why no database is needed. A renamed
    // command fails here under its old name.
    for (const char* name : {"set_sticky_context", "remove_sticky_context", "list_sticky_context",
                             "get_sticky_context", "get_project_context", "extract_context_before_compacting",
                             "log_context_failure", "get_full_context"})
        EXPECT_NE(reg.find(name), nullptr) << name;
}

} // namespace
