// text_to_speech: piper speaks the text as raw samples, framed here as a WAV file in Base64.
#include <cerrno>
#include <chrono>
#include <system_error>

#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "voice/voice.hpp"

namespace velmora {

namespace {

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

} // namespace

std::string wav_header(size_t sample_bytes) {
    // The format is fixed (what piper writes for its voices), not read from the model.
    constexpr uint32_t rate = 22050;
    constexpr uint16_t channels = 1, bits = 16, frame = channels * bits / 8;
    const auto n = static_cast<uint32_t>(sample_bytes);
    std::string header;
    header.reserve(44);
    header += "RIFF";
    put_u32(header, 36 + n);
    header += "WAVE";
    header += "fmt ";
    put_u32(header, 16);
    put_u16(header, 1); // PCM
    put_u16(header, channels);
    put_u32(header, rate);
    put_u32(header, rate * frame);
    put_u16(header, frame);
    put_u16(header, bits);
    header += "data";
    put_u32(header, n);
    return header;
}

runtime::Task<Result<std::string>> text_to_speech(std::string text) {
    const auto model = piper_model_path();
    std::error_code ec;
    if (!std::filesystem::exists(model, ec)) co_return err(fmt::format("Piper-Modell nicht gefunden: {}", model));

    // A minute, plus far more than piper needs per character on a slow processor.
    const auto limit = std::chrono::milliseconds(60'000 + 50 * static_cast<int64_t>(utf8_char_count(text)));
    // The text goes in while the samples come out, so a long text cannot stall both sides on full pipes.
    proc::RunOptions speak{.program = piper_program(),
                           .args = {"--model", model, "--output-raw"},
                           .stdin_data = text,
                           .timeout = limit,
                           .max_out = kMaxSpeechBytes};
    bool started = false;
    auto piper = co_await proc::run_async(std::move(speak), &started);
    if (!piper && !started) co_return err(fmt::format("Piper starten fehlgeschlagen: {}", piper.error()));
    if (!piper) co_return err(fmt::format("Piper Fehler: {}", piper.error()));
    if (piper->timed_out)
        co_return err(fmt::format("Piper antwortet nicht: nach {} s abgebrochen",
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    // More audio than an answer can need: refused instead of held (and encoded) in memory.
    if (piper->out_overflow)
        co_return err(fmt::format("Piper hat zu viel Audio erzeugt (mehr als {} MB)", kMaxSpeechBytes >> 20));
    // A piper that stops reading early is reported as the closed pipe it is.
    if (piper->stdin_error || piper->stdin_closed)
        co_return err(fmt::format("Piper stdin schreiben fehlgeschlagen: {}",
                                  piper->stdin_error.value_or(proc::os_error_text(EPIPE))));
    // The exit status is not looked at: audio that was written is used, even when piper then failed.
    if (piper->out.empty())
        co_return err(fmt::format("Piper hat kein Audio erzeugt: {}", shown(utf8_lossy(piper->err), kShownLineBytes)));

    // The header and the samples are encoded as one file without being joined.
    const auto& samples = piper->out;
    auto encoded = base64::encode(wav_header(samples.size()), samples);
    logf("🔊 TTS (Piper lokal): {} Zeichen → {} Bytes WAV", utf8_char_count(text), 44 + samples.size());
    co_return encoded;
}

} // namespace velmora
