#pragma once
// The speech commands against the stand-ins in tests/speech (whisper-cli and piper), with real ffmpeg and
// espeak-ng, a private TMPDIR, and the variables restored afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fake_app.hpp"
#include "lib/process.hpp"
#include "scoped_state.hpp"
#include "lib/temp_files.hpp"
#include "test_files.hpp"
#include "voice/voice.hpp"

namespace velmora::testing {

// The first "name" on the search path (for search paths the tests build themselves).
inline std::filesystem::path find_on_path(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        auto candidate = std::filesystem::path(path.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

inline std::filesystem::path speech_dir() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "speech"; }

class VoiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = PrivateDir::create(std::filesystem::temp_directory_path(), "velmora-voice-test-");
        ASSERT_TRUE(dir.ok()) << dir.error();
        work_.emplace(std::move(*dir));
        tmp_ = work_->path() / "tmp";
        std::filesystem::create_directory(tmp_);
        set("TMPDIR", tmp_.string());
        // The audio libraries of espeak-ng and ffmpeg keep their runtime files (a "pulse-…" folder) in TMPDIR
        // when there is no XDG_RUNTIME_DIR: they get one of their own, so TMPDIR shows only what we leave.
        const auto runtime = work_->path() / "run";
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        set("XDG_RUNTIME_DIR", runtime.string());
        set("WHISPER_CPP_PATH", (speech_dir() / "whisper-cli").string());
        set("WHISPER_MODEL", (speech_dir() / "models" / "ggml-base.bin").string());
        set("PIPER_TTS_PATH", (speech_dir() / "piper").string());
        set("PIPER_MODEL", (speech_dir() / "models" / std::string(kPiperModelFile)).string());
        for (const char* v : {"OPENAI_API_KEY", "WHISPER_STANDIN_TEXT", "WHISPER_STANDIN_DELAY_MS",
                              "PIPER_STANDIN_MODE", "PIPER_STANDIN_EXIT"})
            unset(v);
        register_voice_commands(reg_);
    }
    void TearDown() override { env_.reset(); }

    // Sets (or with none removes) a variable for this test only.
    void set(const std::string& name, const std::optional<std::string>& value) { env_->set(name, value); }
    void unset(const std::string& name) { set(name, std::nullopt); }

    Reply call(const std::string& cmd, const json& args = json::object()) { return invoke(reg_, app_, cmd, args); }
    json ok(const std::string& cmd, const json& args = json::object()) {
        auto r = call(cmd, args);
        EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
        return r.value;
    }
    std::string fails(const std::string& cmd, const json& args = json::object()) {
        auto r = call(cmd, args);
        EXPECT_FALSE(r.ok) << cmd << " answered " << r.value.dump().substr(0, 200);
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }

    // What the temporary directory holds now (the commands must leave it as they found it).
    std::vector<std::string> tmp_entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
        return out;
    }

    // Runs a helper program of the test (espeak-ng, ffmpeg) and fails the test when it does not succeed.
    void run_tool(const std::string& program, std::vector<std::string> args, std::optional<std::string> in = {}) {
        auto r = proc::run({.program = program, .args = std::move(args), .stdin_data = std::move(in)});
        ASSERT_TRUE(r.ok()) << program << ": " << r.error();
        ASSERT_TRUE(r->success()) << program << ": " << r->status_text() << "\n" << r->err;
    }

    std::optional<PrivateDir> work_;
    std::filesystem::path tmp_;
    std::optional<ScopedEnv> env_{std::in_place};
    Registry reg_;
    FakeApp app_;
};

} // namespace velmora::testing
