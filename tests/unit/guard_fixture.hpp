#pragma once
// A real database file in a fresh temporary directory, registered in a FakeApp together with GuardRails,
// and a registry holding the guard-rail, audit and memory commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "db/database.hpp"
#include "fake_app.hpp"
#include "guard/guard.hpp"
#include "memory/memory.hpp"

namespace velmora::testing {

// The order of the risk names, for "at least as risky as".
inline int rank(const std::string& risk) {
    if (risk == "safe") return 0;
    if (risk == "moderate") return 1;
    if (risk == "critical") return 2;
    return 3;
}

// A tool action as check_action takes it.
struct Action {
    std::string tool, command;
    std::optional<std::string> path;
};
inline Action bash(std::string c) {
    return {"Bash", std::move(c), {}};
}

// A session rule, as add_permission makes one.
inline Permission session_rule(std::string id, std::string pattern,
                               PermissionAction action = PermissionAction::Allow,
                               std::optional<std::string> path_pattern = std::nullopt) {
    Permission p;
    p.id = std::move(id);
    p.pattern = std::move(pattern);
    p.path_pattern = std::move(path_pattern);
    p.action = action;
    p.permission_type = PermissionType::Session;
    p.created_at = "2026-12-14T18:30:05+01:00";
    return p;
}

inline std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-guard-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

class GuardFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        db_path_ = (dir_ / "velmora.db").string();
        register_guard_commands(reg_);
        register_audit_commands(reg_);
        register_memory_commands(reg_);
        open_app(app_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Opens the database file (again) and registers it and fresh GuardRails in the app.
    void open_app(FakeApp& app) {
        auto db = Database::open(db_path_);
        ASSERT_TRUE(db.ok()) << db.error();
        app.states().emplace<Database>(std::move(*db));
        app.states().emplace<GuardRails>(GuardRails::with_defaults());
    }

    // Runs raw SQL on the app's database (stands in for another program editing the file).
    void exec(const std::string& sql) {
        auto g = app_.state<Database>()->lock();
        g->conn().exec_batch(sql);
    }

    Reply call(const std::string& cmd, const json& args = json::object()) {
        return invoke(reg_, app_, cmd, args);
    }
    json ok(const std::string& cmd, const json& args = json::object()) {
        auto r = call(cmd, args);
        EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
        return r.value;
    }
    std::string fails(const std::string& cmd, const json& args = json::object()) {
        auto r = call(cmd, args);
        EXPECT_FALSE(r.ok) << cmd << " answered " << r.value.dump();
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }

    std::filesystem::path dir_;
    std::string db_path_;
    Registry reg_;
    FakeApp app_;
};

} // namespace velmora::testing
