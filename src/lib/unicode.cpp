/*
 * Decodes UTF-8 one character at a time and builds white-space trimming and splitting on that
 * decoder, with ICU supplying the numeric and alphabetic properties. Trimming and splitting return
 * views into the caller's text, so that text must outlive them.
 */
#include "lib/unicode.hpp"

#include <unicode/uchar.h>

namespace velmora {

// Needs i < s.size(). On failure len is 1, so a loop that adds len moves on by one byte and ends.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            len = 1;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        c = (c << 6) | (cont & 0x3F);
    }
    len = n;
    return c;
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_unicode_numeric(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool is_unicode_alphanumeric(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_unicode_numeric(c);
}

namespace {

// Byte length of the white-space character that ends at s[end-1], or 0.
size_t white_space_ending_at(std::string_view s, size_t end) {
    for (size_t n = 1; n <= 4 && n <= end; ++n) {
        size_t start = end - n;
        auto b = static_cast<unsigned char>(s[start]);
        // For E3 80 80 (U+3000) the first two bytes looked at are continuations, and the third is
        // the lead.
        if ((b & 0xC0) == 0x80) continue; // a continuation byte: look further back
        size_t len = 0;
        char32_t c = decode_utf8_at(s, start, len);
        // The character must reach exactly to end: in 20 80 the space decodes with length 1, not
        // 2, so the stray byte stops the trimming.
        return len == n && is_unicode_white_space(c) ? n : 0;
    }
    return 0;
}

} // namespace

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t len = 0;
        if (!is_unicode_white_space(decode_utf8_at(s, b, len))) break;
        b += len;
    }
    size_t e = s.size();
    // Stopping at b leaves an empty view for text that is all white space.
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
        bool ws = is_unicode_white_space(decode_utf8_at(s, i, len));
        if (ws && in_word) {
            words.push_back(s.substr(start, i - start));
            in_word = false;
        } else if (!ws && !in_word) {
            start = i;
            in_word = true;
        }
        i += len;
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (in_word) words.push_back(s.substr(start));
    return words;
}

} // namespace velmora
