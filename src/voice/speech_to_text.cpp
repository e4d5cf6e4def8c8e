// transcribe_audio: a recording from the page, converted by ffmpeg to 16 kHz mono WAV, read by whisper-cli.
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

Result<std::string> transcribe_audio(std::string_view audio_base64, const std::string& format) {
    // The format becomes part of a file name.
    if (format.find('/') != std::string::npos) return err("Ungültiges Audioformat: enthält \"/\"");
    auto audio = base64::decode(audio_base64);
    if (!audio) return err(fmt::format("Base64-Dekodierung fehlgeschlagen: {}", audio.error()));

    // Each call works in a directory of its own, so overlapping calls and files planted in the shared
    // temporary directory cannot meet its files; the directory goes when the call ends, on every path.
    auto dir = PrivateDir::create(temp_dir(), "rirova-voice-");
    if (!dir) return err(fmt::format("Temp-Datei schreiben fehlgeschlagen: {}", dir.error()));
    const auto recording = dir->path() / ("rirova-voice-input." + format);
    const auto converted = dir->path() / "rirova-voice-input.wav";
    if (auto w = write_new_file(recording, *audio); !w)
        return err(fmt::format("Temp-Datei schreiben fehlgeschlagen: {}", w.error()));
    audio->clear();
    audio->shrink_to_fit();

    auto input = recording;
    if (format != "wav") {
        auto ff = proc::run({.program = "ffmpeg",
                             .args = {"-y", "-i", recording.native(), "-ar", "16000", "-ac", "1", "-f", "wav",
                                      converted.native()}});
        if (ff && ff->success())
            input = converted;
        else
            log_line("⚠️ ffmpeg Konvertierung fehlgeschlagen, versuche direkt...");
    }

    auto whisper = proc::run({.program = whisper_program(),
                              .args = {"--model", whisper_model_path(), "--language", "de", "--no-timestamps",
                                       "--no-prints", "--threads", "4", input.native()}});
    if (!whisper) return err(fmt::format("whisper-cli ausführen fehlgeschlagen: {}", whisper.error()));
    if (!whisper->success()) return err(fmt::format("whisper-cli Fehler: {}", utf8_lossy(whisper->err)));

    auto transcript = join_transcript(utf8_lossy(whisper->out));
    logf("🎤 Transkription (lokal): \"{}\"", transcript);
    return transcript;
}

} // namespace velmora
