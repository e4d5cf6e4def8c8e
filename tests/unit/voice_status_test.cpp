// Finding the speech programs and models, check_voice_availability and get_tts_voices.
#include "named_rows.hpp"
#include "voice_fixture.hpp"

#include <map>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { write_file(p, "x"); }

// Runs body with the working directory changed to dir.
template <class F> void in_dir(const fs::path& dir, F body) {
    auto old = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(old);
}

TEST_F(VoiceTest, ModelSearchOrder) {
    const auto root = work_->path();
    const auto exe = root / "app" / "bin" / "velmora";
    const std::string file = "ggml-base.bin";
    in_dir(root, [&] {
        // nothing anywhere: the relative default
        EXPECT_EQ(search_model(std::nullopt, file, exe), "models/ggml-base.bin");
        touch(root / "models" / file);
        EXPECT_EQ(search_model(std::nullopt, file, exe), "models/ggml-base.bin");
        touch(root / "app" / "bin" / "models" / file);
        EXPECT_EQ(search_model(std::nullopt, file, exe), (root / "app/bin/models/ggml-base.bin").string());
        // one level above the executable's directory wins, and keeps its "../"
        fs::create_directories(root / "app" / "models" / file); // a directory counts too
        EXPECT_EQ(search_model(std::nullopt, file, exe), (root / "app/bin/../models/ggml-base.bin").string());
        // without a directory part, or without an executable path, only the working directory is asked
        EXPECT_EQ(search_model(std::nullopt, file, fs::path("velmora")), "models/ggml-base.bin");
        EXPECT_EQ(search_model(std::nullopt, file, std::nullopt), "models/ggml-base.bin");
        // a variable that is set wins unchanged, existing or not, empty too
        EXPECT_EQ(search_model("/nirgends/modell.bin", file, exe), "/nirgends/modell.bin");
        EXPECT_EQ(search_model("", file, exe), "");
    });
}

TEST_F(VoiceTest, ModelPathsAndProgramsComeFromTheVariablesEachTime) {
    set("WHISPER_MODEL", "/a/w.bin");
    set("PIPER_MODEL", "/a/p.onnx");
    EXPECT_EQ(whisper_model_path(), "/a/w.bin");
    EXPECT_EQ(piper_model_path(), "/a/p.onnx");
    set("WHISPER_MODEL", "/b/w.bin");
    EXPECT_EQ(whisper_model_path(), "/b/w.bin");
    // a value that is not UTF-8 counts as unset
    set("WHISPER_MODEL", "/c/\xff.bin");
    unset("PIPER_MODEL");
    in_dir(work_->path(), [&] {
        EXPECT_EQ(whisper_model_path(), "models/ggml-base.bin");
        EXPECT_EQ(piper_model_path(), "models/de_DE-velmar-high.onnx");
    });
    unset("WHISPER_CPP_PATH");
    unset("PIPER_TTS_PATH");
    EXPECT_EQ(whisper_program(), "whisper-cli");
    EXPECT_EQ(piper_program(), "piper");
    set("PIPER_TTS_PATH", "");
    EXPECT_EQ(piper_program(), "");
}

struct StatusRow : NamedRow {
    std::map<std::string, std::optional<std::string>> env; // changes to the working set-up
    std::string reply;
    std::string log;
};

class VoiceStatusTable : public VoiceTest, public ::testing::WithParamInterface<StatusRow> {};

// "@" stands for the stand-ins' directory in the rows.
std::string expand(std::string s) {
    const auto dir = speech_dir().string();
    for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir);
    return s;
}

TEST_P(VoiceStatusTable, ReportsEachPart) {
    const auto& row = GetParam();
    for (const auto& [k, v] : row.env) set(k, v ? std::optional(expand(*v)) : std::nullopt);
    ::testing::internal::CaptureStdout();
    auto reply = ok("check_voice_availability");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.log + "\n");
    EXPECT_EQ(reply.dump(), expand(row.reply));
}

const StatusRow kStatusRows[] = {
    {"everything_there",
     {},
     R"({"whisper_available":true,"piper_available":true,"whisper_model":"@/models/ggml-base.bin",)"
     R"("piper_model":"@/models/de_DE-velmar-high.onnx","openai_available":false})",
     "🎤 Voice-Status: Whisper=true, Piper=true, OpenAI=false"},
    {"whisper_model_missing",
     {{"WHISPER_MODEL", "@/models/fehlt.bin"}},
     R"({"whisper_available":false,"piper_available":true,"whisper_model":"Nicht gefunden",)"
     R"("piper_model":"@/models/de_DE-velmar-high.onnx","openai_available":false})",
     "🎤 Voice-Status: Whisper=false, Piper=true, OpenAI=false"},
    {"empty_model_variables",
     {{"WHISPER_MODEL", ""}, {"PIPER_MODEL", ""}},
     R"({"whisper_available":false,"piper_available":false,"whisper_model":"Nicht gefunden",)"
     R"("piper_model":"Nicht gefunden","openai_available":false})",
     "🎤 Voice-Status: Whisper=false, Piper=false, OpenAI=false"},
    // "false --help" ends with status 1: that sinks whisper-cli, but piper only has to start and end
    {"help_failing",
     {{"WHISPER_CPP_PATH", "false"}, {"PIPER_TTS_PATH", "false"}},
     R"({"whisper_available":false,"piper_available":true,"whisper_model":"@/models/ggml-base.bin",)"
     R"("piper_model":"@/models/de_DE-velmar-high.onnx","openai_available":false})",
     "🎤 Voice-Status: Whisper=false, Piper=true, OpenAI=false"},
    {"programs_not_installed",
     {{"WHISPER_CPP_PATH", "velmora-kein-whisper"}, {"PIPER_TTS_PATH", "/nirgends/piper"}},
     R"({"whisper_available":false,"piper_available":false,"whisper_model":"@/models/ggml-base.bin",)"
     R"("piper_model":"@/models/de_DE-velmar-high.onnx","openai_available":false})",
     "🎤 Voice-Status: Whisper=false, Piper=false, OpenAI=false"},
    {"openai_key_set",
     {{"OPENAI_API_KEY", "sk-test"}},
     R"({"whisper_available":true,"piper_available":true,"whisper_model":"@/models/ggml-base.bin",)"
     R"("piper_model":"@/models/de_DE-velmar-high.onnx","openai_available":true})",
     "🎤 Voice-Status: Whisper=true, Piper=true, OpenAI=true"},
    {"openai_key_empty",
     {{"OPENAI_API_KEY", ""}},
     R"({"whisper_available":true,"piper_available":true,"whisper_model":"@/models/ggml-base.bin",)"
     R"("piper_model":"@/models/de_DE-velmar-high.onnx","openai_available":false})",
     "🎤 Voice-Status: Whisper=true, Piper=true, OpenAI=false"},
};

INSTANTIATE_TEST_SUITE_P(Table, VoiceStatusTable, ::testing::ValuesIn(kStatusRows), RowName{});

TEST_F(VoiceTest, UnsetProgramsAreLookedUpOnThePath) {
    // A search path holding only our stand-ins (and node for the whisper stand-in): the unset variables
    // name "whisper-cli" and "piper", and whatever else is installed on the machine is never reached.
    const auto bin = work_->path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(speech_dir() / "whisper-cli", bin / "whisper-cli");
    fs::create_symlink(speech_dir() / "piper", bin / "piper");
    fs::create_symlink(find_on_path("node"), bin / "node");
    set("PATH", bin.string());
    unset("WHISPER_CPP_PATH");
    unset("PIPER_TTS_PATH");
    auto reply = ok("check_voice_availability");
    EXPECT_EQ(reply["whisper_available"], true);
    EXPECT_EQ(reply["piper_available"], true);
}

TEST_F(VoiceTest, OneVoiceIsOffered) {
    EXPECT_EQ(ok("get_tts_voices").dump(),
              R"j([{"id":"velmar-high","name":"Velmar (Deutsch)","description":"Lokal, hohe Qualität, männlich"}])j");
    // the list is fixed, whatever the variables say
    set("PIPER_MODEL", "/anders.onnx");
    EXPECT_EQ(ok("get_tts_voices")[0]["id"], "velmar-high");
}

} // namespace
} // namespace velmora::testing
