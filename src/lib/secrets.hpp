#pragma once
// The app's own secrets: the knowledge base's password (RIROVA_MYSQL_PASS) and the update server's token
// (VELMORA_UPDATE_TOKEN). The app reads them once at start and keeps them in its memory only: the agent runs
// programs as the same user, and every process of that user could otherwise read them from the app's
// environment (/proc/<pid>/environ) or from the environment that WebKit's processes and the helpers inherit.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::secrets {

// The variables' names.
const std::vector<std::string>& names();

// Called once at start, while the process has a single thread and before WebKit or any child starts: keeps
// the values, removes them from the environment (from `environ`, and from the block the kernel shows as
// /proc/self/environ, which unsetenv leaves as it was), and marks the process non-dumpable, so that other
// processes of the user can read neither that file nor the process's memory.
void take_from_environment();

// The value read at start; none when it was unset. A process that never took them (the tests, tools) reads
// the environment as before.
std::optional<std::string> value(std::string_view name);

// What was taken at start, as name and value (for a restart into a new executable, which takes them again).
std::vector<std::pair<std::string, std::string>> taken();

} // namespace velmora::secrets
