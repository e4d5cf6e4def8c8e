#include "lib/env.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>
#include <system_error>

#include "lib/text.hpp"

namespace velmora {

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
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
    const char* v = std::getenv(name);
    if (!v) return err("environment variable not found");
    std::string value(v);
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
        return err("environment variable was not valid unicode: " + debug_bytes(value));
    return value;
}

std::filesystem::path temp_dir() {
    // Any bytes will do for a path, so an unset variable is the only fallback.
    const char* v = std::getenv("TMPDIR");
    return v ? std::filesystem::path(v) : std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

} // namespace velmora
