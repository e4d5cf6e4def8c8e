#pragma once
// The app's fixed shell configuration: identity, the main window, the embedded pages' origin.
#include <string>

#include "lib/app.hpp"

namespace velmora {

// Reverse-domain identifier; the application data directory is named after it.
inline constexpr const char* kAppIdentifier = "dev.velmora.velmora";

struct ShellConfiguration {
    std::string product_name = "Velmora";
    std::string version = "0.1.0";
    std::string identifier = "dev.velmora.velmora"; // the data directory is named after it
    std::string package_name = "velmora";
    WindowSpec main_window;
    bool link_opener = true;
};

// Built once at start (on its own thread, see assembly).
ShellConfiguration build_shell_configuration();

} // namespace velmora
