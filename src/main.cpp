// The executable: environment, assembly, run. The assembly (src/app) wires the core's modules; the shell
// shows them.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/assembly.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/registry.hpp"
#include "lib/runtime.hpp"
#include "lib/secrets.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    using namespace velmora;
    // Before any other thread exists and before GTK.
    runtime::tune_malloc();
    // Before WebKit or any child starts, so that none of them inherits the secrets.
    secrets::take_from_environment();
    ignore_unusable_xdg_values();
    prepare_webkit_environment();
    ignore_sigpipe();
    end_helpers_on_ending_signals();

    shell::ShellOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

    static Registry registry;
    register_all_commands(registry);

    // The shell object holds the state objects; it does no GTK work until build().
    auto app = shell::Shell::create(registry, options);
    register_managed_states(*app);
    ShellConfiguration config = build_configuration_on_thread();

    if (auto built = app->build(std::move(config)); !built) {
        logf_err("Fehler beim Erstellen der App: {}", built.error());
        return 101;
    }
    // An ending signal takes the way of "Beenden": the answers running are kept, the lock file goes.
    watch_ending_signals([&app] { app->request_exit(0); });
    int code = app->run(run_setup, [&app](shell::RunEvent ev) {
        if (ev == shell::RunEvent::Exit) on_exit_event(*app);
    });
    // Tasks still running end with the process; skip static destructors that would wait for them.
    std::fflush(nullptr);
    _exit(code);
}
