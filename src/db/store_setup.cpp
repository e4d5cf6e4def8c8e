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
#include "lib/own_folder.hpp"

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

    // The sticky context and the memory may hold credential hints, and the chat is in the database: the
    // folder is the user's alone, and one that another user owns, can write into or leads to through a link
    // of theirs is not used.
    if (auto own = make_own_folder(*dir); !own) return err("App-Datenverzeichnis abgelehnt: " + own.error());

    const std::string path = (std::filesystem::path(*dir) / "velmora.db").string();
    logf("📦 Datenbank: {}", path);

    // Created private before SQLite opens it, whatever the umask; its -wal and -shm files take the database
    // file's mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        struct stat st {};
        std::string why;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = " ist keine Datei";
        else if (st.st_uid != ::geteuid()) why = " gehört einem anderen Benutzer";
        else ::fchmod(fd, 0600);
        ::close(fd);
        if (!why.empty()) return err("Datenbank konnte nicht geöffnet werden: " + path + why);
    }
    auto db = Database::open(path);
    if (!db) return err("Datenbank konnte nicht geöffnet werden: " + db.error());
    for (const char* suffix : {"-wal", "-shm"})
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
