#pragma once
// The updater against a real HTTPS server on loopback (tests/update-server, Node's https with a test CA made
// at start): the server's files in a temporary folder, the app's home, cache and configuration folders in
// another, the update settings in the environment, and the requests the server saw.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "fake_app.hpp"
#include "lib/digest.hpp"
#include "lib/process.hpp"
#include "lib/shell_config.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"
#include "test_files.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

// The smallest real ELF program at hand, as bytes.
inline std::string elf_program() { return read_file("/bin/true"); }

class UpdateServerTest : public ::testing::Test {
protected:
    static constexpr const char* kOwner = "velmora-team";
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

    void SetUp() override {
        dir_ = make_temp_dir("velmora-update-");
        files_ = dir_ / "server";
        fs::create_directories(files_);
        fs::create_directories(dir_ / "home");
        for (const char* v : {"APPIMAGE", "VELMORA_NIX_WRAPPER", "VELMORA_BIN", "VELMORA_UPDATE_SERVER",
                              "VELMORA_UPDATE_OWNER", "VELMORA_UPDATE_TOKEN", "VELMORA_UPDATE_CA_FILE",
                              "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            ::unsetenv(v);
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        update::install_seams().lock_path = (dir_ / "velmora.lock").string();
        register_update_commands(reg_);
    }

    void TearDown() override {
        stop_server();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        if (!certs_.empty()) fs::remove_all(certs_, ec);
    }

    // Starts the server and points the update settings at it.
    void start_server(bool with_token = true) {
        proc::SpawnOptions o;
        o.program = "node";
        o.args = {(fs::path(VELMORA_SOURCE_DIR) / "tests/update-server/update-server.mjs").string(), "--root",
                  files_.string(), "--owner", kOwner, "--token", with_token ? kToken : ""};
        o.pipe_stdin = true;
        o.pipe_stdout = true;
        auto child = proc::spawn(o);
        ASSERT_TRUE(child.ok()) << child.error();
        server_ = std::move(child).value();
        // Read when asked, not on a thread of our own: the server writes a request's line (synchronously, to
        // a pipe) before it answers, so once a reply is in, its line is in the pipe and the next read sees it.
        int out_fd = server_.stdout_fd.get();
        ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
        ASSERT_TRUE(wait_for([&] { return !lines().empty(); }, std::chrono::seconds(30))) << "Server startet nicht";
        json hello = json::parse(lines().front());
        port_ = hello["port"].get<int>();
        ca_ = hello["ca"].get<std::string>();
        certs_ = hello["certs"].get<std::string>();
        ::setenv("VELMORA_UPDATE_SERVER", server_url().c_str(), 1);
        ::setenv("VELMORA_UPDATE_OWNER", kOwner, 1);
        if (with_token) ::setenv("VELMORA_UPDATE_TOKEN", kToken, 1);
        ::setenv("VELMORA_UPDATE_CA_FILE", ca_.c_str(), 1);
    }

    void stop_server() {
        if (server_.pid <= 0) return;
        server_.stdin_fd.reset();
        int st = 0;
        ::waitpid(server_.pid, &st, 0);
        server_.pid = -1;
    }

    std::string server_url() const { return fmt::format("https://127.0.0.1:{}", port_); }
    std::string base() const {
        return fmt::format("{}/api/packages/{}/generic/velmora/latest/", server_url(), kOwner);
    }
    void serve(const std::string& name, const std::string& bytes) { write_file(files_ / name, bytes); }

    std::vector<std::string> lines() const {
        std::lock_guard l(m_);
        char buf[4096];
        ssize_t n;
        while (server_.stdout_fd.get() >= 0 && (n = ::read(server_.stdout_fd.get(), buf, sizeof buf)) > 0)
            pending_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
            lines_.push_back(pending_.substr(0, nl));
        return lines_;
    }
    // The requests the server received (its lines after the first).
    std::vector<json> requests() const {
        auto all = lines();
        std::vector<json> out;
        for (size_t i = 1; i < all.size(); ++i) out.push_back(json::parse(all[i]));
        return out;
    }

    template <class F> static bool wait_for(F&& f, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f();
    }

    Reply call(const std::string& cmd, const json& args = json::object()) { return invoke(reg_, app_, cmd, args); }

    std::vector<json> payloads(const std::string& event) const {
        std::vector<json> out;
        for (const auto& e : app_.events())
            if (e.name == event) out.push_back(e.payload);
        return out;
    }

    fs::path cache_dir() const { return dir_ / "cache" / kAppIdentifier; }

    fs::path dir_, files_, certs_;
    FakeApp app_;
    Registry reg_;
    proc::Child server_;
    mutable std::mutex m_;
    mutable std::string pending_;
    mutable std::vector<std::string> lines_;
    int port_ = 0;
    std::string ca_;
};

} // namespace velmora::testing
