#pragma once
// Speech through local programs: whisper-cli turns a recording into German text (after ffmpeg has made it
// a 16 kHz mono WAV), piper turns text into raw samples that are framed as a WAV file. Programs and models
// come from WHISPER_CPP_PATH, WHISPER_MODEL, PIPER_TTS_PATH and PIPER_MODEL, read anew on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/registry.hpp"
#include "lib/result.hpp"

namespace velmora {

// The model file names searched for when the variables are unset.
inline constexpr std::string_view kWhisperModelFile = "ggml-base.bin";
inline constexpr std::string_view kVoiceName = "velmar";
inline constexpr std::string_view kPiperModelFile = "de_DE-velmar-high.onnx";

// The model search: the variable's value when set (unchanged, never tested); otherwise the first of
// "<exe dir>/../models/<file>", "<exe dir>/models/<file>" and "models/<file>" that exists, else the last.
std::string search_model(const std::optional<std::string>& variable, std::string_view file,
                         const std::optional<std::filesystem::path>& executable);
std::string whisper_model_path();
std::string piper_model_path();
std::string whisper_program();
std::string piper_program();

// whisper-cli's output as one line: lines trimmed of Unicode white space, empty ones dropped, joined by blanks.
std::string join_transcript(std::string_view output);

// The 44-byte WAV header for raw signed 16-bit mono samples at 22,050 Hz (no padding byte after an odd
// count follows them).
std::string wav_header(size_t sample_bytes);

// The command bodies. The programs run without a waiting thread, each with a time limit and bounded output.
runtime::Task<json> voice_status();
runtime::Task<Result<std::string>> transcribe_audio(std::string audio_base64, std::string format);
runtime::Task<Result<std::string>> text_to_speech(std::string text);

// Limits: a transcript of more than this is no dictation; more audio than this is no answer to read aloud
// (about 25 minutes of speech).
inline constexpr size_t kMaxTranscriptBytes = size_t{4} << 20;
inline constexpr size_t kMaxSpeechBytes = size_t{64} << 20;

void register_voice_commands(Registry& reg);

} // namespace velmora
