/*
 * Provides the one-argument sticky context, which answers none for every App.
 */
#include "context/context.hpp"

namespace velmora {

std::optional<std::string> build_sticky_context(App&) { return std::nullopt; }

} // namespace velmora
