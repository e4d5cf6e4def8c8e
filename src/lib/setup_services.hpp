#pragma once
// What the set-up step needs of the windowing side (the tray and the webview's permission signal). The shell
// implements it; the set-up step itself belongs to the application's assembly (src/app/setup.hpp).
#include <string>

#include "lib/app.hpp"
#include "lib/result.hpp"

namespace velmora {

class SetupServices {
  public:
    virtual ~SetupServices() = default;
    virtual bool has_default_icon() const = 0;
    // Creates the three menu items, the menu and the tray icon, kept for the app's life.
    virtual Result<void> build_tray(App& app) = 0;
    // Connects the permission handler to the native view of the window; false when there is none.
    virtual bool install_permission_handler(const std::string& label) = 0;
};

} // namespace velmora
