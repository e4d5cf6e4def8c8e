#include "lib/shell_config.hpp"

namespace velmora {

ShellConfiguration build_shell_configuration() {
    ShellConfiguration c;
    c.main_window.label = "main";
    c.main_window.route = "/";
    c.main_window.title = c.product_name;
    c.main_window.width = 1400;
    c.main_window.height = 900;
    c.main_window.min_width = 800;
    c.main_window.min_height = 600;
    c.main_window.center = true;
    c.main_window.resizable = true;
    // A reload during an answer must not lose its events: they wait until the new page listens.
    c.main_window.hold_events_until_ready = true;
    return c;
}

} // namespace velmora
