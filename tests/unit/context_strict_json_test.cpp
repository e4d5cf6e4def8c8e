// The strict JSON reader behind the sticky values, the archive lists and the compaction messages.
#include <gtest/gtest.h>

#include "lib/strict_json.hpp"

using namespace velmora;

namespace {

// A duplicate key doesn't fail the parse; it is recorded for the object that holds it, and the
// caller decides. The top-level query ignores duplicates further down, and array elements are
// addressed by index, so /l/1 is the second one.
TEST(StrictJson, ReportsDuplicateKeysByTheirObject) {
    auto r = strict_json::parse(R"( {"a":1,"b":{"c":1,"c":2},"l":[{},{"d":1,"d":1}]} )");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_duplicate_key_at_top());
    EXPECT_TRUE(r->has_duplicate_key_at(json::json_pointer("/b")));
    EXPECT_TRUE(r->has_duplicate_key_at(json::json_pointer("/l/1")));
    EXPECT_FALSE(r->has_duplicate_key_at(json::json_pointer("/l/0")));
    EXPECT_TRUE(strict_json::parse(R"({"a":1,"a":1})")->has_duplicate_key_at_top());
}

// Columns count from 1 and point at the character that broke the rule: in "[tx]" the x at 3. When
// the text ends early it is the last character. 128 open brackets are accepted, the 129th is
// refused.
TEST(StrictJson, RefusesTrailingTextAndDeepNesting) {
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
        {std::string(128, '[') + std::string(128, ']'), ""},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& row : rows) {
        auto r = strict_json::parse(row.input);
        EXPECT_EQ(r.ok() ? "" : r.error(), row.error) << row.input;
    }
}

} // namespace
