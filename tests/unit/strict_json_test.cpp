// The one strict JSON reader: stored values, records, the compaction messages and the bridge's lines.
#include <gtest/gtest.h>

#include "lib/strict_json.hpp"

using namespace velmora;

namespace {

// Feeds JSON text to strict_json::parse and checks the value that comes back, the list of repeated
// keys, or the error text with its line and column. A repeat is looked up by the JSON pointer of
// the object that holds it. Two optional arguments change the reading: whether the last of two
// equal keys wins or both stay, and whether a lone surrogate escape is refused or replaced.
// Replaced halves at the edge of a string value are listed in cut_strings. The tests share no
// state.
TEST(StrictJson, ReportsDuplicateKeysByTheirObject) {
    auto r = strict_json::parse(R"( {"a":1,"b":{"c":1,"c":2},"l":[{},{"d":1,"d":1}]} )");
    ASSERT_TRUE(r.ok()) << r.error();
    // A repeat belongs to the innermost object around it: those in /b and /l/1 do not count for
    // the top object.
    EXPECT_FALSE(r->has_duplicate_key_at_top());
    EXPECT_TRUE(r->has_duplicate_key_at(json::json_pointer("/b")));
    EXPECT_TRUE(r->has_duplicate_key_at(json::json_pointer("/l/1")));
    EXPECT_FALSE(r->has_duplicate_key_at(json::json_pointer("/l/0")));
    // Both members hold 1, so a repeat is reported even when the values agree.
    EXPECT_TRUE(strict_json::parse(R"({"a":1,"a":1})")->has_duplicate_key_at_top());
    ASSERT_EQ(r->duplicates.size(), 2u);
    EXPECT_FALSE(r->duplicates[0].at_top());

    // Names that a pointer escapes, and an array at the top.
    auto escaped = strict_json::parse(R"([{"x/y~":[1,{"c":1,"c":2}],"z":{"d":0,"d":0}},{"a":1,"a":1}])");
    ASSERT_TRUE(escaped.ok());
    // In a pointer ~1 stands for / and ~0 for ~, so the key x/y~ is written x~1y~0. Unescaped, its
    // slash would split the key into two steps.
    EXPECT_TRUE(escaped->has_duplicate_key_at(json::json_pointer("/0/x~1y~0/1")));
    EXPECT_TRUE(escaped->has_duplicate_key_at(json::json_pointer("/0/z")));
    EXPECT_TRUE(escaped->has_duplicate_key_at(json::json_pointer("/1")));
    // /0 and the array below it only contain objects with repeats, so neither is reported itself.
    EXPECT_FALSE(escaped->has_duplicate_key_at(json::json_pointer("/0")));
    EXPECT_FALSE(escaped->has_duplicate_key_at(json::json_pointer("/0/x~1y~0")));
    EXPECT_FALSE(escaped->has_duplicate_key_at_top());
}

TEST(StrictJson, RepeatedKeysLastWinsOrStayForTheRecordReader) {
    const std::string text = R"({"a":1,"b":2,"a":3})";
    auto last = strict_json::parse(text);
    ASSERT_TRUE(last.ok());
    // The later value takes the earlier place: 3 stands where 1 stood, ahead of b.
    EXPECT_EQ(last->value.dump(), R"({"a":3,"b":2})");
    ASSERT_EQ(last->duplicates.size(), 1u);
    EXPECT_EQ(last->duplicates[0].key, "a");

    auto both = strict_json::parse(text, strict_json::RepeatedKeys::KeepBoth);
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->value.dump(), R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(both->value["a"], 1); // a lookup finds the first
}

TEST(StrictJson, RefusesTrailingTextAndDeepNesting) {
    // Columns count from 1 and start again on each line. In "[1] [2]" the second bracket is
    // character 5; at the end of input the last character is named. 128 nested arrays read, and
    // the 129th bracket is refused.
    struct Row {
        std::string input;
        std::string error; // "" when the text reads
    } rows[] = {
        {" \t\r\n[1] \n", ""},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[tx]", "expected ident at line 1 column 3"},
        {"[1,\n 1e309]", "number out of range at line 2 column 6"},
        {"\"\\u0000\"", ""},
        {std::string(128, '[') + std::string(128, ']'), ""},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& row : rows) {
        auto r = strict_json::parse(row.input);
        // An accepted text counts as "", so one comparison also catches a text that reads although
        // an error was expected.
        EXPECT_EQ(r.ok() ? "" : r.error(), row.error) << row.input;
    }
}

} // namespace

namespace {

// Lone surrogate escapes: refused by default, read as U+FFFD for the bridge's lines, with the string values
// that begin or end with one named; whole pairs and other escapes are read as always.
struct LoneCase {
    const char* name;
    std::string text;
    std::string value;        // the value read with Replace, dumped
    std::string where;        // "" : no string value marked
    // 0 means that no lone half stands at that edge. A string made of one half alone has it in
    // both fields.
    char16_t first = 0, last = 0;
};

TEST(StrictJson, LoneSurrogatesAreRefusedOrReadAsReplacement) {
    // Only a half at the very start or end of a string value is marked; one in the middle or in a
    // key is replaced without an entry. In two_highs the second high pairs with the low that
    // follows, so only the first is lone and last stays 0.
    const LoneCase cases[] = {
        {"high_at_end", R"({"t":"ab\ud83d"})", "{\"t\":\"ab\uFFFD\"}", "/t", 0, 0xD83D},
        {"low_at_start", R"({"t":"\uDE00cd"})", "{\"t\":\"\uFFFDcd\"}", "/t", 0xDE00, 0},
        {"both_edges", R"({"p":{"t":"\ude00x\ud83d"}})", "{\"p\":{\"t\":\"\uFFFDx\uFFFD\"}}", "/p/t", 0xDE00, 0xD83D},
        {"alone_in_string", R"(["a",["\ud83d"]])", "[\"a\",[\"\uFFFD\"]]", "/1/0", 0xD83D, 0xD83D},
        {"in_the_middle", R"({"t":"a\ud83db"})", "{\"t\":\"a\uFFFDb\"}", "", 0, 0},
        {"two_highs", R"({"t":"\ud83d\ud83d\ude00"})", "{\"t\":\"\uFFFD😀\"}", "/t", 0xD83D, 0},
        {"low_then_high_is_no_pair", R"({"t":"\ude00\ud83d"})", "{\"t\":\"\uFFFD\uFFFD\"}", "/t", 0xDE00, 0xD83D},
        {"in_a_key", R"({"k\ud83d":"v"})", "{\"k\uFFFD\":\"v\"}", "", 0, 0},
        {"high_before_other_escape", R"({"t":"\ud83d\n"})", "{\"t\":\"\uFFFD\\n\"}", "/t", 0xD83D, 0},
        {"after_escaped_quote", R"({"a":"\"","t":"\udc00"})", "{\"a\":\"\\\"\",\"t\":\"\uFFFD\"}", "/t", 0xDC00, 0xDC00},
        {"escaped_backslash_is_no_escape", R"({"t":"\\ud83d"})", R"({"t":"\\ud83d"})", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = strict_json::parse(c.text);
        auto read = strict_json::parse(c.text, strict_json::RepeatedKeys::LastWins, strict_json::LoneSurrogates::Replace);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->value.dump(), c.value);
        // Equal texts mean that nothing was replaced: the doubled backslash is itself the escape,
        // and ud83d after it is plain letters. The default reading must accept this too.
        if (c.value == c.text) {
            EXPECT_TRUE(refused.ok());
            EXPECT_TRUE(read->cut_strings.empty());
            continue;
        }
        EXPECT_FALSE(refused.ok());
        if (c.where.empty()) {
            EXPECT_TRUE(read->cut_strings.empty());
            continue;
        }
        ASSERT_EQ(read->cut_strings.size(), 1u);
        EXPECT_EQ(read->cut_strings[0].where.to_string(), c.where);
        EXPECT_EQ(read->cut_strings[0].first, c.first);
        EXPECT_EQ(read->cut_strings[0].last, c.last);
    }
    // The other strict checks stay: a repeat is still reported, a fault still named where it stands.
    auto dup = strict_json::parse(R"({"a":"\ud83d","a":1})", strict_json::RepeatedKeys::LastWins,
                                  strict_json::LoneSurrogates::Replace);
    ASSERT_TRUE(dup.ok());
    EXPECT_TRUE(dup->has_duplicate_key_at_top());
    auto bad = strict_json::parse(R"({"a":"\ud83d",})", strict_json::RepeatedKeys::LastWins,
                                  strict_json::LoneSurrogates::Replace);
    ASSERT_FALSE(bad.ok());
    // The column counts the source text, where the escape takes six characters (7 to 12), which
    // puts the closing brace at 15.
    EXPECT_EQ(bad.error(), "trailing comma at line 1 column 15");
}

} // namespace
