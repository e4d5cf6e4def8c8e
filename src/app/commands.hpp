#pragma once
#include "lib/registry.hpp"

namespace velmora {

// Registers the commands of every module (each module has its own register_*_commands): the one list of
// every command the app answers.
void register_all_commands(Registry& reg);

} // namespace velmora
