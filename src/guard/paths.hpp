#pragma once
// Where a path the action check meets points to, once its ".", ".." and doubled slashes are gone: a
// project file, somewhere outside the working directory, a file that steers the user's account or the
// system, or a device.
#include <string>
#include <string_view>

namespace velmora::guard {

// The path with "." and empty components dropped and each ".." taking the component before it; ".." at the
// root stays at the root, ".." that leaves a relative path (or "~", "$HOME") is kept. No trailing slash.
std::string normal_path(std::string_view path);

enum class Place {
    Sink,        // /dev/null, the standard streams, an open descriptor
    Project,     // relative, within the working directory
    Outside,     // absolute, in the home or behind "..", or not known (a variable)
    Sensitive,   // a dot-file or dot-directory in a home, /etc, /boot
    Device,      // another device under /dev
    BlockDevice, // a disk, a partition, a loop or mapped device
};

// Whether the path lies in a dot-file or dot-directory of a home ("~/.ssh/id_rsa", "/home/u/.netrc"), where
// keys, tokens and the shell's set-up live.
bool in_home_dot_path(std::string_view path);

// The place of a path as the shell would take it (normalised first).
Place place_of(std::string_view path);

} // namespace velmora::guard
