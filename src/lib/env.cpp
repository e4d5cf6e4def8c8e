/*
 * Reads environment values as checked UTF-8, names the temporary folder and the running
 * executable, and clears XDG values that cannot be used. The clearing changes the environment of
 * the whole process, so it belongs before other threads start and before a library reads these
 * folders: GLib, for one, keeps the values it saw first.
 */
#include "lib/env.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "lib/log.hpp"
#include "lib/own_folder.hpp"
#include "lib/text.hpp"

namespace velmora {

// A value that is not UTF-8 counts as unset, while an empty one is returned as an empty text.
// env_text tells the two failures apart.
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
        // Sets end to the first invalid byte, or to the end of the text when all of it is valid.
        g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end);
        size_t valid = static_cast<size_t>(end - s.data());
        std::string part = debug_str(s.substr(0, valid));
        // Drops the quotes debug_str puts around each run; the outer pair is added once. The bytes
        // 'a', 0xFF, 'b' give "a\xFFb".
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

void ignore_unusable_xdg_values() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        if (!v || *v == '/') continue;
        // An empty value is removed without a log line.
        if (*v) logf("⚠️ {} wird ignoriert: kein absoluter Pfad ({})", name, shown(v));
        ::unsetenv(name);
    }
    for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
        const char* v = std::getenv(name);
        if (!v) continue;
        std::string kept;
        const std::string_view all = v;
        // Walks the colon-separated list and keeps the absolute entries in their order:
        // "/usr/share::share:/opt" becomes "/usr/share:/opt", with a log line for "share" only.
        for (size_t at = 0; at <= all.size();) {
            size_t end = all.find(':', at);
            if (end == std::string_view::npos) end = all.size();
            const std::string_view entry = all.substr(at, end - at);
            at = end + 1;
            if (entry.empty()) continue;
            if (entry.front() != '/') {
                logf("⚠️ {} wird ignoriert: kein absoluter Pfad ({})", name, shown(entry));
                continue;
            }
            if (!kept.empty()) kept += ':';
            kept.append(entry);
        }
        // An unchanged list is not written back.
        if (kept == all) continue;
        if (kept.empty()) ::unsetenv(name);
        else ::setenv(name, kept.c_str(), 1);
    }
    // Runs after the first loop, so a value still set here is an absolute path.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        std::string why;
        struct stat st {};
        if (auto own = check_own_folder(runtime); !own) why = own.error();
        else if (::stat(runtime, &st) != 0 || (st.st_mode & 077)) why = fmt::format("{} ist auch anderen zugänglich", runtime);
        if (!why.empty()) {
            logf("⚠️ XDG_RUNTIME_DIR wird nicht benutzt: {}", why);
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    // On Linux this link names the file the process was started from; if that file has since been
    // deleted, the kernel adds " (deleted)" to the name.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

} // namespace velmora
