// The script bundle of Nix-wrapper installations: download, verify, unpack with tar, install with npm.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "lib/digest.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "update/update_internal.hpp"

namespace velmora::update {

namespace {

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

} // namespace

Result<json> apply_bundle_update(App& app, const std::string& url, const std::string& expected_sha256) {
    if (!is_nix_wrapper_mode()) return json(nullptr);
    auto settings = load_update_settings();
    if (!settings) return err("Bundle-URL abgelehnt: " + settings.error());
    if (auto ok = check_release_url(*settings, url); !ok) return err("Bundle-URL abgelehnt: " + ok.error());

    auto home = env_text("HOME");
    if (!home) return err("$HOME nicht gesetzt: " + home.error());
    const std::string dir = (std::filesystem::path(*home) / ".local/share/velmora").string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err("Ziel-Verzeichnis konnte nicht angelegt werden: " + proc::os_error_text(ec.value()));

    (void)app.emit("bundle-progress", "download");
    std::string body;
    long status = 0;
    auto out = http_get(
        server_request(*settings, url, false),
        [&](long s, std::optional<uint64_t>) {
            status = s;
            return s >= 200 && s <= 299;
        },
        [&](std::string_view piece) {
            body.append(piece);
            return true;
        });
    if (!out.responded) return err("Bundle-Download-Fehler: " + out.error);
    if (status < 200 || status > 299) return err("Bundle-HTTP-Fehler: " + status_text(status));
    if (!out.completed) return err("Bundle-Body-Fehler: " + out.error);

    const std::string computed = sha256_hex(body);
    if (!equals_ignore_ascii_case(computed, expected_sha256))
        return err(fmt::format("Bundle-SHA256-Mismatch: erwartet {}, bekommen {}", expected_sha256, computed));

    // The verified bytes go to tar on its standard input: no archive file that could change between the check
    // and the unpacking.
    (void)app.emit("bundle-progress", "extract");
    proc::RunOptions tar;
    tar.program = "tar";
    tar.args = {"-xzf", "-", "-C", dir};
    tar.stdin_data = std::move(body);
    // This job runs on the blocking pool, so the waits for tar and npm hold none of the shared workers.
    tar.timeout = std::chrono::minutes(2);
    auto untar = proc::run(tar);
    if (!untar) return err("tar konnte nicht gestartet werden: " + untar.error());
    if (untar->timed_out) return err("tar antwortet nicht: nach 120 s abgebrochen");
    std::fwrite(untar->out.data(), 1, untar->out.size(), stdout);
    std::fwrite(untar->err.data(), 1, untar->err.size(), stderr);
    std::fflush(nullptr);
    if (!untar->success()) return err(fmt::format("tar-Extract schlug fehl (exit {})", untar->status_text()));

    (void)app.emit("bundle-progress", "npm-install");
    proc::RunOptions npm;
    npm.program = "npm";
    npm.args = {"ci", "--omit=dev"};
    npm.cwd = dir;
    npm.timeout = std::chrono::minutes(10);
    auto installed = proc::run(npm);
    if (!installed) return err("npm konnte nicht gestartet werden: " + installed.error());
    if (installed->timed_out) return err("npm antwortet nicht: nach 600 s abgebrochen");
    if (!installed->success())
        return err(fmt::format("npm ci --omit=dev schlug fehl (exit {}): {}", installed->status_text(),
                               shown(first_lines(installed->err, 10), kShownLineBytes)));

    (void)app.emit("bundle-progress", "done");
    logf("✅ Bundle aktualisiert in {}", dir);
    return json(nullptr);
}

} // namespace velmora::update
