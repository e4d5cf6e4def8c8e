#pragma once
// The webview application shell on GTK 3 + WebKitGTK 4.1: windows by label, the embedded pages on the app's
// own scheme, the command bridge and the event channel into those pages, the tray and the permission handler.
// No GTK type shows here.
#include <functional>
#include <memory>

#include "lib/app.hpp"
#include "lib/registry.hpp"
#include "lib/setup_services.hpp"
#include "lib/shell_config.hpp"

namespace velmora::shell {

struct ShellOptions {
    // Driven by WebKitWebDriver: views are controlled by automation, the page console goes to stdout and
    // capture devices are mocked.
    bool automation = false;
};

enum class RunEvent { Ready, ExitRequested, Exit };

using SetupStep = std::function<Result<void>(App&, SetupServices&)>;
using RunEventCallback = std::function<void(RunEvent)>;

class Shell : public App {
  public:
    static std::unique_ptr<Shell> create(const Registry& registry, ShellOptions options);

    // Takes the configuration and initialises GTK and WebKit on this thread (from now on the GTK thread).
    virtual Result<void> build(ShellConfiguration config) = 0;
    // Creates the main window, runs the set-up step, loads the main page and runs the loop until exit.
    // Returns the exit code.
    virtual int run(SetupStep setup, RunEventCallback on_event) = 0;
};

} // namespace velmora::shell
