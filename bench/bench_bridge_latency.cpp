// Latency from send_message to the first "rirova-text" with the stand-in agent answering at once, over 200
// messages, against a floor: the same bridge script driven directly over its pipes (write the line, wait for
// the first text event), without the app.
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "bench_app.hpp"
#include "app/commands.hpp"
#include "lib/process.hpp"
#include "lib/registry.hpp"
#include "rirova/rirova.hpp"

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr int kMessages = 200;

std::string script_path() { return std::string(VELMORA_SOURCE_DIR) + "/scripts/rirova-bridge.js"; }

// One child serves all messages, strictly one after another, so process start is paid once and
// stays outside the samples.
std::vector<double> floor_runs() {
    proc::SpawnOptions o;
    o.program = "node";
    o.args = {script_path()};
    o.pipe_stdin = o.pipe_stdout = true;
    auto c = proc::spawn(o);
    if (!c) {
        std::fprintf(stderr, "node: %s\n", c.error().c_str());
        std::exit(1);
    }
    proc::LineReader r(c->stdout_fd.get());
    std::string line;
    // Blocks until the script has started up, before any clock runs.
    r.next(line); // ready
    std::vector<double> out;
    for (int i = 0; i < kMessages; ++i) {
        std::string cmd = R"({"command":"message","id":"req-)" + std::to_string(i) + R"(","message":"Hallo"})" "\n";
        auto t0 = Clock::now();
        proc::write_all(c->stdin_fd.get(), cmd, std::chrono::seconds(5));
        bool first = true;
        while (r.next(line)) {
            json v = json::parse(line);
            // The clock stops after the line has been parsed, so the floor includes one JSON parse
            // per sample.
            if (first && v["event"] == "text") {
                out.push_back(ms(Clock::now() - t0));
                first = false;
            }
            // Reading on to the end of the answer keeps its remaining events from being taken for
            // the next message's first text.
            if (v["event"] == "all-stopped") break;
        }
    }
    c->stdin_fd.reset();
    return out;
}

// Events may arrive on another thread, so m guards the flags and both time stamps.
std::vector<double> app_runs() {
    BenchApp app;
    app.states().emplace<RirovaState>();
    Registry reg;
    register_all_commands(reg);
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point sent, first_text;
    bool got_text = false, done = false, ready = false;
    app.on_emit = [&](const std::string& e, const json&) {
        std::lock_guard l(m);
        if (e == "bridge-ready") ready = true;
        // Later chunks of the same answer must not move the stamp, hence the got_text check.
        if (e == "rirova-text" && !got_text) {
            first_text = Clock::now();
            got_text = true;
        }
        if (e == "all-stopped") done = true;
        cv.notify_all();
    };
    // Lives until the function returns, so main prints its figures on the restored stdout.
    QuietStdout quiet;
    if (!start_bridge(app)) std::exit(1);
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return ready; });
    }
    std::vector<double> out;
    for (int i = 0; i < kMessages; ++i) {
        {
            std::lock_guard l(m);
            // Reset before the dispatch: done afterwards, it could wipe out an answer that had
            // already arrived, and the wait below would never end.
            got_text = done = false;
            sent = Clock::now();
        }
        reg.dispatch(app, "send_message", json{{"message", "Hallo"}}, [](bool, const json&) {});
        std::unique_lock l(m);
        // Waits for the whole answer although only its first text is timed, so that messages never
        // overlap.
        cv.wait(l, [&] { return done; });
        out.push_back(ms(first_text - sent));
    }
    return out;
}

} // namespace

// The delay is set ahead of both runs, so it is in the environment before either starts its
// bridge.
int main() {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "0", 1);
    auto f = floor_runs();
    auto a = app_runs();
    std::printf("send_message -> first rirova-text, stand-in agent answering at once, %d messages\n", kMessages);
    std::printf("  floor (bridge script over its pipes): p50 %6.3f ms  p99 %6.3f ms\n", percentile(f, 0.5), percentile(f, 0.99));
    std::printf("  app   (dispatcher -> event channel):  p50 %6.3f ms  p99 %6.3f ms  (target p50 <= 5 ms)\n",
                percentile(a, 0.5), percentile(a, 0.99));
    // _Exit does not flush stdio buffers, so the figures would be lost without this when stdout is
    // a pipe or file.
    std::fflush(stdout);
    std::_Exit(0); // the bridge and its reader threads hold the app; end without unwinding them
}
