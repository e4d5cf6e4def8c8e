// list_sessions while peers hang: p50/p99 of the command through the dispatcher with nothing in flight (the
// floor), then the same while 200 knowledge calls wait on a server that accepts and never greets and 200
// ide_calls wait on an extension that upgraded and never answers (tests/peers/ide_peer.mjs, "silence"), all
// in the same run on a real database file. The floor is measured before the calls and again once they have
// all settled, and the better of the two counts (a busy machine drifts). Target: at most 1.5 times the floor.
//
//   cmake --build build --target bench_hung_peers && build/bench/bench_hung_peers
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.hpp"
#include "app/commands.hpp"
#include "bench_app.hpp"
#include "db/database.hpp"
#include "fake_app.hpp"
#include "ide_peer.hpp"
#include "sockets.hpp"

using namespace velmora;
using bench::Clock;
namespace fs = std::filesystem;

namespace {

constexpr int kHung = 200;      // of each kind
constexpr int kSessions = 50;   // listed by every call
constexpr int kCalls = 2000;    // list_sessions per measurement
constexpr int kWarmUp = 200;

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

} // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("velmora-hung-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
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
    std::error_code ec;
    fs::remove_all(dir, ec);
    return knowledge_left == 0 && ide_left == 0 ? 0 : 1;
}
