#pragma once
// The local store's commands: settings, sessions, messages and compaction, projects, monitor events, the
// error tracker and the database statistics.
#include "lib/registry.hpp"

namespace velmora {

void register_store_commands(Registry& reg);

} // namespace velmora
