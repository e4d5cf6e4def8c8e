#include "lib/env.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>

#include "lib/text.hpp"

namespace velmora {

std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {

// The debug form of bytes that are not all UTF-8: valid runs escaped as a string literal, each invalid byte
// as \xNN.
std::string debug_bytes(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const gchar* end = nullptr;
        g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end);
        size_t valid = static_cast<size_t>(end - s.data());
        std::string part = debug_str(s.substr(0, valid));
        out += part.substr(1, part.size() - 2);
        if (valid == s.size()) break;
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[valid]));
        s.remove_prefix(valid + 1);
    }
    return out + "\"";
}

} // namespace

Result<std::string> env_text(const char* name) {
    auto v = env_raw(name);
    if (!v) return err("environment variable not found");
    if (!g_utf8_validate(v->data(), static_cast<gssize>(v->size()), nullptr))
        return err("environment variable was not valid unicode: " + debug_bytes(*v));
    return *v;
}

} // namespace velmora
