#include "guard/paths.hpp"

#include <glib.h>

#include <array>
#include <vector>

namespace velmora::guard {

namespace {

bool is_home_word(std::string_view c) {
    return c == "~" || c == "$HOME" || c == "${HOME}" || c.starts_with("~");
}

} // namespace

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
            if (!kept.empty() && kept.back() != ".." && !(kept.size() == 1 && !absolute && is_home_word(kept[0])))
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

bool in_home_dot_path(std::string_view raw) {
    const std::string p = normal_path(raw);
    const std::string_view v = p;
    // The first component below a home: "~/.bashrc", "$HOME/.ssh/x", "/home/u/.profile", "/root/.x".
    std::string_view below;
    if (v.starts_with("~")) {
        const size_t slash = v.find('/');
        below = slash == std::string_view::npos ? std::string_view() : v.substr(slash + 1);
    } else if (v.starts_with("$HOME/") || v.starts_with("${HOME}/")) {
        below = v.substr(v.find('/') + 1);
    } else if (v.starts_with("/home/")) {
        const size_t slash = v.find('/', 6);
        below = slash == std::string_view::npos ? std::string_view() : v.substr(slash + 1);
    } else if (v.starts_with("/root/")) {
        below = v.substr(6);
    } else if (const char* home = g_get_home_dir(); home && *home && home[1] != '\0') {
        const std::string prefix = normal_path(home) + "/";
        if (v.starts_with(prefix)) below = v.substr(prefix.size());
    }
    return below.starts_with(".") && below != "." && below != ".." && !below.starts_with("../");
}

Place place_of(std::string_view raw) {
    const std::string p = normal_path(raw);
    if (p == "/dev/null" || p == "/dev/stdout" || p == "/dev/stderr" || p == "/dev/tty" ||
        p.starts_with("/dev/fd/") || p.starts_with("/proc/self/fd/") || raw == "-")
        return Place::Sink;
    if (p.starts_with("/dev/")) {
        static constexpr std::array<std::string_view, 13> disks = {
            "sd", "hd", "vd", "xvd", "nvme", "mmcblk", "loop", "dm-", "md", "sr", "mapper/", "disk/", "nbd"};
        const auto name = std::string_view(p).substr(5);
        for (auto d : disks)
            if (name.starts_with(d)) return Place::BlockDevice;
        return Place::Device;
    }
    if (p == "/etc" || p.starts_with("/etc/") || p == "/boot" || p.starts_with("/boot/")) return Place::Sensitive;
    if (in_home_dot_path(p)) return Place::Sensitive;
    if (p.front() == '/' || p.front() == '~' || p.front() == '$' || p == ".." || p.starts_with("../") ||
        p.find('$') != std::string::npos || p.find('`') != std::string::npos)
        return Place::Outside;
    return Place::Project;
}

} // namespace velmora::guard
