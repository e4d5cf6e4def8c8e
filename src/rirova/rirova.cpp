#include "rirova/rirova.hpp"

namespace velmora {

void start_bridge_warm(App&) {}

} // namespace velmora
