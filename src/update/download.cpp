// The verified download of a build into the update cache directory.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>

#include <glib.h>

#include <charconv>

#include "lib/digest.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/own_folder.hpp"
#include "lib/process.hpp"
#include "lib/shell_config.hpp"
#include "update/update_internal.hpp"

namespace velmora::update {

namespace {

// The amount of body data gathered before it is written, hashed and reported in one go.
constexpr size_t kPieceSize = 256 * 1024;

// Guards the map below. Code outside these helpers should go through remember_verified,
// verified_digest and forget_verified, which each take this lock themselves.
std::mutex g_verified_mutex;
// Maps the path of a finished download to its SHA-256. It lives in memory only, so a build left
// over from an earlier run of the program counts as unverified.
std::map<std::string, std::string>& verified() {
    static std::map<std::string, std::string> m;
    return m;
}

// HOME wins when it is set and not empty; otherwise the user database is asked. A missing entry
// makes getpwuid_r return 0 with `found` still null, hence both checks. The strings in `pw` point
// into `buf`, so the result has to be copied before returning.
std::optional<std::string> home_dir() {
    if (auto h = env_text("HOME"); h && !h->empty()) return *h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir && *pw.pw_dir)
        return std::string(pw.pw_dir);
    return std::nullopt;
}

// A JSON number that is written in the shortest form of the 32-bit value.
// (from_chars: std::stod follows the locale and reads "26.2144" as 26 under a German one)
json f32_number(float f) {
    const std::string text = fmt::format("{}", f);
    // The plain widening is only the fallback, since from_chars leaves `d` untouched on failure.
    // Widening 0.1f directly gives 0.10000000149011612, while the way through the text "0.1" gives
    // 0.1.
    double d = f;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return json(d);
}

json progress(uint64_t downloaded, uint64_t total, float percent) {
    json p = json::object();
    p["downloaded"] = downloaded;
    p["total"] = total;
    p["percent"] = f32_number(percent);
    return p;
}

// write() may take only part of the data, so the loop drops what was written and goes on with the
// rest. EINTR is retried; any other failure puts errno into `error`, which is left alone on
// success.
bool write_all_fd(int fd, std::string_view data, int& error) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

TransferLimits& transfer_limits() {
    static TransferLimits limits;
    return limits;
}

std::string disk_reason(int errnum) {
    switch (errnum) {
    case ENOSPC: return "kein Platz auf dem Gerät";
    case EDQUOT: return "Speicherkontingent erschöpft";
    case EIO: return "Ein-/Ausgabefehler des Geräts";
    case EROFS: return "Dateisystem nur lesbar";
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case EFBIG: return "Datei zu groß für das Dateisystem";
    case ENAMETOOLONG: return "Name zu lang";
    case EMFILE:
    case ENFILE: return "zu viele offene Dateien";
    case ENOENT: return "nicht vorhanden";
    default: return "Schreib- oder Lesefehler";
    }
}

std::string disk_error_text(int errnum) { return disk_reason(errnum) + " (" + proc::os_error_text(errnum) + ")"; }

namespace {
std::atomic<bool> g_update_running{false};
}

// The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
// just one sees false and gets the turn. The other gets nullopt at once instead of waiting.
std::optional<UpdateTurn> UpdateTurn::take() {
    if (g_update_running.exchange(true)) return std::nullopt;
    return UpdateTurn();
}

// Ownership moves along: the source is left with held_ false, so its destructor does not release a
// turn that the new object still holds.
UpdateTurn::UpdateTurn(UpdateTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}

UpdateTurn::~UpdateTurn() {
    if (held_) g_update_running = false;
}

// Settings shared by requests to the update server. The stall limit is read from transfer_limits()
// at each call, and an empty token leaves out the Authorization header altogether. The deadline is
// fixed unless the caller also sets deadline_rate, as download_update does.
HttpGet server_request(const UpdateServerSettings& s, std::string url, bool accept_json,
                       std::chrono::milliseconds deadline) {
    HttpGet req;
    req.url = std::move(url);
    req.stall_timeout = transfer_limits().stall;
    req.deadline = deadline;
    if (accept_json) req.headers.push_back("Accept: application/json");
    if (!s.token.empty()) req.headers.push_back("Authorization: " + update_authorization(s));
    req.ca_file = s.ca_file;
    return req;
}

// A second download to the same path overwrites the older digest.
void remember_verified(const std::string& path, const std::string& sha256) {
    std::lock_guard l(g_verified_mutex);
    verified()[path] = sha256;
}

// Returns a copy, so the caller holds no reference into the map once the lock is released. nullopt
// means that no digest is remembered for exactly this path string.
std::optional<std::string> verified_digest(const std::string& path) {
    std::lock_guard l(g_verified_mutex);
    auto it = verified().find(path);
    if (it == verified().end()) return std::nullopt;
    return it->second;
}

void forget_verified(const std::string& path) {
    std::lock_guard l(g_verified_mutex);
    verified().erase(path);
}

// Only works out the path; creating and checking the folder is left to the caller. A relative
// XDG_CACHE_HOME is ignored just like an empty one, and then ~/.cache is the base.
Result<std::string> update_cache_dir() {
    std::filesystem::path base;
    if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        base = *xdg;
    else if (auto home = home_dir())
        base = std::filesystem::path(*home) / ".cache";
    else
        return err("unknown path");
    return (base / kAppIdentifier).string();
}

// The strings are taken by value because the coroutine suspends during the transfer and its frame
// must own them. Everything checkable without the network is refused first; on_response then
// prepares the file, on_body fills it, and the code after the co_await verifies and publishes it.
runtime::Task<Result<JsonReply>> download_update(App& app, std::string url, std::string expected_sha256) {
    auto settings = load_update_settings();
    if (!settings) co_return err("Download-URL abgelehnt: " + settings.error());
    if (auto ok = check_release_url(*settings, url); !ok) co_return err("Download-URL abgelehnt: " + ok.error());
    auto name = download_file_name(url);
    if (!name) co_return err("Download-URL abgelehnt: " + name.error());
    // Refused here, not after the whole download when the file would take the name.
    if (name->size() > NAME_MAX)
        co_return err(fmt::format("Download-URL abgelehnt: Dateiname zu lang ({} Bytes, höchstens {})", name->size(),
                                  NAME_MAX));

    // The body goes to a private temporary file beside the target and takes the target's name only once its
    // digest matched, so no partial or unverified file ever stands under that name.
    std::string failure;
    std::string target, temp;
    proc::Fd file;
    uint64_t total = 0, downloaded = 0;
    Sha256 digest;

    // Runs on the lane's thread while this coroutine is suspended, which is why it may use the
    // locals without a lock. Returning false ends the transfer, and the reason travels in
    // `failure` because a stopped transfer carries no error text of its own.
    auto on_response = [&](long status, std::optional<uint64_t> length) {
        if (status < 200 || status > 299) {
            failure = "Download-HTTP-Fehler: " + status_text(status);
            return false;
        }
        // 0 stands for an unknown length: the percentage then stays at 0 until the closing event.
        total = length.value_or(0);
        auto dir = update_cache_dir();
        if (!dir) {
            failure = "Cache-Verzeichnis nicht gefunden: " + dir.error();
            return false;
        }
        // The cache holds builds that are about to be run: the user's alone, like the data folder.
        if (auto own = make_own_folder(*dir); !own) {
            failure = "Cache-Verzeichnis abgelehnt: " + own.error();
            return false;
        }
        target = (std::filesystem::path(*dir) / *name).string();
        // The path is handed back as a JSON string, and JSON text has to be valid UTF-8.
        if (!g_utf8_validate(target.data(), static_cast<gssize>(target.size()), nullptr)) {
            failure = "path contains invalid UTF-8 characters";
            return false;
        }
        // mkostemp writes the chosen name into `tmpl` itself. `temp` is set only after it
        // succeeded, so `fail` never unlinks a file that was not created here. Sharing the
        // target's folder keeps the later rename within one filesystem.
        std::string tmpl = (std::filesystem::path(*dir) / ".download-XXXXXX").string();
        int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
            failure = "Datei erstellen fehlgeschlagen: " + proc::os_error_text(errno);
            return false;
        }
        file = proc::Fd(fd);
        temp = tmpl;
        return true;
    };
    // TLS hands the body over in records of 16 KiB; they are gathered into pieces of 256 KiB so that a large
    // build does not send the windows tens of thousands of progress events.
    std::string pending;
    pending.reserve(kPieceSize);
    // Bytes are hashed and counted only after they were written, so digest and progress describe
    // what went into the file. With 256 KiB written of 1 MiB, the event reports 25 percent.
    auto flush = [&] {
        if (pending.empty()) return true;
        int e = 0;
        if (!write_all_fd(file.get(), pending, e)) {
            failure = "Schreibfehler: " + proc::os_error_text(e);
            return false;
        }
        digest.update(pending);
        downloaded += pending.size();
        pending.clear();
        float percent = total > 0 ? static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f : 0.0f;
        (void)app.emit("update-progress", progress(downloaded, total, percent));
        return true;
    };
    // A false from flush ends the transfer through on_write; below the piece size nothing touches
    // the disk.
    auto on_body = [&](std::string_view data) {
        pending.append(data);
        return pending.size() < kPieceSize || flush();
    };

    HttpGet req = server_request(*settings, url, false, transfer_limits().download);
    // With a rate set, the deadline is a minimum that grows with the announced length.
    req.deadline_rate = transfer_limits().download_rate;
    auto out = co_await http_get(std::move(req), on_response, on_body);
    auto fail = [&](std::string message) -> Result<JsonReply> {
        if (!temp.empty()) ::unlink(temp.c_str());
        return err(std::move(message));
    };
    // A response whose head libcurl did not hand over line by line still gets its file.
    if (out.completed && temp.empty() && failure.empty()) on_response(out.status, std::nullopt);
    // `failure` is checked first: when a callback stopped the transfer, out.error is empty and the
    // later messages would have nothing to say.
    if (!failure.empty()) co_return fail(failure);
    if (!out.responded) co_return fail("Download-Fehler: " + out.error);
    if (!out.completed) co_return fail("Download-Chunk-Fehler: " + out.error);
    // Writes the remainder below one full piece. Of a 600 KiB body arriving in 16 KiB parts, two
    // pieces of 256 KiB are already on disk and 88 KiB are still pending. The digest is complete
    // only after this.
    if (!flush()) co_return fail(failure);

    (void)app.emit("update-progress", progress(downloaded, total > 0 ? total : downloaded, 100.0f));
    // The 100 percent event has gone out by now, so it means that everything was received, not
    // that the build was accepted.
    const std::string computed = digest.hex_digest();
    // Hex digits may come in either case, so "AB" and "ab" count as equal.
    if (!equals_ignore_ascii_case(computed, expected_sha256))
        co_return fail(fmt::format("SHA256-Mismatch: erwartet {}, berechnet {}", expected_sha256, computed));

    struct stat st {};
    if (::fstat(file.get(), &st) != 0) co_return fail("Metadata-Fehler: " + proc::os_error_text(errno));
    // mkostemp creates the file as 0600. Setting the mode before the rename means the target name
    // never shows a build that cannot be executed.
    if (::fchmod(file.get(), 0755) != 0) co_return fail("Permissions-Fehler: " + proc::os_error_text(errno));
    // The writing descriptor goes before the file gets its final name: Linux refuses to execute a
    // file that is still open for writing.
    file.reset();
    // Replaces an older build of the same name in one step.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        co_return fail("Datei erstellen fehlgeschlagen: " + proc::os_error_text(errno));
    // Recorded only after the rename, so the entry is made for the file now standing at `target`.
    remember_verified(target, computed);
    logf("✅ Update heruntergeladen + verifiziert: {}", target);
    co_return json(target);
}

} // namespace velmora::update
