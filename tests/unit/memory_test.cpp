/*
 * Checks how memory entries are saved, listed, filtered, counted and deleted, and how strictly
 * each way in is read. The commands run through the fixture's ok and fails, and some tests read or
 * write the memory table directly. The two sides differ on purpose in what they accept: an
 * argument with an unknown category is refused, while a stored row with one is read as Pattern.
 * Values travel as JSON, are stored as text and are parsed again on reading. Lists come back in
 * the order of saving, which many checks rely on by position.
 */
#include <gtest/gtest.h>

#include "guard_fixture.hpp"

using namespace velmora;
using velmora::testing::GuardFixture;

namespace {

// Gives a complete entry whose key follows from its id ("h1" gets "key-h1"). The value may be any
// JSON; the default is the string "v".
json entry(const std::string& id, const std::string& category, bool sticky = false, bool auto_load = false,
           json value = "v") {
    return {{"id", id},         {"category", category},   {"key", "key-" + id},   {"value", std::move(value)},
            {"sticky", sticky}, {"auto_load", auto_load}, {"last_used", nullptr}, {"use_count", 0}};
}

// Keeps the order of the list, so comparing the result checks the sequence as well as the members.
std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e["id"].get<std::string>());
    return out;
}

} // namespace

TEST_F(GuardFixture, MemorySummaryAndLists) {
    EXPECT_EQ(ok("load_memory").dump(), R"({"total":0,"sticky":0,"by_category":{}})");
    EXPECT_EQ(ok("list_memory_entries"), json::array());
    EXPECT_EQ(ok("get_sticky_memory_entries"), json::array());
    EXPECT_EQ(ok("get_autoload_memory"), json::array());

    // One entry is only sticky, one only auto-loaded and one neither, so a filter that looked at
    // the wrong flag would return the wrong id.
    ok("save_memory_entry", {{"entry", entry("h1", "Hook", true, false)}});
    ok("save_memory_entry", {{"entry", entry("s1", "Skill", false, true)}});
    ok("save_memory_entry", {{"entry", entry("h2", "Hook", false, false)}});
    auto summary = ok("load_memory");
    EXPECT_EQ(summary["total"], 3);
    EXPECT_EQ(summary["sticky"], 1);
    // Only categories that occur are counted; the others do not appear with a zero.
    EXPECT_EQ(summary["by_category"], json({{"Hook", 2}, {"Skill", 1}}));
    // This is the order of saving. Sorted by id, h2 would come before s1.
    EXPECT_EQ(ids(ok("list_memory_entries")), (std::vector<std::string>{"h1", "s1", "h2"}));
    EXPECT_EQ(ids(ok("get_sticky_memory_entries")), (std::vector<std::string>{"h1"}));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ids(ok("get_autoload_memory")), (std::vector<std::string>{"s1"}));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("🧠 1 Auto-Load Einträge für Session-Start"),
              std::string::npos);

    // Saving under an existing id replaces the row and moves it to the end.
    ok("save_memory_entry", {{"entry", entry("h1", "Critical", false, true, 7)}});
    auto list = ok("list_memory_entries");
    EXPECT_EQ(ids(list), (std::vector<std::string>{"s1", "h2", "h1"}));
    // The dumped text fixes the order of the fields and their types too: the value 7 comes back as
    // a number, not as the text "7".
    EXPECT_EQ(list[2].dump(), R"({"id":"h1","category":"Critical","key":"key-h1","value":7,"sticky":false,)"
                              R"("auto_load":true,"last_used":null,"use_count":0})");

    EXPECT_EQ(ok("delete_memory_entry", {{"id", "s1"}}), nullptr);
    // Deleting an id that does not exist gives the same null reply as a real deletion.
    EXPECT_EQ(ok("delete_memory_entry", {{"id", "unknown"}}), nullptr);
    EXPECT_EQ(ids(ok("list_memory_entries")), (std::vector<std::string>{"h2", "h1"}));
}

TEST_F(GuardFixture, MemoryLogLines) {
    ::testing::internal::CaptureStdout();
    ok("save_memory_entry", {{"entry", entry("a", "Hook", true, false)}});
    ok("load_memory");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // One search text spans all three lines, so they must follow each other directly and in this
    // order. Other output before or after them would not fail the test.
    EXPECT_NE(
        out.find(
            "🧠 Speichere Memory: key-a (sticky=true, auto_load=false)\n🧠 Lade Gedächtnis-System...\n"
            "🧠 1 Einträge geladen (1 sticky)\n"),
        std::string::npos)
        << out;
}

// Compares the text in the value column as well as the value read back. Object keys are sorted at
// every depth, strings keep their JSON quotes, and 18446744073709551615, the largest unsigned
// 64-bit number, must not lose digits by becoming a floating point number.
TEST_F(GuardFixture, MemoryValuesStoredCompactAndSorted) {
    struct Row {
        const char* name;
        json value;
        const char* stored;
    } rows[] = {
        {"string", "abc", "\"abc\""},
        {"object sorted", json::parse(R"({"b":1,"a":2})"), R"({"a":2,"b":1})"},
        {"null", nullptr, "null"},
        {"number", -1.5, "-1.5"},
        {"big unsigned", json::parse("18446744073709551615"), "18446744073709551615"},
        {"boolean", true, "true"},
        {"nested", json::parse(R"([{"z":[],"y":{}}])"), R"([{"y":{},"z":[]}])"},
        {"escapes", "a\nb\"c", R"("a\nb\"c")"},
    };
    // Every row is saved under the id x and so replaces the one before it; that is why the first
    // list element is always the value just saved.
    for (const auto& r : rows) {
        ok("save_memory_entry", {{"entry", entry("x", "Preference", false, false, r.value)}});
        {
            auto g = app_.state<Database>()->lock();
            auto st = g->prepare("SELECT value FROM memory WHERE id = 'x'");
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.text(0), r.stored) << r.name;
        }
        EXPECT_EQ(ok("list_memory_entries")[0]["value"].dump(), r.stored) << r.name;
    }
}

TEST_F(GuardFixture, MemoryEntryReaderErrors) {
    // Returns the whole argument object, not just the entry. With use_count and id both missing
    // the error names id, so the order of the fields decides and not the order of removal here.
    auto without = [](std::initializer_list<const char*> keys) {
        json e = entry("x", "Hook");
        for (auto k : keys)
            e.erase(k);
        return json{{"entry", e}};
    };
    const std::string prefix = "invalid args `entry` for command `save_memory_entry`: ";
    struct Row {
        const char* name;
        json args;
        std::string reason;
    } rows[] = {
        {"no use_count", without({"use_count"}), "missing field `use_count`"},
        {"no id and no use_count", without({"use_count", "id"}), "missing field `id`"},
        {"no value", without({"value"}), "missing field `value`"},
        {"lower-case category",
         {{"entry", entry("x", "critical")}},
         "unknown variant `critical`, expected one of `Critical`, `Pattern`, `Preference`, `GuardRail`, "
         "`Hook`, `Skill`"},
        {"number category",
         {{"entry",
           [] {
               // A category of the wrong type gets a different error from a text that names no
               // category.
               json e = entry("x", "Hook");
               e["category"] = 3;
               return e;
           }()}},
         "invalid type: integer `3`, expected enum MemoryCategory"},
        {"flag as number",
         {{"entry",
           [] {
               json e = entry("x", "Hook");
               e["sticky"] = 1;
               return e;
           }()}},
         "invalid type: integer `1`, expected a boolean"},
        {"use_count too big",
         {{"entry",
           [] {
               // This is 2 to the power of 32, one more than a u32 can hold. The type is right and
               // only the range is wrong, hence "invalid value" and not "invalid type".
               json e = entry("x", "Hook");
               e["use_count"] = 4294967296;
               return e;
           }()}},
         "invalid value: integer `4294967296`, expected u32"},
        {"use_count negative",
         {{"entry",
           [] {
               json e = entry("x", "Hook");
               e["use_count"] = -1;
               return e;
           }()}},
         "invalid value: integer `-1`, expected u32"},
        {"array form",
         {{"entry", json::array({"x"})}},
         "invalid type: sequence, expected struct MemoryEntry"},
        {"string", {{"entry", "x"}}, "invalid type: string \"x\", expected struct MemoryEntry"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(fails("save_memory_entry", r.args), prefix + r.reason) << r.name;
    EXPECT_EQ(ok("list_memory_entries"), json::array());

    // Optional last_used: absent or null means none; a text is kept.
    ok("save_memory_entry", without({"last_used"}));
    json e = entry("y", "Skill");
    e["last_used"] = "2026-12-14T18:30:05+01:00";
    // The largest u32 is still accepted, which together with the refused 4294967296 above pins the
    // limit exactly.
    e["use_count"] = 4294967295u;
    // A field the reader does not know is no error.
    e["unknown"] = "ignored";
    ok("save_memory_entry", {{"entry", e}});
    auto list = ok("list_memory_entries");
    EXPECT_EQ(list[0]["last_used"], nullptr);
    EXPECT_EQ(list[1]["last_used"], "2026-12-14T18:30:05+01:00");
    EXPECT_EQ(list[1]["use_count"], 4294967295u);
}

TEST_F(GuardFixture, MemoryRowsWrittenByOtherProgramsReadLeniently) {
    // The two texts lie on either side of the nesting limit: 128 open brackets are still parsed as
    // an array, 129 are not.
    std::string deep(129, '[');
    deep += std::string(129, ']');
    std::string deep_ok(128, '[');
    deep_ok += std::string(128, ']');
    // No columns are named, so the values stand in table order: id, category, key, value, sticky,
    // auto_load, last_used, use_count.
    exec("INSERT INTO memory VALUES ('a', 'Unbekannt', 'k', 'hello', 2, 0, NULL, 1);"
         "INSERT INTO memory VALUES ('b', 'critical', 'k', ' {\"x\": [1, 2]} ', 0, 1, 't', 0);"
         "INSERT INTO memory VALUES ('c', 'GuardRail', 'k', '1 2', 0, 0, NULL, 0);"
         "INSERT INTO memory VALUES ('d', 'Hook', 'k', '" +
         deep +
         "', 0, 0, NULL, 0);"
         "INSERT INTO memory VALUES ('e', 'Hook', 'k', '" +
         deep_ok + "', 0, 0, NULL, 0);");
    auto list = ok("list_memory_entries");
    ASSERT_EQ(list.size(), 5u);
    // Both "Unbekannt" and the lower-case "critical" fall back to Pattern, which makes the count
    // of 2 in the summary below.
    EXPECT_EQ(list[0]["category"], "Pattern");
    EXPECT_EQ(list[0]["value"], "hello");
    // The stored flag is 2; a flag other than zero reads as true.
    EXPECT_EQ(list[0]["sticky"], true);
    EXPECT_EQ(list[1]["category"], "Pattern");
    // Blanks around the stored JSON do not stop it from being parsed.
    EXPECT_EQ(list[1]["value"], json::parse(R"({"x":[1,2]})"));
    EXPECT_EQ(list[2]["category"], "GuardRail");
    // The text begins with a valid number, but something follows it, so the whole text is kept
    // instead of the number 1.
    EXPECT_EQ(list[2]["value"], "1 2");
    EXPECT_EQ(list[3]["value"], deep) << "too deep to parse: kept as text";
    EXPECT_TRUE(list[4]["value"].is_array());
    auto summary = ok("load_memory");
    EXPECT_EQ(summary["sticky"], 1);
    EXPECT_EQ(summary["by_category"]["Pattern"], 2);

    // The loader the sticky context uses sees the same entries.
    {
        auto g = app_.state<Database>()->lock();
        // The loader works on a database that is already locked, so the caller takes the lock; the
        // block ends it before the next statement.
        auto entries = load_memory_entries(*g);
        ASSERT_TRUE(entries.ok());
        EXPECT_EQ(entries->size(), 5u);
        EXPECT_TRUE((*entries)[1].auto_load);
        EXPECT_EQ((*entries)[1].category, MemoryCategory::Pattern);
    }

    // One unreadable row fails every read, and nothing is counted.
    exec("INSERT INTO memory VALUES ('f', 'Hook', 'k', 'null', 0, 0, NULL, NULL);");
    const std::string error = "Invalid column type Null at index: 7, name: use_count";
    ::testing::internal::CaptureStdout();
    // The first log line is printed before the rows are read. The line with the number of entries
    // is missing because reading failed.
    EXPECT_EQ(fails("load_memory"), error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🧠 Lade Gedächtnis-System...\n");
    EXPECT_EQ(fails("list_memory_entries"), error);
    EXPECT_EQ(fails("get_sticky_memory_entries"), error);
    EXPECT_EQ(fails("get_autoload_memory"), error);
    exec("UPDATE memory SET use_count = 4294967296 WHERE id = 'f';");
    EXPECT_EQ(fails("list_memory_entries"), "Integer 4294967296 out of range at index 7");
    // use_count is repaired so that sticky is the only bad column. The lower 32 bits of 4294967296
    // are all zero, so cutting it to 32 bits would quietly read as false; it must be refused
    // instead.
    exec("UPDATE memory SET use_count = 0, sticky = 4294967296 WHERE id = 'f';");
    EXPECT_EQ(fails("list_memory_entries"), "Integer 4294967296 out of range at index 4");
}
