// The object type of velmora::json against nlohmann::ordered_json, the type it replaces: the same members in
// the same order after any sequence of changes, below and above the size from which names are indexed, and
// the strict reader giving the same values it gave on top of ordered_json.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>

#include "lib/record.hpp"
#include "lib/strict_json.hpp"

namespace velmora::testing {
namespace {

using Reference = nlohmann::ordered_json;
using ReferenceMembers = std::vector<std::pair<const std::string, Reference>>;

// Both values written the same way, so that equal members in equal order give equal text.
void expect_same(const json& v, const Reference& ref, const std::string& step) {
    ASSERT_EQ(v.dump(), ref.dump()) << step;
}

TEST(JsonObject, EveryChangeKeepsTheMembersOfOrderedJson) {
    // 40 names, so that objects grow past the indexed size, shrink below it and grow again.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("n" + std::to_string(i * 37 % 40));
    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

    json v = json::object();
    Reference ref = Reference::object();
    for (int step = 0; step < 6000; ++step) {
        const std::string& name = names[pick(names.size())];
        const int value = step;
        std::string what;
        switch (pick(9)) {
        case 0:
        case 1:
            what = "set " + name;
            v[name] = value;
            ref[name] = value;
            break;
        case 2:
            what = "emplace " + name;
            EXPECT_EQ(v.emplace(name, value).second, ref.emplace(name, value).second) << what;
            break;
        case 3:
            what = "erase " + name;
            EXPECT_EQ(v.erase(name), ref.erase(name)) << what;
            break;
        case 4: {
            if (v.empty()) continue;
            const size_t at = pick(v.size());
            what = "erase at " + std::to_string(at);
            v.erase(std::next(v.begin(), static_cast<long>(at)));
            ref.erase(std::next(ref.begin(), static_cast<long>(at)));
            break;
        }
        case 5: {
            // A repeated name, as the reader keeps it for the record reader: lookups find the first.
            what = "append " + name;
            v.get_ref<json::object_t&>().append(name, value);
            static_cast<ReferenceMembers&>(ref.get_ref<Reference::object_t&>()).emplace_back(name, value);
            break;
        }
        case 6: {
            what = "update with " + name;
            v.update(json{{name, -value}, {"n0", value}});
            ref.update(Reference{{name, -value}, {"n0", value}});
            break;
        }
        case 7: {
            what = "copy";
            json copy = v;
            EXPECT_EQ(copy, v);
            v = json::object();
            v = std::move(copy);
            break;
        }
        default:
            if (pick(20) == 0) {
                what = "clear";
                v.clear();
                ref.clear();
            } else {
                what = "insert range";
                json part = json::object();
                for (int i = 0; i < 5; ++i)
                    part[names[pick(names.size())]] = i;
                const Reference ref_part = part;
                v.insert(part.begin(), part.end());
                ref.insert(ref_part.begin(), ref_part.end());
            }
        }
        expect_same(v, ref, what);
        for (const auto& probe : {name, names[pick(names.size())], std::string("absent")}) {
            const json& cv = v;
            const Reference& cref = ref;
            auto it = cv.find(probe);
            auto rit = cref.find(probe);
            ASSERT_EQ(it == cv.end(), rit == cref.end()) << what << ", find " << probe;
            if (it != cv.end()) {
                EXPECT_EQ(std::distance(cv.begin(), it), std::distance(cref.begin(), rit)) << what;
                EXPECT_EQ(it->dump(), rit->dump()) << what;
            }
            EXPECT_EQ(cv.contains(probe), cref.contains(probe)) << what;
            EXPECT_EQ(cv.count(probe), cref.count(probe)) << what;
        }
    }
}

TEST(JsonObject, ConvertsAndComparesAsBefore) {
    json big = json::object();
    for (int i = 40; i > 0; --i)
        big["k" + std::to_string(i)] = i;
    // To the plain type (members sorted) and back, and from initializer lists and other maps.
    const nlohmann::json plain = big;
    EXPECT_EQ(plain.begin().key(), "k1");
    const json back = plain;
    EXPECT_EQ(back.size(), 40u);
    EXPECT_EQ(back.begin().key(), "k1");
    EXPECT_EQ(back.at("k40"), 40);
    EXPECT_NE(back, big); // same members, other order
    json copy = big;
    EXPECT_EQ(copy, big);
    copy["k1"] = 0;
    EXPECT_NE(copy, big);
    EXPECT_LT(copy, big);
    const json from_map = std::map<std::string, int>{{"b", 2}, {"a", 1}};
    EXPECT_EQ(from_map.dump(), R"({"a":1,"b":2})");
    EXPECT_EQ(json::parse(R"({"z":1,"a":2,"z":3})").dump(), R"({"z":3,"a":2})");
    EXPECT_THROW(big.at("k41"), json::out_of_range);
    EXPECT_EQ(big.value("k7", 0), 7);
    EXPECT_EQ(big.value(std::string_view("missing"), -1), -1);
}

// Objects of 15, 16, 17 and 40 members with repeats at the start, at the indexed size and at the end.
std::string object_text(int members, const std::vector<int>& repeats) {
    std::string t = "{";
    for (int i = 0; i < members; ++i)
        t += fmt::format("\"m{}\":{},", (i * 11) % members, i);
    for (int r : repeats)
        t += fmt::format("\"m{}\":\"again\",", r);
    t.back() = '}';
    return t;
}

TEST(JsonObject, StrictReaderReadsWhatItReadBefore) {
    struct Row {
        int members;
        std::vector<int> repeats;
    } rows[] = {{15, {}}, {15, {0, 14}}, {16, {}}, {16, {3}}, {17, {0, 16, 0}}, {40, {}}, {40, {39, 1, 1}}};
    for (const auto& row : rows) {
        const std::string text = object_text(row.members, row.repeats);
        SCOPED_TRACE(text);
        auto last = strict_json::parse(text);
        ASSERT_TRUE(last.ok()) << last.error();
        // Repeats: one member with the last value, where the first stood (ordered_json's own parse does
        // that).
        EXPECT_EQ(last->value.dump(), Reference::parse(text).dump());
        ASSERT_EQ(last->duplicates.size(), row.repeats.size());
        for (size_t i = 0; i < row.repeats.size(); ++i)
            EXPECT_EQ(last->duplicates[i].key, "m" + std::to_string(row.repeats[i]));

        auto both = strict_json::parse(text, strict_json::RepeatedKeys::KeepBoth);
        ASSERT_TRUE(both.ok());
        EXPECT_EQ(both->value.dump(), text);
        for (int r : row.repeats)
            EXPECT_NE(both->value["m" + std::to_string(r)], "again");
        // The record reader names the first field of the record that a later member repeats.
        std::string refused;
        try {
            RecordReader(both->value, "R", {"x", "m0", "m1", "m3"});
        } catch (const ReadError& e) {
            refused = e.what();
        }
        auto known = std::find_if(row.repeats.begin(), row.repeats.end(),
                                  [](int r) { return r == 0 || r == 1 || r == 3; });
        EXPECT_EQ(refused, known == row.repeats.end() ? "" : fmt::format("duplicate field `m{}`", *known));
    }
}

} // namespace
} // namespace velmora::testing
