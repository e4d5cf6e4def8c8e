/*
 * Reads columns strictly by stored type: a mismatch throws SqlError instead of letting SQLite
 * convert the value. Each reader checks the type first and fetches afterwards.
 */
#include <fmt/format.h>

#include "context/context_internal.hpp"

namespace velmora::context_detail {

namespace {

const char* type_name(int t) {
    switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // SQLite has five storage types, so what remains here is the blob.
    default: return "Blob";
    }
}

[[noreturn]] void bad_type(const sql::Stmt& st, int col, const char* name) {
    throw sql::SqlError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(st.column_type(col)),
                                    col, name),
                        SQLITE_MISMATCH);
}

} // namespace

std::string column_text(const sql::Stmt& st, int col, const char* name) {
    if (st.column_type(col) != SQLITE_TEXT) bad_type(st, col, name);
    return st.text(col);
}

std::optional<std::string> column_opt_text(const sql::Stmt& st, int col, const char* name) {
    // Only NULL means absent; a number in this column still throws through column_text.
    if (st.column_type(col) == SQLITE_NULL) return std::nullopt;
    return column_text(st, col, name);
}

int64_t column_integer(const sql::Stmt& st, int col, const char* name, int64_t min, int64_t max) {
    if (st.column_type(col) != SQLITE_INTEGER) bad_type(st, col, name);
    int64_t v = st.i64(col);
    // Both bounds are inclusive. With int32 limits, 2147483647 passes and 2147483648 throws, so
    // callers can narrow the result.
    if (v < min || v > max)
        throw sql::SqlError(fmt::format("Integer {} out of range at index {}", v, col), SQLITE_RANGE);
    return v;
}

// Unlike build_sticky_context, which returns nothing without a Database, this raises a
// CommandError.
std::shared_ptr<Managed<Database>> database_or_throw(App& app) {
    auto db = app.state<Database>();
    if (!db) throw CommandError("Datenbank nicht verfügbar");
    return db;
}

} // namespace velmora::context_detail
