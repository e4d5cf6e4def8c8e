// The download alone, without a window: download_update through the registry (a progress event per piece
// into a counting App) against the loopback HTTPS server, beside the floor in the same run: curl writing
// the same file, then sha256sum on it. Separates the updater's own cost from the webview's in
// update_bench.sh.
//
//   bench_update_download [MB] [RUNS]     (defaults 200 and 5)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "bench_app.hpp"
#include "fake_app.hpp"
#include "lib/digest.hpp"
#include "lib/process.hpp"
#include "update/update.hpp"

using namespace velmora;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    // MB here means mebibytes, since the body below holds mb << 20 bytes: the default 200 makes
    // 209,715,200.
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/velmora-bench-dl-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    fs::create_directories(dir / "server");

    // Incompressible bytes, like a build.
    std::string body(mb << 20, '\0');
    // The fixed seed gives the same bytes, and so the same digest, for a given size. The loop
    // fills whole 8-byte words, and as mb << 20 is a multiple of 8, no zero tail is left.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= body.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(body.data() + i, &v, 8);
    }
    // Taken while the body is still in memory; both sides are held to it, download_update as
    // expectedSha256 and the floor through sha256sum's output.
    const std::string sha = sha256_hex(body);
    {
        int fd = ::open((dir / "server" / "Velmora.AppImage").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, body.data(), body.size());
        ::close(fd);
    }
    // clear() alone keeps the capacity; shrink_to_fit asks for the memory back before anything is
    // timed.
    body.clear();
    body.shrink_to_fit();

    const std::string owner = "bench", token = "00112233445566778899aabbccddeeff00112233";
    proc::SpawnOptions so;
    so.program = "node";
    so.args = {std::string(VELMORA_SOURCE_DIR) + "/tests/update-server/update-server.mjs", "--root",
               (dir / "server").string(), "--owner", owner, "--token", token};
    // Both pipes are needed: stdout brings the server's first line and its log, and stdin stays
    // open until the end, where closing it lets the server finish.
    so.pipe_stdin = so.pipe_stdout = true;
    auto server = proc::spawn(so);
    if (!server) return 1;
    proc::LineReader lines(server->stdout_fd.get());
    std::string hello;
    // Waits for the server's first line, a JSON object with the port and the path of the CA file;
    // neither the URL nor the environment below can be set before it.
    if (!lines.next(hello)) return 1;
    json h = json::parse(hello);
    const std::string url = fmt::format("https://127.0.0.1:{}", h["port"].get<int>());
    const std::string ca = h["ca"].get<std::string>();
    // Drain the server's request log so it never blocks.
    std::thread drain([&] {
        std::string l;
        while (lines.next(l)) {
        }
    });

    ::setenv("VELMORA_UPDATE_SERVER", url.c_str(), 1);
    ::setenv("VELMORA_UPDATE_OWNER", owner.c_str(), 1);
    ::setenv("VELMORA_UPDATE_TOKEN", token.c_str(), 1);
    ::setenv("VELMORA_UPDATE_CA_FILE", ca.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const std::string file_url = url + "/api/packages/" + owner + "/generic/velmora/latest/Velmora.AppImage";

    Registry reg;
    register_update_commands(reg);
    bench::BenchApp app;
    // Atomic, so the count holds whichever thread emits.
    std::atomic<size_t> events{0};
    app.on_emit = [&](const std::string&, const json&) { ++events; };

    std::vector<double> ours, floor;
    for (int i = 0; i < runs; ++i) {
        // Reset for each run, so the number printed at the end is the last run's, not the sum.
        events = 0;
        auto t0 = bench::Clock::now();
        testing::Reply r;
        {
            // The inner block ends `quiet` before anything below prints; r stands outside it
            // because the reply is read afterwards.
            bench::QuietStdout quiet;
            r = testing::invoke(reg, app, "download_update", {{"downloadUrl", file_url}, {"expectedSha256", sha}});
        }
        ours.push_back(bench::ms(bench::Clock::now() - t0));
        if (!r.ok) {
            std::fprintf(stderr, "download_update: %s\n", r.value.dump().c_str());
            return 1;
        }
        // The reply's value is the path of the downloaded file. Removing it, outside the timed
        // span, keeps a run from finding the file of the run before.
        fs::remove(r.value.get<std::string>());

        const std::string out = (dir / "floor.bin").string();
        t0 = bench::Clock::now();
        // The floor runs its two programs one after the other, so its time includes starting both
        // and reading the file again for the digest.
        proc::RunOptions curl{"curl", {"-sS", "--cacert", ca, "-u", owner + ":" + token, "-o", out, file_url}};
        auto c = proc::run(curl);
        proc::RunOptions sum{"sha256sum", {out}};
        auto s = proc::run(sum);
        floor.push_back(bench::ms(bench::Clock::now() - t0));
        // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters
        // are compared. This also catches a curl that exited well but wrote other bytes.
        if (!c || !c->success() || !s || s->out.substr(0, 64) != sha) {
            std::fprintf(stderr, "floor failed\n");
            return 1;
        }
        fs::remove(out);
    }
    const double a = bench::percentile(ours, 0.5), f = bench::percentile(floor, 0.5);
    std::printf("download_update without a window, %zu MB, median of %d runs (%zu progress events per run)\n", mb,
                runs, events.load());
    std::printf("%-52s %9.1f ms   floor %9.1f ms   ratio %.2f (target <= 1.2)\n", "download + SHA-256 + events", a,
                f, a / f);
    // Throughput counts in units of 10^6 bytes, unlike the MB argument: 200 in 1000 ms gives 209.7
    // MB/s.
    std::printf("%-52s %9.1f MB/s floor %9.1f MB/s\n", "throughput", double(mb << 20) / 1e6 / (a / 1000),
                double(mb << 20) / 1e6 / (f / 1000));
    // The order matters: the closed stdin ends the server, waitpid collects it, and its closed
    // stdout ends the drain loop, without which join would wait forever.
    server->stdin_fd.reset();
    int st = 0;
    ::waitpid(server->pid, &st, 0);
    drain.join();
    fs::remove_all(dir);
    fs::remove_all(fs::path(ca).parent_path());
    return 0;
}
