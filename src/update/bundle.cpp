// The script bundle of Nix-wrapper installations: download to a private file (hashed as it arrives, within a
// size cap), verify, unpack into a fresh folder confined to it, install with npm there, and only then put it
// in place of the old bundle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <glib.h>

#include "lib/async.hpp"
#include "lib/digest.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/own_folder.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "update/update_internal.hpp"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

constexpr auto kExtractLimit = std::chrono::minutes(2);
// A bundle holds scripts and their package files: a few thousand members. Far more is no bundle (empty
// members compress to almost nothing, so the size cap alone does not bound their count).
constexpr uint64_t kMaxMembers = 100000;

// The first lines of a program's error output, as text.
std::string first_lines(const std::string& bytes, size_t count) {
    std::string text = utf8_lossy(bytes);
    std::string out;
    size_t start = 0, taken = 0;
    while (taken < count && start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (taken) out += '\n';
        out += line;
        ++taken;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Disk work of unknown length (unpacking, removing a folder) runs on a thread of its own, so it holds none
// of the shared pool's workers and no thread another command needs.
template <class F> runtime::Task<std::invoke_result_t<F&>> on_own_thread(F fn) {
    using R = std::invoke_result_t<F&>;
    co_return co_await until_called<R>([&](std::function<void(R)> deliver) {
        std::thread([fn = std::move(fn), deliver = std::move(deliver)]() mutable { deliver(fn()); }).detach();
    });
}

// A member's name inside the folder: "./" in front dropped; absolute names and ".." refused.
std::optional<std::string> confined_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty() || name.front() == '/') return std::nullopt;
    for (auto part : fs::path(std::string(name))) {
        if (part == "..") return std::nullopt;
    }
    return std::string(name);
}

// Whether a link's target, read from the link's own folder, stays inside the folder (by its names alone;
// links through links are checked once everything is in place).
bool target_stays_inside(const std::string& link_name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    long depth = 0;
    for (auto part : fs::path(link_name).parent_path())
        if (part != "." && !part.empty()) ++depth;
    for (auto part : fs::path(std::string(target))) {
        if (part == ".." && --depth < 0) return false;
        if (part != ".." && part != "." && !part.empty()) ++depth;
    }
    return true;
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* e = archive_error_string(a);
    return e ? std::string(e) : std::string("unbekannter Fehler");
}

// Unpacks the gzip-compressed tar archive on fd into `root` (an empty folder without links on its path).
// Members are refused when their names are absolute or leave the folder, when they are links whose target
// lies outside, when they are not files, folders or links, or when their sizes together pass the cap (a
// sparse giant among them). The text of a failure is the reason alone.
Result<bool> unpack(int fd, const std::string& root, uint64_t max_bytes) {
    const auto until = std::chrono::steady_clock::now() + kExtractLimit;
    std::unique_ptr<archive, ArchiveDeleter> in(archive_read_new());
    std::unique_ptr<archive, DiskDeleter> out(archive_write_disk_new());
    if (!in || !out) return err(std::string("libarchive konnte nicht initialisiert werden"));
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    // No member is written through a link, none names a path with "..", and owners are not taken over.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
    if (::lseek(fd, 0, SEEK_SET) != 0) return err(proc::os_error_text(errno));
    if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) return err(archive_text(in.get()));
    uint64_t total = 0, members = 0;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (++members > kMaxMembers) return err(fmt::format("mehr als {} Einträge", kMaxMembers));
        if (std::chrono::steady_clock::now() > until)
            return err(fmt::format("nach {} s abgebrochen", kExtractLimit.count() * 60));
        if (r < ARCHIVE_WARN) return err(archive_text(in.get()));
        const char* raw = archive_entry_pathname(e);
        const std::string shown_name = raw ? raw : "";
        if (shown_name == "." || shown_name == "./") continue;
        auto name = confined_name(shown_name);
        if (!name) return err(fmt::format("Eintrag außerhalb des Zielordners: {}", shown(shown_name, 200)));
        const auto type = archive_entry_filetype(e);
        if (const char* hard = archive_entry_hardlink(e)) {
            auto target = confined_name(hard);
            if (!target) return err(fmt::format("Link aus dem Zielordner hinaus: {}", shown(shown_name, 200)));
            archive_entry_set_hardlink(e, (fs::path(root) / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            if (!target || !target_stays_inside(*name, target))
                return err(fmt::format("Link aus dem Zielordner hinaus: {}", shown(shown_name, 200)));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return err(fmt::format("Eintrag ist keine Datei, kein Ordner und kein Link: {}", shown(shown_name, 200)));
        }
        if (type == AE_IFREG) {
            const auto size = archive_entry_size(e);
            total += size > 0 ? static_cast<uint64_t>(size) : 0;
            if (total > max_bytes)
                return err(fmt::format("der Inhalt ist zusammen größer als {} Bytes", max_bytes));
        }
        archive_entry_set_pathname(e, (fs::path(root) / *name).c_str());
        if (archive_write_header(out.get(), e) < ARCHIVE_WARN) return err(archive_text(out.get()));
        if (type == AE_IFREG && archive_entry_size(e) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                r = archive_read_data_block(in.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return err(archive_text(in.get()));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    return err(archive_text(out.get()));
                if (std::chrono::steady_clock::now() > until)
                    return err(fmt::format("nach {} s abgebrochen", kExtractLimit.count() * 60));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return err(archive_text(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return err(archive_text(out.get()));
    // Links through links: every link, resolved as the system does, must end inside.
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec) break;
        auto rel = resolved.lexically_relative(base);
        if (rel.empty() || *rel.begin() == "..")
            return err(fmt::format("Link aus dem Zielordner hinaus: {}",
                                   shown(it->path().lexically_relative(root).string(), 200)));
    }
    if (ec) return err(proc::os_error_text(ec.value()));
    return true;
}

// Removes a folder and all it holds, without following links.
bool remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

} // namespace

runtime::Task<Result<JsonReply>> apply_bundle_update(App& app, std::string url, std::string expected_sha256) {
    if (!is_nix_wrapper_mode()) co_return json(nullptr);
    auto settings = load_update_settings();
    if (!settings) co_return err("Bundle-URL abgelehnt: " + settings.error());
    if (auto ok = check_release_url(*settings, url); !ok) co_return err("Bundle-URL abgelehnt: " + ok.error());

    auto home = env_text("HOME");
    if (!home) co_return err("$HOME nicht gesetzt: " + home.error());
    const fs::path parent = fs::path(*home) / ".local/share";
    const std::string dir = (parent / "velmora").string();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) co_return err("Ziel-Verzeichnis konnte nicht angelegt werden: " + proc::os_error_text(ec.value()));
    auto cache = update_cache_dir();
    if (!cache) co_return err("Cache-Verzeichnis nicht gefunden: " + cache.error());
    if (auto own = make_own_folder(*cache); !own) co_return err("Cache-Verzeichnis abgelehnt: " + own.error());

    const TransferLimits& limits = transfer_limits();
    const uint64_t cap = limits.bundle_bytes;
    (void)app.emit("bundle-progress", "download");
    // The body goes to a private file, hashed as it arrives: the app holds a piece of it at a time. The file
    // is read again from the same descriptor, so nothing can change it between the check and the unpacking.
    std::string tmpl = (fs::path(*cache) / ".bundle-XXXXXX").string();
    int raw_fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (raw_fd < 0) co_return err("Datei erstellen fehlgeschlagen: " + proc::os_error_text(errno));
    proc::Fd file(raw_fd);
    ::unlink(tmpl.c_str()); // nameless from here on: it goes with the descriptor
    Sha256 digest;
    uint64_t received = 0;
    long status = 0;
    bool too_large = false;
    std::string write_error;
    // Named first: GCC 12 destroys a closure or a brace-initialised aggregate that is a temporary of a co_await's
    // expression twice, a use after free where it owns something (see until_called in lib/async.hpp).
    HttpGet req = server_request(*settings, url, false, limits.bundle);
    OnResponse on_response = [&](long s, std::optional<uint64_t> length) {
            status = s;
            if (s < 200 || s > 299) return false;
            too_large = length && *length > cap;
            return !too_large;
    };
    OnBody on_body = [&](std::string_view piece) {
            if (received + piece.size() > cap) {
                too_large = true;
                return false;
            }
            std::string_view rest = piece;
            while (!rest.empty()) {
                ssize_t n = ::write(file.get(), rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    write_error = proc::os_error_text(errno);
                    return false;
                }
                rest.remove_prefix(static_cast<size_t>(n));
            }
            digest.update(piece);
            received += piece.size();
            return true;
    };
    auto out = co_await http_get(std::move(req), on_response, on_body);
    if (!out.responded) co_return err("Bundle-Download-Fehler: " + out.error);
    if (status < 200 || status > 299) co_return err("Bundle-HTTP-Fehler: " + status_text(status));
    if (too_large) co_return err(fmt::format("Bundle-Download-Fehler: das Bundle ist größer als {} Bytes", cap));
    if (!write_error.empty()) co_return err("Schreibfehler: " + write_error);
    if (!out.completed) co_return err("Bundle-Body-Fehler: " + out.error);

    const std::string computed = digest.hex_digest();
    if (!equals_ignore_ascii_case(computed, expected_sha256))
        co_return err(fmt::format("Bundle-SHA256-Mismatch: erwartet {}, bekommen {}", expected_sha256, computed));

    // Unpacked and installed in a fresh folder beside the old one, which it replaces only once complete.
    (void)app.emit("bundle-progress", "extract");
    std::string fresh_tmpl = (parent / ".velmora-new-XXXXXX").string();
    if (!::mkdtemp(fresh_tmpl.data()))
        co_return err("Ziel-Verzeichnis konnte nicht angelegt werden: " + proc::os_error_text(errno));
    const std::string fresh = fs::canonical(fresh_tmpl, ec).string();
    if (ec) {
        ::rmdir(fresh_tmpl.c_str());
        co_return err("Ziel-Verzeichnis konnte nicht angelegt werden: " + proc::os_error_text(ec.value()));
    }
    const int fd = file.get();
    const uint64_t unpacked_cap = limits.bundle_unpacked_bytes;
    // Named first: GCC 12 destroys a closure or a brace-initialised aggregate that is a temporary of a co_await's
    // expression twice, a use after free where it owns something (see until_called in lib/async.hpp).
    const auto unpack_fresh = [fd, fresh, unpacked_cap] { return unpack(fd, fresh, unpacked_cap); };
    const auto remove_fresh = [fresh] { return remove_tree(fresh); };
    auto unpacked = co_await on_own_thread(unpack_fresh);
    file.reset();
    if (!unpacked) {
        co_await on_own_thread(remove_fresh);
        co_return err("tar-Extract schlug fehl: " + unpacked.error());
    }

    (void)app.emit("bundle-progress", "npm-install");
    proc::RunOptions npm;
    npm.program = "npm";
    npm.args = {"ci", "--omit=dev"};
    npm.cwd = fresh;
    npm.timeout = std::chrono::minutes(10);
    auto installed = co_await proc::run_async(std::move(npm));
    std::optional<std::string> failure;
    if (!installed)
        failure = "npm konnte nicht gestartet werden: " + installed.error();
    else if (installed->timed_out)
        failure = "npm antwortet nicht: nach 600 s abgebrochen";
    else if (!installed->success())
        failure = fmt::format("npm ci --omit=dev schlug fehl (exit {}): {}", installed->status_text(),
                              shown(first_lines(installed->err, 10), kShownLineBytes));
    if (failure) {
        co_await on_own_thread(remove_fresh);
        co_return err(std::move(*failure));
    }

    // The old bundle steps aside, the new one takes its name, and the old one goes; a failed move puts the
    // old one back.
    std::string old_tmpl = (parent / ".velmora-old-XXXXXX").string();
    std::optional<std::string> old;
    if (fs::exists(fs::symlink_status(dir, ec))) {
        if (!::mkdtemp(old_tmpl.data()) || ::rename(dir.c_str(), old_tmpl.c_str()) != 0) {
            const std::string why = proc::os_error_text(errno);
            ::rmdir(old_tmpl.c_str());
            co_await on_own_thread(remove_fresh);
            co_return err("Bundle konnte nicht ersetzt werden: " + why);
        }
        old = old_tmpl;
    }
    if (::rename(fresh.c_str(), dir.c_str()) != 0) {
        const std::string why = proc::os_error_text(errno);
        if (old) ::rename(old->c_str(), dir.c_str());
        co_await on_own_thread(remove_fresh);
        co_return err("Bundle konnte nicht ersetzt werden: " + why);
    }
    if (old) {
        const auto remove_old = [o = *old] { return remove_tree(o); };
        co_await on_own_thread(remove_old);
    }

    (void)app.emit("bundle-progress", "done");
    logf("✅ Bundle aktualisiert in {}", dir);
    co_return json(nullptr);
}

} // namespace velmora::update
