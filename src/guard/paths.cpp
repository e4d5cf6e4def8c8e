/*
 * Works out where a path written in a command leads and sorts it into a kind of place, such as the
 * project, a device or a sensitive location. Resolver::at does the central work: it expands the
 * home forms, tidies the text with normal_path, follows symbolic links and caches the outcome
 * under the path as written. place and secret weigh both the tidied name and the real target,
 * because a link and its target can differ in kind. Cache and look-up budget are shared by the
 * calls on one Resolver, so earlier paths can use up look-ups that later ones need.
 */
#include "guard/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <vector>

namespace velmora::guard {

namespace {

// File-system look-ups (one lstat or readlink each) one check may make; links nested deeper than the
// kernel follows are not followed either.
constexpr size_t kMaxLookups = 1024;
constexpr int kMaxLinkHops = 40;

bool is_home_word(std::string_view c) {
    return c == "~" || c == "$HOME" || c == "${HOME}" || c.starts_with("~");
}

// True for dir itself and what lies below it; the slash test keeps "/home/anna" out of
// "/home/ann". An empty dir or "/" contains nothing here, so with "/" as working directory no path
// counts as inside it.
bool starts_with_dir(std::string_view p, std::string_view dir) {
    if (dir.empty() || dir == "/") return false;
    return p.starts_with(dir) && (p.size() == dir.size() || p[dir.size()] == '/');
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The views point into the text behind p
// and must not outlive it.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t slash = p.find('/', i);
        if (slash == std::string_view::npos) slash = p.size();
        if (slash > i) out.push_back(p.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

void drop_last(std::string& p) {
    const size_t slash = p.rfind('/');
    p.erase(slash == std::string::npos ? 0 : slash);
}

bool is_sink(std::string_view p) {
    return p == "/dev/null" || p == "/dev/stdout" || p == "/dev/stderr" || p == "/dev/stdin" ||
           p == "/dev/tty" || p.starts_with("/dev/fd/") || p.starts_with("/proc/self/fd/");
}

bool is_secret_file(std::string_view p, std::string_view home) {
    static constexpr std::array<std::string_view, 7> files = {
        "/etc/shadow",  "/etc/shadow-",     "/etc/gshadow",         "/etc/gshadow-",
        "/etc/sudoers", "/etc/krb5.keytab", "/etc/security/opasswd"};
    for (auto f : files)
        if (p == f) return true;
    if (p.starts_with("/etc/sudoers.d/") || p.starts_with("/etc/ssl/private/")) return true;
    if (p.starts_with("/etc/ssh/") && p.find("_key") != std::string_view::npos && !p.ends_with(".pub"))
        return true;
    if (p.starts_with("/proc/") && p.ends_with("/environ")) return true;
    return in_home_dot_path(p, home);
}

} // namespace

// Works on the text alone, without asking the file system. An empty path stays empty, while a
// relative one that cancels out, such as "a/..", becomes ".".
std::string normal_path(std::string_view path) {
    if (path.empty()) return {};
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> kept;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const auto c = path.substr(i, slash - i);
        i = slash + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // A ".." takes back the last kept part if there is one to take: "a/../../b" becomes
            // "../b", and "/../x" becomes "/x" because the root has no parent. A leading "~" or
            // "$HOME" stands for a whole path, so "~/.." keeps its ".." until the home is filled
            // in.
            if (!kept.empty() && kept.back() != ".." &&
                !(kept.size() == 1 && !absolute && is_home_word(kept[0])))
                kept.pop_back();
            else if (!absolute)
                kept.push_back(c);
            continue;
        }
        kept.push_back(c);
    }
    if (kept.empty()) return absolute ? "/" : ".";
    std::string out;
    for (const auto c : kept) {
        if (absolute || !out.empty()) out += '/';
        out.append(c);
    }
    return out;
}

bool in_home_dot_path(std::string_view v, std::string_view home) {
    // The first component below a home: "/home/u/.profile", "/root/.x", "$HOME/.ssh/x"; "/home/.x" too.
    std::string_view below;
    if (v.starts_with("/home/")) {
        const size_t slash = v.find('/', 6);
        below = v[6] == '.'                       ? v.substr(6)
                : slash == std::string_view::npos ? std::string_view()
                                                  : v.substr(slash + 1);
    } else if (v.starts_with("/root/")) {
        below = v.substr(6);
    } else if (starts_with_dir(v, home) && v.size() > home.size()) {
        below = v.substr(home.size() + 1);
    }
    return below.starts_with(".") && below != "." && below != ".." && !below.starts_with("./") &&
           !below.starts_with("../");
}

// base is where relative paths start, project is the boundary for what counts as inside; the two
// can differ. They are normalised because starts_with_dir finds nothing below a directory written
// with a trailing slash.
Resolver::Resolver(std::optional<std::string> base, std::string project, std::string home)
    : base_(base ? std::optional(normal_path(*base)) : std::nullopt), cwd_(normal_path(project)),
      home_(normal_path(home)), lookups_left_(kMaxLookups) {}

// Walks one component at a time and replaces a link by the components of its target. Once the
// budget is spent, or while frozen_ is set, components are appended as written and reported as not
// existing.
std::string Resolver::follow_links(const std::string& lexical, bool& linked, bool& exists) {
    // Components still to walk, the next one last; `cur` is the real path walked so far ("" is the root).
    std::vector<std::string> todo;
    std::string cur;
    std::string_view rest = lexical;
    // The working directory's own components are walked once per check, not once per path below it.
    if (lexical != cwd_ && starts_with_dir(lexical, cwd_) && cwd_is_real()) {
        // With "/w/p" as working directory, "/w/p/a/b" starts at "/w/p" with "/a/b" left to walk.
        // This holds because cwd_is_real has confirmed that no link lies on the way there.
        cur = cwd_;
        rest = std::string_view(lexical).substr(cwd_.size());
    }
    for (auto it = components(rest); !it.empty(); it.pop_back())
        todo.emplace_back(it.back());
    bool on_disk = true;
    int hops = 0;
    exists = true; // the root, or the working directory it starts from
    while (!todo.empty()) {
        const std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            // This goes up from the real path, not from the link's name. If "/w/a" links to
            // "../x/b", cur is "/w", the ".." empties it, and the walk ends at "/x/b".
            drop_last(cur);
            continue;
        }
        const std::string next = cur + "/" + c;
        if (on_disk && lookups_left_ > 0 && !frozen_) {
            --lookups_left_;
            struct stat st {};
            // lstat describes the link itself, where stat would follow it and hide that there was
            // one.
            if (lstat(next.c_str(), &st) != 0) {
                on_disk = false; // what is below a missing component is not there either
                exists = false;
                cur = next;
                continue;
            }
            exists = true;
            // Past the hop limit or the budget a link is kept as a plain component, which also
            // ends link loops.
            if (S_ISLNK(st.st_mode) && ++hops <= kMaxLinkHops && lookups_left_ > 0) {
                --lookups_left_;
                char buf[PATH_MAX];
                const ssize_t n = readlink(next.c_str(), buf, sizeof buf);
                // A completely filled buffer may hold a cut-off target, so it is not used.
                if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
                    linked = true;
                    const std::string_view target(buf, static_cast<size_t>(n));
                    // An absolute target starts again at the root; a relative one continues from
                    // cur, which is still the directory holding the link.
                    if (target.front() == '/') cur.clear();
                    const auto parts = components(target);
                    // Pushed in reverse so that the target's first part is walked next, and copied
                    // because buf is gone after this pass.
                    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                        todo.emplace_back(*it);
                    continue;
                }
            }
        } else {
            exists = false;
            on_disk = false;
        }
        cur = next;
    }
    return cur.empty() ? "/" : cur;
}

const Resolved& Resolver::at(std::string_view path) {
    const auto found = cache_.find(std::string(path));
    if (found != cache_.end()) return found->second;
    Resolved r;
    std::string written(path);
    if (written == "~" || written.starts_with("~/")) {
        written = home_ + written.substr(1);
    } else if (written.starts_with("$HOME") || written.starts_with("${HOME}")) {
        // The variable name must end here: "$HOMEPAGE/x" is left alone, and its "$" then makes the
        // path unknown.
        const size_t skip = written[1] == '{' ? 7 : 5;
        if (written.size() == skip || written[skip] == '/') written = home_ + written.substr(skip);
    } else if (written.starts_with("~")) { // another user's home
        const size_t slash = written.find('/');
        const std::string user =
            written.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        written = (user == "root" ? "/root" : "/home/" + user) +
                  (slash == std::string::npos ? "" : written.substr(slash));
    }
    // A leftover "$" or backquote means the shell would still substitute something, so where the
    // path leads cannot be told. The same goes for a relative path without a base.
    r.known = !written.empty() && written.find_first_of("$`") == std::string::npos &&
              (written.front() == '/' || base_);
    if (r.known) {
        r.lexical = normal_path(written.front() == '/' ? written : *base_ + "/" + written);
        r.real = follow_links(r.lexical, r.linked, r.exists);
    }
    return cache_.emplace(std::string(path), std::move(r)).first->second;
}

bool Resolver::cwd_is_real() {
    if (!cwd_real_) {
        bool linked = false, exists = false;
        // follow_links skips its shortcut when given cwd_ itself, which keeps the two methods from
        // calling each other endlessly.
        cwd_real_ = follow_links(cwd_, linked, exists) == cwd_ && exists;
    }
    return *cwd_real_;
}

bool Resolver::inside_cwd(std::string_view p) const {
    return starts_with_dir(p, cwd_);
}

// The order of the tests matters: sinks come before the rest of /dev, and sensitive places before
// the project, so a project under "~/.config" still counts as Sensitive.
Place Resolver::place_of_absolute(std::string_view p) const {
    if (is_sink(p)) return Place::Sink;
    if (p.starts_with("/dev/")) {
        static constexpr std::array<std::string_view, 13> disks = {
            "sd", "hd", "vd", "xvd", "nvme", "mmcblk", "loop", "dm-", "md", "sr", "mapper/", "disk/", "nbd"};
        const auto name = p.substr(5);
        for (auto d : disks)
            if (name.starts_with(d)) return Place::BlockDevice;
        return Place::Device;
    }
    if (p == "/etc" || p.starts_with("/etc/") || p == "/boot" || p.starts_with("/boot/"))
        return Place::Sensitive;
    if (in_home_dot_path(p, home_)) return Place::Sensitive;
    return inside_cwd(p) ? Place::Project : Place::Outside;
}

Place Resolver::place(std::string_view path) {
    if (path == "-") return Place::Sink;
    const Resolved& r = at(path);
    if (!r.known) return Place::Outside;
    // The standard streams are links into /proc: their names say what they are.
    const Place named = place_of_absolute(r.lexical);
    if (named == Place::Sink) return named;
    // std::max compares the enumerators' values, so the order in which Place declares them decides
    // whether the name or the target wins.
    return std::max(named, place_of_absolute(r.real));
}

bool Resolver::secret(std::string_view path) {
    const Resolved& r = at(path);
    return r.known && (is_secret_file(r.lexical, home_) || is_secret_file(r.real, home_));
}

bool Resolver::looks_like_path(std::string_view path) {
    if (path.find('/') != std::string_view::npos || path.starts_with("~") || path == "." || path == ".." ||
        path.starts_with("$HOME") || path.starts_with("${HOME}"))
        return true;
    // A bare word such as "README" is a path if the disk has it. linked catches a dangling link,
    // whose missing target leaves exists false.
    const Resolved& r = at(path);
    return r.exists || r.linked;
}

std::string Resolver::shown(std::string_view path) {
    if (!looks_like_path(path)) return std::string(path);
    const Resolved& r = at(path);
    if (!r.known) return std::string(path);
    std::string out;
    if (path.front() == '/') {
        out = r.real;
    } else if (path.front() == '~' || path.front() == '$') {
        // A home path that a link leads out of the home loses its "~" and appears as the absolute
        // target.
        out = starts_with_dir(r.real, home_) ? "~" + r.real.substr(home_.size()) : r.real;
    } else if (inside_cwd(r.real)) {
        // The result is relative to cwd_, not to base_: with "/w/p" and "/w/p/sub", the word "x"
        // comes out as "sub/x".
        out = r.real.size() == cwd_.size() ? "." : r.real.substr(cwd_.size() + 1);
    } else {
        out = r.real;
    }
    return out;
}

} // namespace velmora::guard
