// Other commands while peers hang or flood, each beside its floor from the same run:
//  - hung: list_sessions through the dispatcher with nothing in flight (the floor), then the same while 200
//    knowledge calls wait on a server that accepts and never greets and 200 ide_calls wait on an extension
//    that upgraded and never answers (tests/peers/ide_peer.mjs, "silence"), on a real database file. Target:
//    at most 1.5 times the floor.
//  - frames: dbus_call (a dbus-send stand-in that answers at once), text_to_speech (the piper stand-in of
//    tests/speech, fast mode) and the first streamed chat text (send_message to the stand-in agent) while
//    the IDE extension's stand-in sends unsolicited 60 MiB text frames back to back (--mode=big).
// The floor is measured before and again after the load, and the better of the two counts (a busy machine
// drifts).
//
//   cmake --build build --target bench_hung_peers && build/bench/bench_hung_peers [hung|frames]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.hpp"
#include "rirova/rirova.hpp"
#include "app/commands.hpp"
#include "bench_app.hpp"
#include "db/database.hpp"
#include "fake_app.hpp"
#include "ide_peer.hpp"
#include "sockets.hpp"
#include "test_files.hpp"

using namespace velmora;
using bench::Clock;
namespace fs = std::filesystem;

namespace {

constexpr int kHung = 200;      // of each kind
constexpr int kSessions = 50;   // listed by every call
constexpr int kCalls = 2000;    // list_sessions per measurement
constexpr int kWarmUp = 200;
// How long each round of the frames part runs: several 60 MiB frames arrive within it.
constexpr auto kFramesRound = std::chrono::seconds(3);

// The shell's path: dispatch, the command on its lane, the reply made into its text, back to the caller.
void dispatch_wait(const Registry& reg, App& app, const std::string& name, const json& args) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    reg.dispatch(app, name, args, [&](bool, JsonReply r) {
        std::string text = std::move(r).into_text();
        std::lock_guard l(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
}

struct Figures {
    double p50_us, p99_us;
};

Figures measure(const Registry& reg, App& app) {
    const json args = json::object();
    for (int i = 0; i < kWarmUp; ++i) dispatch_wait(reg, app, "list_sessions", args);
    std::vector<double> us;
    us.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        dispatch_wait(reg, app, "list_sessions", args);
        us.push_back(bench::ms(Clock::now() - t0) * 1000);
    }
    return {bench::percentile(us, 0.5), bench::percentile(us, 0.99)};
}

// Dispatches and waits; the time until the reply, in milliseconds.
double timed_dispatch(const Registry& reg, App& app, const std::string& name, const json& args) {
    const auto t0 = Clock::now();
    dispatch_wait(reg, app, name, args);
    return bench::ms(Clock::now() - t0);
}

struct Spread {
    double p50, max;
};
Spread spread(const std::vector<double>& v) { return {bench::percentile(v, 0.5), *std::max_element(v.begin(), v.end())}; }

// The three commands of the frames part, each run `count` times; milliseconds.
struct Round {
    std::vector<double> dbus, speech, chat;
};

class FramesPart {
public:
    explicit FramesPart(const fs::path& dir) : dir_(dir) {
        // A dbus-send that answers at once, first on the search path.
        const fs::path bin = dir / "bin";
        fs::create_directories(bin);
        testing::write_file(bin / "dbus-send",
                            "#!/bin/sh\nprintf 'method return time=1 sender=:1.1 -> destination=:1.2 serial=2 "
                            "reply_serial=1\\n   string \"bereit\"\\n'\n");
        fs::permissions(bin / "dbus-send", fs::perms::owner_all);
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
        const fs::path speech = fs::path(VELMORA_SOURCE_DIR) / "tests/speech";
        ::setenv("PIPER_TTS_PATH", (speech / "piper").c_str(), 1);
        ::setenv("PIPER_MODEL", (speech / "models/de_DE-velmar-high.onnx").c_str(), 1);
        ::setenv("PIPER_STANDIN_MODE", "fast", 1);
        ::setenv("RIROVA_STANDIN_DELAY_MS", "0", 1);
        ::setenv("TMPDIR", dir.c_str(), 1);

        register_managed_states(app_);
        app_.on_emit = [this](const std::string& e, const json&) {
            std::lock_guard l(m_);
            if (e == "bridge-ready") ready_ = true;
            if (e == "rirova-text" && !got_text_) {
                first_text_ = Clock::now();
                got_text_ = true;
            }
            if (e == "all-stopped") done_ = true;
            cv_.notify_all();
        };
        register_all_commands(reg_);
        if (!start_bridge(app_)) {
            std::fprintf(stderr, "Bridge nicht gestartet\n");
            std::exit(1);
        }
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return ready_; });
    }

    // The three in turn, again and again for about this long.
    Round round(Clock::duration length) {
        Round r;
        const json dbus = {{"service", "org.example.Bereit"}, {"path", "/"}, {"method", "org.example.Bereit.Ping"}};
        const json speech = {{"text", "Guten Morgen, das ist ein kurzer Satz."}};
        const auto until = Clock::now() + length;
        while (Clock::now() < until) {
            r.dbus.push_back(timed_dispatch(reg_, app_, "dbus_call", dbus));
            r.speech.push_back(timed_dispatch(reg_, app_, "text_to_speech", speech));
            r.chat.push_back(first_chat_text());
        }
        return r;
    }

    // An IDE command's reply as text.
    std::string ide(const std::string& name, const json& args) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::string> text;
        reg_.dispatch(app_, name, args, [&](bool, JsonReply r) {
            std::lock_guard l(m);
            text = std::move(r).into_text();
            cv.notify_all();
        });
        std::unique_lock l(m);
        cv.wait(l, [&] { return text.has_value(); });
        return *text;
    }

private:
    double first_chat_text() {
        Clock::time_point sent;
        {
            std::lock_guard l(m_);
            got_text_ = done_ = false;
            sent = Clock::now();
        }
        reg_.dispatch(app_, "send_message", json{{"message", "Hallo"}}, [](bool, const json&) {});
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return done_; });
        return bench::ms(first_text_ - sent);
    }

    fs::path dir_;
    bench::BenchApp app_;
    Registry reg_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false, got_text_ = false, done_ = false;
    Clock::time_point first_text_;
};

void print_spread(const char* what, const std::vector<double>& idle, const std::vector<double>& loaded) {
    const Spread f = spread(idle), l = spread(loaded);
    std::printf("  %-36s floor p50 %6.1f ms max %6.1f ms   under frames (%3zux) p50 %6.1f ms max %6.1f ms\n", what,
                f.p50, f.max, loaded.size(), l.p50, l.max);
}

// The better of two floors, element by element of the sorted runs.
std::vector<double> better(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = std::min(a[i], b[i]);
    return a;
}

int frames_part(const fs::path& dir) {
    testing::IdePeer big({"--mode=big", "--frame-mib=60"});
    Round before, loaded, after;
    std::string connected, still;
    {
        bench::QuietStdout quiet;
        FramesPart part(dir);
        before = part.round(kFramesRound);
        connected = part.ide("ide_connect", {{"port", big.port()}});
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the first frames are on their way
        loaded = part.round(kFramesRound);
        still = part.ide("ide_status", json::object());
        part.ide("ide_disconnect", json::object());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        after = part.round(kFramesRound);
    }
    std::printf("while the IDE peer sends unsolicited 60 MiB text frames (floor: the better of before and after):\n");
    std::printf("  ide_connect: %s; ide_status after the loaded round: %s\n", connected.c_str(), still.c_str());
    print_spread("dbus_call (stand-in answering at once)", better(before.dbus, after.dbus), loaded.dbus);
    print_spread("text_to_speech (piper stand-in, fast)", better(before.speech, after.speech), loaded.speech);
    print_spread("send_message -> first rirova-text", better(before.chat, after.chat), loaded.chat);
    return 0;
}

int hung_part(const fs::path& dir) {
    testing::FakeApp app;
    {
        bench::QuietStdout quiet;
        register_managed_states(app);
    }
    auto db = Database::open((dir / "velmora.db").string());
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    app.states().emplace<Database>(std::move(db).value());
    Registry reg;
    register_all_commands(reg);

    testing::SilentListener silent; // accepts (the kernel does), never greets
    testing::IdePeer peer;          // upgrades; "silence" is never answered
    ::setenv("RIROVA_MYSQL_HOST", "127.0.0.1", 1);
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(silent.port()).c_str(), 1);

    Figures floor, floor_after, hung;
    std::atomic<int> knowledge_left{kHung}, ide_left{kHung};
    int knowledge_during = 0, ide_during = 0;
    {
        bench::QuietStdout quiet;
        for (int i = 0; i < kSessions; ++i)
            dispatch_wait(reg, app, "create_session", {{"title", "Sitzung " + std::to_string(i)}});
        dispatch_wait(reg, app, "ide_connect", {{"port", peer.port()}});

        floor = measure(reg, app);

        for (int i = 0; i < kHung; ++i) {
            reg.dispatch(app, "get_tool_hints", {{"tool", "Bash"}, {"command", "git status"}},
                         [&](bool, const json&) { --knowledge_left; });
            reg.dispatch(app, "ide_call", {{"command", "silence"}, {"args", i}}, [&](bool, const json&) { --ide_left; });
        }
        hung = measure(reg, app);
        knowledge_during = knowledge_left.load();
        ide_during = ide_left.load();

        // Every call settles (the knowledge calls within their connect limits, the IDE calls after 10 s).
        const auto until = Clock::now() + std::chrono::seconds(30);
        while ((knowledge_left > 0 || ide_left > 0) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        floor_after = measure(reg, app);
    }
    const Figures before = floor;
    floor = {std::min(before.p50_us, floor_after.p50_us), std::min(before.p99_us, floor_after.p99_us)};

    std::printf("list_sessions (%d sessions), %d calls each after %d warm-up, through the dispatcher:\n", kSessions,
                kCalls, kWarmUp);
    const std::string hung_what = std::to_string(kHung) + " knowledge + " + std::to_string(kHung) + " ide calls hung";
    std::printf("  %-44s p50 %8.1f us   p99 %8.1f us\n", "floor before, nothing in flight", before.p50_us,
                before.p99_us);
    std::printf("  %-44s p50 %8.1f us   p99 %8.1f us\n", "floor after, all settled", floor_after.p50_us,
                floor_after.p99_us);
    std::printf("  %-44s p50 %8.1f us   p99 %8.1f us\n", hung_what.c_str(), hung.p50_us, hung.p99_us);
    std::printf("  %-44s p50 %8.2fx      p99 %8.2fx   (target <= 1.5x)\n", "ratio to the floor",
                hung.p50_us / floor.p50_us, hung.p99_us / floor.p99_us);
    std::printf("  still in flight when the measurement ended: %d knowledge, %d ide calls\n", knowledge_during,
                ide_during);
    std::printf("  unsettled 30 s later: %d knowledge, %d ide calls\n", knowledge_left.load(), ide_left.load());
    return knowledge_left == 0 && ide_left == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "";
    const fs::path dir = fs::temp_directory_path() / ("velmora-hung-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int rc = 0;
    if (which.empty() || which == "hung") rc |= hung_part(dir);
    if (which.empty() || which == "frames") rc |= frames_part(dir);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::_Exit(rc); // the bridge and its reader threads hold the app; end without unwinding them
}
