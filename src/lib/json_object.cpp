#include "lib/json_object.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace velmora::json_index {

namespace {

struct HashKey {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
    HashKey() {
        // Without a working random source there is no safe key: stop rather than index with a known one.
        if (sodium_init() < 0) std::abort();
        randombytes_buf(bytes.data(), bytes.size());
    }
};

const HashKey& hash_key() {
    static const HashKey key;
    return key;
}

} // namespace

uint64_t key_hash(std::string_view name) noexcept {
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                     hash_key().bytes.data());
    uint64_t h = 0;
    for (size_t i = 0; i < out.size(); ++i)
        h |= static_cast<uint64_t>(out[i]) << (8 * i);
    return h;
}

} // namespace velmora::json_index
