// The virtual X screen: xvfb_start, xvfb_stop, xvfb_status, the screenshot chain and the automation hint.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "lib/base64.hpp"
#include "lib/env.hpp"
#include "lib/process.hpp"
#include "lib/temp_files.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "programs/programs.hpp"

namespace velmora {

namespace {

// The record of the Xvfb this app started last. Every Xvfb it starts is reaped as soon as it ends (a dead
// one never stays a zombie, and never shows as running); the pidfd makes the stop signal reach that process
// and no other. (Through syscall: Debian 12's glibc declares the pidfd calls without C linkage for C++.)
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
    std::set<pid_t> alive; // started here and not yet ended
    bool starting = false; // a start is under way; the next one waits for its turn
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

// Quick programs (which, kill) get a few seconds.
constexpr auto kProbeLimit = std::chrono::seconds(5);
// A screenshot program that hangs on a display that does not answer.
constexpr auto kShotLimit = std::chrono::seconds(15);
// How long a stopped Xvfb gets to end before the next one starts on its display.
constexpr auto kStopWait = std::chrono::seconds(3);
// How long a started Xvfb may take until it accepts clients (it says so through -displayfd).
constexpr auto kReadyLimit = std::chrono::seconds(10);

// Whether `which` finds the program (it gets an empty stdin, like every probe).
runtime::Task<bool> installed(const std::string& program) {
    proc::RunOptions which;
    which.program = "which";
    which.args.push_back(program);
    which.timeout = kProbeLimit;
    auto r = co_await proc::run_async(std::move(which));
    co_return r && !r->timed_out && r->success();
}

// Sends SIGTERM to the recorded Xvfb and forgets it (under the record's lock). Gives its process id.
std::optional<pid_t> signal_recorded(XvfbState& st) {
    std::optional<pid_t> pid;
    if (st.pid) {
        pid = static_cast<pid_t>(*st.pid);
        // The outcome is ignored either way: the process may be gone already.
        if (st.pidfd.valid())
            ::syscall(SYS_pidfd_send_signal, st.pidfd.get(), SIGTERM, nullptr, 0);
        else if (xvfb_record().alive.count(*pid))
            ::kill(*pid, SIGTERM); // a kernel without pidfds: only while it has not been reaped

    }
    st.running = false;
    st.pid.reset();
    st.pidfd.reset();
    return pid;
}

// One start at a time. The record names one server and a start replaces the recorded one: two starts at once
// would both find nothing to replace, and one of their servers would run on unrecorded.
runtime::Task<void> wait_for_start_turn(XvfbRecord& rec) {
    for (;;) {
        {
            std::lock_guard l(rec.m);
            if (!rec.starting) {
                rec.starting = true;
                break;
            }
        }
        co_await runtime::sleep(std::chrono::milliseconds(20));
    }
}

struct StartTurn {
    XvfbRecord& rec;
    ~StartTurn() {
        std::lock_guard l(rec.m);
        rec.starting = false;
    }
};

// Why Xvfb did not start, in its own words: the lines after "Fatal server error:" (a usage text may come
// first), else all it wrote; cut as error texts are.
std::string xvfb_reason(std::string_view err) {
    const std::string text = utf8_lossy(err);
    constexpr std::string_view kFatal = "Fatal server error:";
    const size_t at = text.find(kFatal);
    if (at == std::string::npos) return shown(trim_unicode(text), kShownLineBytes);
    std::string out;
    std::string_view rest = std::string_view(text).substr(at + kFatal.size());
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = trim_unicode(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Its lines begin with the mark "(EE)", and the last one may end with it.
        if (line.starts_with("(EE)")) line = trim_unicode(line.substr(4));
        if (line.ends_with("(EE)")) line = trim_unicode(line.substr(0, line.size() - 4));
        if (line.empty()) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return shown(out, kShownLineBytes);
}

std::string start_failed(std::string_view what, std::string_view reason) {
    std::string text = "Xvfb-Start fehlgeschlagen";
    text += what.starts_with('(') ? " " : ": ";
    text += what;
    if (!reason.empty()) text += std::string(": ") + std::string(reason);
    return text;
}

runtime::Task<Result<JsonReply>> xvfb_start(App&, Args a) {
    const uint16_t display = a.opt<uint16_t>("displayNum").value_or(1);
    const std::string resolution = a.opt<std::string>("resolution").value_or("1920x1080x24");
    if (!co_await installed("Xvfb")) co_return err("Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
    auto& rec = xvfb_record();
    co_await wait_for_start_turn(rec);
    StartTurn turn{rec};
    // A start while one runs replaces it: the old one is stopped first, so the new one can take the display
    // and the record never names a server that is no longer the one running.
    std::optional<pid_t> old;
    {
        std::lock_guard l(rec.m);
        old = signal_recorded(rec.state);
    }
    if (old) {
        const auto until = std::chrono::steady_clock::now() + kStopWait;
        auto ended = [&] {
            std::lock_guard l(rec.m);
            return rec.alive.count(*old) == 0;
        };
        while (!ended() && std::chrono::steady_clock::now() < until) co_await runtime::sleep(std::chrono::milliseconds(20));
        if (!ended()) ::kill(*old, SIGKILL); // not reaped yet, so the id still names it
    }
    // Xvfb writes its display number to its standard output once it accepts clients (-displayfd 1); until
    // then its error output is kept for the reason it may give. Afterwards both go on to the app's own.
    proc::SpawnOptions server;
    server.program = "Xvfb";
    server.args = {":" + std::to_string(display), "-screen", "0", resolution, "-displayfd", "1"};
    server.pipe_stdout = server.pipe_stderr = true;
    // Its own group: what a wrapper started goes with it when it ends.
    server.own_process_group = true;
    auto child = proc::spawn(server);
    if (!child) co_return err("Xvfb-Start fehlgeschlagen: " + child.error());
    const pid_t pid = child->pid;
    // Nothing has collected the child yet, so the id still names it.
    proc::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto end_status = std::make_shared<std::atomic<int>>(-1);
    {
        std::lock_guard l(rec.m);
        rec.alive.insert(pid);
    }
    // Its end (a taken display, a crash, a stop) is seen at once and recorded.
    proc::reap_on_exit(pid, [pid, end_status](int ws) {
        auto& r = xvfb_record();
        std::lock_guard l(r.m);
        r.alive.erase(pid);
        if (r.state.pid && static_cast<pid_t>(*r.state.pid) == pid) {
            r.state.running = false;
            r.state.pid.reset();
            r.state.pidfd.reset();
        }
        end_status->store(ws);
    }, true);

    const proc::ReadyOutcome up = co_await proc::wait_until_ready(*child, kReadyLimit);
    if (up.ready) {
        std::lock_guard l(rec.m);
        if (rec.alive.count(pid)) {
            rec.state.resolution = resolution;
            rec.state.pid = static_cast<uint32_t>(pid);
            rec.state.display_num = display;
            rec.state.running = true;
            rec.state.pidfd = std::move(pidfd);
            co_return status_json(rec.state);
        }
    } else if (up.timed_out) {
        std::lock_guard l(rec.m);
        if (pidfd.valid())
            ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        else if (rec.alive.count(pid))
            ::kill(pid, SIGKILL);
    }
    // It is not running: its end (and so its status) follows at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (end_status->load() < 0 && std::chrono::steady_clock::now() < until)
        co_await runtime::sleep(std::chrono::milliseconds(20));
    const std::string reason = xvfb_reason(up.err);
    if (up.timed_out)
        co_return err(start_failed(fmt::format("nicht innerhalb von {} s bereit", kReadyLimit.count()), reason));
    const int ws = end_status->load();
    co_return err(start_failed(ws >= 0 ? "(" + proc::status_text(ws) + ")" : "Xvfb hat sich beendet", reason));
}

Result<json> xvfb_stop(App&, const Args&) {
    auto& rec = xvfb_record();
    std::lock_guard l(rec.m);
    (void)signal_recorded(rec.state);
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

runtime::Task<Result<JsonReply>> xvfb_screenshot(App&, Args a) {
    const std::string display = ":" + std::to_string(a.opt<uint16_t>("displayNum").value_or(1));
    // The programs create the picture with the umask's mode; in a folder of our own (0700) no other user
    // sees it while it exists. The folder goes with everything in it when the command ends.
    auto folder = PrivateDir::create(temp_dir(), "rirova-xvfb-");
    if (!folder) co_return err("Screenshot fehlgeschlagen: " + folder.error());
    const std::filesystem::path picture = folder->path() / ("rirova-xvfb-" + new_uuid() + ".png");
    const std::string path = picture.string();
    std::vector<ScreenshotProgram> chain;
    chain.push_back({"scrot", {"-q", "80", path}});
    chain.push_back({"import", {"-window", "root", path}});
    chain.push_back({"ffmpeg", {"-f", "x11grab", "-i", display, "-frames:v", "1", "-y", path}});
    std::string last_error;
    bool taken = false;
    for (const auto& p : chain) {
        if (!co_await installed(p.name)) {
            last_error = "'" + p.name + "' nicht installiert";
            continue;
        }
        proc::RunOptions shot;
        shot.program = p.name;
        shot.args = p.args;
        shot.env.push_back({"DISPLAY", display});
        shot.timeout = kShotLimit;
        auto r = co_await proc::run_async(std::move(shot));
        if (!r) {
            last_error = p.name + " Fehler: " + r.error();
            continue;
        }
        if (r->timed_out) {
            last_error = fmt::format("{} antwortet nicht: nach {} s abgebrochen", p.name, kShotLimit.count());
            continue;
        }
        std::error_code ec;
        if (r->success() && std::filesystem::exists(picture, ec)) {
            taken = true;
            break;
        }
        last_error = p.name + " Exit " + r->status_text() + ": " + shown(utf8_lossy(r->err), kShownLineBytes);
    }
    if (!taken)
        co_return err("Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: " +
                      last_error);

    auto bytes = read_whole_file(path);
    if (!bytes) co_return err(bytes.error());
    co_return json(base64::encode(*bytes));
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
    reg.add_async("xvfb_start", {arg::opt_u16("displayNum"), arg::opt_text("resolution")}, xvfb_start);
    reg.add("xvfb_stop", {}, xvfb_stop);
    reg.add("xvfb_status", {}, xvfb_status);
    reg.add_async("xvfb_screenshot", {arg::opt_u16("displayNum")}, xvfb_screenshot);
    reg.add("playwright_info", {}, playwright_info);
}

} // namespace velmora
