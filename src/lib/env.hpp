#pragma once
// Reading environment variables as UTF-8 text, with the reasons a value cannot be had.
#include <optional>
#include <string>

#include "lib/result.hpp"

namespace velmora {

// The variable's value, or none when it is unset.
std::optional<std::string> env_raw(const char* name);

// The variable's value when it is set and valid UTF-8. Errors: "environment variable not found", or
// "environment variable was not valid unicode: " followed by the value in double quotes with its invalid
// bytes written as \xNN.
Result<std::string> env_text(const char* name);

} // namespace velmora
