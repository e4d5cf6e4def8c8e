// The JSON text writer against the text the shell used to make of a built value: byte for byte the same.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "lib/json_text.hpp"
#include "lib/registry.hpp"

using namespace velmora;

namespace {

// Writes a value through the writer's calls, as a listing writes its rows.
void write(JsonWriter& w, const json& v) {
    // The stored kind picks the overload. Signed and unsigned integers stay apart, because a
    // number above the int64_t maximum would not survive a trip through int64_t.
    switch (v.type()) {
    case json::value_t::null: w.null(); break;
    case json::value_t::boolean: w.value(v.get<bool>()); break;
    case json::value_t::number_integer: w.value(v.get<int64_t>()); break;
    case json::value_t::number_unsigned: w.value(v.get<uint64_t>()); break;
    case json::value_t::number_float: w.value(v.get<double>()); break;
    case json::value_t::string: w.value(v.get_ref<const std::string&>()); break;
    case json::value_t::array:
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
        break;
    case json::value_t::object:
        w.begin_object();
        for (const auto& [k, e] : v.items()) {
            w.key(k);
            write(w, e);
        }
        w.end_object();
        break;
    // Binary and discarded values end here. FAIL() contains a return without a value, so write()
    // has to stay void.
    default: FAIL() << "unexpected kind";
    }
}

std::string written(const json& v) {
    JsonWriter w;
    write(w, v);
    return std::move(w).take();
}

struct TextCase {
    const char* name;
    std::string text;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a text
// that may hold NUL or broken UTF-8.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StringText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StringText, IsWrittenAsTheLibraryWritesIt) {
    const json v = GetParam().text;
    EXPECT_EQ(written(v), json_text(v));
    // The same text again inside an array, and as an object key, which goes through key() and not
    // value().
    EXPECT_EQ(written(json::array({v, json::object({{GetParam().text, v}})})),
              json_text(json::array({v, json::object({{GetParam().text, v}})})));
}

// The rows with a count pass it because the constructor from a plain literal would stop at a NUL.
// Of the malformed rows, E2 82 lacks the third byte that E2 announces, C0 AF spells a slash in two
// bytes, ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one past the last code
// point.
INSTANTIATE_TEST_SUITE_P(
    Table, StringText,
    ::testing::Values(TextCase{"plain", "Hallo Welt"}, TextCase{"empty", ""},
                      TextCase{"quotes_and_backslashes", R"(a "b" c\d \\ \")"},
                      TextCase{"control_characters", std::string("\x01\b\t\n\f\r\x1f\x7f", 8)},
                      TextCase{"nul", std::string("a\0b", 3)},
                      TextCase{"umlauts_emoji_and_separators", "Grüße 🤖 \u2028 </script>"},
                      TextCase{"lone_continuation_byte", "a\x80z"},
                      TextCase{"truncated_sequence_at_end", "ab\xE2\x82"},
                      TextCase{"truncated_sequence_before_ascii", "\xE2\x82z\xF0\x9F"},
                      TextCase{"overlong_slash", "\xC0\xAF"},
                      TextCase{"encoded_surrogate", "\xED\xA0\x80"},
                      TextCase{"beyond_unicode", "\xF4\x90\x80\x80"},
                      TextCase{"invalid_between_valid", "ä\xFFö\xC3"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonWriter, NumbersAndLiteralsAsTheLibraryWritesThem) {
    // NaN and infinity have no JSON number form, and the library writes null for them. The
    // numeric_limits entries are the largest double, the smallest normal one and the smallest
    // subnormal one.
    const double doubles[] = {0.0,     -0.0,   0.1,    1.0,    100.0,   1e15,   1e16,
                              1e21,    1e-5,   123.456, -2.5,  0.0123 * 7,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(), std::nan(""),
                              std::numeric_limits<double>::infinity()};
    for (double d : doubles) {
        JsonWriter w;
        w.value(d);
        EXPECT_EQ(std::move(w).take(), json_text(json(d))) << d;
    }
    // One chained array, so that the commas between different kinds are checked too. The empty
    // optional must come out as null, which is why the expected array holds nullptr twice.
    JsonWriter w;
    w.begin_array()
        .value(std::numeric_limits<int64_t>::min())
        .value(std::numeric_limits<int64_t>::max())
        .value(std::numeric_limits<uint64_t>::max())
        .value(0)
        .value(-1)
        .value(true)
        .value(false)
        .null()
        .value(std::optional<std::string>())
        .value(std::optional<int64_t>(7))
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .end_array();
    EXPECT_EQ(std::move(w).take(),
              json_text(json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                     std::numeric_limits<uint64_t>::max(), 0, -1, true, false, nullptr, nullptr,
                                     7, json::object(), json::array()})));
}

// Random documents of every kind, strings of random bytes among them.
json random_value(std::mt19937& rng, int depth) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto bytes = [&] {
        std::string s;
        for (int i = pick(12); i > 0; --i) {
            int k = pick(4);
            // One time in four any byte, one in four a single byte out of the 2 + 3 + 4 = 9 bytes
            // of the three characters, otherwise printable ASCII from 32 to 126. Picking bytes,
            // not characters, gives broken UTF-8 as well.
            s += k == 0 ? static_cast<char>(rng() % 256) : k == 1 ? "ä€🤖"[pick(9)] : static_cast<char>(' ' + pick(95));
        }
        return s;
    };
    // Kinds 6 and 7 are the containers. From depth 4 on, pick(6) cannot reach them, which ends the
    // recursion.
    switch (depth > 3 ? pick(6) : pick(8)) {
    case 0: return nullptr;
    case 1: return pick(2) == 1;
    // Both draws are below 2^32, so the product stays below 2^44 and nothing overflows: draws of 5
    // and 2 give 5 - 8192 = -8187.
    case 2: return static_cast<int64_t>(rng()) - static_cast<int64_t>(rng()) * 4096;
    case 3: return std::ldexp(static_cast<double>(rng()) - 2e9, pick(200) - 100);
    case 4:
    case 5: return bytes();
    case 6: {
        json a = json::array();
        for (int i = pick(5); i > 0; --i) a.push_back(random_value(rng, depth + 1));
        return a;
    }
    default: {
        json o = json::object();
        // A key drawn twice overwrites the earlier member, so the object can end up smaller than
        // the count drawn.
        for (int i = pick(5); i > 0; --i) o[bytes()] = random_value(rng, depth + 1);
        return o;
    }
    }
}

TEST(JsonWriter, RandomDocumentsComeOutByteIdentical) {
    std::mt19937 rng(16);
    for (int i = 0; i < 2000; ++i) {
        const json v = random_value(rng, 0);
        ASSERT_EQ(written(v), json_text(v)) << "document " << i;
    }
}

TEST(JsonReply, TextAndValueRepliesReachThePageAlike) {
    // The outer list becomes an object because each element is a pair starting with a string; the
    // inner one has three elements and becomes an array. With b before a, sorted keys would show.
    const json v = {{"b", 1}, {"a", {"x", nullptr, 2.5}}};
    EXPECT_EQ(JsonReply(v).into_text(), json_text(v));
    JsonWriter w;
    write(w, v);
    JsonReply text(std::move(w));
    EXPECT_TRUE(text.is_text());
    EXPECT_EQ(text.value(), v); // keys in their order
    EXPECT_EQ(std::move(text).into_text(), json_text(v));

    // a handler's json result converts into a reply, and its error text stays
    Result<JsonReply> ok = Result<json>(json(3));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(std::move(ok).value().into_text(), "3");
    Result<JsonReply> failed = Result<json>(err("kaputt"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "kaputt");
}

} // namespace
