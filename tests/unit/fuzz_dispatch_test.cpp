// Every registered command through the real dispatcher with hostile argument values, chosen by the
// argument's kind so that commands added later are covered as they come: each call must be answered, none
// may crash the process, error texts and log lines stay short, the database stays intact and a session made
// before is still listed afterwards.
//
// Commands that reach outside meet an environment of this test's own: a private MariaDB server with a
// database of the test's (the knowledge lines run to the end), an existing session with an agent session id
// that the session commands work on, a bridge stand-in that reads every command and floods its output and
// standard error, and stand-ins for dbus-send, ffmpeg, whisper-cli and piper that flood theirs. Nothing else
// is found: PATH holds only those stand-ins (no Xvfb, scrot, kill …), there is no display and no session or
// system bus, every HTTP(S) request goes to a proxy that refuses, and HOME, XDG_* and the temporary folder
// are this test's own. Everything the fixture changes in the process (environment, bridge launch) is put
// back afterwards. No command is left out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"
#include "knowledge/client.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/process.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "rirova/rirova.hpp"
#include "test_files.hpp"

namespace velmora::testing {
namespace {

using namespace std::string_literals;

// Calls in one run (CI default); VELMORA_FUZZ_CALLS changes it.
size_t planned_calls() {
    const char* v = std::getenv("VELMORA_FUZZ_CALLS");
    return v && *v ? std::strtoull(v, nullptr, 10) : 100'000;
}

json nested(int levels) {
    json v = "tief";
    for (int i = 0; i < levels; ++i) v = (i % 2) ? json::array({std::move(v)}) : json{{"k", std::move(v)}};
    return v;
}

// Stand-ins in the value tables: "missing" leaves the key out; "deep" puts a freshly built value nested far
// beyond any stack (copying such a value would recurse, so it is built in place each time).
const json kMissing = json::binary({0x4d});
const json kDeep = json::binary({0x44});
constexpr int kDeepLevels = 100'000;

struct Pools {
    std::vector<json> texts, integers, numbers, any, small_texts;
    json huge; // the 10 MB text, used once per argument

    Pools() {
        huge = std::string(10 * 1024 * 1024, 'A');
        small_texts = {"", "x", "\0"s, "a\0b\0"s, "'; DROP TABLE sessions; --", "\" OR 1=1 --", "%s%n%x",
                       "../../../../etc/passwd", "/dev/zero", "$(reboot)", "`id`", "C:\\con\\nul", "\n\r\t",
                       "\u202e\u200b", "🙂🙂", "\xED\xA0\x80" /* a lone surrogate's bytes */, "\xff\xfe",
                       "*", "**/*", "NaN", "-1", "18446744073709551616", std::string(16'000, 'z'),
                       // Longer than a shown value, short enough for every column of the knowledge table.
                       std::string(400, 'w'),
                       // A topic and a word of the knowledge fixture: searches, hints and topics find something.
                       "velmora kolibri server"};
        texts = small_texts;
        integers = {0, 1, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                    int64_t{1} << 53, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                    uint64_t{1} << 63, std::numeric_limits<uint64_t>::max(), 65535, 65536, 70000};
        numbers = {0.0, -0.0, 2.5, -1e-300, 1e308, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan("")}; // 1e309 does not parse: inf stands for it
        any = {nullptr, true, false, json::array(), json::object(), json::array({"a", 1, nullptr}),
               json{{"a", json::array({1, 2})}, {"b", {{"c", nullptr}}}}, nested(strict_json::kMaxDepth),
               nested(strict_json::kMaxDepth + 1), kDeep, json(std::vector<int>(50'000, 7))};
        for (auto& v : integers) any.push_back(v);
        for (auto& v : numbers) any.push_back(v);
        for (auto& v : small_texts) any.push_back(v);
        for (auto kind : {ArgKind::Text, ArgKind::Flag, ArgKind::Number, ArgKind::I32, ArgKind::I64, ArgKind::U64,
                          ArgKind::U16, ArgKind::Value, ArgKind::Texts, ArgKind::Record})
            by_kind[kind] = make_for_kind(kind);
    }

    std::map<ArgKind, std::vector<json>> by_kind;
    const std::vector<json>& for_kind(ArgKind kind) const { return by_kind.at(kind); }

  private:
    // Values of the kind's own type first (they reach the handler), then everything else.
    std::vector<json> make_for_kind(ArgKind kind) const {
        std::vector<json> own;
        switch (kind) {
        case ArgKind::Text: own = texts; break;
        case ArgKind::Flag: own = {true, false}; break;
        case ArgKind::Number: own = numbers; own.insert(own.end(), integers.begin(), integers.end()); break;
        case ArgKind::I32:
        case ArgKind::I64:
        case ArgKind::U64:
        case ArgKind::U16: own = integers; break;
        case ArgKind::Texts:
            own = {json::array(), json(small_texts), json::array({"a", 1}), json(std::vector<std::string>(10'000, "t"))};
            break;
        case ArgKind::Value:
        case ArgKind::Record: break;
        }
        own.push_back(kMissing);
        own.insert(own.end(), any.begin(), any.end());
        return own;
    }
};

// A value of each kind that the argument reader accepts.
json plain_value(ArgKind kind) {
    switch (kind) {
    case ArgKind::Text: return "fuzz";
    case ArgKind::Flag: return false;
    case ArgKind::Number: return 1.5;
    case ArgKind::I32:
    case ArgKind::I64:
    case ArgKind::U64:
    case ArgKind::U16: return 1;
    case ArgKind::Value: return json::object();
    case ArgKind::Texts: return json::array({"fuzz"});
    case ArgKind::Record: return json::object();
    }
    return nullptr;
}

// Finds an object that a record's own parser accepts, from its reasons alone: a missing field is added, and
// a field whose value has the wrong type gets the next candidate. Records of any later command work alike.
std::optional<json> learn_record(const RecordParser& parse) {
    const std::vector<json> candidates = {"fuzz", 0, false, 1.5, json::object(), json::array(), nullptr};
    json obj = json::object();
    std::string last;
    size_t next = 0;
    for (int round = 0; round < 200; ++round) {
        try {
            parse(obj);
            return obj;
        } catch (const ReadError& e) {
            std::string why = e.what();
            auto open = why.find("missing field `");
            auto variant = why.find("expected one of `");
            if (variant != std::string::npos && !last.empty()) {
                // An enumeration: its first name.
                obj[last] = why.substr(variant + 17, why.find('`', variant + 17) - variant - 17);
            } else if (open != std::string::npos) {
                last = why.substr(open + 15, why.find('`', open + 15) - open - 15);
                next = 0;
                obj[last] = candidates[next];
            } else if (!last.empty() && next + 1 < candidates.size()) {
                obj[last] = candidates[++next];
            } else {
                return std::nullopt;
            }
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

class FuzzDispatch : public AppTest {
protected:
    void drop_huge_rows() {
        auto g = app_.state<Database>()->lock();
        std::vector<std::string> tables;
        for (auto st = g->prepare("SELECT name FROM sqlite_master WHERE type = 'table'"); st.step();)
            tables.push_back(st.text(0));
        for (const auto& t : tables) {
            std::vector<std::string> cols;
            auto st = g->prepare("SELECT name FROM pragma_table_info(?1)");
            st.bind(1, t);
            while (st.step()) cols.push_back(st.text(0));
            for (const auto& c : cols)
                g->conn().exec_batch(fmt::format("DELETE FROM \"{}\" WHERE length(\"{}\") > 1000000;", t, c));
        }
    }

    static void SetUpTestSuite() {
        // Before any runtime thread of this suite exists.
        root_ = make_temp_dir("velmora-fuzz-env-").string();
        const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        node_ = find_program("node", original_path);
        std::filesystem::create_directories(root_ + "/bin");
        std::filesystem::create_directories(root_ + "/home");
        for (const char* k : kTouched) saved_env_.emplace_back(k, env_value(k));
        saved_launch_ = bridge_launch();
        knowledge_server(original_path);

        // Helper programs that fail or succeed at once and flood both of their outputs.
        const std::string flood = root_ + "/bin/flood";
        write_file(flood, "#!/bin/sh\n"
                          "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' 'y'\n"
                          "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' 'z' >&2\n"
                          "case \"$0\" in *dbus-send|*ffmpeg) exit 1 ;; esac\n");
        std::filesystem::permissions(flood, std::filesystem::perms::owner_all);
        for (const char* name : {"dbus-send", "ffmpeg", "whisper-cli", "piper"})
            std::filesystem::create_symlink(flood, root_ + "/bin/" + name);
        write_file(root_ + "/home/piper-model.onnx", "kein Modell");

        // The bridge stand-in: reads every command, and at each start floods its standard error and sends a
        // response and events whose values are far too long for a log line.
        const std::string huge(300'000, 'q');
        json steps = json::array();
        steps.push_back({{"err", huge + "\n"}});
        for (const json& line :
             {json{{"type", "response"}, {"id", huge}, {"result", huge}},
              json{{"type", "event"}, {"event", "ready"}, {"payload", json::object()}},
              json{{"type", "event"}, {"event", "agent-started"}, {"payload", {{"id", huge}}}},
              json{{"type", "event"}, {"event", "tool-start"}, {"payload", {{"id", huge}, {"tool", huge}}}},
              json{{"type", "event"}, {"event", "tool-end"}, {"payload", {{"id", huge}, {"success", false}}}},
              json{{"type", "event"}, {"event", "agent-stopped"}, {"payload", {{"id", huge}}}}})
            steps.push_back({{"out", line.dump() + "\n"}});
        // It ends with its input, so a bridge that a newer one replaced (its input closed) does not run on.
        write_file(root_ + "/bridge/scenario.json", json{{"read", true}, {"stay", false}, {"steps", steps}}.dump());
        std::filesystem::create_directories(root_ + "/bridge/bin");
        std::filesystem::create_directories(root_ + "/bridge/scripts");
        std::filesystem::create_symlink(std::string(VELMORA_SOURCE_DIR) + "/tests/fake-bridge/fake-bridge.js",
                                        root_ + "/bridge/scripts/rirova-bridge.js");
        BridgeLaunch launch;
        launch.exe_path = root_ + "/bridge/bin/velmora"; // its ../scripts holds the stand-in
        launch.source_dir = root_ + "/home";
        launch.cwd = root_ + "/home";
        launch.program = node_.empty() ? "node" : node_;
        set_bridge_launch(launch);

        const std::vector<std::pair<const char*, std::string>> set = {
            {"PATH", root_ + "/bin"},
            {"HOME", root_ + "/home"},
            {"XDG_DATA_HOME", root_ + "/home/data"},
            {"XDG_CONFIG_HOME", root_ + "/home/config"},
            {"XDG_CACHE_HOME", root_ + "/home/cache"},
            {"XDG_RUNTIME_DIR", root_ + "/home"},
            {"TMPDIR", root_ + "/home"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_ + "/kein-bus"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root_ + "/kein-bus"},
            {"RIROVA_MYSQL_HOST", kb_env_["KB_HOST"]},
            {"RIROVA_MYSQL_PORT", kb_env_["KB_PORT"]},
            {"RIROVA_MYSQL_USER", kb_env_["KB_USER"]},
            {"RIROVA_MYSQL_PASS", kb_env_["KB_PASS"]},
            {"RIROVA_MYSQL_DB", kb_db_},
            {"PIPER_MODEL", root_ + "/home/piper-model.onnx"},
            {"FAKE_BRIDGE_SCRIPT", root_ + "/bridge/scenario.json"},
            {"http_proxy", "http://127.0.0.1:9"},
            {"https_proxy", "http://127.0.0.1:9"},
            {"HTTP_PROXY", "http://127.0.0.1:9"},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"ALL_PROXY", "http://127.0.0.1:9"},
        };
        for (const auto& [k, v] : set) ::setenv(k, v.c_str(), 1);
        for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "NO_PROXY", "no_proxy", "APPIMAGE", "VELMORA_NIX_WRAPPER",
                              "VELMORA_BIN", "WHISPER_CPP_PATH", "PIPER_TTS_PATH", "OPENAI_API_KEY", "WHISPER_MODEL",
                              "FAKE_BRIDGE_RECORD", "MYSQL_UNIX_PORT", "RIROVA_BRIDGE_RECORD"})
            ::unsetenv(k);
    }
    static void TearDownTestSuite() {
        for (const auto& [k, v] : saved_env_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        saved_env_.clear();
        set_bridge_launch(saved_launch_);
        if (!kb_db_.empty() && !kb_env_.empty()) (void)kb_statement(kb_env_["KB_DB"], "DROP DATABASE IF EXISTS " + kb_db_);
        if (own_server_) {
            proc::RunOptions stop{.program = std::string(VELMORA_SOURCE_DIR) + "/tests/kb/kb_server.sh",
                                  .args = {"stop", root_ + "/kb"},
                                  .timeout = std::chrono::seconds(60)};
            (void)proc::run(stop);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void SetUp() override {
        ASSERT_FALSE(node_.empty()) << "node nicht gefunden (für die Bridge-Attrappe)";
        ASSERT_TRUE(kb_error_.empty()) << kb_error_;
        AppTest::SetUp();
    }
    void TearDown() override {
        // The bridge's reader threads hold the app: the bridge goes, and they with it, before the app does.
        if (auto st = app_.state<RirovaState>()) {
            auto g = st->lock();
            if (g->process) ::kill(*g->process, SIGKILL);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (bridge_readers_running() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        AppTest::TearDown();
    }

    // Every variable the fixture sets or removes (restored as they were).
    static constexpr const char* kTouched[] = {
        "PATH", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR",
        "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "RIROVA_MYSQL_HOST", "RIROVA_MYSQL_PORT",
        "RIROVA_MYSQL_USER", "RIROVA_MYSQL_PASS", "RIROVA_MYSQL_DB", "PIPER_MODEL", "FAKE_BRIDGE_SCRIPT",
        "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "DISPLAY", "WAYLAND_DISPLAY",
        "NO_PROXY", "no_proxy", "APPIMAGE", "VELMORA_NIX_WRAPPER", "VELMORA_BIN", "WHISPER_CPP_PATH",
        "PIPER_TTS_PATH", "OPENAI_API_KEY", "WHISPER_MODEL", "FAKE_BRIDGE_RECORD", "MYSQL_UNIX_PORT",
        "RIROVA_BRIDGE_RECORD"};

    static std::optional<std::string> env_value(const char* k) {
        const char* v = std::getenv(k);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    static std::string find_program(const std::string& name, const std::string& path) {
        std::stringstream dirs(path);
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
        return "";
    }

    // One statement on the database, through the app's own client, with the server's settings.
    static Result<std::vector<kb::Row>> kb_statement(const std::string& db, const std::string& sql) {
        KnowledgeConfig c;
        c.host = kb_env_["KB_HOST"];
        c.port = std::stoi(kb_env_["KB_PORT"]);
        c.user = kb_env_["KB_USER"];
        c.password = kb_env_["KB_PASS"];
        c.database = db;
        auto conn = kb::Pool(c).get();
        if (!conn) return err(conn.error());
        auto r = conn->query(sql, {});
        conn->close();
        return r;
    }

    // The test run's MariaDB server (the CTest fixture kb_server names it in VELMORA_KB_SERVER), or a server
    // of this suite's own when the tests run without CTest; then a database of this test's own with the
    // knowledge table and its fixture rows.
    static void knowledge_server(const std::string& original_path) {
        std::string env_file;
        if (const char* named = std::getenv("VELMORA_KB_SERVER")) {
            env_file = named;
        } else {
            proc::RunOptions start{.program = std::string(VELMORA_SOURCE_DIR) + "/tests/kb/kb_server.sh",
                                   .args = {"start", root_ + "/kb"},
                                   .env = {{"PATH", original_path + ":/usr/sbin"}},
                                   .timeout = std::chrono::seconds(300)};
            auto r = proc::run(start);
            own_server_ = true;
            if (!r || !r->success()) {
                kb_error_ = "Testserver für die Wissensbasis startet nicht: " +
                            (r ? utf8_lossy(r->out + r->err) : r.error());
                return;
            }
            env_file = root_ + "/kb/server.env";
        }
        std::stringstream in(read_file(env_file));
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) kb_env_[line.substr(0, eq)] = line.substr(eq + 1);
        if (!kb_env_.count("KB_PORT") || !kb_env_.count("KB_DB")) {
            kb_error_ = "keine Server-Angaben in " + env_file;
            return;
        }
        kb_db_ = "velmora_fuzz" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}());
        if (auto r = kb_statement(kb_env_["KB_DB"], "CREATE DATABASE " + kb_db_); !r) {
            kb_error_ = r.error();
            kb_db_.clear();
            return;
        }
        for (const char* script : {"/config/knowledge.sql", "/tests/kb/fixture.sql"}) {
            const std::string text = read_file(std::string(VELMORA_SOURCE_DIR) + script);
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find(";\n", start);
                if (end == std::string::npos) end = text.size();
                const std::string stmt = text.substr(start, end - start);
                start = end + 2;
                if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
                if (auto r = kb_statement(kb_db_, stmt); !r) {
                    kb_error_ = r.error() + "\n" + stmt;
                    return;
                }
            }
        }
    }

    static inline std::string root_, node_, kb_db_, kb_error_;
    static inline std::map<std::string, std::string> kb_env_;
    static inline bool own_server_ = false;
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    static inline BridgeLaunch saved_launch_;
};

struct Tally {
    std::mutex m;
    std::condition_variable cv;
    size_t sent = 0, answered = 0, ok = 0, twice = 0;
    size_t longest_error = 0;
    std::string longest_error_cmd;
};

TEST_F(FuzzDispatch, EveryCommandAnswersHostileArgumentsAndTheStoreStaysWhole) {
    {
        auto g = app_.state<Database>()->lock();
        // A hundred thousand commits: the file stays the real one, only without waiting for the disk.
        g->conn().exec_batch("PRAGMA synchronous=OFF;");
    }
    const std::string before = ok("create_session", {{"title", "Vorher angelegt"}})["id"];
    // The session the session commands work on (never deleted by them), with an agent session id, so that
    // resuming, setting its id and sending a message reach their log lines.
    const std::string existing = ok("create_session", {{"title", "Bestehende Session"}})["id"];
    ok("set_rirova_session_id", {{"sessionId", existing}, {"rirovaSessionId", "agent-sitzung-1"}});

    const Pools pools;
    const size_t target = planned_calls();
    Tally tally;
    constexpr size_t kInFlight = 64;

    auto send = [&](const std::string& name, json args) {
        {
            std::unique_lock l(tally.m);
            tally.cv.wait(l, [&] { return tally.sent - tally.answered < kInFlight; });
            ++tally.sent;
        }
        auto once = std::make_shared<std::atomic<bool>>(false);
        reg_.dispatch(app_, name, args, [&tally, once, name](bool ok, const json& v) {
            std::lock_guard l(tally.m);
            if (once->exchange(true)) {
                ++tally.twice;
                return;
            }
            ++tally.answered;
            if (ok) ++tally.ok;
            if (!ok && v.is_string() && v.get_ref<const std::string&>().size() > tally.longest_error) {
                tally.longest_error = v.get_ref<const std::string&>().size();
                tally.longest_error_cmd = name;
            }
            tally.cv.notify_all();
        });
    };

    // Every command, with arguments its reader accepts (records learnt from their parsers).
    struct Target {
        std::string name;
        std::vector<ArgSpec> specs;
        json base;
    };
    std::vector<Target> targets;
    std::string unlearnt;
    for (const auto& name : reg_.names()) {
        const Command* cmd = reg_.find(name);
        Target t{name, cmd->args, json::object()};
        for (const auto& spec : cmd->args) {
            if (spec.kind == ArgKind::Record) {
                auto rec = learn_record(spec.record);
                if (!rec) unlearnt += name + "." + spec.key + " ";
                t.base[spec.key] = rec.value_or(json::object());
            } else if (spec.kind == ArgKind::Text &&
                       (spec.key == "sessionId" ||
                        (spec.key == "id" && name.find("session") != std::string::npos && !name.starts_with("delete_")))) {
                t.base[spec.key] = existing;
            } else {
                t.base[spec.key] = plain_value(spec.kind);
            }
        }
        targets.push_back(std::move(t));
    }
    ASSERT_GT(targets.size(), 50u);
    EXPECT_EQ(unlearnt, "") << "Record-Argumente, deren Felder der Test nicht erschließen kann";

    // (v by value and moved: a deep record built by an inner `with` must not be copied.)
    auto with = [](json args, const std::string& key, json v) {
        if (v == kMissing)
            args.erase(key);
        else if (v == kDeep)
            args[key] = nested(kDeepLevels);
        else
            args[key] = std::move(v);
        return args;
    };

    // The log goes to a file while the calls run; it is read back even when the body throws.
    struct Capture {
        Capture() { ::testing::internal::CaptureStdout(); }
        ~Capture() {
            if (!done) ::testing::internal::GetCapturedStdout();
        }
        std::string take() {
            done = true;
            return ::testing::internal::GetCapturedStdout();
        }
        bool done = false;
    } capture;
    const auto started = std::chrono::steady_clock::now();
    // 1. Each argument of each command with each value of the table, the others plain; the 10 MB text once.
    for (const auto& t : targets) {
        send(t.name, t.base);
        send(t.name, json::array({1, 2}));      // not an object at all
        send(t.name, nested(kDeepLevels));      // deep in place of the whole argument object
        bool huge_sent = false;
        for (const auto& spec : t.specs) {
            // The 10 MB text in the first text argument (more would only fill the disk).
            if (spec.kind == ArgKind::Text && !huge_sent) {
                send(t.name, with(t.base, spec.key, pools.huge));
                huge_sent = true;
            }
            for (const auto& v : pools.for_kind(spec.kind)) send(t.name, with(t.base, spec.key, v));
            if (spec.kind == ArgKind::Record) {
                // Each field of the learnt record with each value.
                const json& rec = t.base[spec.key];
                for (const auto& [field, _] : rec.items())
                    for (const auto& v : pools.any) send(t.name, with(t.base, spec.key, with(rec, field, v)));
            }
        }
    }
    // Rows that took a 10 MB text would make every later listing copy it: they go (by any table and column),
    // once every call so far is answered.
    {
        std::unique_lock l(tally.m);
        tally.cv.wait_for(l, std::chrono::seconds(120), [&] { return tally.answered == tally.sent; });
    }
    drop_huge_rows();
    // 2. Random mixtures until the planned number of calls: every argument hostile at once.
    std::mt19937_64 rng(20240517);
    int deep_left = 300; // building a value that deep takes a while; the first pass had each place once
    while (tally.sent < target) {
        const auto& t = targets[rng() % targets.size()];
        json args = t.base;
        for (const auto& spec : t.specs) {
            const auto& values = pools.for_kind(spec.kind);
            const json& v = values[rng() % values.size()];
            if (v == kDeep && --deep_left < 0) continue;
            args = with(std::move(args), spec.key, v);
            if (spec.kind == ArgKind::Record && rng() % 2) {
                json rec = t.base[spec.key];
                for (const auto& [field, _] : t.base[spec.key].items())
                    if (rng() % 3 == 0) rec = with(std::move(rec), field, pools.any[rng() % pools.any.size()]);
                args[spec.key] = std::move(rec);
            }
        }
        send(t.name, std::move(args));
    }
    bool all_answered;
    {
        std::unique_lock l(tally.m);
        all_answered = tally.cv.wait_for(l, std::chrono::seconds(120), [&] { return tally.answered == tally.sent; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string log = capture.take();

    // Lines that show an outside value, each reached, and each short: where the store or the knowledge
    // table would refuse a value as long as the general limit, the line's own limit shows the cut.
    struct Marked {
        const char* start;
        size_t limit;
        size_t seen = 0, longest = 0;
    } marked[] = {
        {"🔍 Wissensbasis-Suche '", 320},
        {"💾 Wissen gespeichert: ", 320},
        {"🆕 Neues Fehler-Pattern in KB gespeichert: ", 320},
        {"🔀 Projekt-Wechsel erkannt: ", 1024},
        {"🔗 Rirova Session-ID gesetzt: ", 1024},
        {"🔗 Session fortsetzen mit Rirova-ID: ", 1024},
        {"▶️ Session fortgesetzt: ", 1024},
        {"🔧 Tool Start: ", 1024},
        {"🤖 Agent gestartet: ", 512},
        {"📬 Response für ", 3072},
        {"🔌 Bridge stderr: ", 3072},
        {"🎤 Transkription (lokal): ", 3072},
    };
    size_t longest_line = 0, lines = 0, tool_hint_lines = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l); ++lines) {
        longest_line = std::max(longest_line, l.size());
        for (auto& m : marked)
            if (l.starts_with(m.start)) ++m.seen, m.longest = std::max(m.longest, l.size());
        if (l.find(" Wissens-Hints geladen für Tool '") != std::string::npos) ++tool_hint_lines;
    }
    for (const auto& m : marked) {
        EXPECT_GT(m.seen, 0u) << "nie erreicht: " << m.start;
        EXPECT_LE(m.longest, m.limit) << m.start;
    }
    EXPECT_GT(tool_hint_lines, 0u) << "nie erreicht: Wissens-Hints für ein Tool";

    std::lock_guard l(tally.m);
    std::printf("Fuzz: %zu Befehle, %zu Aufrufe in %.1f s, %zu beantwortet (%zu ok), %zu offen, %zu doppelt, "
                "längster Fehlertext %zu Bytes (%s), %zu Log-Zeilen, längste %zu Bytes\n",
                targets.size(), tally.sent, seconds, tally.answered, tally.ok, tally.sent - tally.answered,
                tally.twice, tally.longest_error, tally.longest_error_cmd.c_str(), lines, longest_line);
    EXPECT_TRUE(all_answered);
    EXPECT_GE(tally.sent, target);
    EXPECT_EQ(tally.twice, 0u);
    EXPECT_LE(tally.longest_error, 4096u) << tally.longest_error_cmd;
    EXPECT_LE(longest_line, 8192u);

    // The store is whole and still holds what was there before.
    {
        auto g = app_.state<Database>()->lock();
        auto st = g->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "ok");
    }
    json listed = ok("list_sessions", {{"limit", 100'000'000}});
    bool found = false;
    for (const auto& s : listed) found = found || (s.is_object() && s.value("id", "") == before);
    EXPECT_TRUE(found) << "die vorher angelegte Session fehlt";
    // The knowledge session and the hint cache are the process's: nothing of this run stays in them.
    ok("reset_kb_session");
    ok("invalidate_kb_cache");
}

} // namespace
} // namespace velmora::testing
