// text_to_speech: piper speaks the text as raw samples, framed here as a WAV file in Base64.
#include <cerrno>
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

Result<std::string> text_to_speech(const std::string& text) {
    const auto model = piper_model_path();
    std::error_code ec;
    if (!std::filesystem::exists(model, ec)) return err(fmt::format("Piper-Modell nicht gefunden: {}", model));

    // The text goes in while the samples come out, so a long text cannot stall both sides on full pipes.
    bool started = false;
    auto piper = proc::run(
        {.program = piper_program(), .args = {"--model", model, "--output-raw"}, .stdin_data = text},
        &started);
    if (!piper && !started) return err(fmt::format("Piper starten fehlgeschlagen: {}", piper.error()));
    if (!piper) return err(fmt::format("Piper Fehler: {}", piper.error()));
    // A piper that stops reading early is reported as the closed pipe it is.
    if (piper->stdin_error || piper->stdin_closed)
        return err(fmt::format("Piper stdin schreiben fehlgeschlagen: {}",
                               piper->stdin_error.value_or(proc::os_error_text(EPIPE))));
    // The exit status is not looked at: audio that was written is used, even when piper then failed.
    if (piper->out.empty()) return err(fmt::format("Piper hat kein Audio erzeugt: {}", utf8_lossy(piper->err)));

    // The header and the samples are encoded as one file without being joined: the samples can be
    // hundreds of megabytes.
    const auto& samples = piper->out;
    auto encoded = base64::encode(wav_header(samples.size()), samples);
    logf("🔊 TTS (Piper lokal): {} Zeichen → {} Bytes WAV", utf8_char_count(text), 44 + samples.size());
    return encoded;
}

} // namespace velmora
