#pragma once
#include "lib/app.hpp"

namespace velmora {

// Set-up: the data directory, the database file, and Database registered as managed state.
// Stops the program with the German stop texts when no directory can be found or the open fails.
void setup_database(App& app);

} // namespace velmora
