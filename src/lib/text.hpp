#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The first `max_bytes` bytes of s, cut back to the last UTF-8 character boundary at or before that count.
std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes);

// A value as a log line or an error text shows it: at most max_bytes of it, cut back to a character
// boundary, with "…" when something was left out. Keeps huge inputs out of the log and out of replies.
inline constexpr size_t kShownValueBytes = 200;
// For whole lines of another program (the bridge's output) that are worth more of their text.
inline constexpr size_t kShownLineBytes = 2000;
std::string shown(std::string_view s, size_t max_bytes = kShownValueBytes);

// An optional text in its debug form: None, or Some("…") with the text (cut as `shown` cuts it) escaped
// like a string literal. Only log lines use it.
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

// Full Unicode lower-casing (not ASCII-only), the same in every locale (a Turkish one included).
std::string unicode_lower(std::string_view s);

// strtod and strerror of the "C" locale, whatever locale the process runs in (GTK takes it from the
// environment): a number text is read with its point, and the system's error texts stay the fixed ones.
double c_strtod(const char* text, char** end = nullptr);
std::string c_strerror(int errnum);

// A new random UUID (version 4) in its lower-case text form.
std::string new_uuid();

// The number of characters (Unicode scalar values) of a UTF-8 text.
size_t utf8_char_count(std::string_view s);

} // namespace velmora
