#pragma once
// The set-up step: run once on the GTK thread after the main window exists and before its page loads.
#include "lib/app.hpp"
#include "lib/result.hpp"
#include "lib/setup_services.hpp"

namespace velmora {

Result<void> run_setup(App& app, SetupServices& services);

} // namespace velmora
