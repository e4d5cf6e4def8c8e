#include <fmt/format.h>

#include "context/context_internal.hpp"

namespace velmora::context_detail {

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the character starting at s[i]; sets len to its byte count. Invalid bytes count as one
// non-space character each.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return c;
}

// Byte length of the white-space character that ends at s[end-1], or 0.
size_t white_space_ending_at(std::string_view s, size_t end) {
    for (size_t n = 1; n <= 4 && n <= end; ++n) {
        size_t start = end - n;
        auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) == 0x80) continue; // a continuation byte: look further back
        size_t len = 0;
        char32_t c = decode_at(s, start, len);
        return len == n && is_white_space(c) ? n : 0;
    }
    return 0;
}

} // namespace

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t len = 0;
        if (!is_white_space(decode_at(s, b, len))) break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        size_t n = white_space_ending_at(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        size_t len = 0;
        bool ws = is_white_space(decode_at(s, i, len));
        if (ws && in_word) {
            words.push_back(s.substr(start, i - start));
            in_word = false;
        } else if (!ws && !in_word) {
            start = i;
            in_word = true;
        }
        i += len;
    }
    if (in_word) words.push_back(s.substr(start));
    return words;
}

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
    if (st.column_type(col) == SQLITE_NULL) return std::nullopt;
    return column_text(st, col, name);
}

int64_t column_integer(const sql::Stmt& st, int col, const char* name, int64_t min, int64_t max) {
    if (st.column_type(col) != SQLITE_INTEGER) bad_type(st, col, name);
    int64_t v = st.i64(col);
    if (v < min || v > max)
        throw sql::SqlError(fmt::format("Integer {} out of range at index {}", v, col), SQLITE_RANGE);
    return v;
}

std::shared_ptr<Managed<Database>> database_or_throw(App& app) {
    auto db = app.state<Database>();
    if (!db) throw CommandError("Datenbank nicht verfügbar");
    return db;
}

} // namespace velmora::context_detail
