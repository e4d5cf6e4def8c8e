// The speech commands beside the outside programs they run, all measured in this run:
//  - transcribe_audio of a 10 s WebM/Opus recording through the command layer, against the same ffmpeg
//    conversion and whisper-cli stand-in run done directly; the difference is the command's own overhead.
//  - text_to_speech of 100 kB of German text, against the piper stand-in (espeak-ng, sox) fed the same
//    text directly.
// Usage: bench_voice [transcribe runs, default 15] [speech runs, default 3]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_app.hpp"
#include "fake_app.hpp"
#include "lib/base64.hpp"
#include "lib/process.hpp"
#include "lib/temp_files.hpp"
#include "voice/voice.hpp"

using namespace velmora;
using namespace velmora::bench;
namespace fs = std::filesystem;

namespace {

const fs::path kSpeech = fs::path(VELMORA_SOURCE_DIR) / "tests" / "speech";

proc::RunResult must_run(const std::string& program, std::vector<std::string> args,
                         std::optional<std::string> in = {}) {
    auto r = proc::run({.program = program, .args = std::move(args), .stdin_data = std::move(in)});
    if (!r.ok() || !r->success()) {
        std::fprintf(stderr, "%s fehlgeschlagen: %s\n", program.c_str(),
                     r.ok() ? (r->status_text() + " " + r->err).c_str() : r.error().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <class F> double time_ms(F&& f) {
    auto t0 = Clock::now();
    f();
    return ms(Clock::now() - t0);
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

void bench_transcribe(testing::FakeApp& app, const Registry& reg, const fs::path& work, int runs) {
    // Ten seconds of speech, recorded as the page would send it.
    const auto wav = work / "rede.wav", webm = work / "rede.webm";
    std::string text;
    while (text.size() < 160) text += "Hallo Rirova, bitte lies mir die letzte Antwort noch einmal vor. ";
    must_run("espeak-ng", {"-v", "de", "-w", wav.string(), text});
    must_run("ffmpeg", {"-loglevel", "error", "-y", "-i", wav.string(), "-t", "10", "-c:a", "libopus", webm.string()});
    const auto recording = read_file(webm);
    const json args = {{"audioBase64", base64::encode(recording)}, {"format", "webm"}};
    const auto converted = work / "direkt.wav";
    const std::string model = (kSpeech / "models" / "ggml-base.bin").string();

    std::vector<double> total, floor;
    for (int i = 0; i < runs + 1; ++i) {
        double t = time_ms([&] {
            QuietStdout quiet;
            auto r = testing::invoke(reg, app, "transcribe_audio", args);
            if (!r.ok) {
                std::fprintf(stderr, "transcribe_audio: %s\n", r.value.dump().c_str());
                std::exit(1);
            }
        });
        double f = time_ms([&] {
            must_run("ffmpeg", {"-y", "-i", webm.string(), "-ar", "16000", "-ac", "1", "-f", "wav", converted.string()});
            must_run((kSpeech / "whisper-cli").string(), {"--model", model, "--language", "de", "--no-timestamps",
                                                          "--no-prints", "--threads", "4", converted.string()});
        });
        if (i == 0) continue; // warm-up
        total.push_back(t);
        floor.push_back(f);
    }
    std::vector<double> overhead;
    for (size_t i = 0; i < total.size(); ++i) overhead.push_back(total[i] - floor[i]);
    std::printf("transcribe_audio, 10 s WebM (%zu bytes), %d runs\n", recording.size(), runs);
    std::printf("  command total            median %8.1f ms\n", median(total));
    std::printf("  floor: ffmpeg + whisper  median %8.1f ms\n", median(floor));
    std::printf("  overhead (paired)        median %8.1f ms   (target <= 20 ms)\n", median(overhead));
}

void bench_speech(testing::FakeApp& app, const Registry& reg, int runs) {
    const std::string paragraph =
        "Die Sitzung wurde gespeichert. Rirova hat drei Dateien geändert und die Tests laufen wieder grün. "
        "Als Nächstes prüfe ich die Protokolle und melde mich, sobald etwas auffällt.\n";
    std::string text;
    while (text.size() < 100 * 1000) text += paragraph;
    const std::string model = (kSpeech / "models" / std::string(kPiperModelFile)).string();
    const json args = {{"text", text}, {"voice", nullptr}};

    std::vector<double> total, floor;
    size_t wav_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        double f = time_ms([&] { must_run((kSpeech / "piper").string(), {"--model", model, "--output-raw"}, text); });
        double t = time_ms([&] {
            QuietStdout quiet;
            auto r = testing::invoke(reg, app, "text_to_speech", args);
            if (!r.ok) {
                std::fprintf(stderr, "text_to_speech: %s\n", r.value.dump().c_str());
                std::exit(1);
            }
            wav_bytes = r.value.get_ref<const std::string&>().size() / 4 * 3;
        });
        total.push_back(t);
        floor.push_back(f);
    }
    std::printf("text_to_speech, %zu bytes of text (about %zu MB of WAV), %d runs\n", text.size(), wav_bytes >> 20,
                runs);
    std::printf("  command total            median %8.0f ms\n", median(total));
    std::printf("  floor: piper stand-in    median %8.0f ms\n", median(floor));
    std::printf("  ratio                    %8.3f x   (target <= 1.1 x)\n", median(total) / median(floor));
}

} // namespace

int main(int argc, char** argv) {
    const int transcribe_runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const int speech_runs = argc > 2 ? std::atoi(argv[2]) : 3;
    auto work = PrivateDir::create(fs::temp_directory_path(), "velmora-voice-bench-");
    if (!work) return 1;
    ::setenv("TMPDIR", work->path().c_str(), 1);
    ::setenv("WHISPER_CPP_PATH", (kSpeech / "whisper-cli").c_str(), 1);
    ::setenv("WHISPER_MODEL", (kSpeech / "models" / "ggml-base.bin").c_str(), 1);
    ::setenv("PIPER_TTS_PATH", (kSpeech / "piper").c_str(), 1);
    ::setenv("PIPER_MODEL", (kSpeech / "models" / std::string(kPiperModelFile)).c_str(), 1);

    testing::FakeApp app;
    Registry reg;
    register_voice_commands(reg);
    if (transcribe_runs > 0) bench_transcribe(app, reg, work->path(), transcribe_runs);
    if (speech_runs > 0) bench_speech(app, reg, speech_runs);
    return 0;
}
