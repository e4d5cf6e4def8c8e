#include "lib/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace velmora::base64 {

namespace {

// Appends the Base64 text of bytes. EVP_EncodeBlock takes an int length: encode in slices of whole 3-byte
// groups, each written while the part of the output it fills is still in the cache.
void append_encoded(std::string& out, std::string_view bytes) {
    constexpr size_t slice = 3 * 64 * 1024;
    for (size_t pos = 0; pos < bytes.size(); pos += slice) {
        const size_t len = std::min(slice, bytes.size() - pos);
        const size_t at = out.size();
        out.resize(at + (len + 2) / 3 * 4);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(len));
    }
}

} // namespace

std::string encode(std::string_view bytes) { return encode(bytes, {}); }

std::string encode(std::string_view first, std::string_view second) {
    std::string out;
    out.reserve((first.size() + second.size() + 2) / 3 * 4);
    const size_t whole = first.size() / 3 * 3;
    append_encoded(out, first.substr(0, whole));
    // the group that spans the seam: first's last bytes filled up from second
    std::string seam(first.substr(whole));
    const size_t take = seam.empty() ? 0 : std::min(second.size(), 3 - seam.size());
    seam.append(second.substr(0, take));
    append_encoded(out, seam);
    append_encoded(out, second.substr(take));
    return out;
}

namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

Error invalid_symbol(size_t offset, uint8_t byte) { return err(fmt::format("Invalid symbol {}, offset {}.", byte, offset)); }

} // namespace

// The faults are looked for in a fixed order, so that one input always gives the same error: a lone trailing
// symbol that is not Base64 first, then the symbols from the front, then the last group's length, padding
// and stray bits.
Result<std::string> decode(std::string_view text) {
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    const size_t rem = n % 4;
    if (rem == 1) {
        uint8_t last = in[n - 1];
        if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(n - 1, last);
    }
    // Every whole group but the last, which may hold padding.
    size_t body = n - rem;
    body = (rem == 0 && body >= 4) ? body - 4 : body;

    std::string out;
    out.reserve(n / 4 * 3 + 3);
    for (size_t i = 0; i < body; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t m = kTable[in[i + k]];
            if (m == kInvalid) return invalid_symbol(i + k, in[i + k]);
            v = (v << 6) | m;
        }
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v));
    }

    // The last group: two to four symbols, padded to four.
    uint8_t morsels[4] = {0, 0, 0, 0};
    size_t symbols = 0, pads = 0, first_pad = 0;
    uint8_t last_symbol = 0;
    for (size_t k = 0; body + k < n; ++k) {
        uint8_t b = in[body + k];
        if (b == kPad) {
            if (k < 2) return invalid_symbol(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return invalid_symbol(body + first_pad, static_cast<uint8_t>(kPad));
        uint8_t m = kTable[b];
        if (m == kInvalid) return invalid_symbol(body + k, b);
        last_symbol = b;
        morsels[symbols++] = m;
    }
    if (n > 0 && symbols < 2) return err(fmt::format("Invalid input length: {}", body + symbols));
    if ((pads + symbols) % 4 != 0) return err("Invalid padding");

    const size_t tail_bytes = symbols * 6 / 8;
    uint32_t v = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                 (uint32_t{morsels[3]} << 8);
    const uint32_t unused = tail_bytes == 0 ? ~uint32_t{0} : ~uint32_t{0} >> (tail_bytes * 8);
    if (symbols > 0 && (v & unused) != 0)
        return err(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
    for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<char>(v >> (24 - 8 * k)));
    return out;
}

} // namespace velmora::base64
