#pragma once
// A real database file in a fresh temporary directory, registered in a FakeApp, with every store command
// reachable through the real dispatcher.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/database.hpp"
#include "db/store.hpp"
#include "fake_app.hpp"
#include "lib/strict_json.hpp"
#include "session/session.hpp"
#include "test_files.hpp"

namespace velmora::testing {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("velmora-store-");
        db_path_ = (dir_ / "velmora.db").string();
        auto db = Database::open(db_path_);
        ASSERT_TRUE(db.ok()) << db.error();
        app_.states().emplace<Database>(std::move(db).value());
        register_store_commands(reg_);
        register_session_commands(reg_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Reply call(const std::string& cmd, const json& args = json::object()) { return invoke(reg_, app_, cmd, args); }
    // The arguments as JSON text, parsed the way a repeated key stays visible.
    Reply call_text(const std::string& cmd, std::string_view args) {
        auto parsed = strict_json::parse(args, strict_json::RepeatedKeys::KeepBoth);
        if (!parsed) throw std::invalid_argument(parsed.error());
        return invoke(reg_, app_, cmd, std::move(parsed->value));
    }
    json ok(const std::string& cmd, const json& args = json::object()) {
        auto r = call(cmd, args);
        EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
        return r.value;
    }
    std::string fails(const std::string& cmd, const json& args = json::object()) {
        auto r = call(cmd, args);
        EXPECT_FALSE(r.ok) << cmd << " unexpectedly answered " << r.value.dump();
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }

    // Runs one statement on the app's own connection (under its lock) and returns the first column of each row
    // as text ("NULL" for NULL).
    std::vector<std::string> query(const std::string& sql) {
        auto g = app_.state<Database>()->lock();
        auto st = g->prepare(sql);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.is_null(0) ? "NULL" : st.text(0));
        return out;
    }
    void exec(const std::string& sql) {
        auto g = app_.state<Database>()->lock();
        g->conn().exec_batch(sql);
    }
    std::string scalar(const std::string& sql) {
        auto rows = query(sql);
        return rows.empty() ? "<no row>" : rows.front();
    }

    std::filesystem::path dir_;
    std::string db_path_;
    FakeApp app_;
    Registry reg_;
};

// Captures what the process writes to stdout while it lives.
class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    std::string text() {
        if (!done_) out_ = ::testing::internal::GetCapturedStdout();
        done_ = true;
        return out_;
    }
    ~StdoutCapture() { text(); }

private:
    bool done_ = false;
    std::string out_;
};

} // namespace velmora::testing
