// Knowledge calls to a server that never answers, through the real commands: one that accepts and never
// greets, one that greets without end one byte at a time, and a loopback port whose connection attempts a
// firewall rule drops (in a network namespace of the test's own). Every call settles by its limit with a
// German error that names the server (or says that every connection is busy), nothing is left open, and
// the store answers at once while dozens of them are in flight.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app_fixture.hpp"
#include "scoped_state.hpp"
#include "knowledge/client.hpp"
#include "lib/process.hpp"
#include "sockets.hpp"
#include "test_files.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A knowledge call gives up a connection after this.
constexpr auto kConnectLimit = kb::kConnectLimit;

// What a call that found every thread of the knowledge lane busy ends with.
constexpr std::string_view kBusy = "Verbindungsfehler: alle 16 Verbindungen zur Wissensbasis sind belegt";

// The count of open sockets comes back to `before` (the last attempts give theirs up at their limit).
bool sockets_back_to(int before) {
    const auto end = std::chrono::steady_clock::now() + kConnectLimit + 2s;
    while (open_sockets() != before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return open_sockets() == before;
}

class HungKnowledge : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        set("RIROVA_MYSQL_HOST", "127.0.0.1");
        set("RIROVA_MYSQL_USER", "velmora");
        set("RIROVA_MYSQL_PASS", "geheim");
        set("RIROVA_MYSQL_DB", "velmora_kb");
        ok("create_session", {{"title", "Eine"}});
    }
    void TearDown() override {
        kb::set_time_limit_cap(std::nullopt);
        env_.reset();
        AppTest::TearDown();
    }
    void set(const std::string& name, const std::string& value) { env_->set(name, value); }

    // Puts `n` knowledge calls of every kind in flight against port; while they wait, the store must answer
    // within a few hundred ms. Then every call must settle within `limit`: the hints with nothing to show,
    // every other call with "Verbindungsfehler" naming the server.
    void expect_all_settle(int port, int n, std::chrono::milliseconds limit) {
        set("RIROVA_MYSQL_PORT", std::to_string(port));
        const std::vector<std::pair<std::string, json>> kinds = {
            {"get_tool_hints", {{"tool", "Bash"}, {"command", "git status"}}},
            {"search_knowledge", {{"query", "kolibri"}}},
            {"format_tool_hints", {{"tool", "Read"}, {"command", "/a/b.rs"}}},
            {"test_knowledge_connection", json::object()},
            {"get_session_hints", json::object()},
            {"save_knowledge", {{"entry", {{"category", "c"}, {"title", "t"}, {"content", "x"}}}}},
        };
        struct Settled {
            std::string command;
            bool ok;
            json value;
        };
        std::mutex m;
        std::condition_variable cv;
        std::vector<Settled> settled;
        for (int i = 0; i < n; ++i) {
            const auto& [name, args] = kinds[static_cast<size_t>(i) % kinds.size()];
            reg_.dispatch(app_, name, args, [&, name = name](bool is_ok, const json& v) {
                std::lock_guard l(m);
                settled.push_back({name, is_ok, v});
                cv.notify_all();
            });
        }
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(ok("list_sessions").size(), 1u);
            EXPECT_TRUE(ok("get_all_settings").is_object());
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
            std::this_thread::sleep_for(200ms);
        }
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, limit, [&] { return settled.size() == static_cast<size_t>(n); }))
            << settled.size() << " von " << n << " beendet";
        const std::string where = "127.0.0.1:" + std::to_string(port);
        for (const auto& s : settled) {
            if (s.command == "get_session_hints") {
                EXPECT_TRUE(s.ok && s.value == "") << s.value;
                continue;
            }
            ASSERT_FALSE(s.ok) << s.command;
            const auto& text = s.value.get_ref<const std::string&>();
            EXPECT_TRUE(text.starts_with("Verbindungsfehler: ")) << s.command << ": " << text;
            EXPECT_TRUE(text.find(where) != std::string::npos || text.starts_with(kBusy)) << s.command << ": " << text;
        }
    }

    std::optional<ScopedEnv> env_{std::in_place};
};

TEST_F(HungKnowledge, ServerThatAcceptsAndNeverGreets) {
    SilentListener silent;
    const int sockets = open_sockets();
    // As many as the page asks for when every tool start wants its hints; three times the lane's threads.
    expect_all_settle(silent.port(), 48, 3 * kConnectLimit);
    EXPECT_TRUE(sockets_back_to(sockets)) << open_sockets() << " statt " << sockets;
}

// Calls of every kind that fail on the server, put in flight at once; each one's reply and how long after
// its start it came.
struct Settled {
    bool ok;
    std::string text;
    std::chrono::milliseconds after;
};

TEST_F(HungKnowledge, ServerThatTricklesItsGreetingHoldsNoCallPastItsLimit) {
    // Short limits (the same rules): a connection attempt 600 ms, a wait for a thread of the lane 900 ms.
    kb::set_time_limit_cap(600ms);
    const auto attempt = kb::connect_limit();
    const auto lane_wait = attempt * 3 / 2;
    TricklingListener slow;
    const int sockets = open_sockets();
    set("RIROVA_MYSQL_PORT", std::to_string(slow.port()));
    const std::vector<std::pair<std::string, json>> kinds = {
        {"test_knowledge_connection", json::object()},
        {"search_knowledge", {{"query", "kolibri"}}},
        {"get_tool_hints", {{"tool", "Bash"}, {"command", "git status"}}},
        {"save_knowledge", {{"entry", {{"category", "c"}, {"title", "t"}, {"content", "x"}}}}},
        {"get_knowledge_categories", json::object()},
    };
    std::mutex m;
    std::condition_variable cv;
    auto put_in_flight = [&](int n, std::vector<Settled>& settled) {
        for (int i = 0; i < n; ++i) {
            const auto& [name, args] = kinds[static_cast<size_t>(i) % kinds.size()];
            const auto t0 = std::chrono::steady_clock::now();
            reg_.dispatch(app_, name, args, [&, t0](bool is_ok, const json& v) {
                std::lock_guard l(m);
                const auto after = std::chrono::steady_clock::now() - t0;
                settled.push_back({is_ok, v.is_string() ? v.get<std::string>() : v.dump(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(after)});
                cv.notify_all();
            });
        }
    };
    const std::string ran_out = "Verbindungsfehler: Verbindungsaufbau zu 127.0.0.1:" + std::to_string(slow.port()) +
                                " nicht innerhalb von 0,6 s abgeschlossen";

    // 40 calls for 16 threads: the first 32 make their attempt in two rounds and end at its limit; the last 8
    // would get a thread only after two rounds, longer than a call waits for one, and end busy.
    std::vector<Settled> first;
    put_in_flight(40, first);
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ok("list_sessions").size(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
        std::this_thread::sleep_for(100ms);
    }
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return first.size() == 40; })) << first.size() << " von 40 beendet";
    }
    int attempts = 0, busy = 0;
    for (const auto& s : first) {
        EXPECT_FALSE(s.ok) << s.text;
        if (s.text == ran_out) ++attempts;
        else if (s.text.starts_with(kBusy)) ++busy;
        else ADD_FAILURE() << s.text;
        EXPECT_LT(s.after, lane_wait + attempt + 1s) << s.text;
    }
    EXPECT_GE(busy, 8);
    EXPECT_EQ(attempts, slow.accepted()); // every call that did not end busy reached the server
    EXPECT_TRUE(sockets_back_to(sockets)) << open_sockets() << " statt " << sockets;
    for (int i = 0; i < 20 && slow.open() != 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slow.open(), 0); // the server saw every connection closed

    // Every thread came back: 20 more calls each make their own attempt (4 of them after a short wait).
    const int before = slow.accepted();
    std::vector<Settled> next;
    put_in_flight(20, next);
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return next.size() == 20; })) << next.size() << " von 20 beendet";
    }
    for (const auto& s : next) EXPECT_EQ(s.text, ran_out);
    EXPECT_EQ(slow.accepted() - before, 20);
    EXPECT_TRUE(sockets_back_to(sockets)) << open_sockets() << " statt " << sockets;
}

// The same against a port whose connection attempts are dropped, run in a network namespace of its own (see
// below): no answer at all, not even a refusal.
class DroppedAttempts : public HungKnowledge {
public:
    void TestBody() override {
        constexpr int kPort = 43306;
        auto step = [](std::vector<std::string> args) {
            proc::RunOptions o;
            o.program = args.front();
            o.args.assign(args.begin() + 1, args.end());
            o.timeout = 10s;
            auto r = proc::run(o);
            ASSERT_TRUE(r.ok()) << args.front() << ": " << r.error();
            ASSERT_TRUE(r->success()) << args.front() << ": " << r->err;
        };
        step({"ip", "link", "set", "lo", "up"});
        step({"nft", "add", "table", "inet", "velmora"});
        step({"nft", "add", "chain", "inet", "velmora", "input", "{ type filter hook input priority 0 ; }"});
        step({"nft", "add", "rule", "inet", "velmora", "input", "tcp", "dport", std::to_string(kPort), "drop"});

        const int sockets = open_sockets();
        set("RIROVA_MYSQL_PORT", std::to_string(kPort));
        const auto t0 = std::chrono::steady_clock::now();
        auto alone = call("get_knowledge_categories");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, kConnectLimit - 500ms); // waited: nothing refused
        EXPECT_FALSE(alone.ok);
        expect_all_settle(kPort, 24, 3 * kConnectLimit);
        EXPECT_TRUE(sockets_back_to(sockets)) << open_sockets() << " statt " << sockets;
    }
};

// A host name whose look-up never gets an answer: the resolver of a namespace of its own asks a name server
// on loopback that swallows every query. The connect, look-up included, ends by its limit.
class SlowResolver : public HungKnowledge {
public:
    void TestBody() override {
        const auto dir = make_temp_dir("velmora-resolver-");
        write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        for (std::vector<std::string> args : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                              {"mount", "--bind", (dir / "resolv.conf").string(), "/etc/resolv.conf"}}) {
            proc::RunOptions o;
            o.program = args.front();
            o.args.assign(args.begin() + 1, args.end());
            o.timeout = 10s;
            auto r = proc::run(o);
            ASSERT_TRUE(r.ok() && r->success()) << args.front() << ": " << (r.ok() ? r->err : r.error());
        }
        const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

        set("RIROVA_MYSQL_HOST", "kb.velmora.test");
        set("RIROVA_MYSQL_PORT", "3306");
        kb::set_time_limit_cap(1500ms);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = call("test_knowledge_connection");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "Verbindungsfehler: Verbindungsaufbau zu kb.velmora.test:3306 nicht innerhalb von 1,5 s "
                           "abgeschlossen");
        ::close(dns);
        std::filesystem::remove_all(dir);
    }
};

// Registered only in the copy of this program that runs inside the namespace.
[[maybe_unused]] const bool kInNamespace = [] {
    const char* which = std::getenv("VELMORA_NETNS_TEST");
    if (!which) return false;
    if (std::string_view(which) == "resolver")
        ::testing::RegisterTest("HungKnowledgeInNamespace", "SlowResolver", nullptr, nullptr, __FILE__, __LINE__,
                                []() -> HungKnowledge* { return new SlowResolver; });
    else
        ::testing::RegisterTest("HungKnowledgeInNamespace", "DroppedAttempts", nullptr, nullptr, __FILE__,
                                __LINE__, []() -> HungKnowledge* { return new DroppedAttempts; });
    return true;
}();

// Runs the named test in a copy of this program inside a network (and mount) namespace of its own.
void run_in_namespace(const std::string& name, const std::string& which) {
    std::vector<std::string> ns = {"--net", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) ns.insert(ns.begin(), {"--user", "--map-root-user"});
    proc::RunOptions probe;
    probe.program = "unshare";
    probe.args = ns;
    probe.args.insert(probe.args.end(), {"--", "nft", "list", "ruleset"});
    probe.timeout = 10s;
    auto p = proc::run(probe);
    if (!p || !p->success())
        GTEST_SKIP() << "Kein eigenes Netzwerk-Namespace mit nft möglich (" << (p ? p->err : p.error())
                     << "): dieser Test braucht root (oder User-Namespaces), unshare und nft";
    proc::RunOptions inner;
    inner.program = "unshare";
    inner.args = ns;
    inner.args.insert(inner.args.end(), {"--", std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=HungKnowledgeInNamespace." + name});
    inner.env.push_back({"VELMORA_NETNS_TEST", which});
    inner.timeout = 90s;
    auto r = proc::run(inner);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success()) << r->status_text() << "\n" << r->out << r->err;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST_F(HungKnowledge, AHostNameThatIsNeverResolvedEndsByTheConnectLimit) { run_in_namespace("SlowResolver", "resolver"); }

// A namespace of our own, so the firewall rule reaches nothing outside this test.
TEST_F(HungKnowledge, LoopbackPortThatDropsConnectionAttempts) { run_in_namespace("DroppedAttempts", "dropped"); }

} // namespace
} // namespace velmora::testing
