#pragma once
// Set-up for the tests against the private MariaDB server of the test run (tests/kb/kb_server.sh, started by
// the CTest fixture kb_server, which names its server.env in VELMORA_KB_SERVER). Tests that only read use
// the shared database velmora_kb with the fixture rows; tests that write or count get a database of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "fake_app.hpp"
#include "knowledge/internal.hpp"
#include "sockets.hpp"
#include "app/commands.hpp"

namespace velmora::testing {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct KbServer {
    std::map<std::string, std::string> env; // KB_HOST, KB_PORT, KB_USER, KB_PASS, KB_DB, KB_SOCKET

    static const KbServer& get() {
        static const KbServer s = [] {
            KbServer k;
            const char* path = std::getenv("VELMORA_KB_SERVER");
            if (!path) throw std::runtime_error("VELMORA_KB_SERVER fehlt: die Tests über ctest starten (Fixture kb_server)");
            std::istringstream in(slurp(path));
            std::string line;
            while (std::getline(in, line))
                if (auto eq = line.find('='); eq != std::string::npos) k.env[line.substr(0, eq)] = line.substr(eq + 1);
            if (!k.env.count("KB_PORT")) throw std::runtime_error(std::string("keine Server-Angaben in ") + path);
            return k;
        }();
        return s;
    }
    const std::string& operator[](const char* key) const { return env.at(key); }
};

class KbTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& s = KbServer::get();
        ::setenv("RIROVA_MYSQL_HOST", s["KB_HOST"].c_str(), 1);
        ::setenv("RIROVA_MYSQL_PORT", s["KB_PORT"].c_str(), 1);
        ::setenv("RIROVA_MYSQL_USER", s["KB_USER"].c_str(), 1);
        ::setenv("RIROVA_MYSQL_PASS", s["KB_PASS"].c_str(), 1);
        ::setenv("RIROVA_MYSQL_DB", s["KB_DB"].c_str(), 1);
        register_all_commands(reg_);
    }

    void TearDown() override {
        kb::set_time_limit_cap(std::nullopt); // a test's short limits end with it
        stop_capture();
        if (HasFailure() && !log_.empty()) std::fprintf(stderr, "---- captured output ----\n%s---- end ----\n", log_.c_str());
        if (!own_db_.empty()) {
            ::setenv("RIROVA_MYSQL_DB", KbServer::get()["KB_DB"].c_str(), 1);
            (void)admin("DROP DATABASE IF EXISTS " + own_db_);
        }
    }

    // A database of this test's own with the knowledge table, and the fixture rows unless `empty`.
    void use_own_database(bool empty = false) {
        std::random_device rd;
        own_db_ = "velmora_t" + std::to_string(rd()) + std::to_string(rd());
        ASSERT_TRUE(admin("CREATE DATABASE " + own_db_).ok());
        ::setenv("RIROVA_MYSQL_DB", own_db_.c_str(), 1);
        run_script(std::string(VELMORA_SOURCE_DIR) + "/config/knowledge.sql");
        if (!empty) run_script(std::string(VELMORA_SOURCE_DIR) + "/tests/kb/fixture.sql");
    }

    // A statement on the current database, through the app's own client.
    Result<std::vector<kb::Row>> admin(const std::string& sql, const std::vector<kb::Param>& params = {}) {
        auto c = kb::connect_knowledge_pool().get();
        if (!c) return err(c.error());
        return c->query(sql, params);
    }

    void run_script(const std::string& path) {
        std::string text = slurp(path);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(";\n", start);
            if (end == std::string::npos) end = text.size();
            std::string stmt = text.substr(start, end - start);
            start = end + 2;
            if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
            auto r = admin(stmt);
            ASSERT_TRUE(r.ok()) << r.error() << "\n" << stmt;
        }
    }

    // One text column of the current database's statement.
    std::string one(const std::string& sql, const std::vector<kb::Param>& params = {}) {
        auto r = admin(sql, params);
        if (!r) return "Fehler: " + r.error();
        if (r->empty()) return "keine Zeile";
        const auto& c = r->front().at(0);
        if (std::holds_alternative<std::monostate>(c)) return "NULL";
        if (auto s = std::get_if<std::string>(&c)) return *s;
        if (auto i = std::get_if<int64_t>(&c)) return std::to_string(*i);
        if (std::holds_alternative<kb::DateTime>(c)) return kb::cell_datetime(r->front(), 0, "t");
        return "?";
    }

    void capture() {
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }
    // What was written since capture() (ends the capture).
    std::string log() {
        stop_capture();
        return log_;
    }

    Reply call(const std::string& name, const json& args = json::object()) { return invoke(reg_, app_, name, args); }

    Registry reg_;
    FakeApp app_;

private:
    void stop_capture() {
        if (capturing_) {
            log_ += ::testing::internal::GetCapturedStdout();
            capturing_ = false;
        }
    }
    std::string own_db_;
    std::string log_;
    bool capturing_ = false;
};

inline std::vector<std::string> log_lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

} // namespace velmora::testing
