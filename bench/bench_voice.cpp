// The speech commands beside the outside programs they run, all measured in this run:
//  - transcribe_audio of a 10 s WebM/Opus recording through the command layer, against the same ffmpeg
//    conversion and whisper-cli stand-in run done directly; the difference is the command's own overhead.
//  - text_to_speech of 100 kB of German text, against the piper stand-in (espeak-ng, sox) fed the same
//    text directly.
// Usage: bench_voice [transcribe runs, default 15] [speech runs, default 3]
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench_app.hpp"
#include "fake_app.hpp"
#include "lib/base64.hpp"
#include "lib/process.hpp"
#include "lib/temp_files.hpp"
#include "test_files.hpp"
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

template <class F> double time_ms(F&& f) {
    auto t0 = Clock::now();
    f();
    return ms(Clock::now() - t0);
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Pairs of runs, the command and its floor taken in turn (which one goes first alternates).
struct Pairs {
    std::vector<double> total, floor, overhead;
};

template <class Command, class Floor> Pairs measure_pairs(int runs, Command&& command, Floor&& floor) {
    Pairs p;
    for (int i = 0; i < runs + 1; ++i) {
        double t = 0, f = 0;
        if (i % 2) {
            t = time_ms(command);
            f = time_ms(floor);
        } else {
            f = time_ms(floor);
            t = time_ms(command);
        }
        if (i == 0) continue; // warm-up
        p.total.push_back(t);
        p.floor.push_back(f);
        p.overhead.push_back(t - f);
    }
    return p;
}

void print_pairs(const char* floor_name, const Pairs& p) {
    std::printf("  command total            median %8.1f ms\n", median(p.total));
    std::printf("  floor: %-16s median %8.1f ms\n", floor_name, median(p.floor));
    std::printf("  overhead (paired)        median %8.1f ms   (target <= 20 ms)\n", median(p.overhead));
}

void bench_transcribe(testing::FakeApp& app, const Registry& reg, const fs::path& work, int runs) {
    // Ten seconds of speech, recorded as the page would send it.
    const auto wav = work / "rede.wav", webm = work / "rede.webm";
    std::string text;
    while (text.size() < 160) text += "Hallo Rirova, bitte lies mir die letzte Antwort noch einmal vor. ";
    must_run("espeak-ng", {"-v", "de", "-w", wav.string(), text});
    must_run("ffmpeg", {"-loglevel", "error", "-y", "-i", wav.string(), "-t", "10", "-c:a", "libopus", webm.string()});
    const auto recording = testing::read_file(webm);
    const json args = {{"audioBase64", base64::encode(recording)}, {"format", "webm"}};
    const auto converted = work / "direkt.wav";
    const std::string model = (kSpeech / "models" / "ggml-base.bin").string();
    auto command = [&] {
        QuietStdout quiet;
        auto r = testing::invoke(reg, app, "transcribe_audio", args);
        if (!r.ok && r.value != "whisper-cli Fehler: ") {
            std::fprintf(stderr, "transcribe_audio: %s\n", r.value.dump().c_str());
            std::exit(1);
        }
    };
    const std::vector<std::string> whisper_args = {"--model", model, "--language", "de", "--no-timestamps",
                                                   "--no-prints", "--threads", "4", converted.string()};
    const std::vector<std::string> ffmpeg_args = {"-y", "-i", webm.string(), "-ar", "16000", "-ac", "1", "-f", "wav",
                                                  converted.string()};

    std::printf("transcribe_audio, 10 s WebM (%zu bytes), %d runs\n", recording.size(), runs);
    auto real = measure_pairs(runs, command, [&] {
        must_run("ffmpeg", ffmpeg_args);
        must_run((kSpeech / "whisper-cli").string(), whisper_args);
    });
    print_pairs("ffmpeg + whisper", real);

    // The programs' own time varies by far more than the command adds on a busy machine: the same pairs once
    // more with two programs that do nothing, so what remains is the command's own work.
    const auto bin = work / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/bin/true", bin / "ffmpeg");
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("WHISPER_CPP_PATH", "/bin/true", 1);
    std::printf("transcribe_audio, the same recording, ffmpeg and whisper-cli replaced by /bin/true, %d runs\n",
                runs * 4);
    auto bare = measure_pairs(runs * 4, command, [&] {
        must_run("/bin/true", ffmpeg_args);
        must_run("/bin/true", whisper_args);
    });
    print_pairs("2 x /bin/true", bare);
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("WHISPER_CPP_PATH", (kSpeech / "whisper-cli").c_str(), 1);
}

// text_to_speech through the command layer; the reply is looked at, not copied (a reply of hundreds of
// megabytes would otherwise time the copy too). Gives the WAV file's size.
size_t speak(const Registry& reg, testing::FakeApp& app, const json& args) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    size_t wav = 0;
    std::string error;
    reg.dispatch(app, "text_to_speech", args, [&](bool good, const json& v) {
        std::lock_guard l(m);
        ok = good;
        if (good)
            wav = v.get_ref<const std::string&>().size() / 4 * 3;
        else
            error = v.dump();
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    if (!ok) {
        std::fprintf(stderr, "text_to_speech: %s\n", error.c_str());
        std::exit(1);
    }
    return wav;
}

void bench_speech(testing::FakeApp& app, const Registry& reg, int runs) {
    const std::string paragraph =
        "Die Sitzung wurde gespeichert. Rirova hat drei Dateien geändert und die Tests laufen wieder grün. "
        "Als Nächstes prüfe ich die Protokolle und melde mich, sobald etwas auffällt.\n";
    std::string text;
    while (text.size() < 100 * 1000) text += paragraph;
    const std::string model = (kSpeech / "models" / std::string(kPiperModelFile)).string();
    const json args = {{"text", text}, {"voice", nullptr}};

    size_t wav_bytes = 0;
    auto p = measure_pairs(
        runs,
        [&] {
            QuietStdout quiet;
            wav_bytes = speak(reg, app, args);
        },
        [&] { must_run((kSpeech / "piper").string(), {"--model", model, "--output-raw"}, text); });
    const auto& total = p.total;
    const auto& floor = p.floor;
    std::printf("text_to_speech, %zu bytes of text (about %zu MB of WAV), %d runs\n", text.size(), wav_bytes >> 20,
                runs);
    std::printf("  command total            median %8.0f ms\n", median(total));
    std::printf("  floor: piper stand-in    median %8.0f ms\n", median(floor));
    std::printf("  ratio                    %8.3f x   (target <= 1.1 x)\n", median(total) / median(floor));
    // Where the rest goes: after piper the command only frames and encodes, into a new text of 4/3 the
    // WAV's size, and first writes to fresh memory cost what they cost on this machine. That step alone on
    // samples of the same size, and a plain copy of the reply's size into fresh memory, same run:
    [[maybe_unused]] static volatile char sink;
    const std::string samples(wav_bytes - 44, '\x11');
    std::vector<double> encode, fresh;
    for (int i = 0; i < 3; ++i) {
        encode.push_back(time_ms([&] { sink = base64::encode(wav_header(samples.size()), samples)[1]; }));
        fresh.push_back(time_ms([&] {
            std::string copy;
            copy.reserve(samples.size() / 3 * 4);
            for (int k = 0; k < 4; ++k) copy.append(samples.data(), samples.size() / 3);
            sink = copy[copy.size() / 2];
        }));
    }
    std::printf("  header + Base64 alone     median %8.0f ms\n", median(encode));
    std::printf("  copy of %zu MB into fresh memory  median %6.0f ms\n", samples.size() / 3 * 4 >> 20, median(fresh));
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
