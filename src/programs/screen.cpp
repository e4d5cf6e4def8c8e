// The virtual X screen: xvfb_start, xvfb_stop, xvfb_status, the screenshot chain and the automation hint.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "lib/base64.hpp"
#include "lib/env.hpp"
#include "lib/process.hpp"
#include "lib/temp_files.hpp"
#include "lib/text.hpp"
#include "programs/programs.hpp"

namespace velmora {

namespace {

// The record of the Xvfb this app started last. The child is never waited for, so its process id stays
// ours while it is recorded; the pidfd makes the stop signal reach that process and no other, whoever
// collects it. (Through syscall: Debian 12's glibc declares the pidfd calls without C linkage for C++.)
struct XvfbState {
    std::string resolution = "1920x1080x24";
    std::optional<uint32_t> pid;
    uint16_t display_num = 1;
    bool running = false;
    proc::Fd pidfd;
};

struct XvfbRecord {
    std::mutex m;
    XvfbState state;
};

XvfbRecord& xvfb_record() {
    static XvfbRecord r;
    return r;
}

json status_json(const XvfbState& s) {
    json out = json::object();
    out["running"] = s.running;
    out["display_num"] = s.display_num;
    out["pid"] = s.pid ? json(*s.pid) : json(nullptr);
    out["resolution"] = s.resolution;
    return out;
}

// Whether `which` finds the program (it gets an empty stdin, like every probe).
bool installed(const std::string& program) {
    auto r = proc::run({.program = "which", .args = {program}});
    return r && r->success();
}

Result<json> xvfb_start(App&, const Args& a) {
    const uint16_t display = a.opt<uint16_t>("displayNum").value_or(1);
    const std::string resolution = a.opt<std::string>("resolution").value_or("1920x1080x24");
    if (!installed("Xvfb")) return err("Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
    // Xvfb shares our standard streams and runs on after the reply, unwaited.
    auto child = proc::spawn({.program = "Xvfb", .args = {":" + std::to_string(display), "-screen", "0", resolution}});
    if (!child) return err("Xvfb-Start fehlgeschlagen: " + child.error());
    // Nothing has collected the child yet, so the id still names it.
    proc::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0)));

    auto& rec = xvfb_record();
    std::lock_guard l(rec.m);
    rec.state.resolution = resolution;
    rec.state.pid = static_cast<uint32_t>(child->pid);
    rec.state.display_num = display;
    rec.state.running = true;
    rec.state.pidfd = std::move(pidfd);
    return status_json(rec.state);
}

Result<json> xvfb_stop(App&, const Args&) {
    auto& rec = xvfb_record();
    std::lock_guard l(rec.m);
    if (rec.state.pid) {
        // The outcome is ignored either way: the process may be gone already.
        if (rec.state.pidfd.valid())
            ::syscall(SYS_pidfd_send_signal, rec.state.pidfd.get(), SIGTERM, nullptr, 0);
        else
            (void)proc::run({.program = "kill", .args = {std::to_string(*rec.state.pid)}});
    }
    rec.state.running = false;
    rec.state.pid.reset();
    rec.state.pidfd.reset();
    return status_json(rec.state);
}

Result<json> xvfb_status(App&, const Args&) {
    auto& rec = xvfb_record();
    std::lock_guard l(rec.m);
    return status_json(rec.state);
}

// The file's bytes, or the system's error text.
Result<std::string> read_whole_file(const std::string& path) {
    proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return err(proc::os_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(proc::os_error_text(errno));
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

struct ScreenshotProgram {
    std::string name;
    std::vector<std::string> args;
};

Result<json> xvfb_screenshot(App&, const Args& a) {
    const std::string display = ":" + std::to_string(a.opt<uint16_t>("displayNum").value_or(1));
    // The programs create the picture with the umask's mode; in a folder of our own (0700) no other user
    // sees it while it exists. The folder goes with everything in it when the command ends.
    auto folder = PrivateDir::create(temp_dir(), "rirova-xvfb-");
    if (!folder) return err("Screenshot fehlgeschlagen: " + folder.error());
    const std::filesystem::path picture = folder->path() / ("rirova-xvfb-" + new_uuid() + ".png");
    const std::string path = picture.string();
    const ScreenshotProgram chain[] = {
        {"scrot", {"-q", "80", path}},
        {"import", {"-window", "root", path}},
        {"ffmpeg", {"-f", "x11grab", "-i", display, "-frames:v", "1", "-y", path}},
    };
    std::string last_error;
    bool taken = false;
    for (const auto& p : chain) {
        if (!installed(p.name)) {
            last_error = "'" + p.name + "' nicht installiert";
            continue;
        }
        auto r = proc::run({.program = p.name, .args = p.args, .env = {{"DISPLAY", display}}});
        if (!r) {
            last_error = p.name + " Fehler: " + r.error();
            continue;
        }
        std::error_code ec;
        if (r->success() && std::filesystem::exists(picture, ec)) {
            taken = true;
            break;
        }
        last_error = p.name + " Exit " + r->status_text() + ": " + utf8_lossy(r->err);
    }
    if (!taken)
        return err("Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: " +
                   last_error);

    auto bytes = read_whole_file(path);
    if (!bytes) return err(bytes.error());
    return json(base64::encode(*bytes));
}

Result<json> playwright_info(App&, const Args&) {
    json out = json::object();
    out["available"] = true;
    out["hint"] = "Playwright-Steuerung laeuft ueber den MCP-Server. Nutze die Tools "
                  "mcp__plugin_playwright_playwright__browser_navigate, _click, _snapshot etc. im Chat. "
                  "Für Dolibarr-Automation empfohlen: Session-Login via MCP-Playwright speichern.";
    return out;
}

} // namespace

void register_programs_commands(Registry& reg) {
    programs::register_dbus_commands(reg);
    reg.add("xvfb_start", {arg::opt_u16("displayNum"), arg::opt_text("resolution")}, xvfb_start);
    reg.add("xvfb_stop", {}, xvfb_stop);
    reg.add("xvfb_status", {}, xvfb_status);
    reg.add("xvfb_screenshot", {arg::opt_u16("displayNum")}, xvfb_screenshot);
    reg.add("playwright_info", {}, playwright_info);
}

} // namespace velmora
