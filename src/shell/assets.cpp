/*
 * Serves the embedded front-end files from memory. A request path is resolved to a table key,
 * using find_asset to test candidates, and the entry found is decompressed into a fresh body on
 * each request.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <string>
#include <unordered_map>

#include "lib/page_assets.hpp"

namespace velmora::shell {

namespace {
const std::unordered_map<std::string_view, const EmbeddedAsset*>& index() {
    // Built once on first use and never freed, so it stays usable during shutdown. The keys are
    // views into the embedded table's own strings.
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, const EmbeddedAsset*>();
        for (size_t i = 0; i < kEmbeddedAssetCount; ++i)
            m->emplace(kEmbeddedAssets[i].key, &kEmbeddedAssets[i]);
        return m;
    }();
    return *map;
}
} // namespace

const EmbeddedAsset* find_asset(std::string_view key) {
    auto it = index().find(key);
    return it == index().end() ? nullptr : it->second;
}

std::optional<ServedAsset> serve_asset(std::string_view raw_path) {
    auto key = resolve_asset_key(raw_path, [](const std::string& k) { return find_asset(k) != nullptr; });
    ServedAsset out;
    if (!key) {
        out.status = 404;
        out.content_type = "text/plain; charset=utf-8";
        return out;
    }
    const EmbeddedAsset* a = find_asset(*key);
    out.key = *key;
    out.body.resize(a->raw_size);
    // Goes in as the room in the buffer and comes back as the bytes written; a count other than
    // raw_size is treated as a failure.
    size_t decoded = a->raw_size;
    if (BrotliDecoderDecompress(a->size, a->data, &decoded, reinterpret_cast<uint8_t*>(out.body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != a->raw_size)
        return std::nullopt;
    out.content_type = std::string(content_type_for(*key));
    return out;
}

} // namespace velmora::shell
