// transcribe_audio with real ffmpeg on recordings made at test time and the whisper-cli stand-in.
#include <regex>
#include <thread>

#include "lib/base64.hpp"
#include "voice_fixture.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The recordings are made with the real tools in work_, held in memory as bytes and passed to the
// command as Base64. The command itself writes under tmp_, a subdirectory of work_, so
// tmp_entries() shows what the command left and never the recordings.
class Transcribe : public VoiceTest {
  protected:
    fs::path file(const std::string& name) { return work_->path() / name; }

    // A tone of the given length as WAV at the given rate, mono.
    std::string tone_wav(double seconds, int rate) {
        // Both length and rate go into the name, so the 16 kHz and 44.1 kHz tones of one test do
        // not overwrite each other: tone_wav(1, 44100) writes ton-1-44100.wav.
        auto out = file(fmt::format("ton-{}-{}.wav", seconds, rate));
        run_tool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds),
                            "-ar", std::to_string(rate), "-ac", "1", out.string()});
        return read_file(out);
    }

    // Speech as the page records it: espeak-ng, then Opus in WebM.
    std::string speech_webm() {
        auto wav = file("rede.wav"), webm = file("rede.webm");
        run_tool("espeak-ng", {"-v", "de", "-w", wav.string(), "Hallo Rirova, wie geht es dir?"});
        run_tool("ffmpeg", {"-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libopus", webm.string()});
        return read_file(webm);
    }

    // The format is sent exactly as given, upper or lower case, because the command treats "wav"
    // and "WAV" differently.
    json args(const std::string& audio, const std::string& format) {
        return {{"audioBase64", base64::encode(audio)}, {"format", format}};
    }
};

TEST_F(Transcribe, ConvertsAWebmRecordingAndLeavesNothingBehind) {
    // Made before stdout is captured, so the captured text can be compared whole with the
    // command's one log line.
    const auto webm = speech_webm();
    ::testing::internal::CaptureStdout();
    auto reply = ok("transcribe_audio", args(webm, "webm"));
    auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.is_string());
    const auto text = reply.get<std::string>();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(Hallo Rirova, wie geht es dir\? Aufnahme: [1-9]\.\d\d s)"))) << text;
    EXPECT_EQ(out, "🎤 Transkription (lokal): \"" + text + "\"\n");
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(Transcribe, WavIsReadAsItIsOnlyUnderItsExactName) {
    const auto wav16 = tone_wav(1, 16000), wav44 = tone_wav(1, 44100);
    EXPECT_EQ(ok("transcribe_audio", args(wav16, "wav")), "Hallo Rirova, wie geht es dir? Aufnahme: 1.00 s");
    // "wav" is not converted: the stand-in refuses the 44.1 kHz file ...
    EXPECT_EQ(fails("transcribe_audio", args(wav44, "wav")),
              "whisper-cli Fehler: whisper-cli (Stand-in): kein 16-kHz-Mono-WAV (Format 1, 1 Kanäle, 44100 Hz, 16 "
              "Bit)\n");
    // ... while "WAV" is, into a second file of its own
    EXPECT_EQ(ok("transcribe_audio", args(wav44, "WAV")), "Hallo Rirova, wie geht es dir? Aufnahme: 1.00 s");
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

// Each line is trimmed, empty lines are dropped and the rest are joined with one space, while
// spaces inside a line stay. Trimming covers Unicode blanks too: the no-break space (c2 a0) and
// the em space (e2 80 83) disappear from the ends of the "Umlaute" row.
TEST_F(Transcribe, JoinsTheProgramsLines) {
    struct Row {
        std::string out, joined;
    } rows[] = {
        {"  Erste Zeile  \r\n\n   zweite Zeile\n", "Erste Zeile zweite Zeile"},
        {"", ""},
        {"\n\r\n \t \n", ""},
        {"eins\nzwei\ndrei", "eins zwei drei"},
        {"\xc2\xa0Umlaute äöü\xe2\x80\x83\n", "Umlaute äöü"},
        {"innen  bleibt   es", "innen  bleibt   es"},
    };
    for (const auto& r : rows) EXPECT_EQ(join_transcript(r.out), r.joined) << ::testing::PrintToString(r.out);

    // through the stand-in; nothing printed gives the empty text
    const auto wav = tone_wav(0.5, 16000);
    set("WHISPER_STANDIN_TEXT", " a\r\n\nb \n");
    EXPECT_EQ(ok("transcribe_audio", args(wav, "wav")), "a b");
    set("WHISPER_STANDIN_TEXT", "");
    ::testing::internal::CaptureStdout();
    // A transcript without text is a successful empty reply, not an error, and the log line is
    // still printed with empty quotes.
    EXPECT_EQ(ok("transcribe_audio", args(wav, "wav")), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🎤 Transkription (lokal): \"\"\n");
}

TEST_F(Transcribe, RefusesBadInputBeforeWritingAnything) {
    const std::string prefix = "Base64-Dekodierung fehlgeschlagen: ";
    // Each row breaks a different Base64 rule. The newline is byte 10 at offset 4; five characters
    // leave one over after a full group of four; "QUI" lacks its "=". In "QR==" the R (byte 82)
    // has the value 17, binary 010001, and its low four bits, which belong to no output byte, are
    // not zero.
    struct Row {
        std::string b64, error;
    } rows[] = {
        {"QUJD\n", prefix + "Invalid symbol 10, offset 4."},
        {"QUJDQ", prefix + "Invalid input length: 5"},
        {"QR==", prefix + "Invalid last symbol 82, offset 1."},
        {"QUI", prefix + "Invalid padding"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(fails("transcribe_audio", {{"audioBase64", r.b64}, {"format", "webm"}}), r.error);
    EXPECT_EQ(fails("transcribe_audio", {{"audioBase64", "QUJD"}, {"format", "../../home/x"}}),
              "Ungültiges Audioformat: enthält \"/\"");
    // the format is looked at before the Base64 text
    EXPECT_EQ(fails("transcribe_audio", {{"audioBase64", "!"}, {"format", "a/b"}}),
              "Ungültiges Audioformat: enthält \"/\"");
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(Transcribe, FailuresOfThePrograms) {
    // The tone is kept as bytes, so it can be sent again after TMPDIR points to a directory that
    // does not exist.
    const auto wav = tone_wav(0.5, 16000);
    set("WHISPER_CPP_PATH", "/nirgends/whisper-cli");
    EXPECT_EQ(fails("transcribe_audio", args(wav, "wav")),
              "whisper-cli ausführen fehlgeschlagen: No such file or directory (os error 2)");
    // the recording does not stay behind when whisper-cli cannot start
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});

    set("WHISPER_CPP_PATH", (speech_dir() / "whisper-cli").string());
    set("TMPDIR", "/nirgends/tmp");
    // The program path is valid again here, so the missing temporary directory is the only cause
    // left for an error.
    EXPECT_EQ(fails("transcribe_audio", args(wav, "wav")),
              "Temp-Datei schreiben fehlgeschlagen: No such file or directory (os error 2)");
}

TEST_F(Transcribe, WithoutFfmpegTheRecordingGoesToWhisperDirectly) {
    const auto webm = speech_webm();
    const auto bin = work_->path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(find_on_path("node"), bin / "node");
    set("PATH", bin.string());
    ::testing::internal::CaptureStdout();
    auto error = fails("transcribe_audio", args(webm, "webm"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ ffmpeg Konvertierung fehlgeschlagen, versuche direkt...\n");
    EXPECT_TRUE(std::regex_match(
        error, std::regex(R"(whisper-cli Fehler: whisper-cli \(Stand-in\): keine WAV-Datei: .*/rirova-voice-input\.webm\n)")))
        << error;
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

// Empty Base64 text is valid and gives zero bytes, so the call is not refused early: ffmpeg fails
// on the empty file, and whisper-cli then gets it directly and refuses it.
TEST_F(Transcribe, AnEmptyRecordingIsProcessedLikeAnyOther) {
    ::testing::internal::CaptureStdout();
    auto error = fails("transcribe_audio", {{"audioBase64", ""}, {"format", "webm"}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ ffmpeg Konvertierung fehlgeschlagen, versuche direkt...\n");
    EXPECT_NE(error.find("whisper-cli Fehler: whisper-cli (Stand-in): keine WAV-Datei"), std::string::npos) << error;
}

TEST_F(Transcribe, OverlappingCallsEachGetTheirOwnTranscript) {
    set("WHISPER_STANDIN_DELAY_MS", "400");
    // "WAV" sends both calls through the conversion, and the delay keeps them running together.
    // The different lengths, 1 and 2 seconds, would expose a call that read the other's file.
    const auto one = args(tone_wav(1, 44100), "WAV"), two = args(tone_wav(2, 44100), "WAV");
    // Each thread writes only its own reply, and both are read after the joins.
    Reply a{false, nullptr}, b{false, nullptr};
    std::thread first([&] { a = call("transcribe_audio", one); });
    std::thread second([&] { b = call("transcribe_audio", two); });
    first.join();
    second.join();
    EXPECT_EQ(a.value, "Hallo Rirova, wie geht es dir? Aufnahme: 1.00 s");
    EXPECT_EQ(b.value, "Hallo Rirova, wie geht es dir? Aufnahme: 2.00 s");
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(Transcribe, LinksPlantedUnderTheOldNamesAreLeftAlone) {
    const auto target_in = file("fremd-eingabe"), target_out = file("fremd-ausgabe");
    write_file(target_in, "nicht überschreiben");
    write_file(target_out, "auch nicht");
    // Writing through either link would change its target, so the test checks the contents of both
    // targets as well as the links themselves. The links remain in tmp_, which is why it is not
    // expected to be empty here.
    fs::create_symlink(target_in, tmp_ / "rirova-voice-input.webm");
    fs::create_symlink(target_out, tmp_ / "rirova-voice-input.wav");
    auto reply = ok("transcribe_audio", args(speech_webm(), "webm"));
    EXPECT_EQ(reply.get<std::string>().rfind("Hallo Rirova", 0), 0u);
    EXPECT_EQ(read_file(target_in), "nicht überschreiben");
    EXPECT_EQ(read_file(target_out), "auch nicht");
    EXPECT_TRUE(fs::is_symlink(tmp_ / "rirova-voice-input.webm"));
    EXPECT_TRUE(fs::is_symlink(tmp_ / "rirova-voice-input.wav"));
}

} // namespace
} // namespace velmora::testing
