#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The first `max_bytes` bytes of s, cut back to the last UTF-8 character boundary at or before that count.
std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes);

// An optional text in its debug form: None, or Some("…") with the text escaped like a string literal.
std::string debug_opt(const std::optional<std::string>& s);
// A text escaped like a string literal, in double quotes.
std::string debug_str(std::string_view s);

// The token estimate used throughout: bytes / 4.
inline uint64_t estimate_tokens(std::string_view s) { return s.size() / 4; }

// Whether s is well-formed UTF-8 (U+0000 included: it is a valid character, unlike for GLib's validator).
bool is_valid_utf8(std::string_view s);
// s as UTF-8 with every ill-formed sequence (each maximal invalid subpart) replaced by U+FFFD; valid text,
// NUL characters included, comes back unchanged. For the output of outside programs.
std::string utf8_lossy(std::string_view s);

// Full Unicode lower-casing (not ASCII-only).
std::string unicode_lower(std::string_view s);

// A new random UUID (version 4) in its lower-case text form.
std::string new_uuid();

// The number of characters (Unicode scalar values) of a UTF-8 text.
size_t utf8_char_count(std::string_view s);

} // namespace velmora
