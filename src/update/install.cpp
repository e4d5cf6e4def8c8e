// Installing a verified build in place of the running executable, with a backup, then the restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <glib.h>

#include "lib/digest.hpp"
#include "lib/env.hpp"
#include "lib/lock_file.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "update/update_internal.hpp"

namespace velmora::update {

// Replaces the installed executable with a downloaded build and restarts into it. apply_update has
// two phases: before the lock file step it only examines the update file (type, size, ELF magic,
// digest), so an error there leaves the target untouched; after it, each failure goes through a
// local helper that puts the lock file back. The swap is two renames, old build to backup and new
// build to target, with a third that undoes the first when the second fails. The rename function
// and the lock file path come from one shared static object, which callers can change through the
// reference returned here.
InstallSeams& install_seams() {
    static InstallSeams seams{[](const char* from, const char* to) { return std::rename(from, to); },
                              kLockFilePath};
    return seams;
}

namespace {

struct InstallTarget {
    std::string path;
    std::string label;
};

// An AppImage path wins over the Nix wrapper's when both are set. Both come from the environment,
// not from the path of the running process; with neither, apply_update refuses before it does
// anything else.
std::optional<InstallTarget> install_target() {
    if (auto app_image = env_text("APPIMAGE")) return InstallTarget{*app_image, "AppImage"};
    if (is_nix_wrapper_mode())
        if (auto bin = env_text("VELMORA_BIN")) return InstallTarget{*bin, "Nix-Wrapper-Binary"};
    return std::nullopt;
}

// The SHA-256 of the file as it is now, read without following a link.
Result<std::string> digest_of(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // apply_update treats that failure like a changed file. Reading in 64 KiB pieces keeps memory
    // constant for large builds.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(proc::os_error_text(errno));
    proc::Fd guard(fd);
    Sha256 h;
    std::string buf(1 << 16, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(proc::os_error_text(errno));
        if (n == 0) break;
        h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    return h.hex_digest();
}

} // namespace

std::string backup_path(const std::string& target) {
    std::filesystem::path p(target);
    std::string name = p.filename().string();
    // A target that ends in "/" has an empty last component, which would give a bare ".backup";
    // the fixed name covers this. Normally "/opt/app.AppImage" becomes "/opt/app.AppImage.backup",
    // in the same directory, so the backup is a plain change of name.
    if (name.empty() || name == "." || name == ".." ||
        !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        name = "velmora";
    return (p.parent_path() / (name + ".backup")).string();
}

runtime::Task<Result<JsonReply>> apply_update(App& app, std::string update_path) {
    auto target = install_target();
    if (!target)
        co_return err("Update nur für AppImage- oder Nix-Wrapper-Builds verfügbar.\n"
                   "Für Dev-Builds: `git pull` und manuell neu bauen.\n"
                   "Für Nix-System: `velmora-install` nach dem Build ausführen.");

    // Held in the coroutine frame until co_return, so it spans the pause, the digest reads and the
    // renames.
    auto turn = UpdateTurn::take();
    if (!turn) co_return err(kUpdateBusy);

    struct stat st {};
    if (::stat(update_path.c_str(), &st) != 0)
        co_return err("Update-Datei nicht zugreifbar: " + proc::os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        co_return err("Update-Datei ist keine regulaere Datei — Abbruch, bestehende Installation unveraendert.");
    if (st.st_size < 4)
        co_return err(fmt::format("Update-Datei ist zu klein ({} Bytes) — vermutlich abgebrochener Download. "
                               "Bestehende Installation unveraendert.",
                               st.st_size));
    unsigned char magic[4] = {0, 0, 0, 0};
    {
        int fd = ::open(update_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            co_return err(fmt::format("Update-Datei nicht lesbar: {} — bestehende Installation unveraendert.",
                                   proc::os_error_text(errno)));
        proc::Fd guard(fd);
        size_t got = 0;
        // A read may deliver fewer bytes than asked for, so the four are gathered in steps. End of
        // file can still come here despite the size check above, when the file shrinks between
        // stat and read.
        while (got < 4) {
            ssize_t n = ::read(fd, magic + got, 4 - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                co_return err(fmt::format("Update-Datei nicht lesbar: {} — bestehende Installation unveraendert.",
                                       proc::os_error_text(errno)));
            if (n == 0)
                co_return err("Update-Datei nicht lesbar: failed to fill whole buffer — bestehende Installation "
                           "unveraendert.");
            got += static_cast<size_t>(n);
        }
    }
    if (magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F')
        co_return err(fmt::format("Update-Datei ist kein ausfuehrbares ELF-Binary (Magic: {:02X} {:02X} {:02X} "
                               "{:02X}). Bestehende Installation unveraendert.",
                               magic[0], magic[1], magic[2], magic[3]));
    // Only what download_update fetched and verified in this process is installed.
    const auto expected = verified_digest(update_path);
    if (!expected)
        co_return err("Update-Datei stammt nicht aus einem geprüften Download — bestehende Installation "
                   "unveraendert.");
    // Checked before anything is announced or the lock file is touched (and once more right before the
    // replacement below). Reading a build of a hundred megabytes is work for the blocking lane.
    const auto digest_now = [&update_path] { return digest_of(update_path); };
    // A digest that cannot be computed counts as a mismatch, so a file that has vanished or become
    // a link is refused with the same text. The closure refers to update_path, which lives in the
    // coroutine frame and so outlasts the suspended read.
    if (auto before = co_await runtime::run_blocking(digest_now);
        !before || !equals_ignore_ascii_case(*before, *expected))
        co_return err("Update-Datei wurde nach dem Download verändert — bestehende Installation unveraendert.");

    if (auto sent = app.emit("update-preparing", nullptr); !sent)
        co_return err("Konnte update-preparing Event nicht senden: " + sent.error());
    co_await runtime::sleep(std::chrono::seconds(2));
    // The new build takes over this instance's lock file: only a file that holds this process's id goes,
    // and only such a one is written back when the installation fails (another instance's stays its own).
    const InstallSeams& seams = install_seams();
    const bool lock_removed = remove_own_lock_file(seams.lock_path);
    const std::string backup = backup_path(target->path);
    // Failures from here on must return through this helper, or this instance would run on without
    // its lock file. The message is complete before the lock file is written, so errno has already
    // been turned into text.
    auto fail = [&](std::string message) -> Result<json> {
        if (lock_removed) check_and_write_lock_file(seams.lock_path);
        return err(std::move(message));
    };

    // The pause above leaves time for the file to change, so the earlier digest no longer proves
    // what would be installed.
    auto now = co_await runtime::run_blocking(digest_now);
    if (!now || !equals_ignore_ascii_case(*now, *expected))
        co_return fail("Update-Datei wurde nach dem Download verändert — bestehende Installation unveraendert.");
    // A running executable can be renamed: the process keeps its open file and only the name
    // moves. A backup left by an earlier run is replaced. Until the next rename succeeds, nothing
    // exists under the target path.
    if (seams.rename(target->path.c_str(), backup.c_str()) != 0)
        co_return fail(fmt::format("Backup fehlgeschlagen ({}): {}", target->label, proc::os_error_text(errno)));
    if (seams.rename(update_path.c_str(), target->path.c_str()) != 0) {
        // Saved before the restoring rename, which can overwrite errno; the message below needs
        // both reasons.
        const std::string failed = proc::os_error_text(errno);
        if (seams.rename(backup.c_str(), target->path.c_str()) != 0)
            co_return fail(fmt::format("Update-Installation fehlgeschlagen ({}): {} — Backup konnte nicht "
                                    "wiederhergestellt werden: {}. Das bisherige Programm liegt unter {}.",
                                    target->label, failed, proc::os_error_text(errno), backup));
        co_return fail(fmt::format("Update-Installation fehlgeschlagen ({}): {} — Backup wiederhergestellt.",
                                target->label, failed));
    }
    ::unlink(backup.c_str());
    // The rename took the file away from update_path, so the digest recorded for that path no
    // longer belongs to a file there.
    forget_verified(update_path);
    logf("✅ Update installiert ({}), starte neu...", target->label);
    app.restart(target->path);
    // The page keeps showing the installation until the new build replaces this process.
    co_return JsonReply::unanswered();
}

} // namespace velmora::update
