#pragma once
// The local store's commands: settings, messages and compaction, projects, monitor events, the error tracker
// and the database statistics. The session commands are registered by session/session.hpp.
#include "lib/registry.hpp"

namespace velmora {

void register_store_commands(Registry& reg);

} // namespace velmora
