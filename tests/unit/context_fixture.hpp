/*
 * Gives each test its own database file and two ways into it. SetUp makes a fresh directory, opens
 * the database there, moves it into the app's state and fills the registry. After that, call
 * dispatches a command by name through the registry, while exec, schema and memory lock the same
 * connection and write to it directly, so a test can plant rows and then read them through the
 * commands.
 */
#pragma once
// A real velmora.db in a temporary directory, registered into a FakeApp, with the context commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "context/context.hpp"
#include "db/database.hpp"
#include "fake_app.hpp"

namespace velmora::testing {

class ContextDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test processes running in parallel, the counter separates tests
        // within one process: the first directory ends in "-0", the next in "-1".
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-ctx-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        auto db = Database::open((dir_ / "velmora.db").string());
        ASSERT_TRUE(db.ok()) << db.error();
        app.states().emplace<Database>(std::move(db).value());
        register_context_commands(reg);
    }
    void TearDown() override {
        // With an error code remove_all reports a failed removal instead of throwing, so cleanup
        // can't fail a test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs SQL directly on the app's connection.
    void exec(const std::string& sql) {
        auto g = app.state<Database>()->lock();
        g->conn().exec_batch(sql);
    }
    void schema() {
        auto g = app.state<Database>()->lock();
        ensure_context_schema(g->conn());
    }
    Reply call(const std::string& name, const json& args = json::object()) { return invoke(reg, app, name, args); }
    void set(const std::string& key, const std::string& value, int priority = 2) {
        // A failed assertion returns from this helper only; the calling test goes on.
        auto r = call("set_sticky_context", {{"key", key}, {"value", value}, {"priority", priority}});
        ASSERT_TRUE(r.ok) << r.value;
    }
    void memory(const std::string& key, const std::string& category, const std::string& value, bool auto_load,
                bool sticky = false) {
        auto g = app.state<Database>()->lock();
        g->prepare("INSERT INTO memory (id, category, key, value, sticky, auto_load, last_used, use_count) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 0)")
            .bind_all("m-" + key, category, key, value, sticky, auto_load)
            .run();
    }
    std::string dump(const json& v) { return v.dump(); }

    FakeApp app;
    Registry reg;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path dir_;
};

} // namespace velmora::testing
