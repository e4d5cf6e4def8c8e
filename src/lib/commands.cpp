/*
 * Fills the command registry: first the core command that answers with the version, then the
 * commands of the context module.
 */
#include "lib/commands.hpp"

#include "context/context.hpp"

namespace velmora {

void register_core_commands(Registry& reg) {
    reg.add_main_thread("get_current_version", {},
                        [](App&, const Args&) -> Result<json> { return json(VELMORA_VERSION); });
}

void register_all_commands(Registry& reg) {
    register_core_commands(reg);
    register_context_commands(reg);
}

} // namespace velmora
