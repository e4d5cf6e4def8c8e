#include "db/store_setup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "db/database.hpp"
#include "lib/log.hpp"

namespace velmora {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_from_passwd() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir || !*pw.pw_dir)
        return std::nullopt;
    return std::string(pw.pw_dir);
}

} // namespace

DataDirSource DataDirSource::from_environment() {
    DataDirSource s;
    s.xdg_data_home = env("XDG_DATA_HOME");
    s.home = env("HOME");
    if (!s.home) s.home = home_from_passwd();
    return s;
}

Result<std::string> app_data_dir(const DataDirSource& src) {
    namespace fs = std::filesystem;
    fs::path base;
    if (src.xdg_data_home && fs::path(*src.xdg_data_home).is_absolute())
        base = *src.xdg_data_home;
    else if (src.home && !src.home->empty())
        base = fs::path(*src.home) / ".local" / "share";
    else
        return err("Konnte App-Datenverzeichnis nicht ermitteln: kein Home-Verzeichnis und kein absolutes "
                   "XDG_DATA_HOME");
    return (base / src.identifier).string();
}

Result<void> open_store(App& app, const DataDirSource& src) {
    auto dir = app_data_dir(src);
    if (!dir) return err(dir.error());

    // A failure here is not reported: if the directory is really unusable, the open below says why.
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
    // The sticky context and the memory may hold credential hints: the folder and the files are the
    // user's alone, also when an earlier version left them readable for others.
    ::chmod(dir->c_str(), 0700);

    const std::string path = (std::filesystem::path(*dir) / "velmora.db").string();
    logf("📦 Datenbank: {}", path);

    // Created private before SQLite opens it; its -wal and -shm files take the database file's mode.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
    auto db = Database::open(path);
    if (!db) return err("Datenbank konnte nicht geöffnet werden: " + db.error());
    for (const char* suffix : {"", "-wal", "-shm"})
        ::chmod((path + suffix).c_str(), 0600);
    app.states().emplace<Database>(std::move(db).value());
    return {};
}

void setup_database(App& app) {
    auto r = open_store(app, DataDirSource::from_environment());
    if (r) return;
    logf_err("{}", r.error());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace velmora
