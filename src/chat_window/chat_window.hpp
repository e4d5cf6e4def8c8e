#pragma once
// The detached chat window "chat-detached" showing "/chat-window".
#include "lib/registry.hpp"

namespace velmora {

void register_chat_window_commands(Registry& reg);

} // namespace velmora
