/*
 * Brings the app up in a fixed order, from the database to the warming of the bridge. A missing
 * default icon ends the process on the spot, while a failed tray is returned to the caller, before
 * the lock file is written.
 */
#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "db/store_setup.hpp"
#include "guard/guard.hpp"
#include "lib/lock_file.hpp"
#include "lib/log.hpp"
#include "memory/memory.hpp"
#include "rirova/rirova.hpp"

namespace velmora {

Result<void> run_setup(App& app, SetupServices& services) {
    log_line("🤖 Velmora gestartet");
    setup_database(app);
    restore_kept_queue(app);
    load_permanent_permissions(app);
    start_memory_task();

    if (!services.has_default_icon()) {
        log_err_line("Kein App-Icon konfiguriert");
        // _Exit runs no destructors or exit handlers and need not flush stdio, so the streams are
        // flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    if (auto r = services.build_tray(app); !r) return r;
    log_line("🔲 Tray-Icon eingerichtet");

    check_and_write_lock_file();

    if (services.install_permission_handler("main")) log_line("🎤 WebKit Permission-Handler registriert");

    start_bridge_warm(app);
    return {};
}

} // namespace velmora
