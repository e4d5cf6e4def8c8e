// The IDE connector against a real WebSocket peer (npm `ws`, tests/peers/ide_peer.mjs): the handshake and the
// frames on the wire, every answer form, order, time-outs, a close from the peer, write failures, failed
// attempts, Trennen and a new connect against peers that flood frames or pings, and a replaced attempt that
// must not overwrite the newer one's outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "fake_app.hpp"
#include "ide/ide.hpp"
#include "ide/ide_internal.hpp"
#include "ide_peer.hpp"
#include "sockets.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::IdePeer;
using testing::open_sockets;
using testing::invoke;
using testing::Reply;

constexpr auto kCallTimeout = 1500ms;
const char* const kTimeout = "IDE-Timeout (10s)";

class IdeTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_ide_commands(reg_);
        connector_ = app_.states().emplace<IdeConnector>();
        connector_->lock()->call_timeout = kCallTimeout;
    }
    void TearDown() override { invoke(reg_, app_, "ide_disconnect"); }

    Reply connect(uint16_t port) { return invoke(reg_, app_, "ide_connect", {{"port", port}}); }
    json status() { return invoke(reg_, app_, "ide_status").value; }
    Reply call(const std::string& command, const json& args = json::object()) {
        return invoke(reg_, app_, "ide_call", {{"command", command}, {"args", args}});
    }
    std::future<Reply> call_async(const std::string& command, const json& args = json::object()) {
        return std::async(std::launch::async, [this, command, args] { return call(command, args); });
    }
    // Waits until the status shows `connected` as wanted (a connection's outcome comes after ide_connect).
    bool wait_connected(bool want, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (status()["connected"] == want) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testing::FakeApp app_;
    Registry reg_;
    std::shared_ptr<Managed<IdeConnector>> connector_;
};

json status_of(bool connected, uint16_t port, json last_error) {
    return {{"connected", connected}, {"port", port}, {"last_error", std::move(last_error)}};
}

TEST_F(IdeTest, StartsDisconnectedAndRefusesCallsUntilConnected) {
    EXPECT_EQ(status().dump(), R"({"connected":false,"port":7890,"last_error":null})");
    Reply r = call("ping");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "IDE nicht verbunden. Zuerst ide_connect aufrufen.");
    // Disconnecting with no connection changes nothing but `connected`.
    EXPECT_EQ(invoke(reg_, app_, "ide_disconnect").value, nullptr);
    EXPECT_EQ(status(), status_of(false, 7890, nullptr));
}

TEST_F(IdeTest, PortArgumentIsReadByTheRegistry) {
    Reply big = invoke(reg_, app_, "ide_connect", {{"port", 65536}});
    EXPECT_FALSE(big.ok);
    EXPECT_TRUE(big.value.get<std::string>().starts_with("invalid args `port` for command `ide_connect`"));
    EXPECT_FALSE(invoke(reg_, app_, "ide_connect", {{"port", "7890"}}).ok);
    // Missing `args` is refused before anything is queued; null is a value.
    Reply no_args = invoke(reg_, app_, "ide_call", {{"command", "ping"}});
    EXPECT_FALSE(no_args.ok);
    EXPECT_NE(no_args.value.get<std::string>().find("missing required key args"), std::string::npos);
    Reply null_port = invoke(reg_, app_, "ide_connect", {{"port", nullptr}});
    ASSERT_TRUE(null_port.ok);
    EXPECT_EQ(null_port.value["port"], 7890);
}

TEST_F(IdeTest, HandshakeAsksForTheRootWithTheLoopbackHostAndNothingElse) {
    IdePeer peer;
    Reply c = connect(peer.port());
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.value, status_of(true, peer.port(), nullptr));

    Reply r = call("handshake");
    ASSERT_TRUE(r.ok) << r.value;
    const json& h = r.value["headers"];
    EXPECT_EQ(r.value["method"], "GET");
    EXPECT_EQ(r.value["url"], "/");
    EXPECT_EQ(r.value["httpVersion"], "1.1");
    EXPECT_EQ(h["host"], "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(h["sec-websocket-version"], "13");
    EXPECT_EQ(h["sec-websocket-key"].get<std::string>().size(), 24u); // 16 random bytes in Base64
    EXPECT_FALSE(h.contains("sec-websocket-protocol"));
    EXPECT_FALSE(h.contains("sec-websocket-extensions"));
    EXPECT_FALSE(h.contains("user-agent"));
}

TEST_F(IdeTest, RequestFrameHasItsMembersInOrderAndSortedArgs) {
    IdePeer peer;
    ASSERT_TRUE(connect(peer.port()).ok);
    json args = json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":"\u0001\n\"ü\\"},"B":null})");
    Reply r = call("raw", args);
    ASSERT_TRUE(r.ok) << r.value;
    const std::string text = r.value.get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m, std::regex(R"re(\{"id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})",(.*)\})re")))
        << text;
    EXPECT_EQ(m[2].str(), R"("command":"raw","args":{"B":null,"a":{"c":"\u0001\n\"ü\\","d":[{"y":2,"z":1}]},"b":1})");

    Reply null_args = call("raw", nullptr);
    ASSERT_TRUE(null_args.ok);
    EXPECT_TRUE(null_args.value.get<std::string>().ends_with(R"(,"command":"raw","args":null})"));
    // Every request has its own id.
    EXPECT_NE(null_args.value.get<std::string>().substr(0, 44), text.substr(0, 44));
}

struct AnswerCase {
    const char* name;
    const char* command;
    json args;
    bool ok;
    json value; // the result, or the error text
};

TEST_F(IdeTest, EveryAnswerFormReachesItsCallAndUnreadableOnesAreIgnored) {
    IdePeer peer;
    ASSERT_TRUE(connect(peer.port()).ok);
    const AnswerCase cases[] = {
        {"result", "ping", json::object(), true, "pong"},
        {"result_value", "echo", {{"x", {1, 2}}}, true, {{"x", {1, 2}}}},
        {"error_text", "error", {{"text", "Kaputt"}}, false, "Kaputt"},
        {"empty_error_text", "error", {{"text", ""}}, false, ""},
        {"null_error_no_result", "null-error", json::object(), true, nullptr},
        {"error_wins_over_result", "both", json::object(), false, "beides"},
        {"array_form", "array", json::object(), true, nullptr},
        {"first_of_two_answers", "twice", json::object(), true, 1},
        {"junk_and_binary_skipped", "junk", json::object(), true, "nach-junk"},
        {"fragments_joined", "fragments", json::object(), true, "in Stücken"},
        {"ping_from_peer_answered", "server-ping", json::object(), true, "pong erhalten"},
        {"large_answer_read_aside", "large", {{"bytes", 1 << 20}}, true, std::string(1 << 20, 'x')},
        {"array_of_two_ignored", "short-array", json::object(), false, kTimeout},
        {"numeric_id_ignored", "bad-id", json::object(), false, kTimeout},
        {"object_error_ignored", "bad-error", json::object(), false, kTimeout},
    };
    // All at once on the one connection: the ignored ones wait out their time-outs side by side.
    std::vector<std::future<Reply>> replies;
    for (const auto& c : cases) replies.push_back(call_async(c.command, c.args));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Reply r = replies[i].get();
        EXPECT_EQ(r.ok, cases[i].ok);
        EXPECT_EQ(r.value, cases[i].value);
    }
    // Nothing of that broke the connection.
    EXPECT_EQ(status(), status_of(true, peer.port(), nullptr));
    EXPECT_EQ(call("ping").value, "pong");
}

TEST_F(IdeTest, AnswersInAnyOrderReachTheirOwnCalls) {
    IdePeer peer;
    ASSERT_TRUE(connect(peer.port()).ok);
    std::vector<std::future<Reply>> held;
    for (int i = 0; i < 3; ++i) held.push_back(call_async("hold"));
    std::this_thread::sleep_for(200ms); // all three written before the release
    Reply release = call("release");
    EXPECT_EQ(release.value, "release");
    for (auto& f : held) {
        Reply r = f.get();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, "freigegeben");
    }
}

TEST_F(IdeTest, LateAnswerAfterTheTimeOutIsDroppedAndTheConnectionStays) {
    IdePeer peer;
    ASSERT_TRUE(connect(peer.port()).ok);
    auto start = std::chrono::steady_clock::now();
    Reply late = call("late", {{"ms", 2200}});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.value, kTimeout);
    EXPECT_GE(waited, kCallTimeout);
    EXPECT_LT(waited, kCallTimeout + 600ms);
    std::this_thread::sleep_for(1000ms); // the answer arrives meanwhile
    EXPECT_EQ(call("ping").value, "pong");
    EXPECT_EQ(status()["connected"], true);
}

template <class F> bool eventually(F f, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

TEST_F(IdeTest, ALinkThatBreaksFailsEveryWaitingCallAtOnceWithTheReason) {
    // The peer closes, drops the connection in the middle of a frame, or announces a frame past the limit.
    struct Row {
        const char* command;
        const char* reason;
    } rows[] = {
        {"close", "IDE-Verbindung abgebrochen: Trying to work with closed connection"},
        {"cut", "IDE-Verbindung abgebrochen: IO error: unexpected end of file"},
        {"huge", "IDE-Verbindung abgebrochen: WebSocket protocol error: The WebSocket message exceeded the locally configured "
                 "limit"},
    };
    IdePeer peer;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        ASSERT_TRUE(connect(peer.port()).ok);
        const auto start = std::chrono::steady_clock::now();
        auto a = call_async("silence");
        std::this_thread::sleep_for(200ms); // written before the break is asked for
        auto b = call_async(row.command);
        ASSERT_TRUE(wait_connected(false));
        EXPECT_EQ(a.get().value, row.reason);
        EXPECT_EQ(b.get().value, row.reason);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(status(), status_of(false, peer.port(), row.reason));
        // The link has ended: it refuses, with the reason, until the next ide_connect.
        EXPECT_EQ(call("ping").value, std::string("Kanal geschlossen: ") + row.reason);
    }
    ASSERT_TRUE(connect(peer.port()).ok);
    EXPECT_EQ(call("ping").value, "pong");
    EXPECT_EQ(status()["last_error"], nullptr);
}

TEST_F(IdeTest, DisconnectClosesTheSocketAtOnceAndEndsTheWaitingCallsWhateverThePeerSends) {
    // Frames without end, or pings without end (answered inside the read, which then never completes).
    for (const char* mode : {"--mode=flood", "--mode=pings"}) {
        SCOPED_TRACE(mode);
        IdePeer peer({mode});
        const int before = open_sockets();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(connect(peer.port()).ok);
            ASSERT_TRUE(wait_connected(true)) << status() << " in Runde " << i;
            auto waiting = call_async("silence");
            std::this_thread::sleep_for(100ms); // written
            const auto t0 = std::chrono::steady_clock::now();
            invoke(reg_, app_, "ide_disconnect");
            EXPECT_EQ(waiting.get().value, ide::kDisconnected);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
            ASSERT_TRUE(eventually([&] { return open_sockets() == before; }, 1s))
                << open_sockets() << " vs " << before << " in Runde " << i;
        }
        EXPECT_EQ(status(), status_of(false, peer.port(), nullptr));
    }
}

TEST_F(IdeTest, FailedAttemptsRecordTheClientsText) {
    IdePeer refusing({"--mode=http404"});
    Reply r404 = connect(refusing.port());
    ASSERT_TRUE(r404.ok);
    EXPECT_EQ(r404.value, status_of(false, refusing.port(), "IDE-Verbindung fehlgeschlagen: HTTP error: 404 Not Found"));
    EXPECT_EQ(call("ping").value, "Kanal geschlossen: IDE-Verbindung fehlgeschlagen: HTTP error: 404 Not Found");

    const uint16_t nobody = testing::unused_port();
    Reply refused = connect(nobody);
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.value["connected"], false);
    EXPECT_EQ(refused.value["port"], nobody);
    EXPECT_EQ(refused.value["last_error"], "IDE-Verbindung fehlgeschlagen: IO error: Connection refused (os error 111)");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("ping").value,
                  "Kanal geschlossen: IDE-Verbindung fehlgeschlagen: IO error: Connection refused (os error 111)");

    // Disconnecting keeps the port and the last error.
    invoke(reg_, app_, "ide_disconnect");
    EXPECT_EQ(status(), status_of(false, nobody, "IDE-Verbindung fehlgeschlagen: IO error: Connection refused (os error 111)"));
}

TEST_F(IdeTest, HandshakeThatNeverCompletesShowsThisAttemptAndIsClosedAfterItsLimit) {
    // The previous attempt's error is not shown for this one.
    const uint16_t nobody = testing::unused_port();
    ASSERT_TRUE(connect(nobody).ok);
    ASSERT_NE(status()["last_error"], nullptr);
    IdePeer silent({"--mode=silent"});
    const int before = open_sockets();
    Reply r = connect(silent.port());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, status_of(false, silent.port(), nullptr));
    EXPECT_EQ(call("ping").value, kTimeout);
    EXPECT_EQ(status(), status_of(false, silent.port(), nullptr));
    // A few seconds on, the attempt gives up and its socket is closed.
    const std::string gave_up = "IDE-Verbindung fehlgeschlagen: IO error: Zeitüberschreitung beim Verbindungsaufbau (5s)";
    ASSERT_TRUE(eventually([&] { return status()["last_error"] != nullptr; }, ide::kHandshakeLimit + 3s));
    EXPECT_EQ(status(), status_of(false, silent.port(), gave_up));
    EXPECT_TRUE(eventually([&] { return open_sockets() == before; }, 2s)) << open_sockets() << " vs " << before;
    EXPECT_EQ(call("ping").value, "Kanal geschlossen: " + gave_up);
}

TEST_F(IdeTest, QuickReconnectsAgainstASlowPeerLeaveNoSocketOpen) {
    IdePeer silent({"--mode=silent"});
    const int before = open_sockets();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect(silent.port()).ok);
    // The replaced attempts are dropped as soon as nobody waits on them; the last one when it is let go.
    EXPECT_TRUE(eventually([&] { return open_sockets() <= before + 1; }, 2s)) << open_sockets() << " vs " << before;
    invoke(reg_, app_, "ide_disconnect");
    EXPECT_TRUE(eventually([&] { return open_sockets() == before; }, 2s)) << open_sockets() << " vs " << before;
}

TEST_F(IdeTest, FortyCallsToAPeerThatNeverAnswersHoldNoThreadAndAllTimeOut) {
    IdePeer peer;
    ASSERT_EQ(connect(peer.port()).value["connected"], true);
    constexpr int kCalls = 40;
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> answers;
    for (int i = 0; i < kCalls; ++i)
        reg_.dispatch(app_, "ide_call", {{"command", "silence"}, {"args", i}}, [&](bool ok, const json& v) {
            std::lock_guard l(m);
            answers.push_back(ok ? json("ok") : v);
            cv.notify_all();
        });
    // While they wait, other commands answer at once.
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(status()["connected"], true);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
    }
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, kCallTimeout + 5s, [&] { return answers.size() == kCalls; }));
    for (const auto& a : answers) EXPECT_EQ(a, kTimeout);
}

TEST_F(IdeTest, CallsQueuedDuringTheHandshakeGoOutAfterItOrFailWithItsReason) {
    IdePeer slow({"--handshake-delay=700"});
    Reply r = connect(slow.port());
    EXPECT_EQ(r.value["connected"], false); // still shaking hands at 400 ms
    auto first = call_async("echo", 1);
    auto second = call_async("echo", 2);
    EXPECT_EQ(first.get().value, 1);
    EXPECT_EQ(second.get().value, 2);
    EXPECT_EQ(status()["connected"], true);

    IdePeer slow_refusal({"--mode=http404", "--handshake-delay=700"});
    connect(slow_refusal.port());
    auto lost = call_async("ping");
    EXPECT_EQ(lost.get().value, "IDE-Verbindung fehlgeschlagen: HTTP error: 404 Not Found");
    EXPECT_EQ(status(), status_of(false, slow_refusal.port(), "IDE-Verbindung fehlgeschlagen: HTTP error: 404 Not Found"));
}

TEST_F(IdeTest, ReplacedAttemptNeverOverwritesTheNewerOutcome) {
    // A slow success replaced by a fast failure: the failure stays.
    IdePeer slow({"--handshake-delay=900"});
    connect(slow.port());
    const uint16_t nobody = testing::unused_port();
    Reply failed = connect(nobody);
    ASSERT_EQ(failed.value["connected"], false);
    std::this_thread::sleep_for(1200ms); // the first handshake has completed by now
    EXPECT_EQ(status(), failed.value);

    // A slow failure replaced by a success: the success stays.
    IdePeer slow_refusal({"--mode=http404", "--handshake-delay=900"});
    connect(slow_refusal.port());
    IdePeer good;
    Reply ok = connect(good.port());
    ASSERT_EQ(ok.value, status_of(true, good.port(), nullptr));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(status(), status_of(true, good.port(), nullptr));

    // Nor does an attempt that a disconnect let go.
    IdePeer slow_again({"--handshake-delay=700"});
    connect(slow_again.port());
    invoke(reg_, app_, "ide_disconnect");
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(status()["connected"], false);
}

TEST_F(IdeTest, DisconnectAndANewConnectEndTheWaitingCallsAndTheOldSocketAtOnce) {
    connector_->lock()->call_timeout = 5s;
    IdePeer peer;
    struct Row {
        const char* name;
        std::function<void()> end; // what the user does while the call waits
        const char* reason;
    } rows[] = {
        {"disconnect", [&] { EXPECT_EQ(invoke(reg_, app_, "ide_disconnect").value, nullptr); }, ide::kDisconnected},
        {"reconnect", [&] { EXPECT_TRUE(connect(peer.port()).ok); }, ide::kReplaced},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(connect(peer.port()).ok);
        auto late = call_async("late", {{"ms", 3000}});
        std::this_thread::sleep_for(200ms); // written
        const auto t0 = std::chrono::steady_clock::now();
        row.end();
        EXPECT_EQ(late.get().value, row.reason);
        // ide_connect itself waits 400 ms for its attempt; the old call ended before that.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms);
    }
    // The new connection is the peer's only one: the replaced one closed when it was replaced.
    EXPECT_EQ(call("connections").value, 1);
    invoke(reg_, app_, "ide_disconnect");
    EXPECT_EQ(status()["connected"], false);
    EXPECT_EQ(call("ping").value, "IDE nicht verbunden. Zuerst ide_connect aufrufen.");
}

// The answer reader alone, on texts the peer could not easily send.
TEST(IdeBridgeResponse, ReadsTheRecordOrNothing) {
    struct Row {
        const char* text;
        bool readable;
        const char* answer; // the answer as JSON: {"ok":…} or {"error":…}
    };
    const Row rows[] = {
        {R"( {"id":"a","result":[1],"extra":{"x":1}} )", true, R"({"ok":[1]})"},
        {R"({"id":"a","result":null})", true, R"({"ok":null})"},
        {R"({"id":"a","error":"","result":5})", true, R"({"error":""})"},
        {R"(["a",7,null])", true, R"({"ok":7})"},
        {R"(["a",null,"weg"])", true, R"({"error":"weg"})"},
        {R"({"id":"a","extra":1,"extra":2})", true, R"({"ok":null})"}, // unknown members may repeat
        {R"({"id":"a","id":"b"})", false, nullptr},
        {R"({"id":"a","result":1,"result":2})", false, nullptr},
        {R"({"id":"a"} x)", false, nullptr},
        {R"({"result":1})", false, nullptr},
        {R"(["a",null,null,null])", false, nullptr},
        {R"(["a"])", false, nullptr},
        {R"("a")", false, nullptr},
        {R"({"id":"a","error":3})", false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = ide::read_bridge_response(row.text);
        ASSERT_EQ(r.has_value(), row.readable);
        if (!r) continue;
        EXPECT_EQ(r->id, "a");
        auto answer = r->answer();
        json got = answer.ok() ? json{{"ok", answer.value()}} : json{{"error", answer.error()}};
        EXPECT_EQ(got, json::parse(row.answer));
    }
}

} // namespace
} // namespace velmora
