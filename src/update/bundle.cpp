// The script bundle of Nix-wrapper installations: download to a private file (hashed as it arrives, within a
// size cap), verify, check the room, unpack into a fresh folder confined to it with every write checked,
// install with npm there, and only once all of it is on the device put it in place of the old bundle.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <glib.h>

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
using Reader = std::unique_ptr<archive, ArchiveDeleter>;

std::string library_text(archive* a) {
    const char* e = archive_error_string(a);
    return e ? std::string(e) : std::string("unbekannter Fehler");
}

// The reader's failure: German first, then the library's words.
std::string read_failure(archive* in) { return fmt::format("Archiv nicht lesbar (libarchive: {})", library_text(in)); }

// A failure of the disk writer on a member: what the system said, in German, then the library's words.
// libarchive reports a failed write as a warning, so every result short of ARCHIVE_OK comes here.
std::string write_failure(archive* out, const std::string& member) {
    const int e = archive_errno(out);
    const std::string what = e > 0 ? disk_reason(e) : std::string("Schreiben fehlgeschlagen");
    return fmt::format("{} beim Schreiben von {} (libarchive: {})", what, shown(member, 200), library_text(out));
}

std::string ran_out_text() { return fmt::format("nach {} s abgebrochen", kExtractLimit.count() * 60); }

Result<Reader> open_reader(int fd) {
    Reader in(archive_read_new());
    if (!in) return err(std::string("libarchive konnte nicht initialisiert werden"));
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    if (::lseek(fd, 0, SEEK_SET) != 0) return err("Archiv nicht lesbar: " + proc::os_error_text(errno));
    if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) return err(read_failure(in.get()));
    return in;
}

// What the members need on the disk: their count and the sizes of their files together.
struct Needs {
    uint64_t members = 0;
    uint64_t bytes = 0;
};

// Adds one member to the needs; the error says which cap it passes.
Result<void> count_member(Needs& n, archive_entry* e, uint64_t max_bytes) {
    if (++n.members > kMaxMembers) return err(fmt::format("mehr als {} Einträge", kMaxMembers));
    if (archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e)) {
        const auto size = archive_entry_size(e);
        n.bytes += size > 0 ? static_cast<uint64_t>(size) : 0;
        if (n.bytes > max_bytes) return err(fmt::format("der Inhalt ist zusammen größer als {} Bytes", max_bytes));
    }
    return {};
}

// The headers alone, read once before anything is written: what the bundle will need.
Result<Needs> measure(int fd, uint64_t max_bytes, std::chrono::steady_clock::time_point until) {
    auto in = open_reader(fd);
    if (!in) return err(in.error());
    Needs n;
    for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(in->get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return err(read_failure(in->get()));
        if (auto counted = count_member(n, e, max_bytes); !counted) return err(counted.error());
        if (std::chrono::steady_clock::now() > until) return err(ran_out_text());
        if (archive_read_data_skip(in->get()) < ARCHIVE_WARN) return err(read_failure(in->get()));
    }
    return n;
}

// A size in whole MB (from 1 MB on) or KB, rounded up for what is needed and down for what is free.
std::string size_text(uint64_t bytes, bool round_up) {
    const int shift = bytes >= (uint64_t{1} << 20) ? 20 : 10;
    const uint64_t unit = uint64_t{1} << shift;
    return fmt::format("{} {}", (bytes + (round_up ? unit - 1 : 0)) >> shift, shift == 20 ? "MB" : "KB");
}

// Whether the folder's file system has room for the bundle: its files, a block more for each member (the
// last block of a file, a folder, a link), and a file entry for each. Unknown room is no refusal: the
// writes' own checks decide then.
Result<void> check_room(const std::string& folder, const Needs& n) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return {};
    const uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
    const uint64_t needed = n.bytes + n.members * block;
    const uint64_t room = static_cast<uint64_t>(st.f_bavail) * block;
    if (needed > room)
        return err(fmt::format("kein Platz auf dem Gerät: das Bundle braucht {}, in {} sind {} frei",
                               size_text(needed, true), folder, size_text(room, false)));
    if (st.f_files > 0 && n.members > st.f_favail)
        return err(fmt::format("kein Platz auf dem Gerät: das Bundle hat {} Einträge, in {} ist nur für {} Platz",
                               n.members, folder, st.f_favail));
    return {};
}

// Unpacks the gzip-compressed tar archive on fd into `root` (an empty folder without links on its path).
// Members are refused when their names are absolute or leave the folder, when they are links whose target
// lies outside, when they are not files, folders or links, or when their sizes together pass the cap (a
// sparse giant among them). Every result of the disk writer short of success is a failure (it reports a
// failed write as a mere warning). The text of a failure is the reason alone.
Result<void> unpack(int fd, const std::string& root, uint64_t max_bytes, std::chrono::steady_clock::time_point until) {
    auto in = open_reader(fd);
    if (!in) return err(in.error());
    std::unique_ptr<archive, DiskDeleter> out(archive_write_disk_new());
    if (!out) return err(std::string("libarchive konnte nicht initialisiert werden"));
    // No member is written through a link, none names a path with "..", and owners are not taken over.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
    Needs counted;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in->get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return err(read_failure(in->get()));
        if (auto c = count_member(counted, e, max_bytes); !c) return err(c.error());
        if (std::chrono::steady_clock::now() > until) return err(ran_out_text());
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
        archive_entry_set_pathname(e, (fs::path(root) / *name).c_str());
        if (archive_write_header(out.get(), e) != ARCHIVE_OK) return err(write_failure(out.get(), *name));
        if (type == AE_IFREG && archive_entry_size(e) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                r = archive_read_data_block(in->get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return err(read_failure(in->get()));
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return err(write_failure(out.get(), *name));
                if (std::chrono::steady_clock::now() > until) return err(ran_out_text());
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return err(write_failure(out.get(), *name));
    }
    // The folders' own modes and times are set here, last.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return err(write_failure(out.get(), "."));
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
    return {};
}

// Removes a folder and all it holds, without following links. Folders that their owner may not write or
// search (a bundle may hold such) get those rights first, or what they hold could not go.
bool remove_tree(const std::string& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) return true;
    if (fs::is_directory(st)) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        // Each folder is opened only after it was met here, so it is searchable by then.
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code ignored;
            if (it->symlink_status(ignored).type() == fs::file_type::directory)
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    ec.clear();
    fs::remove_all(path, ec);
    return !ec;
}

// The folder's data and names on the device: every file system call of the bundle's writes and of npm's
// has reached it, or the error that kept one from it.
Result<void> sync_folder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(disk_error_text(errno));
    proc::Fd guard(fd);
    if (::syncfs(fd) != 0 || ::fsync(fd) != 0) return err(disk_error_text(errno));
    return {};
}

// Measures, checks the room, and unpacks into a fresh folder beside the bundle's; the fresh folder's path,
// or the reason with nothing of it left.
Result<std::string> unpack_fresh(int fd, const fs::path& parent, uint64_t max_bytes, bool check_space) {
    const auto until = std::chrono::steady_clock::now() + kExtractLimit;
    if (check_space) {
        auto needs = measure(fd, max_bytes, until);
        if (!needs) return err(needs.error());
        if (auto room = check_room(parent.string(), *needs); !room) return err(room.error());
    }
    std::string tmpl = (parent / ".velmora-new-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return err("Ordner nicht angelegt: " + disk_error_text(errno));
    std::error_code ec;
    const std::string fresh = fs::canonical(tmpl, ec).string();
    if (ec) {
        ::rmdir(tmpl.c_str());
        return err("Ordner nicht angelegt: " + disk_error_text(ec.value()));
    }
    if (auto done = unpack(fd, fresh, max_bytes, until); !done) {
        remove_tree(fresh);
        return err(done.error());
    }
    return fresh;
}

// Puts the complete fresh folder in the bundle's place, once everything in it is on the device. Where the
// file system can, the two folders swap names in one step, so there is a bundle under the name at every
// moment; elsewhere the old one steps aside first and comes back when the new one cannot take its name.
// The old bundle goes afterwards; every failure leaves it as it was and nothing of the fresh folder.
Result<void> put_in_place(const std::string& fresh, const std::string& dir, const fs::path& parent) {
    if (auto synced = sync_folder(fresh); !synced) {
        remove_tree(fresh);
        return err("Bundle entpacken fehlgeschlagen: nicht vollständig auf das Gerät geschrieben: " + synced.error());
    }
    std::error_code ec;
    std::optional<std::string> old;
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        if (::rename(fresh.c_str(), dir.c_str()) != 0) {
            const std::string why = disk_error_text(errno);
            remove_tree(fresh);
            return err("Bundle konnte nicht ersetzt werden: " + why);
        }
    } else if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
        old = fresh; // the old bundle now lies under the fresh folder's name
    } else if (errno != EINVAL && errno != ENOSYS) {
        const std::string why = disk_error_text(errno);
        remove_tree(fresh);
        return err("Bundle konnte nicht ersetzt werden: " + why);
    } else {
        std::string aside = (parent / ".velmora-old-XXXXXX").string();
        if (!::mkdtemp(aside.data()) || ::rename(dir.c_str(), aside.c_str()) != 0) {
            const std::string why = disk_error_text(errno);
            ::rmdir(aside.c_str());
            remove_tree(fresh);
            return err("Bundle konnte nicht ersetzt werden: " + why);
        }
        if (::rename(fresh.c_str(), dir.c_str()) != 0) {
            const std::string why = disk_error_text(errno);
            if (::rename(aside.c_str(), dir.c_str()) != 0)
                return err(fmt::format("Bundle konnte nicht ersetzt werden: {} — das bisherige Bundle liegt "
                                       "unter {}", why, aside));
            remove_tree(fresh);
            return err("Bundle konnte nicht ersetzt werden: " + why);
        }
        old = aside;
    }
    // The new name on the device too; a failure here changes nothing of what is in place.
    if (const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); pfd >= 0) {
        ::fsync(pfd);
        ::close(pfd);
    }
    if (old && !remove_tree(*old)) logf_err("⚠️ Altes Bundle konnte nicht entfernt werden: {}", *old);
    return {};
}

} // namespace

runtime::Task<Result<JsonReply>> apply_bundle_update(App& app, std::string url, std::string expected_sha256) {
    if (!is_nix_wrapper_mode()) co_return json(nullptr);
    auto turn = UpdateTurn::take();
    if (!turn) co_return err(kUpdateBusy);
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
    if (raw_fd < 0) co_return err("Bundle-Zwischendatei: " + disk_error_text(errno));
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
                    write_error = disk_error_text(errno);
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
    if (!write_error.empty()) co_return err("Bundle-Zwischendatei: " + write_error);
    if (!out.completed) co_return err("Bundle-Body-Fehler: " + out.error);

    const std::string computed = digest.hex_digest();
    if (!equals_ignore_ascii_case(computed, expected_sha256))
        co_return err(fmt::format("Bundle-SHA256-Mismatch: erwartet {}, bekommen {}", expected_sha256, computed));

    // Unpacked and installed in a fresh folder beside the old bundle, which it replaces only once complete;
    // the disk work runs on the blocking lane.
    (void)app.emit("bundle-progress", "extract");
    const int fd = file.get();
    // Named first: GCC 12 destroys a closure that is a temporary of a co_await's expression twice, a use after
    // free where it owns something (see until_called in lib/async.hpp).
    const auto unpack_it = [fd, parent, max = limits.bundle_unpacked_bytes, check = limits.bundle_space_check] {
        return unpack_fresh(fd, parent, max, check);
    };
    auto unpacked = co_await runtime::run_blocking(unpack_it);
    file.reset();
    if (!unpacked) co_return err("Bundle entpacken fehlgeschlagen: " + unpacked.error());
    const std::string fresh = *unpacked;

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
        failure = fmt::format("npm ci --omit=dev schlug fehl ({}): {}", installed->status_text(),
                              shown(first_lines(installed->err, 10), kShownLineBytes));
    if (failure) {
        const auto remove_fresh = [fresh] { return remove_tree(fresh); };
        co_await runtime::run_blocking(remove_fresh);
        co_return err(std::move(*failure));
    }

    const auto replace = [fresh, dir, parent] { return put_in_place(fresh, dir, parent); };
    if (auto placed = co_await runtime::run_blocking(replace); !placed) co_return err(placed.error());

    (void)app.emit("bundle-progress", "done");
    logf("✅ Bundle aktualisiert in {}", dir);
    co_return json(nullptr);
}

} // namespace velmora::update
