// Hostile input at the boundary: NUL in every stored text, nesting without bound, huge values echoed or
// logged, the lock order of the permission commands, private data files, and library texts that name
// what failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"
#include "db/store_setup.hpp"
#include "guard/guard.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "rirova/bridge_message.hpp"
#include "rirova/rirova.hpp"

namespace velmora::testing {
namespace {

using namespace std::string_literals;

// Whether some string anywhere in v holds s.
bool holds(const json& v, const std::string& s) {
    if (v.is_string()) return v.get_ref<const std::string&>().find(s) != std::string::npos;
    if (!v.is_structured()) return false;
    for (const auto& c : v)
        if (holds(c, s)) return true;
    return false;
}

json nested(int levels, json leaf = 1) {
    json v = std::move(leaf);
    for (int i = 0; i < levels; ++i) v = json::array({std::move(v)});
    return v;
}

TEST_F(AppTest, NulInEveryStoredTextIsReadBackByteForByteAfterARestart) {
    const std::string t = "vor\0nach\0"s;
    json session = ok("create_session", {{"title", t}, {"workingDir", t}});
    const std::string sid = session["id"];
    ok("save_message", {{"message",
                         {{"id", "m1"}, {"session_id", sid}, {"role", "assistant"}, {"content", t}, {"model", t},
                          {"agent_id", nullptr}, {"timestamp", "2024-01-01T00:00:00Z"}}}});
    ok("set_setting", {{"key", "notiz"}, {"value", t}});
    ok("set_sticky_context", {{"key", "hinweis"}, {"value", t}});
    ok("save_memory_entry", {{"entry",
                              {{"id", "e1"}, {"category", "Preference"}, {"key", t}, {"value", t}, {"sticky", true},
                               {"auto_load", true}, {"last_used", nullptr}, {"use_count", 0}}}});
    ok("add_audit_entry", {{"category", "setting"}, {"action", "update"}, {"itemId", t}, {"itemName", t},
                           {"oldValue", t}, {"newValue", {{"v", t}}}, {"reason", t}, {"autoCorrected", false}});
    ok("add_permission", {{"pattern", t}, {"permissionType", "permanent"}, {"action", "deny"}});
    ok("save_project", {{"project",
                         {{"id", "p1"}, {"name", t}, {"working_dir", std::filesystem::temp_directory_path().string()}, {"rirova_md_path", nullptr},
                          {"description", t}, {"last_used", "2024-01-01 00:00:00"},
                          {"created_at", "2024-01-01 00:00:00"}, {"session_count", 0}}}});

    // A new process on the same file: every reader finds the text whole.
    FakeApp restarted;
    open_app(restarted);
    load_permanent_permissions(restarted);
    for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
             {"list_sessions", json::object()},
             {"get_active_session", json::object()},
             {"get_session", {{"id", sid}}},
             {"load_messages", {{"sessionId", sid}}},
             {"get_all_settings", json::object()},
             {"get_setting", {{"key", "notiz"}}},
             {"list_sticky_context", json::object()},
             {"list_memory_entries", json::object()},
             {"get_sticky_memory_entries", json::object()},
             {"get_audit_log", json::object()},
             {"get_permissions", json::object()},
             {"list_projects", json::object()},
         }) {
        SCOPED_TRACE(cmd);
        json reply = ok_on(restarted, cmd, args);
        EXPECT_TRUE(holds(reply, t)) << reply.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // A guard check compares the whole pattern, NUL included.
    json verdict = ok_on(restarted, "check_action", {{"tool", "Bash"}, {"command", t}});
    EXPECT_EQ(verdict["allowed"], false);
}

TEST_F(AppTest, AnErrorTextIsNotCutAtANul) {
    auto r = call("set_agent_mode", {{"mode", "a\0b"s}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>(), "Ungültiger Modus: a\0b. Verfügbar: solo, handlanger, experten, auto"s);
}

TEST_F(AppTest, ValuesNestedBeyondTheLimitAreRefusedByKey) {
    const int limit = strict_json::kMaxDepth;
    auto audit = [&](json old_value) {
        return call("add_audit_entry", {{"category", "setting"}, {"action", "update"}, {"itemId", "i"},
                                        {"itemName", "n"}, {"oldValue", std::move(old_value)},
                                        {"autoCorrected", false}});
    };
    EXPECT_TRUE(audit(nested(limit)).ok);
    auto refused = audit(nested(limit + 1));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, fmt::format("invalid args `oldValue` for command `add_audit_entry`: Wert zu tief "
                                         "verschachtelt (mehr als {} Ebenen)",
                                         limit));
    // The stored value at the limit reads back.
    EXPECT_TRUE(holds(ok("get_audit_log"), "n"));

    // Far deeper than any recursion would survive: refused for records, values and lists alike, and an
    // unknown member that deep is simply not looked at.
    // (Built in place each time: copying such a value would itself recurse.)
    auto deep_args = [](const std::string& key) {
        json args = json::object();
        args[key] = nested(100'000);
        return args;
    };
    for (auto [cmd, key] : std::vector<std::pair<std::string, std::string>>{
             {"save_message", "message"}, {"save_memory_entry", "entry"}, {"update_session", "session"}}) {
        auto r = call(cmd, deep_args(key));
        ASSERT_FALSE(r.ok) << cmd;
        EXPECT_NE(r.value.get<std::string>().find("zu tief verschachtelt"), std::string::npos) << r.value;
    }
    EXPECT_TRUE(call("get_db_stats", deep_args("unbekannt")).ok);
}

TEST_F(AppTest, BridgeLinesNestedBeyondTheLimitAreDropped) {
    const int limit = strict_json::kMaxDepth;
    auto line = [](int payload_levels) {
        return R"({"type":"event","event":"tief","payload":)" + nested(payload_levels).dump() + "}";
    };
    EXPECT_TRUE(parse_bridge_message(line(limit - 1)).has_value());
    EXPECT_FALSE(parse_bridge_message(line(limit)).has_value());
    std::string hostile = R"({"type":"event","event":"tief","payload":)" + std::string(300'000, '[');
    EXPECT_FALSE(parse_bridge_message(hostile).has_value());
    handle_bridge_line(app_, hostile);
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(AppTest, HugeValuesAreEchoedAndLoggedCut) {
    const std::string huge(10'000'000, 'x');
    ::testing::internal::CaptureStdout();
    struct Case {
        const char* cmd;
        json args;
        std::string begins, ends;
    };
    const std::vector<Case> cases = {
        {"set_agent_mode", {{"mode", huge}}, "Ungültiger Modus: xxx", "…. Verfügbar: solo, handlanger, experten, auto"},
        {"list_sessions", {{"limit", huge}}, "invalid args `limit` for command `list_sessions`: invalid type: string \"xx",
         "x…\", expected u64"},
        {"resume_session", {{"id", huge}}, "Session xxx", "x… nicht gefunden"},
        {"switch_project", {{"projectId", huge}}, "Projekt 'xxx", "x…' nicht gefunden"},
        {"add_audit_entry",
         {{"category", huge}, {"action", "create"}, {"itemId", "i"}, {"itemName", "n"}, {"autoCorrected", false}},
         "Unbekannte Kategorie: xxx", "x…"},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        ASSERT_FALSE(r.ok) << c.cmd;
        const std::string e = r.value.get<std::string>();
        EXPECT_LT(e.size(), 1000u) << c.cmd;
        EXPECT_EQ(e.rfind(c.begins, 0), 0u) << e;
        EXPECT_TRUE(e.size() >= c.ends.size() && e.compare(e.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
            << e;
    }
    Reply unknown = invoke(reg_, app_, huge, json::object());
    EXPECT_LT(unknown.value.get<std::string>().size(), 1000u);
    // Logged values: a title, a sticky key, a memory key and a context failure.
    ok("create_session", {{"title", huge}});
    ok("set_sticky_context", {{"key", huge}, {"value", "v"}});
    ok("log_context_failure", {{"sessionId", "s"}, {"contextType", huge}, {"expected", huge}, {"actual", huge}});
    std::string out = ::testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    size_t longest = 0;
    for (std::string l; std::getline(lines, l);) longest = std::max(longest, l.size());
    EXPECT_GT(longest, 0u);
    EXPECT_LT(longest, 2000u);
}

TEST_F(AppTest, PermissionCommandsAndTheStartLoadTakeTheLocksInOneOrder) {
    // Before, the load took Database then GuardRails and the commands the other way: two threads doing both
    // would deadlock. Here they run side by side and must finish.
    std::atomic<bool> stop{false};
    auto loader = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200 && !stop; ++i) load_permanent_permissions(app_);
    });
    auto adder = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            auto id = call("add_permission", {{"pattern", fmt::format("p{}", i)}, {"permissionType", "permanent"},
                                              {"action", "allow"}});
            if (id.ok) call("remove_permission", {{"id", id.value}});
        }
    });
    bool done = loader.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                adder.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stop = true;
    ASSERT_TRUE(done) << "Verklemmung zwischen GuardRails und Database";
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DataFiles, FolderAndDatabaseFilesArePrivateAndTightenedAtStart) {
    auto root = make_temp_dir("velmora-modes-");
    const mode_t old_mask = ::umask(022);
    DataDirSource src;
    src.xdg_data_home = (root / "data").string();
    src.identifier = "velmora-test";
    const auto dir = root / "data" / "velmora-test";
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "earlier files readable for others" : "fresh");
        if (existing) {
            ::chmod(dir.c_str(), 0755);
            for (const char* f : {"velmora.db", "velmora.db-wal", "velmora.db-shm"}) ::chmod((dir / f).c_str(), 0644);
        }
        FakeApp app;
        auto r = open_store(app, src);
        ASSERT_TRUE(r.ok()) << r.error();
        { // a write, so that the -wal and -shm files exist
            auto g = app.state<Database>()->lock();
            g->set_setting("x", "y");
        }
        EXPECT_EQ(mode_of(dir), 0700u);
        for (const char* f : {"velmora.db", "velmora.db-wal", "velmora.db-shm"})
            EXPECT_EQ(mode_of(dir / f), 0600u) << f;
    }
    ::umask(old_mask);
    std::filesystem::remove_all(root);
}

TEST(RegistryErrors, ALibraryTextNamesTheCommandOwnTextsStayAsTheyAre) {
    Registry reg;
    reg.add("wirft_bibliothek", {}, [](App&, const Args&) -> Result<json> { throw std::out_of_range("vector"); });
    reg.add("wirft_eigenen", {}, [](App&, const Args&) -> Result<json> { throw CommandError("Eigener Text"); });
    FakeApp app;
    EXPECT_EQ(invoke(reg, app, "wirft_bibliothek").value, "Interner Fehler im Befehl wirft_bibliothek: vector");
    EXPECT_EQ(invoke(reg, app, "wirft_eigenen").value, "Eigener Text");
}

} // namespace
} // namespace velmora::testing
