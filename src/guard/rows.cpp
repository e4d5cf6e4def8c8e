/*
 * Reads stored SQLite columns and JSON members into C++ values, and throws on a wrong kind or
 * range instead of converting. The column readers test the storage class first, then fetch the
 * value and check its UTF-8 or its range; their failures carry SQLITE_MISMATCH. read_object drives
 * the JSON side: it hands each known member to its field's read callback, for which the member
 * readers at the end can serve.
 */
#include "guard/rows.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <limits>

#include "lib/registry.hpp"
#include "lib/text.hpp"

namespace velmora::rows {

namespace {

std::string_view type_name(int t) {
    switch (t) {
    case SQLITE_NULL:
        return "Null";
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    default:
        return "Blob";
    }
}

// Called before the value is fetched: SQLite may convert a column on access, after which its
// reported type is undefined. The column name can be null, hence the "?".
[[noreturn]] void bad_type(sql::Stmt& st, int col) {
    const char* name = sqlite3_column_name(st.raw(), col);
    throw sql::SqlError(fmt::format("Invalid column type {} at index: {}, name: {}",
                                    type_name(st.column_type(col)), col, name ? name : "?"),
                        SQLITE_MISMATCH);
}

std::string checked_text(sql::Stmt& st, int col) {
    std::string s = st.text(col);
    if (!is_valid_utf8(s))
        throw sql::SqlError(fmt::format("Invalid UTF-8 text at index: {}", col), SQLITE_MISMATCH);
    return s;
}

} // namespace

std::string text(sql::Stmt& st, int col) {
    if (st.column_type(col) != SQLITE_TEXT) bad_type(st, col);
    return checked_text(st, col);
}

std::optional<std::string> opt_text(sql::Stmt& st, int col) {
    int t = st.column_type(col);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT) bad_type(st, col);
    return checked_text(st, col);
}

uint32_t u32(sql::Stmt& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER) bad_type(st, col);
    // SQLite integers have 64 signed bits, so the range test must precede the cast: 4294967296
    // would otherwise wrap to 0.
    int64_t v = st.i64(col);
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        throw sql::SqlError(fmt::format("Integer {} out of range at index {}", v, col), SQLITE_MISMATCH);
    return static_cast<uint32_t>(v);
}

bool flag32(sql::Stmt& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER) bad_type(st, col);
    int64_t v = st.i64(col);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw sql::SqlError(fmt::format("Integer {} out of range at index {}", v, col), SQLITE_MISMATCH);
    return v != 0;
}

void read_object(const json& v, std::string_view struct_name, const std::vector<Field>& fields) {
    if (!v.is_object()) throw ReadError(json_reason::invalid_type(v, fmt::format("struct {}", struct_name)));
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        // The first field with the member's name takes it, so a second entry of that name in
        // fields would never be read and, if required, would count as missing.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != it.key()) continue;
            fields[i].read(it.value());
            seen[i] = true;
            break;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            throw ReadError(fmt::format("missing field `{}`", fields[i].name));
}

std::string read_text(const json& v) {
    if (!v.is_string()) throw ReadError(json_reason::invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::optional<std::string> read_opt_text(const json& v) {
    if (v.is_null()) return std::nullopt;
    return read_text(v);
}

bool read_flag(const json& v) {
    if (!v.is_boolean()) throw ReadError(json_reason::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

uint32_t read_u32(const json& v) {
    constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > max) throw ReadError(json_reason::invalid_value(v, "u32"));
        return static_cast<uint32_t>(v.get<uint64_t>());
    }
    // This branch meets integers held as signed, such as one built in code from an int: a 7 held
    // that way is accepted, while -1 is an invalid value rather than an invalid type.
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0 || static_cast<uint64_t>(i) > max) throw ReadError(json_reason::invalid_value(v, "u32"));
        return static_cast<uint32_t>(i);
    }
    throw ReadError(json_reason::invalid_type(v, "u32"));
}

} // namespace velmora::rows
