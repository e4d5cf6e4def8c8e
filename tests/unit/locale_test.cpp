// The back end's results under the users' locales: GTK takes the locale from the environment, and nothing
// whose form is fixed (numbers, error texts, lower-cased terms) may change with it.
#include <gtest/gtest.h>

#include <cerrno>

#include "knowledge/keywords.hpp"
#include "lib/json.hpp"
#include "lib/process.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "scoped_state.hpp"

namespace velmora::testing {
namespace {

// What each check gives; compared under the C locale and under each of the users' locales.
struct Results {
    std::vector<std::string> lowered;
    std::vector<std::string> keywords;
    double number = 0;
    std::string json_error;
    std::string number_dump;
    std::string error_text;
    bool operator==(const Results&) const = default;
};

const std::vector<std::string> kLowerInputs = {
    "API", "DIE LISTE IST FERTIG", "İstanbul", "ΟΔΟΣ ΣΑ", "Straße ÄÖÜ", std::string("a\0B", 3), "ǅ", "x\xff" "Y"};

Results run_checks() {
    Results r;
    for (const auto& s : kLowerInputs) r.lowered.push_back(unicode_lower(s));
    r.keywords = kb::extract_keywords("ICH nutze die API und DOCKER", kb::KnowledgeTables{});
    r.number = c_strtod("26.2144");
    auto bad = strict_json::parse("[1,\n 1e309]");
    r.json_error = bad.ok() ? "" : bad.error();
    auto good = strict_json::parse("[26.2144]");
    r.number_dump = good.ok() ? good->value.dump() : good.error();
    r.error_text = proc::os_error_text(ENOENT);
    return r;
}

TEST(UserLocale, LowerCasingNumbersAndErrorTextsAreThoseOfTheCLocale) {
    const Results in_c = run_checks();
    // the fixed forms themselves
    EXPECT_EQ(in_c.lowered, (std::vector<std::string>{"api", "die liste ist fertig", "i\xCC\x87stanbul", "οδος σα",
                                                      "straße äöü", std::string("a\0b", 3), "ǆ", "x\xff" "y"}));
    EXPECT_EQ(in_c.keywords, (std::vector<std::string>{"docker", "api", "nutze"}));
    EXPECT_DOUBLE_EQ(in_c.number, 26.2144);
    EXPECT_EQ(in_c.json_error, "number out of range at line 2 column 6");
    EXPECT_EQ(in_c.number_dump, "[26.2144]");
    EXPECT_EQ(in_c.error_text, "No such file or directory (os error 2)");

    for (const auto& name : user_locales()) {
        SCOPED_TRACE(name);
        ScopedLocale loc(name);
        VELMORA_REQUIRE_LOCALE(loc);
        const Results there = run_checks();
        EXPECT_EQ(there.lowered, in_c.lowered);
        EXPECT_EQ(there.keywords, in_c.keywords);
        EXPECT_DOUBLE_EQ(there.number, in_c.number);
        EXPECT_EQ(there.json_error, in_c.json_error);
        EXPECT_EQ(there.number_dump, in_c.number_dump);
        EXPECT_EQ(there.error_text, in_c.error_text);
    }
}

} // namespace
} // namespace velmora::testing
