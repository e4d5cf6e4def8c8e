// Topic and keyword extraction with a table of the test's own, and reading the configuration file.
#include <gtest/gtest.h>

#include "named_rows.hpp"

#include "knowledge/keywords.hpp"
#include "lib/unicode.hpp"

namespace velmora::kb {
namespace {

// Three topics: the first and third share nothing, so "first wins" is visible.
KnowledgeTables test_tables() {
    KnowledgeTables t;
    // Order matters: the first topic in this list with a trigger in the message wins, wherever
    // that trigger stands in the text.
    t.topics = {{"alpha-shop", {"alpha/", "shop_config.php", "alphashop"}},
                {"beta", {"beta-server", "beta."}},
                {"gamma", {"gammaray", "mein gamma"}}};
    // One keyword case has alpha in its message, yet its expected list lacks this phrase: session
    // phrases add nothing to the keywords.
    t.session_phrases = {{"alpha", "alpha bestellung"}};
    return t;
}

// An aggregate with a base: the first string of each row fills NamedRow, the others the members
// below. nullopt means that no topic is found.
struct TopicCase : velmora::testing::NamedRow {
    const char* message;
    std::optional<std::string> topic;
};

class DetectTopic : public ::testing::TestWithParam<TopicCase> {};

TEST_P(DetectTopic, Label) {
    EXPECT_EQ(detect_topic(GetParam().message, test_tables()), GetParam().topic);
}

// In the first row the gamma trigger stands earlier in the message, but alpha-shop stands earlier
// in the table. Without a trigger the topic comes from the folder after projekte/: it runs to the
// next slash or the end, is lower-cased, gets hyphens for spaces and needs at least three bytes,
// so Mein Shop gives mein-shop and ab gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectTopic,
    ::testing::Values(TopicCase{"first_topic_wins", "Mein Gamma und die alphashop Seite", "alpha-shop"},
                      TopicCase{"trigger_matches_lower_cased", "Der BETA-Server hängt", "beta"},
                      TopicCase{"phrase_trigger", "das ist MEIN GAMMA", "gamma"},
                      TopicCase{"project_folder", "Bitte schau in Projekte/Mein Shop/src nach", "mein-shop"},
                      TopicCase{"folder_of_two_bytes", "projekte/ab", std::nullopt},
                      TopicCase{"folder_of_three_bytes", "projekte/abc", "abc"},
                      TopicCase{"marker_at_the_end", "liegt in projekte/", std::nullopt},
                      TopicCase{"folder_keeps_line_feeds", "projekte/x y\nz", "x-y\nz"},
                      TopicCase{"nothing", "ganz normaler Text", std::nullopt}), velmora::testing::RowName{});

struct KeywordCase : velmora::testing::NamedRow {
    std::string message;
    std::vector<std::string> keywords;
};

class ExtractKeywords : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(ExtractKeywords, List) {
    // Vector equality checks order and count too, so a repeated or misplaced keyword fails.
    EXPECT_EQ(extract_keywords(GetParam().message, test_tables()), GetParam().keywords);
}

// The expected lists hold the topic first, then known terms found anywhere in the message, then
// its words. Klasse Rapid trust thus yields rust, api and sse before the words themselves. The
// limit of eight is looked at after a word is added, so a list that already holds nine still takes
// alphashop and then stops.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractKeywords,
    ::testing::Values(
        KeywordCase{"terms_come_in_table_order", "docker und mysql", {"mysql", "docker"}},
        KeywordCase{"terms_inside_words", "Klasse Rapid trust", {"rust", "api", "sse", "klasse", "rapid", "trust"}},
        KeywordCase{"topic_first", "deploy projekte/x-shop", {"x-shop", "deploy", "projekte"}},
        KeywordCase{"words_keep_dots_hyphens_underscores", "config.nix my_var re-deploy fertig.",
                    {"config.nix", "my_var", "re-deploy", "fertig."}},
        KeywordCase{"numbers_only_are_dropped", "2024 42 abc123", {"abc123"}},
        KeywordCase{"stop_words_after_lower_casing", "Über Ich UND The", {}},
        KeywordCase{"repeated_word_once", "lampe lampe Lampe", {"lampe"}},
        KeywordCase{"eight_entries_stop_the_words", "eins zwei drei vier fünf sechs sieben acht neun zehn",
                    {"eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht"}},
        // topic + 8 terms = 9 entries: the first new word is still added, then nothing.
        KeywordCase{"first_word_after_a_full_list",
                    "alphashop mysql docker tauri svelte nixos forgejo webhook cors zebra yak",
                    {"alpha-shop", "mysql", "docker", "tauri", "svelte", "nixos", "forgejo", "webhook", "cors",
                     "alphashop"}},
        KeywordCase{"non_latin_letters_are_word_characters", "Привет мир", {"привет", "мир"}},
        KeywordCase{"empty", "", {}}), velmora::testing::RowName{});

TEST(KnowledgeTablesFile, ReadsLowerCasesAndRefusesBadShapes) {
    // The empty trigger has to go, since an empty string is contained in every message and would
    // match any text. Labels and triggers are lower-cased, while the phrase keeps its case.
    auto t = parse_knowledge_tables(R"({"topics":[{"label":"Mein-Projekt","triggers":["MP/","",  "mein projekt"]}],
                                        "session_hint_phrases":[{"trigger":"Shop","phrase":"Shop Kasse"}]})");
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_EQ(t->topics.size(), 1u);
    EXPECT_EQ(t->topics[0].label, "mein-projekt");
    EXPECT_EQ(t->topics[0].triggers, (std::vector<std::string>{"mp/", "mein projekt"}));
    ASSERT_EQ(t->session_phrases.size(), 1u);
    EXPECT_EQ(t->session_phrases[0].trigger, "shop");
    EXPECT_EQ(t->session_phrases[0].phrase, "Shop Kasse");

    // Both lists may be absent, but an entry that is present must have its fields, and triggers
    // must be strings.
    EXPECT_TRUE(parse_knowledge_tables("{}").ok());
    EXPECT_FALSE(parse_knowledge_tables("[]").ok());
    EXPECT_FALSE(parse_knowledge_tables(R"({"topics":[{"label":"x"}]})").ok());
    EXPECT_FALSE(parse_knowledge_tables(R"({"topics":[{"label":"x","triggers":[1]}]})").ok());
    EXPECT_FALSE(parse_knowledge_tables(R"({"session_hint_phrases":[{"trigger":"x"}]})").ok());
    EXPECT_FALSE(parse_knowledge_tables("{").ok());
}

TEST(KnowledgeTablesFile, ShippedDefaultIsReadable) {
    auto t = parse_knowledge_tables(kDefaultTablesJson);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_FALSE(t->topics.empty());
    for (const auto& topic : t->topics) {
        EXPECT_FALSE(topic.label.empty());
        // The parser drops empty triggers, so a topic that lists nothing else could be left with
        // none.
        EXPECT_FALSE(topic.triggers.empty());
    }
}

TEST(UnicodeProperties, AlphanumericAndNumeric) {
    EXPECT_TRUE(is_unicode_alphanumeric(U'ä'));
    EXPECT_TRUE(is_unicode_alphanumeric(U'ж'));
    EXPECT_TRUE(is_unicode_alphanumeric(0x0947)); // a Devanagari vowel sign: Alphabetic, not a letter
    // Superscript two passes as a number, not as a letter.
    EXPECT_TRUE(is_unicode_alphanumeric(U'²'));
    EXPECT_FALSE(is_unicode_alphanumeric(U'-'));
    EXPECT_FALSE(is_unicode_alphanumeric(U'€'));
    EXPECT_TRUE(is_unicode_numeric(U'٣'));  // Arabic-Indic digit
    EXPECT_TRUE(is_unicode_numeric(U'Ⅻ'));  // letter number
    EXPECT_FALSE(is_unicode_numeric(U'a'));
}

} // namespace
} // namespace velmora::kb
