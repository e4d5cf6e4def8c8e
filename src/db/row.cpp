/*
 * Reads one column of the current result row into a C++ value and throws SqlError when the stored
 * value does not fit. The public readers check SQLite's storage class first, before SQLite can
 * convert anything, then fetch through Stmt, and the narrowing and unsigned readers add a range
 * check on top of col_i64. They keep no state of their own, so they are valid only while the
 * statement stands on a row, after step() has returned true.
 */
#include "db/row.hpp"

#include <fmt/format.h>
#include <limits>

#include "lib/text.hpp"

namespace velmora::sql {

namespace {

const char* type_name(int t) {
    switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
    }
}

// raw() is not const, hence the cast; looking up the name does not change the statement. SQLite
// may return null for the name when memory runs out, so the message falls back to an empty one.
[[noreturn]] void wrong_type(const Stmt& st, int col, int type) {
    const char* name = sqlite3_column_name(const_cast<Stmt&>(st).raw(), col);
    throw SqlError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col,
                               name ? name : ""),
                   SQLITE_MISMATCH);
}

// Expects a column already known to be TEXT. SQLite does not check the encoding of stored text, so
// it is checked here.
std::string read_text(const Stmt& st, int col) {
    std::string s = st.text(col);
    if (!is_valid_utf8(s))
        throw SqlError(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", col),
                       SQLITE_MISMATCH);
    return s;
}

} // namespace

std::string col_text(const Stmt& st, int col) {
    // The type is read before the value because SQLite's text accessor may convert the column,
    // after which its reported type is undefined.
    int t = st.column_type(col);
    if (t != SQLITE_TEXT) wrong_type(st, col, t);
    return read_text(st, col);
}

std::optional<std::string> col_opt_text(const Stmt& st, int col) {
    int t = st.column_type(col);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT) wrong_type(st, col, t);
    return read_text(st, col);
}

int64_t col_i64(const Stmt& st, int col) {
    int t = st.column_type(col);
    if (t != SQLITE_INTEGER) wrong_type(st, col, t);
    return st.i64(col);
}

std::optional<int64_t> col_opt_i64(const Stmt& st, int col) {
    int t = st.column_type(col);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER) wrong_type(st, col, t);
    return st.i64(col);
}

int32_t col_i32(const Stmt& st, int col) {
    int64_t v = col_i64(st, col);
    // Compared as 64-bit before the cast: 2147483648 is rejected instead of wrapping to
    // -2147483648.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw SqlError(fmt::format("Integer {} out of range at index {}", v, col), SQLITE_RANGE);
    return static_cast<int32_t>(v);
}

uint64_t col_u64(const Stmt& st, int col) {
    int64_t v = col_i64(st, col);
    // Without this check -1 would become 18446744073709551615.
    if (v < 0) throw SqlError(fmt::format("Integer {} out of range at index {}", v, col), SQLITE_RANGE);
    return static_cast<uint64_t>(v);
}

double col_real(const Stmt& st, int col) {
    int t = st.column_type(col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) wrong_type(st, col, t);
    return st.real(col);
}

} // namespace velmora::sql
