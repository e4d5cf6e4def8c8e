// Knowledge calls to a server that never answers, through the real commands: one that accepts and never
// greets, and a loopback port whose connection attempts a firewall rule drops (in a network namespace of the
// test's own). Every call settles with a German error that names the server, nothing is left open, and the
// store answers at once while dozens of them are in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A knowledge call gets a thread of the knowledge lane within this, and gives up a connection after this.
constexpr auto kConnectLimit = std::chrono::seconds(kb::kConnectTimeoutSeconds);

// The count of open sockets comes back to `before` (a hint's connection attempt may outlive its wait by up to
// a connection time-out).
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
        env_.reset();
        AppTest::TearDown();
    }
    void set(const std::string& name, const std::string& value) { env_->set(name, value); }

    // Puts `n` knowledge calls of every kind in flight against port; while they wait, the store must answer
    // within a few hundred ms. Then every call must settle within `limit`: the hints with nothing to show,
    // every other call with "Verbindungsfehler" naming the server.
    void expect_all_settle(int port, int n, std::chrono::seconds limit) {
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
            EXPECT_NE(text.find(where), std::string::npos) << s.command << ": " << text;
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

// Registered only in the copy of this program that runs inside the namespace.
[[maybe_unused]] const bool kInNamespace = [] {
    if (!std::getenv("VELMORA_NETNS_TEST")) return false;
    ::testing::RegisterTest("HungKnowledgeInNamespace", "DroppedAttempts", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> HungKnowledge* { return new DroppedAttempts; });
    return true;
}();

TEST_F(HungKnowledge, LoopbackPortThatDropsConnectionAttempts) {
    // A namespace of our own, so the firewall rule reaches nothing outside this test.
    std::vector<std::string> ns = {"--net"};
    if (::geteuid() != 0) ns = {"--user", "--map-root-user", "--net"};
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
                                         "--gtest_filter=HungKnowledgeInNamespace.DroppedAttempts"});
    inner.env.push_back({"VELMORA_NETNS_TEST", "1"});
    inner.timeout = 90s;
    auto r = proc::run(inner);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success()) << r->status_text() << "\n" << r->out << r->err;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

} // namespace
} // namespace velmora::testing
