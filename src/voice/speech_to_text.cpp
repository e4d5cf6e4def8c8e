// transcribe_audio: a recording from the page, converted by ffmpeg to 16 kHz mono WAV, read by whisper-cli.
#include <chrono>
#include <system_error>

#include "lib/base64.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/temp_files.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "voice/voice.hpp"

namespace velmora {

std::string join_transcript(std::string_view output) {
    std::string joined;
    size_t start = 0;
    while (start <= output.size()) {
        size_t nl = output.find('\n', start);
        if (nl == std::string_view::npos) nl = output.size();
        auto piece = trim_unicode(output.substr(start, nl - start));
        if (!piece.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += piece;
        }
        start = nl + 1;
    }
    return std::string(trim_unicode(joined));
}

namespace {

// Conversion and transcription run at most this long, plus time in step with the length of the recording.
constexpr auto kConvertBase = std::chrono::seconds(60);
constexpr auto kTranscribeBase = std::chrono::seconds(120);
// 16 kHz mono 16-bit samples: bytes per second of the converted recording.
constexpr size_t kWavBytesPerSecond = 32000;

std::chrono::milliseconds transcribe_limit(uintmax_t wav_bytes) {
    // Ten times the length of the recording: whisper on a slow processor, with room to spare.
    return std::chrono::duration_cast<std::chrono::milliseconds>(kTranscribeBase) +
           std::chrono::milliseconds(wav_bytes * 10'000 / kWavBytesPerSecond);
}

} // namespace

runtime::Task<Result<std::string>> transcribe_audio(std::string audio_base64, std::string format) {
    // The format becomes part of a file name.
    if (format.find('/') != std::string::npos) co_return err("Ungültiges Audioformat: enthält \"/\"");
    auto audio = base64::decode(audio_base64);
    audio_base64 = std::string();
    if (!audio) co_return err(fmt::format("Base64-Dekodierung fehlgeschlagen: {}", audio.error()));

    // Each call works in a directory of its own, so overlapping calls and files planted in the shared
    // temporary directory cannot meet its files; the directory goes when the call ends, on every path.
    auto dir = PrivateDir::create(temp_dir(), "rirova-voice-");
    if (!dir) co_return err(fmt::format("Temp-Datei schreiben fehlgeschlagen: {}", dir.error()));
    const auto recording = dir->path() / ("rirova-voice-input." + format);
    const auto converted = dir->path() / "rirova-voice-input.wav";
    if (auto w = write_new_file(recording, *audio); !w)
        co_return err(fmt::format("Temp-Datei schreiben fehlgeschlagen: {}", w.error()));
    const size_t recording_bytes = audio->size();
    audio->clear();
    audio->shrink_to_fit();

    auto input = recording;
    if (format != "wav") {
        // (Options as a named value: GCC 12 mishandles braced lists inside a co_await.)
        proc::RunOptions convert{
            .program = "ffmpeg",
            .args = {"-y", "-i", recording.native(), "-ar", "16000", "-ac", "1", "-f", "wav", converted.native()},
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConvertBase) +
                       std::chrono::milliseconds(recording_bytes / 1000)};
        auto ff = co_await proc::run_async(std::move(convert));
        if (ff && ff->success())
            input = converted;
        else
            log_line("⚠️ ffmpeg Konvertierung fehlgeschlagen, versuche direkt...");
    }

    std::error_code ec;
    const auto wav_bytes = std::filesystem::file_size(input, ec);
    const auto limit = transcribe_limit(ec ? recording_bytes : wav_bytes);
    proc::RunOptions transcribe{.program = whisper_program(),
                                .args = {"--model", whisper_model_path(), "--language", "de", "--no-timestamps",
                                         "--no-prints", "--threads", "4", input.native()},
                                .timeout = limit,
                                .max_out = kMaxTranscriptBytes};
    auto whisper = co_await proc::run_async(std::move(transcribe));
    if (!whisper) co_return err(fmt::format("whisper-cli ausführen fehlgeschlagen: {}", whisper.error()));
    if (whisper->timed_out)
        co_return err(fmt::format("whisper-cli antwortet nicht: nach {} s abgebrochen",
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    if (whisper->out_overflow)
        co_return err(fmt::format("whisper-cli Fehler: Ausgabe größer als {} MB", kMaxTranscriptBytes >> 20));
    if (!whisper->success()) co_return err(fmt::format("whisper-cli Fehler: {}", shown(utf8_lossy(whisper->err), kShownLineBytes)));

    auto transcript = join_transcript(utf8_lossy(whisper->out));
    logf("🎤 Transkription (lokal): \"{}\"", shown(transcript, kShownLineBytes));
    co_return transcript;
}

} // namespace velmora
