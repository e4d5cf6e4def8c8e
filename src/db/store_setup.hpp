#pragma once
// Set-up of the local store: the application data directory, the database file in it, and Database
// registered as managed state.
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/result.hpp"
#include "lib/shell_config.hpp"

namespace velmora {

// What the data directory is derived from (the process environment in the real program).
struct DataDirSource {
    std::optional<std::string> xdg_data_home; // used only when it holds an absolute path
    std::optional<std::string> home;          // the home directory
    std::string identifier = build_shell_configuration().identifier; // names the data directory

    // XDG_DATA_HOME and HOME of this process; HOME falls back to the password database.
    static DataDirSource from_environment();
};

// The application data directory, or the stop text "Konnte App-Datenverzeichnis nicht ermitteln: {cause}".
Result<std::string> app_data_dir(const DataDirSource& src);

// Steps 2 to 6 of the set-up: find and create the data directory, print "📦 Datenbank: {}", open the
// database and register it as managed state. On failure returns the stop text with its cause and
// registers nothing; the caller decides how the program ends.
Result<void> open_store(App& app, const DataDirSource& src);

// The set-up step's use of open_store: on failure writes the stop text to stderr and exits with a failure
// status (the lock file is not taken yet, so there is nothing to clean up).
void setup_database(App& app);

} // namespace velmora
