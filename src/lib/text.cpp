#include "lib/text.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <locale.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

namespace velmora {

std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string shown(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    return std::string(cut_at_char_boundary(s, max_bytes)) + "…";
}

std::string debug_str(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string debug_opt(const std::optional<std::string>& s) {
    if (!s) return "None";
    return "Some(" + debug_str(shown(*s)) + ")";
}

namespace {

// The length of the well-formed sequence at s[i], or 0 with `bad` set to the length of its maximal invalid
// subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        const bool in_range = i + k < s.size() && at(i + k) >= (k == 1 ? lo : 0x80) && at(i + k) <= (k == 1 ? hi : 0xBF);
        if (!in_range) {
            bad = k;
            return 0;
        }
    }
    return len;
}

} // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t bad = 0, n = utf8_sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t bad = 0, n = utf8_sequence(s, i, bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::string unicode_lower(std::string_view s) {
    // Character by character through GLib's Unicode tables, as g_utf8_strdown lowers in a locale without
    // special rules; g_utf8_strdown itself looks at the locale and lowers "I" to a dotless "ı" in a
    // Turkish one, so the same text would give other terms there. Bytes that are not UTF-8 stay as they are.
    std::string out;
    out.reserve(s.size());
    char buf[6];
    for (size_t i = 0; i < s.size();) {
        size_t bad = 0, n = utf8_sequence(s, i, bad);
        if (n == 0) {
            out.append(s.substr(i, bad));
            i += bad;
            continue;
        }
        const gunichar c = g_utf8_get_char(s.data() + i);
        i += n;
        gunichar lower;
        if (c == 0x0130) {
            out += "i\xCC\x87"; // capital I with dot above: i and a combining dot above
            continue;
        } else if (c == 0x03A3) {
            // capital sigma: the final form unless a letter follows
            size_t bad2 = 0;
            const bool letter_next = i < s.size() && utf8_sequence(s, i, bad2) > 0 &&
                                     g_unichar_isalpha(g_utf8_get_char(s.data() + i));
            lower = letter_next ? 0x03C3 : 0x03C2;
        } else {
            lower = g_unichar_tolower(c);
        }
        out.append(buf, static_cast<size_t>(g_unichar_to_utf8(lower, buf)));
    }
    return out;
}

namespace {
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}
} // namespace

double c_strtod(const char* text, char** end) { return strtod_l(text, end, c_locale()); }

std::string c_strerror(int errnum) { return strerror_l(errnum, c_locale()); }

std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    char buf[37];
    uuid_unparse_lower(u, buf);
    return buf;
}

size_t utf8_char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n; // every byte but a continuation byte starts a character
    return n;
}

} // namespace velmora
