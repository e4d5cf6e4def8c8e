#pragma once
// The set-up step: run once on the GTK thread after the main window exists and before its page loads.
#include "lib/app.hpp"
#include "lib/result.hpp"

namespace velmora {

// What the set-up step needs of the windowing side (the tray and the webview's permission signal).
class SetupServices {
  public:
    virtual ~SetupServices() = default;
    virtual bool has_default_icon() const = 0;
    // Creates the three menu items, the menu and the tray icon, kept for the app's life.
    virtual Result<void> build_tray(App& app) = 0;
    // Connects the permission handler to the native view of the window; false when there is none.
    virtual bool install_permission_handler(const std::string& label) = 0;
};

Result<void> run_setup(App& app, SetupServices& services);

} // namespace velmora
