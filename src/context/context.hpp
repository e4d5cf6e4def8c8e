#pragma once
// Sticky context and compaction archive.
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace velmora {

// The sticky context sent to the agent with every message, or none. Locks Database itself: callers must
// not hold it.
std::optional<std::string> build_sticky_context(App& app);

} // namespace velmora
