/*
 * Checks which stored error pattern an error message brings back, and what is reported when an
 * argument or a stored row cannot be read. The tests call the commands by name through the
 * fixture: ok gives the reply, fails gives the error text. Patterns go in through save_pattern,
 * and detect_issue then searches them. Where no command can produce or show a state, a test goes
 * to the patterns table itself with SQL. The order in which patterns are saved is part of the
 * input, because it decides between several matches.
 */
#include <gtest/gtest.h>

#include "guard_fixture.hpp"

using namespace velmora;
using velmora::testing::GuardFixture;

namespace {

// Gives a complete argument for save_pattern, so a test can take out or spoil a single field.
// Without a name it makes one from the id, for example "Muster perm". A reply is compared with
// this object as dumped text, so every fixed value here must survive storing unchanged.
json pattern(const std::string& id, const std::string& trigger, const std::string& name = "") {
    return {{"id", id},
            {"name", name.empty() ? "Muster " + id : name},
            {"description", "Beschreibung"},
            {"trigger", trigger},
            {"old_approach", "alt"},
            {"new_approach", "neu"},
            {"reason", "Grund"},
            {"occurrence_count", 3},
            {"auto_corrected", true},
            {"created_at", "2026-12-14T18:30:05+01:00"},
            {"updated_at", "2026-12-14T18:30:05+01:00"}};
}

} // namespace

TEST_F(GuardFixture, DetectIssueMatchesWithoutRegardToUnicodeCase) {
    // With nothing stored the reply is null, not an error.
    EXPECT_EQ(ok("detect_issue", {{"errorMessage", "irgendwas"}, {"context", ""}}), nullptr);
    ok("save_pattern", {{"pattern", pattern("perm", "Permission Denied")}});
    ok("save_pattern", {{"pattern", pattern("umlaut", "ÄRGER")}});
    // Lower-cased by itself this trigger ends in the word-final sigma, οδος. It is therefore found
    // in "η οδος κλειστη", but not in οδοστρωμα, which has σ in that place.
    ok("save_pattern", {{"pattern", pattern("sigma", "ΟΔΟΣ")}});
    // The exclamation mark belongs to the trigger, so "alles kaputt" below does not match it.
    ok("save_pattern", {{"pattern", pattern("bang", "kaputt!")}});
    struct Row {
        const char* message;
        json found; // id or null
    } rows[] = {
        {"bash: /etc/x: permission denied (os error 13)", "perm"},
        {"PERMISSION DENIED", "perm"},
        {"so ein ärger", "umlaut"},
        {"ÄrGeR überall", "umlaut"},
        {"η οδος κλειστη", "sigma"}, // word-final small sigma
        {"Η ΟΔΟΣ ΚΛΕΙΣΤΗ", "sigma"},
        {"ΟΔΟΣΤΡΩΜΑ", nullptr}, // a sigma inside a word stays the ordinary small sigma
        {"alles kaputt", nullptr},
        {"", nullptr},
    };
    for (const auto& r : rows) {
        auto reply = ok("detect_issue", {{"errorMessage", r.message}, {"context", "egal"}});
        // A null reply has no id to look at, so rows without a match compare the whole reply.
        if (r.found.is_null())
            EXPECT_EQ(reply, nullptr) << r.message;
        else
            EXPECT_EQ(reply["id"], r.found) << r.message;
    }
    // The reply is the stored record, not the lower-cased trigger; detection counts nothing.
    auto reply = ok("detect_issue", {{"errorMessage", "ärger"}, {"context", "a"}});
    auto expected = pattern("umlaut", "ÄRGER");
    EXPECT_EQ(reply.dump(), expected.dump());
    // Another context gives the same bytes, with occurrence_count still at 3.
    EXPECT_EQ(ok("detect_issue", {{"errorMessage", "ärger"}, {"context", "b"}}).dump(), expected.dump());
}

TEST_F(GuardFixture, DetectIssueFirstStoredPatternWins) {
    // Both triggers occur in the message used below, so only the order of saving decides, not the
    // longer trigger.
    ok("save_pattern", {{"pattern", pattern("first", "timeout")}});
    ok("save_pattern", {{"pattern", pattern("second", "connection timeout")}});
    auto found = [&] {
        return ok("detect_issue", {{"errorMessage", "connection timeout after 5s"}, {"context", ""}})["id"];
    };
    EXPECT_EQ(found(), "first");
    // This pattern is already the last one, so saving it again changes nothing in the order.
    ok("save_pattern", {{"pattern", pattern("second", "connection timeout")}});
    EXPECT_EQ(found(), "first");
    ok("save_pattern", {{"pattern", pattern("first", "timeout", "neu gespeichert")}});
    EXPECT_EQ(found(), "second") << "saving again puts the pattern last";
    {
        // The block gives up the hold on the database before the statements below use it again. A
        // count of 1 shows that saving replaced the row instead of adding a second one.
        auto g = app_.state<Database>()->lock();
        auto st = g->prepare("SELECT COUNT(*), MAX(name) FROM patterns WHERE id = 'first'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.i64(0), 1);
        EXPECT_EQ(st.text(1), "neu gespeichert");
    }

    // An empty trigger matches everything, the empty message included, and hides what follows it.
    exec("DELETE FROM patterns");
    ok("save_pattern", {{"pattern", pattern("empty", "")}});
    ok("save_pattern", {{"pattern", pattern("later", "x")}});
    EXPECT_EQ(ok("detect_issue", {{"errorMessage", ""}, {"context", ""}})["id"], "empty");
    // The message contains the trigger "x" too, but the empty one was stored before it.
    EXPECT_EQ(ok("detect_issue", {{"errorMessage", "x"}, {"context", ""}})["id"], "empty");
}

TEST_F(GuardFixture, DetectIssueLogsTheCutMessageAndFailsOnUnreadableRows) {
    // 48 ASCII bytes, then a three-byte character over bytes 49 to 51.
    const std::string message = std::string(48, 'a') + "€" + std::string(9, 'b');
    ASSERT_EQ(message.size(), 60u);
    // This trigger lies wholly in the part that the log line leaves out, so it can be found only
    // in the uncut message.
    ok("save_pattern", {{"pattern", pattern("tail", "€bbbbbbbbb")}});
    ::testing::internal::CaptureStdout();
    auto reply = ok("detect_issue", {{"errorMessage", message}, {"context", ""}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "🔍 Prüfe auf bekannte Probleme: " + std::string(48, 'a') + "\n");
    EXPECT_EQ(reply["id"], "tail") << "matching uses the whole message";

    // A key that is left out and a key set to null fail differently: the first is reported as
    // missing, the second as a value of the wrong type.
    EXPECT_EQ(fails("detect_issue", {{"errorMessage", "x"}}),
              "invalid args `context` for command `detect_issue`: command detect_issue missing required key "
              "context");
    EXPECT_EQ(
        fails("detect_issue", {{"errorMessage", nullptr}, {"context", ""}}),
        "invalid args `errorMessage` for command `detect_issue`: invalid type: null, expected a string");

    // A NULL in a text column (written by another program) fails every detection.
    exec("INSERT INTO patterns (id, name, description, trigger_text, old_approach, new_approach, reason, "
         "created_at, updated_at) VALUES ('bad', 'n', NULL, 't', 'o', 'n', 'r', 'c', 'u');");
    // The pattern "tail" was stored earlier and matches this message, yet the call fails: a match
    // does not make up for an unreadable row after it. Indexes count from zero, so description is
    // 2.
    EXPECT_EQ(fails("detect_issue", {{"errorMessage", message}, {"context", ""}}),
              "Invalid column type Null at index: 2, name: description");
    // With description filled in, reading gets as far as occurrence_count at index 7, where a
    // negative number is refused.
    exec("UPDATE patterns SET description = 'd', occurrence_count = -1 WHERE id = 'bad';");
    EXPECT_EQ(fails("detect_issue", {{"errorMessage", message}, {"context", ""}}),
              "Integer -1 out of range at index 7");
}

TEST_F(GuardFixture, PatternReaderErrors) {
    const std::string prefix = "invalid args `pattern` for command `save_pattern`: ";
    auto without = [](const char* key) {
        json p = pattern("x", "t");
        p.erase(key);
        return p;
    };
    // The table's column is called trigger_text, but the argument's field is trigger; the column
    // name is not taken in its place.
    json renamed = without("trigger");
    renamed["trigger_text"] = "t";
    json bad_count = pattern("x", "t");
    bad_count["occurrence_count"] = 1.5;
    json bad_flag = pattern("x", "t");
    bad_flag["auto_corrected"] = 1;
    struct Row {
        json value;
        std::string reason;
    } rows[] = {
        {without("auto_corrected"), "missing field `auto_corrected`"},
        {renamed, "missing field `trigger`"},
        {bad_count, "invalid type: floating point `1.5`, expected u32"},
        {bad_flag, "invalid type: integer `1`, expected a boolean"},
        {json::array(), "invalid type: sequence, expected struct Pattern"},
        {nullptr, "invalid type: null, expected struct Pattern"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(fails("save_pattern", {{"pattern", r.value}}), prefix + r.reason);
    // None of the refused arguments may have left a row behind.
    auto g = app_.state<Database>()->lock();
    auto st = g->prepare("SELECT COUNT(*) FROM patterns");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), 0);
}
