// Where the speech programs and their models are, and whether they work.
#include <system_error>

#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "voice/voice.hpp"

namespace velmora {

namespace {

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

} // namespace

std::string search_model(const std::optional<std::string>& variable, std::string_view file,
                         const std::optional<std::filesystem::path>& executable) {
    if (variable) return *variable;
    const std::string relative = "models/" + std::string(file);
    std::vector<std::filesystem::path> candidates;
    if (executable && executable->has_parent_path()) {
        // Joined, not normalised: a model found one level up keeps its "../" in the reported path.
        const auto dir = executable->parent_path();
        candidates.push_back(dir / ("../" + relative));
        candidates.push_back(dir / relative);
    }
    candidates.emplace_back(relative);
    for (const auto& c : candidates)
        if (path_exists(c)) return utf8_lossy(c.native());
    return relative;
}

std::string whisper_model_path() {
    return search_model(env_utf8("WHISPER_MODEL"), kWhisperModelFile, executable_path());
}
std::string piper_model_path() { return search_model(env_utf8("PIPER_MODEL"), kPiperModelFile, executable_path()); }
std::string whisper_program() { return env_utf8("WHISPER_CPP_PATH").value_or("whisper-cli"); }
std::string piper_program() { return env_utf8("PIPER_TTS_PATH").value_or("piper"); }

json voice_status() {
    auto help = [](const std::string& program) { return proc::run({.program = program, .args = {"--help"}}); };

    const auto whisper_run = help(whisper_program());
    const bool whisper_works = whisper_run.ok() && whisper_run->success();
    const auto whisper_model = whisper_model_path();
    const bool whisper_model_found = path_exists(whisper_model);

    // piper's answer to "--help" is not looked at: starting it and seeing it end is enough.
    const bool piper_works = help(piper_program()).ok();
    const auto piper_model = piper_model_path();
    const bool piper_model_found = path_exists(piper_model);

    const auto key = env_utf8("OPENAI_API_KEY");
    const bool openai = key && !key->empty();

    const bool whisper_ok = whisper_works && whisper_model_found;
    const bool piper_ok = piper_works && piper_model_found;
    logf("🎤 Voice-Status: Whisper={}, Piper={}, OpenAI={}", whisper_ok, piper_ok, openai);

    json status = json::object();
    status["whisper_available"] = whisper_ok;
    status["piper_available"] = piper_ok;
    status["whisper_model"] = whisper_model_found ? whisper_model : "Nicht gefunden";
    status["piper_model"] = piper_model_found ? piper_model : "Nicht gefunden";
    status["openai_available"] = openai;
    return status;
}

namespace {

json tts_voices() {
    // The one voice offered: the default model's name, without "de_DE-" and ".onnx".
    std::string name(kVoiceName);
    std::string title = name;
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    json voice = json::object();
    voice["id"] = name + "-high";
    voice["name"] = title + " (Deutsch)";
    voice["description"] = "Lokal, hohe Qualität, männlich";
    return json::array({voice});
}

} // namespace

void register_voice_commands(Registry& reg) {
    reg.add("check_voice_availability", {}, [](App&, const Args&) -> Result<json> { return voice_status(); });
    reg.add("get_tts_voices", {}, [](App&, const Args&) -> Result<json> { return tts_voices(); });
    reg.add("transcribe_audio", {arg::text("audioBase64"), arg::text("format")},
            [](App&, const Args& a) -> Result<json> {
                auto r = transcribe_audio(a.text("audioBase64"), a.text("format"));
                if (!r) return err(r.error());
                return json(std::move(*r));
            });
    reg.add("text_to_speech", {arg::text("text"), arg::opt_text("voice")}, [](App&, const Args& a) -> Result<json> {
        // Any voice, or none, speaks with the default model: only one voice is offered.
        auto r = text_to_speech(a.text("text"));
        if (!r) return err(r.error());
        return json(std::move(*r));
    });
}

} // namespace velmora
