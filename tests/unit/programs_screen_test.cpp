// The virtual screen: a real Xvfb on a free display with real scrot, import and ffmpeg, a second real start
// that replaces the first, two at once, and a real one killed from outside; starts that do not come up (a
// bad size, a taken display, stand-ins that end or never get ready); the screenshot chain with programs
// hidden or failing through PATH; and the record's life with a stand-in Xvfb: who is signalled on a stop or
// a second start, and an ended Xvfb whose process id went to another process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fake_app.hpp"
#include "lib/base64.hpp"
#include "lib/process.hpp"
#include "process_state.hpp"
#include "programs/programs.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::invoke;
using testing::process_state;
using testing::Reply;

const char* const kFailed = "Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: ";

fs::path make_temp_dir(const std::string& what) {
    std::string tmpl = (fs::temp_directory_path() / ("velmora-" + what + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return tmpl;
}

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

template <class F> bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_programs_commands(reg_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        bin_ = make_temp_dir("bin");
        tmp_ = make_temp_dir("tmp");
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        invoke(reg_, app_, "xvfb_stop");
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("TMPDIR");
        fs::remove_all(bin_);
        fs::remove_all(tmp_);
    }
    // Our folder first, then the system's, or our folder alone.
    void path_with_bin_first() { ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1); }
    void path_only_bin() { ::setenv("PATH", bin_.c_str(), 1); }
    void link_program(const std::string& name) { fs::create_symlink("/usr/bin/" + name, bin_ / name); }

    Reply cmd(const std::string& name, const json& args = json::object()) { return invoke(reg_, app_, name, args); }

    // A stand-in Xvfb that notes its arguments and every SIGTERM it gets, says it is ready as -displayfd 1
    // asks, and otherwise waits.
    void fake_xvfb() {
        write_script(bin_ / "Xvfb", "echo \"$@\" >> " + (tmp_ / "xvfb-args").string() + "\n"
                                    "trap 'echo TERM $$ >> " + (tmp_ / "xvfb-signals").string() + "; exit 0' TERM\n"
                                    "echo \"${1#:}\"\n"
                                    "while :; do sleep 0.05; done\n");
        path_with_bin_first();
    }
    std::string file_text(const std::string& name) {
        std::ifstream in(tmp_ / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::FakeApp app_;
    Registry reg_;
    std::string old_path_;
    fs::path bin_, tmp_;
};

// A display number with no X server and no lock file, high enough to stay clear of the test run's own.
uint16_t free_display() {
    for (uint16_t n = 300 + static_cast<uint16_t>(::getpid() % 500);; ++n) {
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return n;
    }
}

bool is_png(const json& reply) {
    if (!reply.is_string()) return false;
    auto bytes = base64::decode(reply.get<std::string>());
    return bytes && bytes->starts_with("\x89PNG\r\n\x1a\n");
}

TEST_F(ScreenTest, StatusBeforeAnyStartAndStopWithNothingRecorded) {
    // The record lives for the process: "before any start" is seen in a fresh one (the case runs again in a
    // new process of this binary, whatever ran before it here).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string status = cmd("xvfb_status").value.dump();
            std::fprintf(stderr, "%s\n", status.c_str());
            std::_Exit(status == R"({"running":false,"display_num":1,"pid":null,"resolution":"1920x1080x24"})" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(cmd("xvfb_stop").value, cmd("xvfb_status").value);
    Reply info = cmd("playwright_info");
    EXPECT_EQ(info.value.dump(),
              R"({"available":true,"hint":"Playwright-Steuerung laeuft ueber den MCP-Server. Nutze die Tools )"
              R"(mcp__plugin_playwright_playwright__browser_navigate, _click, _snapshot etc. im Chat. )"
              R"(Für Dolibarr-Automation empfohlen: Session-Login via MCP-Playwright speichern."})");
}

TEST_F(ScreenTest, RealXvfbWithEachScreenshotProgramAndNothingLeftBehind) {
    const uint16_t display = free_display();
    Reply started = cmd("xvfb_start", {{"displayNum", display}, {"resolution", "320x240x24"}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["running"], true);
    EXPECT_EQ(started.value["display_num"], display);
    EXPECT_EQ(started.value["resolution"], "320x240x24");
    const pid_t pid = started.value["pid"].get<pid_t>();
    EXPECT_EQ(cmd("xvfb_status").value, started.value);
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }))
        << "Xvfb :" << display << " kam nicht hoch";

    // Each program alone on the search path (with `which`), a failing scrot before a working import, and
    // the system's search path as it is.
    for (const char* only : {"scrot", "import", "ffmpeg", "scrot!", ""}) {
        SCOPED_TRACE(*only ? only : "alle");
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        if (std::string(only) == "scrot!") {
            link_program("which");
            write_script(bin_ / "scrot", "exit 2\n");
            link_program("import");
            path_only_bin();
        } else if (*only) {
            link_program("which");
            link_program(only);
            path_only_bin();
        } else {
            ::setenv("PATH", old_path_.c_str(), 1);
        }
        Reply shot = cmd("xvfb_screenshot", {{"displayNum", display}});
        ASSERT_TRUE(shot.ok) << shot.value;
        EXPECT_TRUE(is_png(shot.value));
        EXPECT_TRUE(fs::is_empty(tmp_)); // the picture file is gone
    }

    Reply stopped = cmd("xvfb_stop");
    EXPECT_EQ(stopped.value,
              json({{"running", false}, {"display_num", display}, {"pid", nullptr}, {"resolution", "320x240x24"}}));
    EXPECT_EQ(cmd("xvfb_status").value, stopped.value);
    // Stopped and collected by the app: no zombie is left.
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; })) << process_state(pid);
}

// The width and height of a PNG picture (from its header), or 0x0.
std::pair<uint32_t, uint32_t> png_size(const json& reply) {
    auto bytes = base64::decode(reply.get<std::string>());
    if (!bytes || bytes->size() < 24) return {0, 0};
    auto at = [&](size_t i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + i);
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
    };
    return {at(16), at(20)};
}

TEST_F(ScreenTest, RealXvfbASecondStartReplacesTheFirstAndAKilledOneShowsStopped) {
    const uint16_t display = free_display();
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    Reply first = cmd("xvfb_start", {{"displayNum", display}, {"resolution", "320x240x24"}});
    ASSERT_TRUE(first.ok) << first.value;
    const pid_t a = first.value["pid"].get<pid_t>();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << "Xvfb :" << display << " kam nicht hoch";

    // The second start stops the first (and collects it) before its own server takes the display: had the
    // first stayed, the second would find the display taken and end at once.
    Reply second = cmd("xvfb_start", {{"displayNum", display}, {"resolution", "640x480x24"}});
    ASSERT_TRUE(second.ok) << second.value;
    const pid_t b = second.value["pid"].get<pid_t>();
    EXPECT_NE(a, b);
    EXPECT_EQ(process_state(a), 0) << "das erste Xvfb läuft noch oder ist ein Zombie";
    EXPECT_EQ(second.value,
              json({{"running", true}, {"display_num", display}, {"pid", b}, {"resolution", "640x480x24"}}));
    // The display answers with the second server's size, and that server runs on.
    Reply shot;
    EXPECT_TRUE(eventually([&] {
        shot = cmd("xvfb_screenshot", {{"displayNum", display}});
        return shot.ok && png_size(shot.value) == std::pair<uint32_t, uint32_t>{640, 480};
    })) << shot.value;
    EXPECT_EQ(cmd("xvfb_status").value, second.value);
    const char state = process_state(b);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;

    // Killed from outside: collected at once (no zombie) and never shown as running with its dead id.
    ASSERT_EQ(::kill(b, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return process_state(b) == 0; })) << process_state(b);
    EXPECT_TRUE(eventually([&] { return cmd("xvfb_status").value["running"] == false; }));
    EXPECT_EQ(cmd("xvfb_status").value,
              json({{"running", false}, {"display_num", display}, {"pid", nullptr}, {"resolution", "640x480x24"}}));
    // A killed server leaves its lock and socket behind; they are this test's.
    fs::remove("/tmp/.X" + std::to_string(display) + "-lock");
    fs::remove(socket);
}

TEST_F(ScreenTest, ScreenshotChainFallsThroughAndReportsTheLastError) {
    const std::string display = std::to_string(free_display()); // no X server there
    struct Row {
        const char* name;
        // linked from the system, or a stand-in: "scrot!" fails, "ffmpeg0" ends well without a picture,
        // "ffmpeg?" cannot be started
        std::vector<std::string> programs;
        std::string last_error_start;
    };
    const Row rows[] = {
        {"none_installed", {}, "'ffmpeg' nicht installiert"},
        // The last one a stand-in with a status of its own: the real ffmpeg's status differs between versions.
        {"all_fail_ffmpeg_last", {"scrot!", "import", "ffmpeg!"}, "ffmpeg Exit exit status: 3: kein Bild"},
        {"exit_zero_without_picture", {"scrot", "ffmpeg0"}, "ffmpeg Exit exit status: 0: "},
        {"cannot_start", {"ffmpeg?"}, "ffmpeg Fehler: No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        link_program("which");
        for (const auto& p : row.programs) {
            if (p == "scrot!")
                write_script(bin_ / "scrot", "echo 'kaputt' >&2\nexit 2\n");
            else if (p == "ffmpeg!")
                write_script(bin_ / "ffmpeg", "echo 'kein Bild' >&2\nexit 3\n");
            else if (p == "ffmpeg0")
                write_script(bin_ / "ffmpeg", "exit 0\n");
            else if (p == "ffmpeg?") {
                std::ofstream(bin_ / "ffmpeg") << "#!/nicht/da\n";
                fs::permissions(bin_ / "ffmpeg", fs::perms::owner_all);
            } else
                link_program(p);
        }
        path_only_bin();
        Reply r = cmd("xvfb_screenshot", {{"displayNum", std::stoi(display)}});
        ASSERT_FALSE(r.ok);
        const std::string text = r.value.get<std::string>();
        EXPECT_TRUE(text.starts_with(kFailed + row.last_error_start)) << text;
        EXPECT_TRUE(fs::is_empty(tmp_));
    }
    // ffmpeg's own error output is in the text.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    link_program("which");
    link_program("ffmpeg");
    Reply r = cmd("xvfb_screenshot", {{"displayNum", std::stoi(display)}});
    EXPECT_NE(r.value.get<std::string>().find("Cannot open display :" + display), std::string::npos) << r.value;

    // A failing stand-in as the only program: its status and its error output.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    link_program("which");
    write_script(bin_ / "ffmpeg", "echo 'ungültig \xff' >&2\nkill -9 $$\n");
    Reply killed = cmd("xvfb_screenshot");
    EXPECT_EQ(killed.value, std::string(kFailed) + "ffmpeg Exit signal: 9 (SIGKILL): ungültig \uFFFD\n");
}

TEST_F(ScreenTest, ThePictureIsMadeInAFolderOnlyTheUserCanEnter) {
    // A stand-in ffmpeg notes the folder it is to write into (mode, owner, parent) and writes a picture.
    const std::string png = "\x89PNG\r\n\x1a\nrest";
    std::ofstream(bin_ / "picture.png", std::ios::binary) << png;
    link_program("which");
    const std::string seen = (bin_ / "seen").string();
    write_script(bin_ / "ffmpeg", "d=$(/usr/bin/dirname \"$8\")\n"
                                  "/usr/bin/stat -c '%a %u' \"$d\" > " +
                                      seen +
                                      "\n"
                                      "/usr/bin/dirname \"$d\" >> " +
                                      seen +
                                      "\n"
                                      "/usr/bin/basename \"$8\" >> " +
                                      seen +
                                      "\n"
                                      "/bin/cp " +
                                      (bin_ / "picture.png").string() + " \"$8\"\n");
    path_only_bin();
    Reply shot = cmd("xvfb_screenshot");
    ASSERT_TRUE(shot.ok) << shot.value;
    EXPECT_EQ(base64::decode(shot.value.get<std::string>()).value(), png);
    std::ifstream in(bin_ / "seen");
    std::string mode, parent, name;
    std::getline(in, mode);
    std::getline(in, parent);
    std::getline(in, name);
    EXPECT_EQ(mode, "700 " + std::to_string(::geteuid()));
    EXPECT_EQ(fs::path(parent), tmp_);
    EXPECT_TRUE(name.starts_with("rirova-xvfb-") && name.ends_with(".png") && name.size() == 12 + 36 + 4)
        << name;
    EXPECT_TRUE(fs::is_empty(tmp_)); // the folder went with the picture
}

TEST_F(ScreenTest, StartWithoutXvfbChangesNothing) {
    link_program("which");
    path_only_bin();
    // (The record is the process's: an earlier test may have left its display and size in it.)
    const json before = cmd("xvfb_status").value;
    Reply r = cmd("xvfb_start", {{"displayNum", 99}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
    EXPECT_EQ(cmd("xvfb_status").value, before);
    EXPECT_EQ(before["running"], false);
}

TEST_F(ScreenTest, ASecondStartStopsTheFirstAndStopSignalsTheRecordedOneOnce) {
    fake_xvfb();
    Reply first = cmd("xvfb_start", {{"displayNum", 99}, {"resolution", "1024x768x16"}});
    ASSERT_TRUE(first.ok) << first.value;
    const pid_t a = first.value["pid"].get<pid_t>();
    EXPECT_FALSE(file_text("xvfb-args").empty()); // ready, so its trap is set
    Reply second = cmd("xvfb_start", {{"displayNum", 99}, {"resolution", "800x600x24"}});
    ASSERT_TRUE(second.ok);
    const pid_t b = second.value["pid"].get<pid_t>();
    EXPECT_NE(a, b);
    // The first was stopped (and collected) before the second took the display.
    EXPECT_EQ(file_text("xvfb-signals"), "TERM " + std::to_string(a) + "\n");
    EXPECT_TRUE(eventually([&] { return process_state(a) == 0; }));
    EXPECT_EQ(cmd("xvfb_status").value.dump(),
              R"({"running":true,"display_num":99,"pid":)" + std::to_string(b) + R"(,"resolution":"800x600x24"})");
    ASSERT_TRUE(eventually([&] { return file_text("xvfb-args") == ":99 -screen 0 1024x768x16 -displayfd 1\n"
                                                                  ":99 -screen 0 800x600x24 -displayfd 1\n"; }))
        << file_text("xvfb-args");

    Reply stopped = cmd("xvfb_stop");
    EXPECT_EQ(stopped.value.dump(), R"({"running":false,"display_num":99,"pid":null,"resolution":"800x600x24"})");
    ASSERT_TRUE(eventually([&] { return file_text("xvfb-signals").find(std::to_string(b)) != std::string::npos; }));
    cmd("xvfb_stop"); // nothing recorded any more: nobody is signalled
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(file_text("xvfb-signals"), "TERM " + std::to_string(a) + "\nTERM " + std::to_string(b) + "\n");
    EXPECT_TRUE(eventually([&] { return process_state(b) == 0; }));
}

// A child with the given process id (clone3 with set_tid, which needs CAP_SYS_ADMIN): -1 when refused.
pid_t spawn_sleeper_with_pid(pid_t want) {
    struct {
        uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size,
            cgroup;
    } args{};
    pid_t tid = want;
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&tid);
    args.set_tid_size = 1;
    long r = ::syscall(SYS_clone3, &args, sizeof args);
    if (r == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return r < 0 ? -1 : static_cast<pid_t>(r);
}

TEST_F(ScreenTest, StopNeverSignalsAProcessThatReusedTheRecordedId) {
    fake_xvfb();
    Reply started = cmd("xvfb_start", {{"displayNum", 98}});
    ASSERT_TRUE(started.ok) << started.value;
    const pid_t pid = started.value["pid"].get<pid_t>();
    // The recorded Xvfb dies; the app collects it and forgets it, and the id goes to an unrelated process.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 0; }));
    ASSERT_TRUE(eventually([&] { return cmd("xvfb_status").value["pid"].is_null(); }));
    const pid_t victim = spawn_sleeper_with_pid(pid);
    if (victim != pid) {
        if (victim > 0) ::kill(victim, SIGKILL), ::waitpid(victim, nullptr, 0);
        GTEST_SKIP() << "kann keinen Prozess mit vorgegebener ID starten (clone3 set_tid)";
    }
    Reply stopped = cmd("xvfb_stop");
    EXPECT_EQ(stopped.value["pid"], nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "der fremde Prozess wurde beendet";
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
}

// The Xvfb processes (this test's and any other) that serve a display.
std::vector<pid_t> xvfb_processes(uint16_t display) {
    std::vector<pid_t> out;
    const std::string want = std::string("\0:", 2) + std::to_string(display) + std::string(1, '\0');
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        const std::string cmdline(std::istreambuf_iterator<char>(in), {});
        const pid_t pid = std::stoi(name);
        if (cmdline.starts_with("Xvfb") && cmdline.find(want) != std::string::npos && process_state(pid) != 'Z')
            out.push_back(pid);
    }
    return out;
}

TEST_F(ScreenTest, RealXvfbTwoStartsAtOnceLeaveOneServerThatStopEnds) {
    const uint16_t display = free_display();
    std::mutex m;
    std::condition_variable cv;
    std::vector<Reply> replies;
    for (const char* size : {"320x240x24", "640x480x24"})
        reg_.dispatch(app_, "xvfb_start", {{"displayNum", display}, {"resolution", size}}, [&](bool ok, const json& v) {
            std::lock_guard l(m);
            replies.push_back({ok, v});
            cv.notify_all();
        });
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return replies.size() == 2; }));
    }
    // One after the other: the second replaced the first, and the record names the one that runs.
    for (const auto& r : replies) ASSERT_TRUE(r.ok) << r.value;
    const json status = cmd("xvfb_status").value;
    EXPECT_EQ(status, replies[1].value);
    EXPECT_TRUE(eventually([&] { return xvfb_processes(display) == std::vector<pid_t>{status["pid"].get<pid_t>()}; }))
        << ::testing::PrintToString(xvfb_processes(display));
    cmd("xvfb_stop");
    EXPECT_TRUE(eventually([&] { return xvfb_processes(display).empty(); }))
        << ::testing::PrintToString(xvfb_processes(display));
}

TEST_F(ScreenTest, AnXvfbThatDoesNotComeUpIsAnErrorInItsOwnWordsAndNotRunning) {
    // Another server holds this display (started here, outside the app).
    const uint16_t taken = free_display();
    auto other = proc::spawn({.program = "Xvfb",
                              .args = {":" + std::to_string(taken), "-screen", "0", "320x240x24", "-displayfd", "1"},
                              .pipe_stdout = true,
                              .null_stderr = true});
    ASSERT_TRUE(other.ok()) << other.error();
    std::string ready;
    ASSERT_TRUE(proc::LineReader(other->stdout_fd.get()).next(ready));
    const std::string pids = (tmp_ / "pids").string();
    const std::string left = (tmp_ / "left").string(); // what a wrapper started

    struct Row {
        const char* name;
        std::string stand_in; // the Xvfb script; empty: the real one
        uint16_t display;
        std::string resolution;
        std::string error;
    } rows[] = {
        {"bad_resolution", "", free_display(), "kaputt",
         "Xvfb-Start fehlgeschlagen (exit status: 1): Invalid screen configuration kaputt for -screen 0"},
        // (Xvfb names the lock file, or the socket it could not take; both say "already".)
        {"display_taken", "", taken, "320x240x24", "Xvfb-Start fehlgeschlagen (exit status: 1): *already*"},
        {"ends_without_a_word", "echo $$ >> " + pids + "\nexit 3\n", 96, "640x480x24",
         "Xvfb-Start fehlgeschlagen (exit status: 3)"},
        {"never_ready", "echo $$ >> " + pids + "\necho 'warte auf Godot' >&2\nexec sleep 60\n", 96, "640x480x24",
         "Xvfb-Start fehlgeschlagen: nicht innerhalb von 10 s bereit: warte auf Godot"},
        {"wrapper_leaves_a_child", "sleep 60 >/dev/null 2>&1 &\necho $! >> " + left + "\nexit 4\n", 96,
         "640x480x24", "Xvfb-Start fehlgeschlagen (exit status: 4)"},
        {"wrapper_never_ready", "sleep 60 &\necho $! >> " + left + "\nexec sleep 60\n", 96, "640x480x24",
         "Xvfb-Start fehlgeschlagen: nicht innerhalb von 10 s bereit"},
    };
    proc::set_time_limit_cap(500ms); // the wait for readiness
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(bin_ / "Xvfb");
        ::setenv("PATH", old_path_.c_str(), 1);
        if (!row.stand_in.empty()) {
            write_script(bin_ / "Xvfb", row.stand_in);
            path_with_bin_first();
        }
        Reply r = cmd("xvfb_start", {{"displayNum", row.display}, {"resolution", row.resolution}});
        EXPECT_FALSE(r.ok);
        if (row.error.ends_with("*already*")) {
            EXPECT_THAT(r.value.get<std::string>(),
                        ::testing::AllOf(::testing::StartsWith(row.error.substr(0, row.error.find('*'))),
                                         ::testing::HasSubstr("already"),
                                         ::testing::Not(::testing::HasSubstr("(EE)"))));
        } else {
            EXPECT_EQ(r.value, row.error);
        }
        const json status = cmd("xvfb_status").value;
        EXPECT_EQ(status["running"], false);
        EXPECT_EQ(status["pid"], nullptr);
        if (row.stand_in.empty()) {
            EXPECT_EQ(xvfb_processes(row.display).size(), row.display == taken ? 1u : 0u);
        }
    }
    proc::set_time_limit_cap(std::nullopt);
    // The stand-ins are gone, none left as a zombie.
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; })) << pid;
    // What the wrappers started went with them.
    std::ifstream started(left);
    int count = 0;
    for (pid_t pid; started >> pid; ++count) EXPECT_TRUE(eventually([&] { return velmora::testing::process_ended(pid); })) << pid;
    EXPECT_EQ(count, 2);
    ::kill(other->pid, SIGTERM);
    ::waitpid(other->pid, nullptr, 0);
}

} // namespace
} // namespace velmora
