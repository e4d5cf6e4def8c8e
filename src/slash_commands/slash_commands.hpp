#pragma once
// The slash-command catalogue: the built-ins plus the user's commands and skills under ~/.rirova.
#include <string>
#include <vector>

#include "lib/registry.hpp"

namespace velmora {

struct SlashCommand {
    std::string name;
    std::string description;
    std::string category; // "builtin", "custom" or "skill"
    std::string source;   // "builtin", or the file the description came from
};

// The catalogue as get_slash_commands answers it (reads HOME).
std::vector<SlashCommand> build_slash_commands();
// The one-line description of a Markdown file. Only a regular file of at most this size is read; anything
// else is "Datei nicht lesbar".
inline constexpr size_t kMaxDescribedFileBytes = 1024 * 1024;
std::string slash_description(const std::string& path);

void register_slash_commands(Registry& reg);

} // namespace velmora
