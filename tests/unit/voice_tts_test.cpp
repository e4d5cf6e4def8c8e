// text_to_speech with the piper stand-in (espeak-ng and sox behind it).
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/base64.hpp"
#include "voice_fixture.hpp"

namespace velmora::testing {
namespace {

uint32_t u32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
uint16_t u16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The reply decoded, with its header checked field by field; gives the sample bytes.
std::string samples_of(const json& reply) {
    auto wav = base64::decode(reply.get<std::string>());
    EXPECT_TRUE(wav.ok()) << wav.error();
    const auto& b = *wav;
    EXPECT_GE(b.size(), 44u);
    if (b.size() < 44) return {};
    const uint32_t n = static_cast<uint32_t>(b.size() - 44);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(b, 4), 36 + n);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), 1);
    EXPECT_EQ(u32(b, 24), 22050u);
    EXPECT_EQ(u32(b, 28), 44100u);
    EXPECT_EQ(u16(b, 32), 2);
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), n);
    return b.substr(44);
}

// No child of this process is left unreaped.
bool no_child_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST_F(VoiceTest, SpeaksTheTextAsAWavFile) {
    ::testing::internal::CaptureStdout();
    auto reply = ok("text_to_speech", {{"text", "Größe"}, {"voice", nullptr}});
    auto out = ::testing::internal::GetCapturedStdout();
    auto samples = samples_of(reply);
    // espeak-ng says a word in well under a second but more than a tenth of one
    EXPECT_GT(samples.size(), 4410u);
    EXPECT_LT(samples.size(), 88200u);
    EXPECT_EQ(samples.size() % 2, 0u);
    EXPECT_EQ(out, fmt::format("🔊 TTS (Piper lokal): 5 Zeichen → {} Bytes WAV\n", samples.size() + 44));
    // any voice, or none, speaks with the one model
    EXPECT_TRUE(call("text_to_speech", {{"text", "Hallo"}, {"voice", "andere-stimme"}}).ok);
    EXPECT_TRUE(call("text_to_speech", {{"text", "Hallo"}}).ok);
}

TEST_F(VoiceTest, ALongTextFlowsThroughWithoutStalling) {
    // several megabytes, far more than the pipes hold; the stand-in answers as it reads
    set("PIPER_STANDIN_MODE", "fast");
    std::string text;
    while (text.size() < 4 * 1024 * 1024) text += "Ein langer Absatz, der immer weiter geht und nicht aufhört.\n";
    const auto started = std::chrono::steady_clock::now();
    auto reply = ok("text_to_speech", {{"text", text}, {"voice", nullptr}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    auto samples = samples_of(reply);
    EXPECT_EQ(samples.size(), 2 * text.size()) << "every byte of the text became one sample";
    EXPECT_TRUE(no_child_left());
}

TEST_F(VoiceTest, PiperFailures) {
    const std::string args_text = "Hallo Welt";
    auto tts = [&] { return fails("text_to_speech", {{"text", args_text}, {"voice", nullptr}}); };

    set("PIPER_MODEL", "/nirgends/stimme.onnx");
    EXPECT_EQ(tts(), "Piper-Modell nicht gefunden: /nirgends/stimme.onnx");
    set("PIPER_MODEL", "");
    EXPECT_EQ(tts(), "Piper-Modell nicht gefunden: ");
    set("PIPER_MODEL", (speech_dir() / "models" / std::string(kPiperModelFile)).string());

    set("PIPER_TTS_PATH", "/nirgends/piper");
    EXPECT_EQ(tts(), "Piper starten fehlgeschlagen: No such file or directory (os error 2)");
    set("PIPER_TTS_PATH", (speech_dir() / "piper").string());

    set("PIPER_STANDIN_MODE", "silent");
    EXPECT_EQ(tts(), "Piper hat kein Audio erzeugt: piper (Stand-in): kein Audio erzeugt\n");
    // ends well but says nothing at all (after reading the text: a program that ends before the text is
    // written fails the write instead, depending on who is first)
    set("PIPER_STANDIN_MODE", "mute");
    EXPECT_EQ(tts(), "Piper hat kein Audio erzeugt: ");
    // Started, but the wait for it fails: with SIGCHLD ignored the system collects the child itself.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &before);
    const std::string failed_wait = tts();
    ::sigaction(SIGCHLD, &before, nullptr);
    EXPECT_EQ(failed_wait, "Piper Fehler: No child processes (os error 10)");
    EXPECT_TRUE(no_child_left());
}

TEST_F(VoiceTest, APiperThatStopsReadingIsReportedAndReaped) {
    set("PIPER_STANDIN_MODE", "early-exit");
    const std::string text(1024 * 1024, 'x');
    EXPECT_EQ(fails("text_to_speech", {{"text", text}, {"voice", nullptr}}),
              "Piper stdin schreiben fehlgeschlagen: Broken pipe (os error 32)");
    EXPECT_TRUE(no_child_left());
}

TEST_F(VoiceTest, AudioCountsEvenWhenPiperThenFails) {
    set("PIPER_STANDIN_EXIT", "3");
    auto samples = samples_of(ok("text_to_speech", {{"text", "Hallo"}, {"voice", nullptr}}));
    EXPECT_GT(samples.size(), 0u);
    // an empty text reaches piper as an empty input; the stand-in then says nothing
    unset("PIPER_STANDIN_EXIT");
    EXPECT_EQ(fails("text_to_speech", {{"text", ""}, {"voice", nullptr}}), "Piper hat kein Audio erzeugt: ");
}

TEST(WavHeader, SizesFollowTheSamples) {
    for (std::string samples : {std::string(), std::string("\x01"), std::string(1000, '\x7f')}) {
        auto wav = wav_header(samples.size()) + samples;
        ASSERT_EQ(wav.size(), 44 + samples.size());
        EXPECT_EQ(u32(wav, 4), 36 + samples.size());
        EXPECT_EQ(u32(wav, 40), samples.size());
        EXPECT_EQ(wav.substr(44), samples);
    }
}

} // namespace
} // namespace velmora::testing
