#pragma once
// The front end's files, embedded at build time (Brotli-compressed) and served from memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

struct EmbeddedAsset {
    const char* key; // path in the build folder with a leading "/"
    const unsigned char* data;
    size_t size;     // compressed size
    size_t raw_size; // size after decompression
};

// The generated table (embedded_assets.cpp).
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;
// The 32 x 32 RGBA window and tray icon (4096 bytes).
extern const unsigned char kWindowIconRgba[];
extern const size_t kWindowIconRgbaSize;

const EmbeddedAsset* find_asset(std::string_view key);

struct ServedAsset {
    int status = 200; // 404 with an empty body when nothing answers the path
    std::string key;
    std::string body;
    std::string content_type;
};

// Answers a request path by the lookup rules; none when the file found cannot be decompressed.
std::optional<ServedAsset> serve_asset(std::string_view raw_path);

} // namespace velmora::shell
