#include "guard/guard.hpp"

namespace velmora {

void load_permanent_permissions(App&) {}

} // namespace velmora
