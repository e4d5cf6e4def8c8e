#pragma once
// Strict reading of result columns: a column of the wrong storage class (or NULL where a value is
// required, or text that is not UTF-8) fails the read with an SQL error instead of being coerced.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace velmora::sql {

std::string col_text(const Stmt& st, int col);
std::optional<std::string> col_opt_text(const Stmt& st, int col);
int64_t col_i64(const Stmt& st, int col);
std::optional<int64_t> col_opt_i64(const Stmt& st, int col);
int32_t col_i32(const Stmt& st, int col);
uint64_t col_u64(const Stmt& st, int col);
// A REAL column; an INTEGER is converted.
double col_real(const Stmt& st, int col);

} // namespace velmora::sql
