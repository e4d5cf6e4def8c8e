// The one strict JSON reader: stored values, records, the compaction messages and the bridge's lines.
#include <gtest/gtest.h>

#include "lib/strict_json.hpp"

using namespace velmora;

namespace {

TEST(StrictJson, ReportsDuplicateKeysByTheirObject) {
    auto r = strict_json::parse(R"( {"a":1,"b":{"c":1,"c":2},"l":[{},{"d":1,"d":1}]} )");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_duplicate_key_at_top());
    EXPECT_TRUE(r->has_duplicate_key_at(json::json_pointer("/b")));
    EXPECT_TRUE(r->has_duplicate_key_at(json::json_pointer("/l/1")));
    EXPECT_FALSE(r->has_duplicate_key_at(json::json_pointer("/l/0")));
    EXPECT_TRUE(strict_json::parse(R"({"a":1,"a":1})")->has_duplicate_key_at_top());
    ASSERT_EQ(r->duplicates.size(), 2u);
    EXPECT_FALSE(r->duplicates[0].at_top());

    // Names that a pointer escapes, and an array at the top.
    auto escaped = strict_json::parse(R"([{"x/y~":[1,{"c":1,"c":2}],"z":{"d":0,"d":0}},{"a":1,"a":1}])");
    ASSERT_TRUE(escaped.ok());
    EXPECT_TRUE(escaped->has_duplicate_key_at(json::json_pointer("/0/x~1y~0/1")));
    EXPECT_TRUE(escaped->has_duplicate_key_at(json::json_pointer("/0/z")));
    EXPECT_TRUE(escaped->has_duplicate_key_at(json::json_pointer("/1")));
    EXPECT_FALSE(escaped->has_duplicate_key_at(json::json_pointer("/0")));
    EXPECT_FALSE(escaped->has_duplicate_key_at(json::json_pointer("/0/x~1y~0")));
    EXPECT_FALSE(escaped->has_duplicate_key_at_top());
}

TEST(StrictJson, RepeatedKeysLastWinsOrStayForTheRecordReader) {
    const std::string text = R"({"a":1,"b":2,"a":3})";
    auto last = strict_json::parse(text);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->value.dump(), R"({"a":3,"b":2})");
    ASSERT_EQ(last->duplicates.size(), 1u);
    EXPECT_EQ(last->duplicates[0].key, "a");

    auto both = strict_json::parse(text, strict_json::RepeatedKeys::KeepBoth);
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->value.dump(), R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(both->value["a"], 1); // a lookup finds the first
}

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
        {"[1,\n 1e309]", "number out of range at line 2 column 6"},
        {"\"\\u0000\"", ""},
        {std::string(128, '[') + std::string(128, ']'), ""},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& row : rows) {
        auto r = strict_json::parse(row.input);
        EXPECT_EQ(r.ok() ? "" : r.error(), row.error) << row.input;
    }
}

} // namespace
