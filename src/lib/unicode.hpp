#pragma once
// Unicode character properties on UTF-8 text: White_Space trimming and splitting, and the Alphabetic and
// Numeric tests that word splitting uses.
#include <string_view>
#include <vector>

namespace velmora {

// Decodes the character starting at s[i] and sets len to its byte count; a byte that starts no valid
// sequence counts as one character U+FFFD.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len);

// The White_Space property.
bool is_unicode_white_space(char32_t c);
// Numeric: general category Nd, Nl or No.
bool is_unicode_numeric(char32_t c);
// Alphanumeric: the Alphabetic property, or numeric.
bool is_unicode_alphanumeric(char32_t c);

// s without leading and trailing White_Space.
std::string_view trim_unicode(std::string_view s);
// The maximal runs of characters that are not White_Space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

} // namespace velmora
