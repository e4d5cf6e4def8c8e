#pragma once
// The process's surroundings as the commands read them: environment variables, the temporary directory and
// the executable's own path. Read anew on every call, never cached.
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// The variable's value when it is set and valid UTF-8 (an empty value too); none otherwise.
std::optional<std::string> env_utf8(const char* name);

// The temporary directory: TMPDIR when it is set, else "/tmp".
std::filesystem::path temp_dir();

// The running executable's path as the system reports it (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

} // namespace velmora
