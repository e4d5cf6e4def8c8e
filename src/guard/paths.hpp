#pragma once
// Where a path the action check meets leads: taken from the working directory when it is relative, with
// its ".", ".." and doubled slashes gone and the symbolic links on its way followed, and then judged as a
// project file, somewhere outside the working directory, a file that steers the user's account or the
// system, a secret, or a device.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::guard {

// The path with "." and empty components dropped and each ".." taking the component before it; ".." at the
// root stays at the root, ".." that leaves a relative path (or "~", "$HOME") is kept. No trailing slash.
std::string normal_path(std::string_view path);

enum class Place {
    Sink,        // /dev/null, the standard streams, an open descriptor
    Project,     // within the working directory
    Outside,     // elsewhere, or not known (a variable)
    Sensitive,   // a dot-file or dot-directory in a home, /etc, /boot
    Device,      // another device under /dev
    BlockDevice, // a disk, a partition, a loop or mapped device
};

// Whether the absolute path lies in a dot-file or dot-directory of a home ("/home/u/.netrc",
// "/root/.ssh/id_rsa", or below `home`), where keys, tokens and the shell's set-up live.
bool in_home_dot_path(std::string_view path, std::string_view home);

// One path as the check sees it.
struct Resolved {
    bool known = false;  // false: it holds an expansion not known here ("$X/a", "`pwd`")
    std::string lexical; // absolute, with "~" and $HOME put in, "." and ".." taken away, no link followed
    std::string real; // the same with each symbolic link on its way followed, as far as the file system shows
    bool linked = false; // a link was followed
    bool exists = false; // the file system has something at the real path
};

// Resolves the paths of one check against its working directory and home, each text once. The file system
// is asked at most a fixed number of times per check, so a line of any length costs a bounded number of
// look-ups; past that, paths are resolved without following links and `complete()` turns false.
class Resolver {
  public:
    // All absolute: relative paths are taken from `base` (where a "cd" on the line may have gone), a path
    // counts as inside the working directory `project` when it leads there as that text names it. Without
    // a base (a "cd" to a place not known here) a relative path is not known.
    Resolver(std::optional<std::string> base, std::string project, std::string home);

    const Resolved& at(std::string_view path);
    Place place(std::string_view path);
    // Reading it shows keys, tokens or passwords: a home's dot-files, /etc/shadow, sudoers, host keys, a
    // process's environment.
    bool secret(std::string_view path);
    // Whether it is written like a path or names something that is there ("x/y", "~", "..", "notes.txt").
    bool looks_like_path(std::string_view path);
    // The path in the form it is written in, once resolved: relative when written relative and it stays in
    // the working directory, with "~" when written so and it stays in the home, absolute otherwise. A text
    // that does not look like a path, or whose resolution changes nothing, comes back as it is.
    std::string shown(std::string_view path);
    bool complete() const { return lookups_left_ > 0; }
    // From now on the file system is not asked: paths not met before are resolved without following links.
    void freeze() { frozen_ = true; }
    const std::string& home() const { return home_; }

  private:
    std::optional<std::string> base_;
    std::string cwd_, home_;
    size_t lookups_left_;
    bool frozen_ = false;
    std::unordered_map<std::string, Resolved> cache_;
    std::optional<bool> cwd_real_;

    bool cwd_is_real();
    bool inside_cwd(std::string_view absolute) const;
    std::string follow_links(const std::string& lexical, bool& linked, bool& exists);
    Place place_of_absolute(std::string_view p) const;
};

} // namespace velmora::guard
