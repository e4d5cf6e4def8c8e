// The text helpers that hostile input meets first: UTF-8 checks that accept U+0000, cuts for the log and
// for echoed values, lower-casing that keeps NULs, and the nesting measure of JSON values.
#include <gtest/gtest.h>

#include <string>

#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "named_rows.hpp"

namespace velmora {
namespace {

using testing::NamedRow;
using testing::RowName;

using namespace std::string_literals;

struct Utf8Case : NamedRow {
    std::string text;
    bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, IsValid) { EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Table, Utf8,
                         ::testing::Values(Utf8Case{{"empty"}, "", true},
                                           Utf8Case{{"nul_alone"}, "\0"s, true},
                                           Utf8Case{{"nuls_around_text"}, "\0a\0\0ä\0"s, true},
                                           Utf8Case{{"four_byte_char"}, "🙂", true},
                                           Utf8Case{{"lone_continuation"}, "a\x80", false},
                                           Utf8Case{{"cut_char_after_nul"}, "\0\xC3"s, false},
                                           Utf8Case{{"encoded_surrogate"}, "\xED\xA0\x80", false},
                                           Utf8Case{{"overlong_nul"}, "\xC0\x80", false}),
                         RowName{});

TEST(Shown, CutsAtACharacterBoundaryWithAnEllipsis) {
    EXPECT_EQ(shown("kurz"), "kurz");
    EXPECT_EQ(shown(std::string(kShownValueBytes, 'x')), std::string(kShownValueBytes, 'x'));
    // 199 ASCII bytes and then a two-byte character across the limit: the character goes whole.
    std::string s = std::string(kShownValueBytes - 1, 'x') + "ä" + std::string(10'000'000, 'y');
    std::string cut = shown(s);
    EXPECT_EQ(cut, std::string(kShownValueBytes - 1, 'x') + "…");
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_EQ(shown("abcdef", 3), "abc…");
}

TEST(DebugOpt, KeepsItsFormAndCutsLongTexts) {
    EXPECT_EQ(debug_opt(std::nullopt), "None");
    EXPECT_EQ(debug_opt("a\0b"s), R"(Some("a\0b"))");
    EXPECT_EQ(debug_opt(std::string(100'000, 'z')), "Some(\"" + std::string(kShownValueBytes, 'z') + "…\")");
}

TEST(UnicodeLower, KeepsNulAndWhatFollowsIt) {
    EXPECT_EQ(unicode_lower("ÄB\0ÖÜ\0"s), "äb\0öü\0"s);
    EXPECT_EQ(unicode_lower("\0"s), "\0"s);
}

json nested(int levels) {
    json v = 1;
    for (int i = 0; i < levels; ++i) v = json::array({std::move(v)});
    return v;
}

TEST(NestedDeeperThan, CountsLevelsWithoutRecursion) {
    EXPECT_FALSE(strict_json::nested_deeper_than(json("x"), 0));
    EXPECT_TRUE(strict_json::nested_deeper_than(json::array(), 0));
    EXPECT_FALSE(strict_json::nested_deeper_than(nested(strict_json::kMaxDepth)));
    EXPECT_TRUE(strict_json::nested_deeper_than(nested(strict_json::kMaxDepth + 1)));
    // Objects and arrays mixed, the deep branch last.
    json o = {{"a", 1}, {"b", json::array({1, 2})}, {"c", nested(5)}};
    EXPECT_FALSE(strict_json::nested_deeper_than(o, 6));
    EXPECT_TRUE(strict_json::nested_deeper_than(o, 5));
    // Far deeper than any stack would take if it recursed (built by the iterative parser, freed iteratively).
    std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    json v = json::parse(deep);
    EXPECT_TRUE(strict_json::nested_deeper_than(v));
}

} // namespace
} // namespace velmora
