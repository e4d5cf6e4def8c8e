#include "lib/text.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <uuid/uuid.h>

namespace velmora {

std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

bool is_valid_utf8(std::string_view s) {
    // GLib refuses NUL bytes: check the pieces between them.
    while (!s.empty()) {
        size_t nul = s.find('\0');
        std::string_view piece = s.substr(0, nul);
        if (!piece.empty() && !g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
        if (nul == std::string_view::npos) break;
        s.remove_prefix(nul + 1);
    }
    return true;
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

std::string unicode_lower(std::string_view s) {
    // GLib stops at a NUL byte: lower the pieces between them and keep the NULs.
    std::string out;
    out.reserve(s.size());
    while (true) {
        size_t nul = s.find('\0');
        std::string_view piece = s.substr(0, nul);
        if (!piece.empty()) {
            gchar* lower = g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size()));
            if (lower) out += lower;
            g_free(lower);
        }
        if (nul == std::string_view::npos) break;
        out += '\0';
        s.remove_prefix(nul + 1);
    }
    return out;
}

std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    char buf[37];
    uuid_unparse_lower(u, buf);
    return buf;
}

} // namespace velmora
