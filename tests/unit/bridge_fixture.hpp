#pragma once
// Shared set-up for the bridge tests: a temporary tree holding scripts/rirova-bridge.js (the real bridge
// script or the fake one), a FakeApp with the bridge's managed state and a real SQLite file, and log capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "db/database.hpp"
#include "fake_app.hpp"
#include "hooks/hooks.hpp"
#include "app/commands.hpp"
#include "rirova/rirova.hpp"
#include "test_files.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

inline std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

inline bool contains_line(const std::string& log, const std::string& line) {
    for (const auto& l : lines_of(log))
        if (l == line) return true;
    return false;
}

inline size_t count_lines(const std::string& log, const std::string& line) {
    size_t n = 0;
    for (const auto& l : lines_of(log))
        if (l == line) ++n;
    return n;
}

template <class F> bool wait_until(F&& f, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds a '/', which would make a folder inside a folder that TearDown
        // does not remove.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        root_ = fs::temp_directory_path() / ("velmora-bridge-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        app_.states().emplace<RirovaState>();
        app_.states().emplace<HookManager>(HookManager::with_defaults());
        register_all_commands(reg_);
        BridgeLaunch l;
        l.exe_path = (root_ / "bin" / "velmora").string();
        l.source_dir = (root_ / "no-source").string();
        l.cwd = (root_ / "no-cwd").string();
        l.write_timeout = std::chrono::milliseconds(5000);
        set_bridge_launch(l);
        // No knowledge base: hints find a closed port at once, the same way on every machine.
        ::setenv("RIROVA_MYSQL_HOST", "127.0.0.1", 1);
        ::setenv("RIROVA_MYSQL_PORT", "1", 1);
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }

    void TearDown() override {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        if (auto st = app_.state<RirovaState>()) {
            auto g = st->lock();
            if (g->process) ::kill(*g->process, SIGKILL);
            g->stdin.reset();
        }
        // The reader threads hold the app: let them finish before it goes.
        wait_until([] { return bridge_readers_running() == 0; });
        log();
        // GoogleTest writes its failure messages to stdout, which was captured: show them with the log.
        if (HasFailure()) std::fprintf(stderr, "---- captured output ----\n%s---- end ----\n", log_.c_str());
        fs::remove_all(root_);
    }

    // Everything logged so far (ends the capture; later calls give the same text).
    std::string log() {
        if (capturing_) {
            wait_until([] { return bridge_readers_running() == 0; }, std::chrono::milliseconds(0));
            log_ = ::testing::internal::GetCapturedStdout();
            capturing_ = false;
        }
        return log_;
    }

    void use_database() {
        auto db = Database::open((root_ / "velmora.db").string());
        ASSERT_TRUE(db.ok()) << db.error();
        app_.states().emplace<Database>(std::move(*db));
    }
    const Database& db_unlocked() { return app_.state<Database>()->unlocked(); }
    void add_session(const std::string& id, const char* rirova_id, const std::string& updated,
                     const std::string& status = "active") {
        auto st = db_unlocked().prepare(
            "INSERT INTO sessions (id, rirova_session_id, title, status, created_at, updated_at) VALUES (?1, ?2, 't', ?3, ?4, ?4)");
        st.bind(1, id);
        if (rirova_id) st.bind(2, std::string(rirova_id));
        else st.bind_null(2);
        st.bind(3, status);
        st.bind(4, updated);
        st.run();
    }
    void set_setting(const std::string& k, const std::string& v) {
        auto st = db_unlocked().prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, 'x')");
        st.bind_all(k, v);
        st.run();
    }
    // What a query's first column holds, row by row.
    std::vector<std::string> column(const std::string& sql) {
        auto st = db_unlocked().prepare(sql);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    }
    void exec(const std::string& sql) { db_unlocked().conn().exec_batch(sql); }

    // Installs the real bridge script (with the stand-in agent) as scripts/rirova-bridge.js.
    void use_real_bridge() {
        fs::create_directories(root_ / "scripts");
        fs::create_symlink(fs::path(VELMORA_SOURCE_DIR) / "scripts" / "rirova-bridge.js",
                           root_ / "scripts" / "rirova-bridge.js");
        fs::create_symlink(fs::path(VELMORA_SOURCE_DIR) / "scripts" / "agents", root_ / "scripts" / "agents");
        ::setenv("RIROVA_BRIDGE_RECORD", record_path().c_str(), 1);
    }
    // Installs the fake bridge with the given scenario.
    void use_fake_bridge(const std::string& scenario_json) {
        fs::create_directories(root_ / "scripts");
        fs::create_symlink(fs::path(VELMORA_SOURCE_DIR) / "tests" / "fake-bridge" / "fake-bridge.js",
                           root_ / "scripts" / "rirova-bridge.js");
        write_file(root_ / "scenario.json", scenario_json);
        ::setenv("FAKE_BRIDGE_SCRIPT", (root_ / "scenario.json").c_str(), 1);
        ::setenv("FAKE_BRIDGE_RECORD", record_path().c_str(), 1);
    }
    std::string record_path() const { return (root_ / "received.jsonl").string(); }
    std::vector<json> received() const {
        std::vector<json> out;
        for (const auto& l : lines_of(read_file(record_path()))) out.push_back(json::parse(l));
        return out;
    }
    bool bridge_registered() { return app_.state<RirovaState>()->lock()->stdin != nullptr; }
    std::optional<pid_t> bridge_pid() { return app_.state<RirovaState>()->lock()->process; }
    void remember_pid() {
        if (auto p = bridge_pid()) pids_.push_back(*p);
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : app_.events()) out.push_back(e.name);
        return out;
    }

    fs::path root_;
    FakeApp app_;
    Registry reg_;
    std::vector<pid_t> pids_;
    bool capturing_ = false;
    std::string log_;
};

} // namespace velmora::testing
