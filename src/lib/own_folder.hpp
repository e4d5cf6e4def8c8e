#pragma once
// Folders the app keeps its files in (data, caches, the tray's icons) must be the user's own: no other user
// may own them, write into them, or lead the way to them. Otherwise another user could read what the app
// writes there, or put a link in its place that makes the app write into one of the user's own files.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include "lib/result.hpp"

namespace velmora {

// Whether the folder at this absolute path is the user's own: the folder and every folder on the way to it
// are owned by the user or by root and writable by nobody else (a folder on the way may be writable by all
// when it has the sticky bit, as /tmp has: then nobody else can move what lies in it), and every symbolic
// link on the way is the user's or root's; the folder itself is the user's. Links are followed, at most 40.
// The error names the part that fails, in German: "{path} gehört einem anderen Benutzer", "{path} ist für
// andere beschreibbar", "{path} ist ein Link eines anderen Benutzers", "{path} ist kein Ordner",
// "{path} fehlt", "{path} ist kein absoluter Pfad", "zu viele Links".
Result<void> check_own_folder(const std::filesystem::path& dir, uid_t user = ::geteuid());

// The same after making the folders that are missing (mode 0700, whatever the umask); the folder itself
// then is readable by the user alone.
Result<void> make_own_folder(const std::filesystem::path& dir, uid_t user = ::geteuid());

} // namespace velmora
