// The update transfers against a loopback HTTPS server that trickles: each ends by its whole-call deadline
// (a download's grows with its length), or the stall rule, with a German text before libcurl's, while other transfers and the blocking pool go on
// as with a healthy server; the bundle stays out of memory and under its cap.
#include <fstream>
#include <future>
#include <thread>

#include "update_fixture.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UpdateDeadlineTest : public UpdateServerTest {
protected:
    void SetUp() override {
        UpdateServerTest::SetUp();
        saved_ = update::transfer_limits();
    }
    void TearDown() override {
        update::transfer_limits() = saved_;
        UpdateServerTest::TearDown();
    }

    // Dispatches without waiting; the future has the reply.
    std::future<Reply> start(const std::string& cmd, const json& args = json::object()) {
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        reg_.dispatch(app_, cmd, args, [p](bool ok, const json& v) { p->set_value(Reply{ok, v}); });
        return f;
    }

    update::TransferLimits saved_;
};

std::string manifest_text() {
    json m = {{"version", "20990101-0000"}, {"filename", "Velmora.AppImage"}, {"sha256", "aa"},
              {"notes", std::string(2000, 'x')}};
    return m.dump();
}

TEST_F(UpdateDeadlineTest, TricklingTransfersEndByTheirDeadlineWhileOthersAnswerAtOnce) {
    auto& limits = update::transfer_limits();
    limits.manifest = 2500ms;
    limits.download = 2500ms;
    limits.download_rate = 1u << 30; // the length gives no more time than that
    start_server();
    serve("update.json", manifest_text());
    // The first four requests of the manifest get 2 bytes a second; the ones after them all of it at once.
    serve("update.json.trickle", R"({"count":4,"rate":2})");
    const std::string elf = elf_program();
    serve("Velmora.AppImage", elf);

    const auto began = Clock::now();
    std::vector<std::future<Reply>> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(start("check_for_update"));
    auto slow_download = start("download_update", {{"downloadUrl", base() + "Velmora.AppImage?trickle=2"},
                                                   {"expectedSha256", sha256_hex(elf)}});
    ASSERT_TRUE(wait_for([&] { return requests().size() >= 5; })) << requests().size();

    // Another check and a download, while five transfers trickle: answered as by a healthy server.
    const auto t0 = Clock::now();
    auto check = call("check_for_update");
    ASSERT_TRUE(check.ok) << check.value;
    EXPECT_EQ(check.value["latest_version"], "20990101-0000");
    auto download = call("download_update", {{"downloadUrl", base() + "Velmora.AppImage"},
                                             {"expectedSha256", sha256_hex(elf)}});
    ASSERT_TRUE(download.ok) << download.value;
    // Every thread of the blocking pool is free, and child programs run.
    std::vector<std::future<void>> jobs;
    for (unsigned i = 0; i < runtime::kBlockingThreads; ++i)
        jobs.push_back(boost::asio::post(runtime::blocking_executor(), std::packaged_task<void()>([] {})));
    for (auto& j : jobs) ASSERT_EQ(j.wait_for(1s), std::future_status::ready);
    proc::RunOptions t;
    t.program = "true";
    auto ran = runtime::wait_for(proc::run_async(t));
    ASSERT_TRUE(ran.ok() && ran->success());
    EXPECT_LT(Clock::now() - t0, 1500ms);

    const std::string ended = "Zeitlimit von 2,5 s für die Übertragung überschritten: ";
    // A manifest that did not arrive in time is a failed check on the network, not a JSON error.
    for (auto& f : slow) {
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["available"], false);
        EXPECT_EQ(r.value["release_notes"].get<std::string>().rfind("Update-Check fehlgeschlagen (Netzwerk): " + ended, 0),
                  0u)
            << r.value;
    }
    ASSERT_EQ(slow_download.wait_for(5s), std::future_status::ready);
    auto d = slow_download.get();
    ASSERT_FALSE(d.ok);
    EXPECT_EQ(d.value.get<std::string>().rfind("Download-Chunk-Fehler: " + ended, 0), 0u) << d.value;
    EXPECT_LT(Clock::now() - began, 5s);
}

TEST_F(UpdateDeadlineTest, AStalledTransferEndsByTheStallRuleInGerman) {
    auto& limits = update::transfer_limits();
    limits.stall = 1s;
    start_server();
    const std::string big(200 * 1024, 'b');
    serve("Velmora.AppImage", big);
    // The head, and then nothing: past the stall rule, within the deadline.
    auto r = call("download_update",
                  {{"downloadUrl", base() + "Velmora.AppImage?stall=1"}, {"expectedSha256", sha256_hex(big)}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind(
                  "Download-Chunk-Fehler: Übertragung stockt (weniger als 1 Byte/s über 1 s): Operation too slow", 0),
              0u)
        << r.value;
}

TEST_F(UpdateDeadlineTest, ADownloadHasTheTimeItsLengthTakesAtTheRateAndNoMore) {
    auto& limits = update::transfer_limits();
    limits.download = 1500ms; // the head comes with the first piece, after a second
    limits.download_rate = 2000; // 6000 bytes: 3 s
    start_server();
    const std::string file(6000, 'r');
    serve("Velmora.AppImage", file);
    // 3000 bytes a second: done after 2 s, past the 1,5 s, within what its length gives.
    auto r = call("download_update",
                  {{"downloadUrl", base() + "Velmora.AppImage?trickle=3000"}, {"expectedSha256", sha256_hex(file)}});
    EXPECT_TRUE(r.ok) << r.value;
    // 1000 bytes a second moves, but slower than the rate: ended after 3 s, saying how far it got.
    const auto t0 = Clock::now();
    r = call("download_update",
             {{"downloadUrl", base() + "Velmora.AppImage?trickle=1000"}, {"expectedSha256", sha256_hex(file)}});
    ASSERT_FALSE(r.ok);
    const std::string text = r.value.get<std::string>();
    EXPECT_EQ(text.rfind("Download-Chunk-Fehler: Zeitlimit von 3 s für die Übertragung überschritten: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(" von 6000 Bytes angekommen")) << text;
    EXPECT_GE(Clock::now() - t0, 3s);
    EXPECT_LT(Clock::now() - t0, 5s);
}

// The resident memory of this process, in bytes.
size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(UpdateDeadlineTest, TheBundleIsStreamedAndCapped) {
    ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
    auto& limits = update::transfer_limits();
    start_server();
    // 48 MiB that fail their digest: the body went to a file, so the app grew by far less than it.
    std::string body(48u << 20, '\0');
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
    serve("bundle.tar.gz", body);
    const std::string digest = sha256_hex(body);
    body.clear();
    body.shrink_to_fit();
    const size_t before = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), resident_bytes());
            std::this_thread::sleep_for(2ms);
        }
    });
    auto r = call("apply_bundle_update", {{"bundleUrl", base() + "bundle.tar.gz"}, {"expectedSha256", "00"}});
    done = true;
    sampler.join();
    EXPECT_EQ(r.value, "Bundle-SHA256-Mismatch: erwartet 00, bekommen " + digest);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed blocks in quarantine, so there every TLS record read counts.)
    EXPECT_LT(peak - before, size_t{16} << 20) << "peak growth " << ((peak - before) >> 20) << " MiB";
#endif

    // Past the cap: refused when announced, and when it arrives without a length.
    limits.bundle_bytes = 1u << 20;
    serve("big.tar.gz", std::string((1u << 20) + 1, 'x'));
    serve("chunked.tar.gz", std::string((1u << 20) + 1, 'x'));
    serve("chunked.tar.gz.chunked", "");
    for (const char* name : {"big.tar.gz", "chunked.tar.gz"}) {
        r = call("apply_bundle_update", {{"bundleUrl", base() + name}, {"expectedSha256", "00"}});
        EXPECT_EQ(r.value, "Bundle-Download-Fehler: das Bundle ist größer als 1048576 Bytes") << name;
    }
    // The bundle's own deadline.
    limits.bundle = 1500ms;
    serve("slow.tar.gz", std::string(4096, 'y'));
    r = call("apply_bundle_update", {{"bundleUrl", base() + "slow.tar.gz?trickle=2"}, {"expectedSha256", "00"}});
    EXPECT_EQ(r.value.get<std::string>().rfind(
                  "Bundle-Body-Fehler: Zeitlimit von 1,5 s für die Übertragung überschritten: ", 0),
              0u)
        << r.value;
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".local/share/velmora"));
}

} // namespace
} // namespace velmora::testing
