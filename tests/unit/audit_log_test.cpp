/*
 * Drives the audit commands through the dispatcher and checks them from both sides: the JSON reply
 * and the raw row in audit_log. Tests that need unusual contents insert rows with plain SQL, since
 * the commands refuse or normalise such values on the way in. Between table rows the log is
 * emptied, so each expectation sees one entry. Database guards are kept in short scopes that end
 * before the next command is called.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "guard_fixture.hpp"

using namespace velmora;
using velmora::testing::GuardFixture;

namespace {

// Holds the keys that the tests vary plus a fixed item. autoCorrected belongs here because the
// command rejects a call without it; oldValue, newValue and reason are optional and are added by
// the tests that look at them.
json entry_args(const std::string& category, const std::string& action) {
    return {{"category", category},
            {"action", action},
            {"itemId", "i1"},
            {"itemName", "Regel"},
            {"autoCorrected", false}};
}

// The local calendar day, not the UTC one, because it is compared with the start of the timestamps
// the command writes. The text takes 10 characters and a terminator, so 16 bytes are enough.
std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

} // namespace

TEST_F(GuardFixture, AuditCategoryAndActionSpellings) {
    struct Row {
        const char* category;
        const char* action;
        // A category has up to three spellings: guard_rail is accepted, guardrail is stored and
        // GuardRail is replied. An action has two, since it is stored exactly as it was given.
        const char* stored_category;
        const char* replied_category;
        const char* replied_action;
    } rows[] = {
        {"guard_rail", "create", "guardrail", "GuardRail", "Create"},
        {"pattern", "update", "pattern", "Pattern", "Update"},
        {"hook", "delete", "hook", "Hook", "Delete"},
        {"skill", "enable", "skill", "Skill", "Enable"},
        {"setting", "disable", "setting", "Setting", "Disable"},
        {"mcp", "create", "mcp", "MCP", "Create"},
        {"memory", "create", "memory", "Memory", "Create"},
    };
    for (const auto& r : rows) {
        exec("DELETE FROM audit_log");
        EXPECT_EQ(ok("add_audit_entry", entry_args(r.category, r.action)), nullptr);
        auto log = ok("get_audit_log");
        ASSERT_EQ(log.size(), 1u) << r.category;
        EXPECT_EQ(log[0]["category"], r.replied_category);
        EXPECT_EQ(log[0]["action"], r.replied_action);
        // The guard lasts until the end of this iteration and the statement declared after it is
        // destroyed first, so the lock is free again when the next iteration deletes the rows.
        auto g = app_.state<Database>()->lock();
        auto st = g->prepare("SELECT category, action FROM audit_log");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), r.stored_category);
        EXPECT_EQ(st.text(1), r.action);
    }

    // Input must match the accepted spelling exactly: the stored form guardrail and the replied
    // form Hook are both refused. The pair x and y shows that the category is checked before the
    // action.
    EXPECT_EQ(fails("add_audit_entry", entry_args("guardrail", "create")), "Unbekannte Kategorie: guardrail");
    EXPECT_EQ(fails("add_audit_entry", entry_args("Hook", "create")), "Unbekannte Kategorie: Hook");
    EXPECT_EQ(fails("add_audit_entry", entry_args("hook", "Create")), "Unbekannte Aktion: Create");
    EXPECT_EQ(fails("add_audit_entry", entry_args("x", "y")), "Unbekannte Kategorie: x");
    EXPECT_EQ(fails("add_audit_entry",
                    {{"category", "hook"}, {"action", "create"}, {"itemId", "i"}, {"itemName", "n"}}),
              "invalid args `autoCorrected` for command `add_audit_entry`: command add_audit_entry missing "
              "required key "
              "autoCorrected");
}

TEST_F(GuardFixture, AuditValuesRoundTripInEveryJsonKind) {
    struct Row {
        const char* name;
        json value;
        // The column holds JSON text, so the string abc is stored with its quotes as five
        // characters. That is what lets the number 42 and the string 42 come back as different
        // kinds.
        const char* stored; // nullptr: NULL
        json replied;
    } rows[] = {
        {"string keeps its quotes", "abc", "\"abc\"", "abc"},
        {"object members sorted", json::parse(R"({"b":1,"a":{"d":[1,2],"c":null}})"),
         R"({"a":{"c":null,"d":[1,2]},"b":1})", json::parse(R"({"a":{"c":null,"d":[1,2]},"b":1})")},
        {"null is NULL", nullptr, nullptr, nullptr},
        {"integer", 42, "42", 42},
        {"float shortest form", 0.1, "0.1", 0.1},
        {"boolean", false, "false", false},
        {"array", json::array({"x", 1, true}), R"(["x",1,true])", json::array({"x", 1, true})},
        {"non-ascii text", "Ärger ✓", "\"Ärger ✓\"", "Ärger ✓"},
    };
    for (const auto& r : rows) {
        exec("DELETE FROM audit_log");
        auto args = entry_args("setting", "update");
        args["oldValue"] = r.value;
        args["newValue"] = r.value;
        // An empty reason must stay an empty text, while the session id, which is not passed at
        // all, must become NULL.
        args["reason"] = "";
        ok("add_audit_entry", args);
        {
            // This block exists to release the lock before get_audit_log runs below.
            auto g = app_.state<Database>()->lock();
            auto st =
                g->prepare("SELECT old_value, new_value, reason, session_id, auto_corrected FROM audit_log");
            ASSERT_TRUE(st.step());
            if (r.stored) {
                EXPECT_EQ(st.text(0), r.stored) << r.name;
                EXPECT_EQ(st.text(1), r.stored) << r.name;
            } else {
                EXPECT_TRUE(st.is_null(0) && st.is_null(1)) << r.name;
            }
            EXPECT_EQ(st.text(2), "");
            EXPECT_TRUE(st.is_null(3));
            EXPECT_EQ(st.i64(4), 0);
        }
        EXPECT_EQ(ok("get_audit_log")[0]["old_value"], r.replied) << r.name;
    }
}

// Row 1 carries an unknown category and action, which read as Setting and Update, and two broken
// JSON texts, which read as null instead of failing the call.
TEST_F(GuardFixture, AuditLogReadBack) {
    exec("INSERT INTO audit_log VALUES ('1', '2026-01-01T10:00:00+01:00', 'SETTING', 'whatever', 'a', 'A', "
         "'not json', "
         "'[1,', NULL, 2, 's');"
         "INSERT INTO audit_log VALUES ('2', '2026-01-01T09:30:00+00:00', 'guard_rail', 'update', 'b', 'B', "
         "'{\"x\":1}', "
         "'\"neu\"', 'weil', 1, NULL);"
         "INSERT INTO audit_log VALUES ('3', '2025-12-31T23:59:59+01:00', 'unbekannt', 'disable', 'c', 'C', "
         "NULL, NULL, "
         "NULL, 0, NULL);");
    auto log = ok("get_audit_log");
    ASSERT_EQ(log.size(), 3u);
    // Ordered by the timestamp texts, not by the instants they denote.
    EXPECT_EQ(log[0]["id"], "1");
    // Row 1 says 10:00 at +01:00, which is 09:00 UTC and so earlier than the 09:30 UTC of row 2,
    // yet it comes first because its text is greater.
    EXPECT_EQ(log[1]["id"], "2");
    EXPECT_EQ(log[2]["id"], "3");
    EXPECT_EQ(log[0].dump(),
              R"({"id":"1","timestamp":"2026-01-01T10:00:00+01:00","category":"Setting","action":"Update",)"
              R"("item_id":"a","item_name":"A","old_value":null,"new_value":null,"reason":null,)"
              R"("auto_corrected":true,"session_id":"s"})");
    EXPECT_EQ(log[1]["category"], "GuardRail");
    EXPECT_EQ(log[1]["old_value"], json({{"x", 1}}));
    EXPECT_EQ(log[1]["new_value"], "neu");
    EXPECT_EQ(log[1]["reason"], "weil");
    EXPECT_EQ(log[2]["category"], "Setting");
    EXPECT_EQ(log[2]["action"], "Disable");

    // Zero is a real limit and gives an empty list, while null behaves like a missing limit.
    EXPECT_EQ(ok("get_audit_log", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("get_audit_log", {{"limit", 2}}).size(), 2u);
    EXPECT_EQ(ok("get_audit_log", {{"limit", nullptr}}).size(), 3u);
    EXPECT_EQ(fails("get_audit_log", {{"limit", -1}}),
              "invalid args `limit` for command `get_audit_log`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(
        fails("get_audit_log", {{"limit", 2.5}}),
        "invalid args `limit` for command `get_audit_log`: invalid type: floating point `2.5`, expected u64");

    // A stored 2 reads as true but is not counted as automatic.
    auto stats = ok("get_audit_stats");
    EXPECT_EQ(stats.dump(), R"({"total":3,"auto_corrected":1,"today":0})");

    // One unreadable row fails the whole read.
    exec("INSERT INTO audit_log VALUES ('4', '2026-02-01', 'hook', 'create', 'd', 'D', NULL, NULL, NULL, "
         "X'00', NULL);");
    // The index counts from zero: auto_corrected is the tenth column.
    EXPECT_EQ(fails("get_audit_log"), "Invalid column type Blob at index: 9, name: auto_corrected");
}

TEST_F(GuardFixture, AuditLogDefaultsToFiftyAndStatsCountToday) {
    EXPECT_EQ(ok("get_audit_stats").dump(), R"({"total":0,"auto_corrected":0,"today":0})");
    for (int i = 0; i < 52; ++i) {
        auto args = entry_args("hook", "enable");
        args["autoCorrected"] = i % 2 == 0;
        ok("add_audit_entry", args);
    }
    // The loop wrote 52 entries, 26 of them automatic (even i). These two rows make 54 in total
    // and 53 for today, and the late one sorts first because its time is the last second of the
    // day.
    exec("INSERT INTO audit_log VALUES ('late', '" + today() +
         "T23:59:59+01:00', 'hook', 'create', 'd', 'D', NULL, NULL, NULL, 0, NULL);"
         "INSERT INTO audit_log VALUES ('yesterday', '2000-01-01T12:00:00+01:00', 'hook', 'create', 'd', "
         "'D', NULL, "
         "NULL, NULL, 0, NULL);");
    auto log = ok("get_audit_log");
    EXPECT_EQ(log.size(), 50u);
    EXPECT_EQ(log[0]["id"], "late");
    EXPECT_TRUE(log[1]["timestamp"].get<std::string>().rfind(today(), 0) == 0);
    EXPECT_EQ(ok("get_audit_stats").dump(), R"({"total":54,"auto_corrected":26,"today":53})");
}
