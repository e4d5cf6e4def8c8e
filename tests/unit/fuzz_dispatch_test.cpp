// Every registered command through the real dispatcher with hostile argument values, chosen by the
// argument's kind so that commands added later are covered as they come: each call must be answered, none
// may crash the process, error texts and log lines stay short, the database stays intact and a session made
// before is still listed afterwards.
//
// Commands that reach outside meet an environment that points them at nothing: PATH is an empty folder (no
// node, Xvfb, dbus-send, ffmpeg, kill …), no display, no session or system bus, the MySQL host is a socket
// that does not exist, every HTTP(S) request goes to a proxy that refuses, the bridge script is not found,
// and HOME, XDG_* and the temporary folder are this test's own. No command is left out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "app_fixture.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "rirova/rirova.hpp"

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
                       "*", "**/*", "NaN", "-1", "18446744073709551616", std::string(16'000, 'z')};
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
        // Before any runtime thread exists in this process.
        root_ = make_temp_dir("velmora-fuzz-env-").string();
        std::filesystem::create_directories(root_ + "/bin");
        std::filesystem::create_directories(root_ + "/home");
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
            {"RIROVA_MYSQL_HOST", "localhost"},
            {"MYSQL_UNIX_PORT", root_ + "/kein-mysql.sock"},
            {"http_proxy", "http://127.0.0.1:9"},
            {"https_proxy", "http://127.0.0.1:9"},
            {"HTTP_PROXY", "http://127.0.0.1:9"},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"ALL_PROXY", "http://127.0.0.1:9"},
        };
        for (const auto& [k, v] : set) ::setenv(k, v.c_str(), 1);
        for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "NO_PROXY", "no_proxy", "APPIMAGE",
                              "VELMORA_NIX_WRAPPER", "VELMORA_BIN", "WHISPER_CPP_PATH", "PIPER_TTS_PATH",
                              "OPENAI_API_KEY"})
            ::unsetenv(k);
        BridgeLaunch launch;
        launch.exe_path = root_ + "/bin/velmora"; // no script beside it, none in the source tree below
        launch.source_dir = root_ + "/home";
        launch.cwd = root_ + "/home";
        set_bridge_launch(launch);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    static inline std::string root_;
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

    size_t longest_line = 0, lines = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l); ++lines) longest_line = std::max(longest_line, l.size());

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
}

} // namespace
} // namespace velmora::testing
