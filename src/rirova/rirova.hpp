#pragma once
// The agent bridge: the bridge process and its state.
#include "lib/app.hpp"

namespace velmora {

struct RirovaState {};

// Set-up: starts the bridge once in the background (the warm start).
void start_bridge_warm(App& app);

} // namespace velmora
