#pragma once
// The session commands (create, update, list, get, delete, resume, active, agent session id, stats).
// The session record and the shared operations Database::get_session / update_session are in db/.
#include "lib/registry.hpp"

namespace velmora {

void register_session_commands(Registry& reg);

} // namespace velmora
