// Where the speech programs and their models are, and whether they work.
#include <chrono>
#include <system_error>

#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "voice/voice.hpp"

namespace velmora {

namespace {

// Works out which speech programs and model files the voice commands use, and reports whether they
// can be used. The environment is asked on every call and nothing is kept between calls.
// voice_status starts both programs for a trial and tests the model paths; transcribe_audio and
// text_to_speech get their programs and models from the same functions, so the report and the real
// work look at the same files. register_voice_commands ties all this to the command names.
bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined, for lack of rights for
    // instance, counts as missing.
    return std::filesystem::exists(p, ec);
}

} // namespace

// The result is no proof that the file exists, neither from the variable nor from the fallback;
// voice_status and text_to_speech test it themselves.
std::string search_model(const std::optional<std::string>& variable, std::string_view file,
                         const std::optional<std::filesystem::path>& executable) {
    if (variable) return *variable;
    const std::string relative = "models/" + std::string(file);
    std::vector<std::filesystem::path> candidates;
    if (executable && executable->has_parent_path()) {
        // Joined, not normalised: a model found one level up keeps its "../" in the reported path.
        const auto dir = executable->parent_path();
        // An executable /opt/app/bin/x gives /opt/app/bin/../models/ggml-base.bin here and
        // /opt/app/bin/models/ggml-base.bin next.
        candidates.push_back(dir / ("../" + relative));
        candidates.push_back(dir / relative);
    }
    // Relative to the working directory, and the only candidate when the executable's path is
    // unknown.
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

runtime::Task<json> voice_status() {
    // A program that does not answer "--help" within this time does not work.
    auto help = [](const std::string& program) {
        proc::RunOptions o;
        o.program = program;
        o.args.push_back("--help");
        o.timeout = std::chrono::seconds(10);
        o.max_out = size_t{1} << 20;
        return proc::run_async(std::move(o));
    };

    // The two trials run one after the other, so if both programs hang, the answer takes about 20
    // seconds.
    const auto whisper_run = co_await help(whisper_program());
    // ok() is asked first: without a result there is nothing to read timed_out or the exit status
    // from.
    const bool whisper_works = whisper_run.ok() && !whisper_run->timed_out && whisper_run->success();
    const auto whisper_model = whisper_model_path();
    const bool whisper_model_found = path_exists(whisper_model);

    // piper's answer to "--help" is not looked at: starting it and seeing it end is enough.
    const auto piper_run = co_await help(piper_program());
    const bool piper_works = piper_run.ok() && !piper_run->timed_out;
    const auto piper_model = piper_model_path();
    const bool piper_model_found = path_exists(piper_model);

    const auto key = env_utf8("OPENAI_API_KEY");
    // Tells only that a key is set; it is not tried out, and the key itself stays out of the
    // answer.
    const bool openai = key && !key->empty();

    const bool whisper_ok = whisper_works && whisper_model_found;
    const bool piper_ok = piper_works && piper_model_found;
    logf("🎤 Voice-Status: Whisper={}, Piper={}, OpenAI={}", whisper_ok, piper_ok, openai);

    json status = json::object();
    status["whisper_available"] = whisper_ok;
    status["piper_available"] = piper_ok;
    // Independent of the program's trial: a path next to whisper_available = false means that the
    // program failed, not the model search.
    status["whisper_model"] = whisper_model_found ? whisper_model : "Nicht gefunden";
    status["piper_model"] = piper_model_found ? piper_model : "Nicht gefunden";
    status["openai_available"] = openai;
    co_return status;
}

namespace {

json tts_voices() {
    // The one voice offered: the default model's name, without "de_DE-" and ".onnx".
    std::string name(kVoiceName);
    std::string title = name;
    // ASCII arithmetic, right only for a first letter from a to z: "velmar" becomes "Velmar",
    // while the id stays "velmar-high".
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    json voice = json::object();
    voice["id"] = name + "-high";
    voice["name"] = title + " (Deutsch)";
    voice["description"] = "Lokal, hohe Qualität, männlich";
    return json::array({voice});
}

} // namespace

void register_voice_commands(Registry& reg) {
    reg.add_async("check_voice_availability", {},
                  [](App&, Args) -> runtime::Task<Result<JsonReply>> { co_return co_await voice_status(); });
    reg.add("get_tts_voices", {}, [](App&, const Args&) -> Result<json> { return tts_voices(); });
    // The arguments come by value because the body is a coroutine: they must outlive its
    // suspension while the programs run.
    reg.add_async("transcribe_audio", {arg::text("audioBase64"), arg::text("format")},
                  [](App&, Args a) -> runtime::Task<Result<JsonReply>> {
                      auto r = co_await transcribe_audio(a.text("audioBase64"), a.text("format"));
                      if (!r) co_return err(r.error());
                      co_return json(std::move(*r));
                  });
    reg.add_async("text_to_speech", {arg::text("text"), arg::opt_text("voice")},
                  [](App&, Args a) -> runtime::Task<Result<JsonReply>> {
                      // Any voice, or none, speaks with the default model: only one voice is offered.
                      auto r = co_await text_to_speech(a.text("text"));
                      if (!r) co_return err(r.error());
                      co_return json(std::move(*r));
                  });
}

} // namespace velmora
