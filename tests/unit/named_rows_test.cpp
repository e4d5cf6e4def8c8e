// Case names from table rows: what gtest would refuse in a name becomes '_'.
#include "named_rows.hpp"

namespace velmora::testing {
namespace {

struct NameRow : NamedRow {
    std::string_view raw;
    std::string_view want;
};

class CaseNames : public ::testing::TestWithParam<NameRow> {};

TEST_P(CaseNames, KeepOnlyWhatGtestAccepts) {
    EXPECT_EQ(case_name(GetParam().raw), GetParam().want);
}

const NameRow kNames[] = {
    {"already_clean", "empty_line_2", "empty_line_2"},
    {"blank_dot_slash_dash", "a b.c/d-e", "a_b_c_d_e"},
    {"each_utf8_byte", "Größe", "Gr____e"},
    {"empty", "", "unnamed"},
};

INSTANTIATE_TEST_SUITE_P(Table, CaseNames, ::testing::ValuesIn(kNames), RowName{});

}  // namespace
}  // namespace velmora::testing
