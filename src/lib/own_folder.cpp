#include "lib/own_folder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string>

#include "lib/process.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool trusted(uid_t owner, uid_t user) { return owner == user || owner == 0; }

// Another user can write into it: everyone, or a group that is not the user's own.
bool writable_by_others(const struct stat& st) {
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid());
}

// A folder on the way: nobody else can move or replace what lies in it.
Result<void> check_on_the_way(const fs::path& p, const struct stat& st, uid_t user) {
    if (!trusted(st.st_uid, user)) return err(fmt::format("{} gehört einem anderen Benutzer", p.string()));
    if (writable_by_others(st) && !(st.st_mode & S_ISVTX))
        return err(fmt::format("{} ist für andere beschreibbar", p.string()));
    return {};
}

void push_parts(std::deque<std::string>& to, const fs::path& p) {
    std::deque<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    to.insert(to.begin(), parts.begin(), parts.end());
}

// The folder's path with every link on the way replaced by where it leads.
Result<fs::path> walk(const fs::path& dir, uid_t user, bool create) {
    if (!dir.is_absolute()) return err(fmt::format("{} ist kein absoluter Pfad", dir.string()));
    fs::path at = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return err(fmt::format("/: {}", proc::os_error_text(errno)));
    if (auto r = check_on_the_way(at, st, user); !r) return err(r.error());
    std::deque<std::string> rest;
    push_parts(rest, dir);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // `at` holds no link: every link on the way was replaced by where it leads
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return err(fmt::format("{}: {}", next.string(), proc::os_error_text(errno)));
            if (!create) return err(fmt::format("{} fehlt", next.string()));
            if (::mkdir(next.c_str(), 0700) == 0) {
                ::chmod(next.c_str(), 0700); // whatever the umask took away
            } else if (errno != EEXIST) {
                return err(fmt::format("{} konnte nicht angelegt werden: {}", next.string(), proc::os_error_text(errno)));
            }
            if (::lstat(next.c_str(), &st) != 0)
                return err(fmt::format("{}: {}", next.string(), proc::os_error_text(errno)));
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trusted(st.st_uid, user))
                return err(fmt::format("{} ist ein Link eines anderen Benutzers", next.string()));
            if (++links > 40) return err("zu viele Links");
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return err(fmt::format("{}: {}", next.string(), ec.message()));
            if (target.is_absolute()) at = "/";
            push_parts(rest, target);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return err(fmt::format("{} ist kein Ordner", next.string()));
        if (auto r = check_on_the_way(next, st, user); !r) return err(r.error());
        at = next;
    }
    // the folder itself: the user's, and nobody else writes into it (a sticky bit does not help here)
    if (::lstat(at.c_str(), &st) != 0) return err(fmt::format("{}: {}", at.string(), proc::os_error_text(errno)));
    if (st.st_uid != user) return err(fmt::format("{} gehört einem anderen Benutzer", at.string()));
    if (writable_by_others(st)) return err(fmt::format("{} ist für andere beschreibbar", at.string()));
    return at;
}

} // namespace

Result<void> check_own_folder(const fs::path& dir, uid_t user) {
    if (auto r = walk(dir, user, false); !r) return err(r.error());
    return {};
}

Result<void> make_own_folder(const fs::path& dir, uid_t user) {
    auto r = walk(dir, user, true);
    if (!r) return err(r.error());
    // also when an earlier version left it readable for others
    ::chmod(r->c_str(), 0700);
    return {};
}

} // namespace velmora
