// ide_call round trips to a local `ws` peer that answers at once (tests/peers/ide_peer.mjs): p50/p99 over
// 1,000 calls through the command layer, beside two floors measured in the same run: a plain Beast client
// speaking the same frames to the same peer, and the same exchange between two plain Beast endpoints in
// this process. Then 100 overlapping calls, each checked for its own answer.
//
//   cmake --build build --target bench_ide_call && build/bench/bench_ide_call
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "fake_app.hpp"
#include "ide/ide.hpp"
#include "ide/ide_internal.hpp"
#include "ide_peer.hpp"
#include "lib/text.hpp"

using namespace velmora;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::Clock;

namespace {

constexpr int kCalls = 1000;
constexpr int kOverlapping = 100;

struct Figures {
    double p50_us, p99_us;
};

template <class F> Figures measure(F&& f) {
    std::vector<double> us;
    us.reserve(kCalls);
    for (int i = 0; i < kCalls / 10; ++i) f(); // warm-up
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        f();
        us.push_back(bench::ms(Clock::now() - t0) * 1000);
    }
    return {bench::percentile(us, 0.5), bench::percentile(us, 0.99)};
}

void print(const char* what, Figures f) { std::printf("%-62s p50 %8.1f us   p99 %8.1f us\n", what, f.p50_us, f.p99_us); }

// A synchronous Beast client: one request frame out, one answer in.
class PlainClient {
public:
    explicit PlainClient(uint16_t port) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        ws_.text(true);
        ws_.auto_fragment(false);
    }
    void round_trip() {
        ws_.write(asio::buffer(ide::request_frame(new_uuid(), "ping", json::object())));
        buffer_.clear();
        ws_.read(buffer_);
    }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

// A Beast server in this process that answers each request as the peer does: the request's id, "pong".
class PlainServer {
public:
    PlainServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] {
            websocket::stream<tcp::socket> ws(acceptor_.accept());
            ws.accept();
            ws.text(true);
            beast::flat_buffer buf;
            for (;;) {
                beast::error_code ec;
                ws.read(buf, ec);
                if (ec) return;
                auto req = json::parse(beast::buffers_to_string(buf.data()));
                buf.clear();
                std::string answer = json{{"id", req["id"]}, {"result", "pong"}}.dump();
                ws.write(asio::buffer(answer), ec);
                if (ec) return;
            }
        });
    }
    ~PlainServer() { thread_.join(); }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

} // namespace

int main() {
    testing::IdePeer peer;
    testing::FakeApp app;
    Registry reg;
    register_ide_commands(reg);
    app.states().emplace<IdeConnector>();
    auto connected = testing::invoke(reg, app, "ide_connect", {{"port", peer.port()}});
    if (!connected.ok || connected.value["connected"] != true) {
        std::fprintf(stderr, "keine Verbindung zum Peer: %s\n", connected.value.dump().c_str());
        return 1;
    }
    const json ping = {{"command", "ping"}, {"args", json::object()}};

    Figures beast_floor;
    {
        PlainServer server;
        PlainClient client(server.port());
        beast_floor = measure([&] { client.round_trip(); });
    }
    PlainClient peer_client(peer.port());
    const Figures peer_floor = measure([&] { peer_client.round_trip(); });
    const Figures call = measure([&] {
        auto r = testing::invoke(reg, app, "ide_call", ping);
        if (!r.ok) std::fprintf(stderr, "ide_call: %s\n", r.value.dump().c_str());
    });

    std::printf("%d round trips each (after %d warm-up):\n", kCalls, kCalls / 10);
    print("floor: two plain Beast endpoints in one process", beast_floor);
    print("floor: plain Beast client <-> ws peer (same frames)", peer_floor);
    print("ide_call through the command layer <-> ws peer", call);
    std::printf("added over the in-process floor: p50 %.1f us (target <= 500 us)\n", call.p50_us - beast_floor.p50_us);
    std::printf("added over the ws-peer floor:    p50 %.1f us\n", call.p50_us - peer_floor.p50_us);

    // Overlapping calls: all dispatched at once, each must get its own answer back.
    std::vector<double> totals;
    int lost = 0;
    for (int run = 0; run < 5; ++run) {
        std::mutex m;
        std::condition_variable cv;
        int done = 0;
        std::vector<json> answers(kOverlapping);
        auto t0 = Clock::now();
        for (int i = 0; i < kOverlapping; ++i) {
            reg.dispatch(app, "ide_call", {{"command", "echo"}, {"args", {{"n", i}}}},
                         [&, i](bool ok, const json& v) {
                             std::lock_guard l(m);
                             answers[i] = ok ? v : json{{"error", v}};
                             ++done;
                             cv.notify_all();
                         });
        }
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return done == kOverlapping; });
        totals.push_back(bench::ms(Clock::now() - t0));
        for (int i = 0; i < kOverlapping; ++i)
            if (answers[i] != json{{"n", i}}) ++lost;
    }
    std::printf("%d overlapping ide_calls: all answered in %.1f ms (median of 5 runs), wrong or lost: %d\n",
                kOverlapping, bench::percentile(totals, 0.5), lost);
    testing::invoke(reg, app, "ide_disconnect");
    return lost == 0 ? 0 : 1;
}
