#include "lib/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <glib.h>

#include "lib/log.hpp"
#include "lib/regular_file.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

// The path is the same for every user in the world-writable /tmp, so what is found there may be anything
// another user put there: only this user's own regular file is read, without following a link, without
// blocking on the open and only up to a few bytes.
constexpr size_t kLockFileMaxBytes = 4096;

RegularFileRead read_lock_file(const std::string& path) {
    return read_regular_file(path,
                             {.max_bytes = kLockFileMaxBytes, .follow_links = false, .owned_by_user = true});
}

// A FIFO, a device, a symbolic link (never followed, whoever made it), another user's file or an oversized
// one is no lock file of ours.
bool is_stale(const RegularFileRead& r) {
    using S = RegularFileRead::Status;
    return r.status == S::NotRegular || r.status == S::NotOwned || r.status == S::TooLarge ||
           (r.status == S::Unopenable && r.error == ELOOP);
}

std::optional<std::string> read_utf8_file(const std::string& path) {
    auto r = read_lock_file(path);
    if (!r.ok() || !g_utf8_validate(r.bytes.data(), static_cast<gssize>(r.bytes.size()), nullptr))
        return std::nullopt;
    return std::move(r.bytes);
}

std::string trim(const std::string& s) {
    // Unicode white space at both ends, as a text trim does.
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end) {
        gunichar c = g_utf8_get_char(begin);
        if (!g_unichar_isspace(c)) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, end);
}

std::string errno_text(int e) {
    return c_strerror(e);
}

} // namespace

bool parse_lock_pid(const std::string& text, uint32_t& pid) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return false;
    }
    pid = static_cast<uint32_t>(v);
    return true;
}

void check_and_write_lock_file(const std::string& path) {
    auto found = read_lock_file(path);
    if (is_stale(found)) {
        // Replaced like a lock file that holds no number; when it cannot be removed, the write below fails
        // and says why.
        ::unlink(path.c_str());
    } else if (found.ok() &&
               g_utf8_validate(found.bytes.data(), static_cast<gssize>(found.bytes.size()), nullptr)) {
        uint32_t pid = 0;
        if (!parse_lock_pid(trim(found.bytes), pid)) {
            ::unlink(path.c_str());
        } else if (pid != static_cast<uint32_t>(::getpid())) {
            struct stat st {};
            std::string proc = "/proc/" + std::to_string(pid);
            if (::stat(proc.c_str(), &st) == 0) {
                if (auto again = read_utf8_file(path))
                    logf_err("⚠️ Lock-Datei existiert und Prozess {} lebt noch — möglicherweise zweite "
                             "Instanz!",
                             shown(trim(*again)));
                // The file stays the running instance's: this one neither takes it over nor removes it at
                // its end (remove_lock_file leaves a file that holds another id).
                logf("🔒 Lock-Datei gehört Prozess {} und bleibt", pid);
                return;
            }
        }
    }

    // O_NOFOLLOW: a symbolic link planted at the path makes the write fail instead of writing through it.
    // O_NONBLOCK: a FIFO that could not be removed fails or is refused below instead of blocking the start.
    std::string content = std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        logf_err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter",
                 errno_text(errno));
        return;
    }
    // Only our own regular file is written: never another user's file, a FIFO or a device.
    struct stat st {};
    int bad = ::fstat(fd, &st) != 0 ? errno : (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) ? EPERM : 0;
    if (bad == 0 && ::ftruncate(fd, 0) != 0) bad = errno;
    if (bad != 0) {
        ::close(fd);
        logf_err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter",
                 errno_text(bad));
        return;
    }
    ssize_t n = ::write(fd, content.data(), content.size());
    int write_errno = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(content.size())) {
        logf_err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter",
                 errno_text(n < 0 ? write_errno : EIO));
        return;
    }
    logf("🔒 Lock-Datei erstellt: {} (PID {})", path, ::getpid());
}

void remove_lock_file(const std::string& path) {
    // Only the instance whose id the file holds removes it: a second instance that quits leaves the first
    // one's lock in place.
    if (auto found = read_utf8_file(path)) {
        uint32_t pid = 0;
        if (parse_lock_pid(trim(*found), pid) && pid != static_cast<uint32_t>(::getpid())) {
            logf("🔒 Lock-Datei gehört Prozess {} und bleibt", pid);
            return;
        }
    }
    if (::unlink(path.c_str()) == 0) {
        logf("🔓 Lock-Datei entfernt: {}", path);
        return;
    }
    if (errno == ENOENT) return;
    logf_err("⚠️ Lock-Datei konnte nicht entfernt werden: {}", errno_text(errno));
}

bool remove_own_lock_file(const std::string& path) {
    auto found = read_utf8_file(path);
    uint32_t pid = 0;
    if (!found || !parse_lock_pid(trim(*found), pid) || pid != static_cast<uint32_t>(::getpid())) return false;
    if (::unlink(path.c_str()) != 0) {
        logf_err("⚠️ Lock-Datei konnte nicht entfernt werden: {}", errno_text(errno));
        return false;
    }
    logf("🔓 Lock-Datei entfernt: {}", path);
    return true;
}

} // namespace velmora
