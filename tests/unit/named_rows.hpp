// Table rows that name their case. Derive a TEST_P row from NamedRow and pass RowName{} to
// INSTANTIATE_TEST_SUITE_P: the row's name is then the case's name (CTest, --gtest_filter) and what a
// failure prints as GetParam(), instead of the row's raw bytes.
//
//     struct ReaderRow : NamedRow { std::string line; ... };
//     const ReaderRow kRows[] = {{"empty_line", ""}, ...};
//     INSTANTIATE_TEST_SUITE_P(Lines, BridgeReaderTable, ::testing::ValuesIn(kRows), RowName{});
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora::testing {

struct NamedRow {
    const char* name;
};

// gtest accepts only letters, digits and '_' in a case name; every other byte becomes '_'.
inline std::string case_name(std::string_view name) {
    if (name.empty()) return "unnamed";
    std::string out(name);
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) c = '_';
    }
    return out;
}

struct RowName {
    template <std::derived_from<NamedRow> Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return case_name(info.param.name);
    }
};

// Found through the row's base class; more constrained than gtest's own byte printer, so it wins.
template <std::derived_from<NamedRow> Row>
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace velmora::testing
