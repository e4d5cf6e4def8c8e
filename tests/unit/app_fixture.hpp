#pragma once
// Every registered command of the application over a real database file in a fresh temporary folder, with
// the managed state objects the executable registers, reached through the real dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/database.hpp"
#include "fake_app.hpp"
#include "app/assembly.hpp"
#include "app/commands.hpp"
#include "store_fixture.hpp"

namespace velmora::testing {

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("velmora-app-");
        db_path_ = (dir_ / "velmora.db").string();
        open_app(app_);
        register_all_commands(reg_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The state objects of the executable and the database at db_path_ (a second app is a restart).
    void open_app(FakeApp& app) {
        register_managed_states(app);
        auto db = Database::open(db_path_);
        ASSERT_TRUE(db.ok()) << db.error();
        app.states().emplace<Database>(std::move(db).value());
    }

    Reply call(const std::string& cmd, const json& args = json::object()) { return invoke(reg_, app_, cmd, args); }
    Reply call_on(FakeApp& app, const std::string& cmd, const json& args = json::object()) {
        return invoke(reg_, app, cmd, args);
    }
    json ok_on(FakeApp& app, const std::string& cmd, const json& args = json::object()) {
        auto r = call_on(app, cmd, args);
        EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump(-1, ' ', false, json::error_handler_t::replace);
        return r.value;
    }
    json ok(const std::string& cmd, const json& args = json::object()) { return ok_on(app_, cmd, args); }

    std::filesystem::path dir_;
    std::string db_path_;
    FakeApp app_;
    Registry reg_;
};

} // namespace velmora::testing
