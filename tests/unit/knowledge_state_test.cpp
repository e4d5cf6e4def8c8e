// The knowledge session and the hint cache (with a clock of the test's own), the hint blocks, the tool
// hints' search terms, and the commands that need no server.
#include <gtest/gtest.h>

#include "named_rows.hpp"

#include "fake_app.hpp"
#include "knowledge/internal.hpp"
#include "app/commands.hpp"

namespace velmora::kb {
namespace {

using namespace std::chrono_literals;
using velmora::testing::FakeApp;
using velmora::testing::invoke;

// The function from fn() captures this, so the clock must outlive the cache that holds it and must
// not move; the tests therefore declare the clock before the cache. Time stands still until a test
// changes now, which makes the age of an entry exact.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    HintCache::Clock fn() {
        return [this] { return now; };
    }
};

// Age is measured from the insert with a strict limit: at 59 s both keys are found, and one second
// later, at exactly 60 s, the lookup misses.
TEST(HintCache, EntryLivesUnderSixtySeconds) {
    FakeClock clock;
    HintCache cache(clock.fn());
    cache.insert("q:5", "block");
    cache.insert("leer:5", "");
    clock.now += 59s;
    EXPECT_EQ(cache.lookup("q:5"), "block");
    EXPECT_EQ(cache.lookup("leer:5"), ""); // an empty answer is an answer
    // Keys are compared byte for byte, so a capital letter makes a different key.
    EXPECT_EQ(cache.lookup("Q:5"), std::nullopt);
    clock.now += 1s;
    EXPECT_EQ(cache.lookup("q:5"), std::nullopt);
    EXPECT_EQ(cache.size(), 2u); // a miss does not remove it; invalidate still counts it
    ::testing::internal::CaptureStdout();
    // The returned count includes expired entries, here both. A second call finds nothing but
    // still prints its line, so the captured output holds two.
    EXPECT_EQ(cache.invalidate(), 2u);
    EXPECT_EQ(cache.invalidate(), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "🗑️ KB-Cache invalidiert (2 Eintraege geloescht)\n🗑️ KB-Cache invalidiert (0 Eintraege geloescht)\n");
}

// The insert happens at 100 s and the lookup at 50 s. The difference of -50 s must count as fresh;
// taken as an unsigned number it would be huge and the entry would look expired.
TEST(HintCache, ClockGoingBackCountsAsAgeZero) {
    FakeClock clock;
    clock.now += 100s;
    HintCache cache(clock.fn());
    cache.insert("k", "v");
    clock.now -= 50s;
    EXPECT_EQ(cache.lookup("k"), "v");
}

TEST(HintCache, FullCacheLosesItsOldestEntry) {
    FakeClock clock;
    HintCache cache(clock.fn());
    // One millisecond between inserts gives each entry its own time, so which one is oldest is not
    // left to chance. The whole loop covers 100 ms, far below the age limit, so the later misses
    // come from eviction and not from expiry.
    for (int i = 0; i < 100; ++i) {
        cache.insert("k" + std::to_string(i), "t");
        clock.now += 1ms;
    }
    cache.insert("k100", "t"); // a 101st key removes k0
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_EQ(cache.lookup("k0"), std::nullopt);
    EXPECT_EQ(cache.lookup("k1"), "t");
    cache.insert("k50", "neu"); // a present key into a full cache: k1 goes first, then k50 is replaced
    // Room is made before the cache looks whether the key is present: 100 entries minus k1 leaves
    // 99, and overwriting k50 adds none. Replacing a value in a full cache thus costs an unrelated
    // entry.
    EXPECT_EQ(cache.size(), 99u);
    EXPECT_EQ(cache.lookup("k1"), std::nullopt);
    EXPECT_EQ(cache.lookup("k50"), "neu");
}

TEST(KbSession, LimitsStatusAndReset) {
    KbSessionState s;
    EXPECT_EQ(s.status(), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");
    std::vector<int64_t> ids;
    // One id more than the list may hold. The surplus leaves at the front, so id 1 goes, ids 2 to
    // 31 stay and the most recently shown ones are kept.
    for (int64_t i = 1; i <= 31; ++i) ids.push_back(i);
    s.remember_shown(ids);
    ASSERT_EQ(s.shown_ids.size(), 30u);
    EXPECT_EQ(s.shown_ids.front(), 2);
    s.keywords = {"a", "b"};
    s.project = "shop";
    s.message_count = 7;
    EXPECT_EQ(s.status(), "Keywords: 2 | Shown: 30 | Messages: 7 | Project: shop");
    ::testing::internal::CaptureStdout();
    // After reset the status must read exactly as for a new session, so the counters, the
    // keywords, the shown ids and the project must all be cleared.
    s.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🔄 Session-Topic zurückgesetzt (Smart Hints v2)\n");
    EXPECT_EQ(s.status(), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");
}

TEST(HintBlocks, KnowledgeHintsLineByLine) {
    // The three rows cover the states of the tags column: filled, empty and absent. The last two
    // must look the same in the block, without a "Tags:" line.
    std::vector<HintRow> rows{{42, "fehler", "Port belegt", "Erst den alten Prozess beenden.", "netzwerk,port"},
                              {7, "setup", "Leer", "", ""},
                              {8, "setup", "Ohne Tags", "zwei\nZeilen", std::nullopt}};
    // Entries are separated by a blank line, with none before the closing tag. Entry 7 is followed
    // by two empty lines: the first is its empty content, the second the separator.
    EXPECT_EQ(render_knowledge_hints(rows), "<knowledge-hints>\n"
                                            "Relevante KB-Einträge (3 Treffer):\n"
                                            "\n"
                                            "**#42** [fehler] Port belegt\n"
                                            "Erst den alten Prozess beenden.\n"
                                            "Tags: netzwerk,port\n"
                                            "\n"
                                            "**#7** [setup] Leer\n"
                                            "\n"
                                            "\n"
                                            "**#8** [setup] Ohne Tags\n"
                                            "zwei\nZeilen\n"
                                            "</knowledge-hints>");
}

TEST(HintBlocks, ToolHintsCutContentAtThreeHundredBytes) {
    KnowledgeEntry exact, longer, split;
    exact.title = "Genau";
    exact.category = "setup";
    exact.content = std::string(300, 'a');
    longer.title = "Länger";
    longer.category = "pattern";
    longer.content = std::string(301, 'b');
    split.title = "Geteilt";
    split.category = "fehler";
    split.content = std::string(299, 'c') + "ü"; // "ü" spans bytes 300 and 301
    // The limit counts bytes but must not cut a character in two. 300 bytes pass whole, 301 become
    // 300 plus "...". The third text also has 301 bytes, but a cut at 300 would leave half of the
    // "ü", so it goes back to 299.
    EXPECT_EQ(render_tool_hints("Bash", {exact, longer, split}),
              "<knowledge-hints>\nRelevante Informationen für Bash:\n\n**Genau** (setup)\n" + std::string(300, 'a') +
                  "\n\n**Länger** (pattern)\n" + std::string(300, 'b') + "...\n\n**Geteilt** (fehler)\n" +
                  std::string(299, 'c') + "...\n</knowledge-hints>");
}

// In aggregate initialization the base comes first, so the first string of a row goes to NamedRow
// and the others fill these fields in order. The field command holds a shell command for Bash and
// a file path for Read, Write and Edit.
struct ToolTermCase : velmora::testing::NamedRow {
    const char* tool;
    std::optional<std::string> command;
    std::optional<std::string> context;
    const char* query;
};

class ToolQuery : public ::testing::TestWithParam<ToolTermCase> {};

TEST_P(ToolQuery, Text) {
    const auto& c = GetParam();
    EXPECT_EQ(tool_query_text(c.tool, c.command, c.context), c.query);
}

// Added terms follow the order of the rules: "git status && npm install" gives npm before git.
// Paths are matched anywhere, not just at the end, so feed.rss contains ".rs" and yields rust.
// Grep ignores its command and takes words from the context, in lower case and without repeats:
// "Konfiguration" stands there twice but appears once.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolQuery,
    ::testing::Values(
        ToolTermCase{"rule_order_not_command_order", "Bash", "git status && npm install", {}, "Bash npm git"},
        ToolTermCase{"cargo", "Bash", "cargo build", {}, "Bash cargo rust"},
        ToolTermCase{"mysql", "Bash", "mysql -u root", {}, "Bash mysql sql"},
        ToolTermCase{"rules_are_case_sensitive", "Bash", "NPM install", {}, "Bash"},
        ToolTermCase{"tool_names_are_exact", "bash", "git status", {}, "bash"},
        ToolTermCase{"rust_file", "Read", "/srv/app/src/main.rs", {}, "Read rust"},
        ToolTermCase{"svelte_file", "Write", "web/App.svelte", {}, "Write svelte"},
        ToolTermCase{"substring_tsx", "Edit", "component.tsx", {}, "Edit svelte"},
        ToolTermCase{"substring_rss", "Read", "feed.rss", {}, "Read rust"},
        ToolTermCase{"other_tool", "Grep", "dolibarr .php", {}, "Grep"},
        ToolTermCase{"no_command", "Edit", {}, {}, "Edit"},
        ToolTermCase{"context_words",
                     "Grep",
                     {},
                     "die und neu Konfiguration laden Konfiguration eins zwei drei vier fünf Zusatzwort Letztes",
                     "Grep konfiguration laden"}), velmora::testing::RowName{});

// Each test gets its own registry and app, but hint_cache() is reached without either of them, so
// what a test puts there is not tied to this fixture.
class KnowledgeCommands : public ::testing::Test {
protected:
    void SetUp() override { register_all_commands(reg_); }
    Registry reg_;
    FakeApp app_;
};

TEST_F(KnowledgeCommands, SessionCommandsWithoutServer) {
    ::testing::internal::CaptureStdout();
    // The reset comes before the status query, so the zeros expected there do not depend on what
    // the session held earlier.
    EXPECT_EQ(invoke(reg_, app_, "reset_kb_session").value, "Session-Topic zurückgesetzt");
    EXPECT_EQ(invoke(reg_, app_, "get_kb_session_status").value,
              "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");
    // The command must clear the same cache that the test fills here. An entry with an empty value
    // counts like any other, hence 1 and then 0.
    hint_cache().insert("x:5", "");
    EXPECT_EQ(invoke(reg_, app_, "invalidate_kb_cache").value, "1 Cache-Eintraege geloescht");
    EXPECT_EQ(invoke(reg_, app_, "invalidate_kb_cache").value, "0 Cache-Eintraege geloescht");
    ::testing::internal::GetCapturedStdout();
    // The filler word "und" is dropped, and the result does not follow the message: docker stands
    // first there, mysql first in the answer.
    EXPECT_EQ(invoke(reg_, app_, "extract_message_keywords", {{"message", "docker und mysql"}}).value,
              json({"mysql", "docker"}));
}

struct ArgCase : velmora::testing::NamedRow {
    const char* command;
    json args;
    const char* error;
};

// The parameter comes in through WithParamInterface because KnowledgeCommands already derives from
// Test; TestWithParam would bring in a second Test base.
class KnowledgeArgs : public KnowledgeCommands, public ::testing::WithParamInterface<ArgCase> {};

// A refused call carries its error text in value, and the text is compared in full, so any change
// of wording in the argument reading shows up here.
TEST_P(KnowledgeArgs, RefusedBeforeTheServerIsAsked) {
    auto r = invoke(reg_, app_, GetParam().command, GetParam().args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, GetParam().error);
}

// A list of name and value pairs in braces becomes a JSON object, a plain list such as {"c", "t",
// "x"} an array. An entry may come as an array only with exactly six elements; three and seven
// give different messages. 4294967296 is 2^32, which a careless narrowing to 32 bits would turn
// into 0, and -1 would wrap to a huge unsigned limit.
INSTANTIATE_TEST_SUITE_P(
    Table, KnowledgeArgs,
    ::testing::Values(
        ArgCase{"entry_without_title", "save_knowledge", {{"entry", {{"category", "c"}, {"content", "x"}}}},
                "invalid args `entry` for command `save_knowledge`: missing field `title`"},
        ArgCase{"entry_not_a_record", "save_knowledge", {{"entry", "text"}},
                "invalid args `entry` for command `save_knowledge`: invalid type: string \"text\", expected struct "
                "NewKnowledge"},
        ArgCase{"entry_array_too_short", "save_knowledge", {{"entry", {"c", "t", "x"}}},
                "invalid args `entry` for command `save_knowledge`: invalid length 3, expected struct NewKnowledge "
                "with 6 elements"},
        ArgCase{"entry_array_too_long", "save_knowledge", {{"entry", {"c", "t", "x", nullptr, 1, nullptr, 7}}},
                "invalid args `entry` for command `save_knowledge`: invalid length 7, expected fewer elements in "
                "array"},
        ArgCase{"fractional_priority", "save_knowledge",
                {{"entry", {{"category", "c"}, {"title", "t"}, {"content", "x"}, {"priority", 2.5}}}},
                "invalid args `entry` for command `save_knowledge`: invalid type: floating point `2.5`, expected "
                "i32"},
        ArgCase{"missing_query", "search_knowledge", json::object(),
                "invalid args `query` for command `search_knowledge`: command search_knowledge missing required key "
                "query"},
        ArgCase{"negative_limit", "get_recent_knowledge", {{"limit", -1}},
                "invalid args `limit` for command `get_recent_knowledge`: invalid value: integer `-1`, expected u64"},
        ArgCase{"count_out_of_range", "auto_save_error_pattern",
                {{"errorHash", "h"}, {"errorMessage", "m"}, {"tool", "t"}, {"occurrenceCount", 4294967296LL}},
                "invalid args `occurrenceCount` for command `auto_save_error_pattern`: invalid value: integer "
                "`4294967296`, expected i32"}), velmora::testing::RowName{});

} // namespace
} // namespace velmora::kb
