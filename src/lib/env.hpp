#pragma once
// The process's surroundings as the commands read them: environment variables, the temporary directory and
// the executable's own path. Read anew on every call, never cached.
#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.hpp"

namespace velmora {

// The variable's value when it is set and valid UTF-8 (an empty value too); none otherwise.
std::optional<std::string> env_utf8(const char* name);

// The same, or why there is none: "environment variable not found", or "environment variable was not valid
// unicode: " followed by the value in double quotes with its invalid bytes written as \xNN.
Result<std::string> env_text(const char* name);

// The temporary directory: TMPDIR when it is set, else "/tmp".
std::filesystem::path temp_dir();

// At the start, while the process has a single thread: the XDG base-directory variables that hold a relative
// path are removed, as the base-directory rules want them ignored (GLib, WebKit and the programs the app
// starts would take them as folders below the working directory), relative entries of XDG_DATA_DIRS and
// XDG_CONFIG_DIRS too; and XDG_RUNTIME_DIR unless it is the user's own folder that only the user can read
// (mode 0700). Each with a log line; GLib then takes its fallbacks.
void ignore_unusable_xdg_values();

// The running executable's path as the system reports it (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

} // namespace velmora
