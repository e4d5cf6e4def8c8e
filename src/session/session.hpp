#pragma once
// The session commands (create, update, list, get, delete, resume, active, agent session id, stats).
// The session record and the shared operations Database::get_session / update_session are in db/.
#include <functional>
#include <string>

#include "lib/registry.hpp"

namespace velmora {

void register_session_commands(Registry& reg);

// Called with the id of each session that delete_session removed, after the store has let go. The assembly
// points it at the agent bridge, which stops an answer still running for that session. Set once at start.
using SessionDeletedHook = std::function<void(App&, const std::string&)>;
void set_session_deleted_hook(SessionDeletedHook hook);

} // namespace velmora
