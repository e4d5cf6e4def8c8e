#include "lib/env.hpp"

#include <glib.h>

#include <cstdlib>
#include <system_error>

namespace velmora {

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
    return std::string(v);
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
