// Reader throughput: 100,000 "text" events written by a child process (cat of a prepared file) until the last
// one is handed to the event channel, against a floor of reading and parsing the same lines from the same
// kind of pipe.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "bench_app.hpp"
#include "lib/process.hpp"
#include "rirova/rirova.hpp"

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr int kEvents = 100000;

// The returned child owns the read end of the pipe; a failed start ends the whole benchmark.
proc::Child spawn_cat(const std::string& file) {
    proc::SpawnOptions o;
    o.program = "cat";
    o.args = {file};
    o.pipe_stdout = true;
    auto c = proc::spawn(o);
    if (!c) {
        std::fprintf(stderr, "cat: %s\n", c.error().c_str());
        std::exit(1);
    }
    return std::move(*c);
}

double floor_run(const std::string& file) {
    // Taken before the spawn, as in reader_run, so starting cat weighs equally on both sides.
    auto t0 = Clock::now();
    auto child = spawn_cat(file);
    proc::LineReader r(child.stdout_fd.get());
    std::string line;
    int n = 0;
    while (r.next(line)) {
        json v = json::parse(line);
        if (v["event"] == "text") ++n;
    }
    if (n != kEvents) std::fprintf(stderr, "floor saw %d lines\n", n);
    return ms(Clock::now() - t0);
}

double reader_run(const std::string& file) {
    BenchApp app;
    app.states().emplace<RirovaState>();
    std::atomic<int> n{0};
    Clock::time_point last;
    app.on_emit = [&](const std::string& e, const json&) {
        // The short circuit counts text events only, and the 100,000th stamps the end; whatever
        // the reader does after that event is not timed.
        if (e == "rirova-text" && ++n == kEvents) last = Clock::now();
    };
    auto t0 = Clock::now();
    auto child = spawn_cat(file);
    {
        QuietStdout quiet;
        // The descriptor's ownership passes to the reader. n and last are read straight after this
        // call, so it must not return before the events have been delivered.
        read_bridge_output(app, std::move(child.stdout_fd));
    }
    if (n != kEvents) std::fprintf(stderr, "reader saw %d events\n", n.load());
    return ms(last - t0);
}

} // namespace

int main() {
    const auto file = std::filesystem::temp_directory_path() / "velmora-bench-reader.jsonl";
    {
        // The inner scope closes the stream, so the file is completely written before the first
        // cat opens it.
        std::ofstream out(file);
        for (int i = 0; i < kEvents; ++i)
            out << R"({"type":"event","event":"text","payload":{"text":"Stück )" << i
                << R"( der Antwort mit ein paar Wörtern – ä ö ü"}})" << '\n';
    }
    std::vector<double> floors, readers;
    // Floor and reader alternate, so a slow phase of the machine tends to affect both rather than
    // skew the ratio.
    for (int round = 0; round < 7; ++round) {
        floors.push_back(floor_run(file));
        readers.push_back(reader_run(file));
    }
    // With 7 samples, 0.5 * 6 + 0.5 = 3.5 is cut to index 3, the fourth smallest.
    const double f = percentile(floors, 0.5), r = percentile(readers, 0.5);
    std::printf("bridge reader, %d text events (median of 7)\n", kEvents);
    // Events per millisecond times 1000: a median of 250 ms would print 400000 lines/s.
    std::printf("  floor  (pipe + line split + JSON parse): %8.1f ms  %8.0f lines/s\n", f, kEvents / f * 1000);
    std::printf("  reader (pipe -> event channel):          %8.1f ms  %8.0f events/s\n", r, kEvents / r * 1000);
    std::printf("  ratio reader/floor: %.2fx (target <= 1.5x)\n", r / f);
    std::filesystem::remove(file);
    return 0;
}
