// The sticky context as the agent receives it, built from a real database.
#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "named_rows.hpp"

using namespace velmora;
using velmora::testing::ContextDbTest;
using velmora::testing::NamedRow;
using velmora::testing::RowName;

namespace {

// One sticky entry, stored through the set command.
struct Entry {
    std::string key, value;
    int priority;
};
// One memory row, inserted with SQL. auto_load decides whether it reaches the text; sticky alone
// doesn't, as the row "nur-sticky" shows.
struct Mem {
    std::string key, category, value;
    bool auto_load;
    bool sticky = false;
};
// The row's name initialises the base, so it comes first in the braces. An expected nullopt means
// that no text is built at all, which differs from an empty string.
struct RenderCase : NamedRow {
    std::vector<Entry> entries;
    std::vector<Mem> memory;
    std::optional<std::string> expected;
};

// Has no current_phase, so the rendered line shows "unbekannt" as the phase.
const std::string kSwitchValue = R"({"id":"p1","name":"Velmora","working_dir":"/home/u/velmora"})";

// Entries are read by ascending priority and the last readable project wins: "Alt" at 1 gives way
// to "Velmora" at 10, but stays when the value at 10 has trailing text. Credentials are listed in
// that same order, without their inject_pattern. A credential may also be an array of four
// members; one of two members, a repeated name or a numeric host drops it. Memory needs at least
// one sticky entry, even of an unknown kind. A memory value that isn't JSON is printed as a quoted
// string, and an unknown category as Pattern.
std::vector<RenderCase> render_cases() {
    return {
        {"NoEntriesNoMemoryGivesNothing", {}, {}, std::nullopt},
        {"NoStickyEntryHidesAutoLoadMemory", {}, {{"a", "Hook", "\"x\"", true}, {"b", "Skill", "1", true}},
         std::nullopt},
        {"UnknownKindWithMemoryGivesMemorySectionAlone",
         {{"misc", "egal", 2}},
         {{"stil", "Preference", "\"kurz\"", true}},
         "\n\n## Persistentes Gedächtnis\n- **stil** (Preference): \"kurz\"\n"},
        {"OnlyUnreadableCredentialsGiveNothing",
         {{"cred:a", "kein json", 1}, {"cred:b", R"({"name":"x"})", 2}},
         {},
         std::nullopt},
        {"BlankUserInfoStillGivesTheBlock",
         {{"user_info", "   ", 1}},
         {},
         "<critical-context>\n**User:**    \n</critical-context>"},
        {"ProjectWithoutPhaseOrDirectory",
         {{"project:x", R"({"id":"x","name":"Alpha"})", 2}},
         {},
         "<critical-context>\n**Projekt:** Alpha (Phase: unbekannt)\n</critical-context>"},
        {"ProjectSwitchEntryWinsOverPanelEntry",
         {{"project:current", kSwitchValue, 10}, {"project:alt", R"({"id":"a","name":"Alt","current_phase":"Beta"})", 1}},
         {},
         "<critical-context>\n**Projekt:** Velmora (Phase: unbekannt)\n**Arbeitsverzeichnis:** /home/u/velmora\n"
         "</critical-context>"},
        {"UnreadableLastProjectLeavesTheEarlierOne",
         {{"project:current", R"({"id":"p1","name":"Velmora"} x)", 10},
          {"project:alt", R"({"id":"a","name":"Alt","current_phase":"Beta"})", 1}},
         {},
         "<critical-context>\n**Projekt:** Alt (Phase: Beta)\n</critical-context>"},
        {"CredentialsInPriorityOrderWithAndWithoutPath",
         {{"cred:db", R"({"name":"DB","host":"10.0.0.5","db_or_path":"rirova","inject_pattern":"geheim"})", 2},
          {"cred:ssh", R"({"host":"nas.local","name":"NAS"})", 1}},
         {},
         "<critical-context>\n**Verfügbare Zugänge (NICHT nachfragen!):**\n- NAS: nas.local\n- DB: 10.0.0.5 / rirova\n"
         "</critical-context>"},
        {"CredentialReaderRefusesDuplicatesAndTakesArrays",
         {{"cred:dup", R"({"name":"A","host":"h1","name":"B"})", 1},
          {"cred:arr", R"( ["Arr","h2",null,null] )", 2},
          {"cred:short", R"(["Kurz","h3"])", 3},
          {"cred:typ", R"({"name":"T","host":5})", 3}},
         {},
         "<critical-context>\n**Verfügbare Zugänge (NICHT nachfragen!):**\n- Arr: h2\n</critical-context>"},
        {"EveryPartWithMemory",
         {{"user_info", "Mara, Tischlerin", 1},
          {"rule:push", "Kein force-push\nauf main", 1},
          {"cred:nas", R"({"name":"NAS","host":"nas.local","db_or_path":"/srv"})", 2},
          {"project:p", R"({"id":"p","name":"Werkstatt","current_phase":"Aufbau","working_dir":"/w"})", 3},
          {"rule:", "Rule ohne Namen", 4},
          {"User_info", "ignoriert", 4},
          {"user_infos", "ignoriert", 4}},
         {{"obj", "Critical", R"({"b": [1, 2], "a": "x\ny"})", true},
          {"nur-sticky", "Hook", "\"nie\"", false, true},
          {"text", "Unbekannt", "hallo welt", true}},
         "<critical-context>\n"
         "**User:** Mara, Tischlerin\n"
         "**Projekt:** Werkstatt (Phase: Aufbau)\n"
         "**Arbeitsverzeichnis:** /w\n"
         "**Verfügbare Zugänge (NICHT nachfragen!):**\n"
         "- NAS: nas.local / /srv\n"
         "**Kritische Regeln:**\n"
         "- Kein force-push\nauf main\n"
         "- Rule ohne Namen\n"
         "</critical-context>\n\n"
         "## Persistentes Gedächtnis\n"
         "- **obj** (Critical): {\"a\":\"x\\ny\",\"b\":[1,2]}\n"
         "- **text** (Pattern): \"hallo welt\"\n"},
    };
}

// Each row runs as its own test with a new fixture, so no entries carry over from one case to the
// next.
class StickyRender : public ContextDbTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(StickyRender, BuildsTheExactText) {
    const auto& c = GetParam();
    for (const auto& e : c.entries) set(e.key, e.value, e.priority);
    for (const auto& m : c.memory) memory(m.key, m.category, m.value, m.auto_load, m.sticky);
    // Builds the text directly rather than through a command, so the optional itself can be
    // checked.
    auto text = build_sticky_context(app);
    if (c.expected) {
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, *c.expected);
    } else {
        // The streamed text is evaluated only when the expectation fails, which is when the
        // optional holds a value, so an empty one is never dereferenced.
        EXPECT_FALSE(text.has_value()) << *text;
    }
}

// googletest requires the generated names to be unique within the suite and made of letters,
// digits and underscores, which limits what a new row may be called.
INSTANTIATE_TEST_SUITE_P(Table, StickyRender, ::testing::ValuesIn(render_cases()), RowName{});

TEST_F(ContextDbTest, MemoryLineIsLoggedAndAnUnreadableMemoryRowDropsOnlyTheMemory) {
    set("rule:a", "Regel", 1);
    memory("k", "Skill", "true", true);
    ::testing::internal::CaptureStdout();
    auto text = build_sticky_context(app);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(text);
    // Searches for the line instead of comparing the whole output, so other lines printed during
    // the build don't matter.
    EXPECT_NE(out.find("🧠 1 Auto-Load Memory-Einträge in Context injiziert\n"), std::string::npos) << out;

    // The NULL use_count makes this row unreadable. The memory section then disappears as a whole,
    // including the good row "k", while the sticky block is still built and ends at its closing
    // tag.
    exec("INSERT INTO memory (id, category, key, value, sticky, auto_load, use_count) "
         "VALUES ('bad', 'Hook', 'kaputt', '1', 0, 1, NULL)");
    EXPECT_EQ(build_sticky_context(app), "<critical-context>\n**Kritische Regeln:**\n- Regel\n</critical-context>");
}

// No Database was placed in this app's state; the build answers with nothing instead of failing.
TEST(StickyContextWithoutDatabase, GivesNothing) {
    velmora::testing::FakeApp app;
    EXPECT_FALSE(build_sticky_context(app).has_value());
}

TEST_F(ContextDbTest, BuildCreatesTheSchemaAndUnreadablePriorityGivesNothing) {
    // Must run before the insert below, which needs the table this call creates.
    EXPECT_FALSE(build_sticky_context(app).has_value()); // runs the schema on a fresh database
    exec("INSERT INTO sticky_context (key, value, priority, updated_at) VALUES ('rule:x', 'r', 'hoch', 'now')");
    // The same bad priority that makes the list command answer with an error leaves just an empty
    // optional here.
    EXPECT_FALSE(build_sticky_context(app).has_value());
}

// user_info has to match in full, so "user_info2" is Other, whereas the kinds ending in a colon
// match as prefixes, even with nothing after the colon. Case counts for both.
TEST(StickyKeyKinds, ComparePrefixesExactly) {
    EXPECT_EQ(sticky_key_kind("user_info"), StickyKeyKind::UserInfo);
    EXPECT_EQ(sticky_key_kind("user_info2"), StickyKeyKind::Other);
    EXPECT_EQ(sticky_key_kind("USER_INFO"), StickyKeyKind::Other);
    EXPECT_EQ(sticky_key_kind("cred:"), StickyKeyKind::Credential);
    EXPECT_EQ(sticky_key_kind("project:"), StickyKeyKind::Project);
    EXPECT_EQ(sticky_key_kind("rule:x"), StickyKeyKind::Rule);
    EXPECT_EQ(sticky_key_kind("Rule:x"), StickyKeyKind::Other);
}

} // namespace
