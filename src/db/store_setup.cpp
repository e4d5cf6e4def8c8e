#include "db/store_setup.hpp"

namespace velmora {

void setup_database(App&) {}

} // namespace velmora
