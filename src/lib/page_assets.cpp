/*
 * Turns a request path into a key of the embedded front end's table and picks a content type by
 * extension. The path loses one trailing slash, is decoded, and is then tried as several candidate
 * keys through the caller's `has`. No state is kept between calls.
 */
#include "lib/page_assets.hpp"

#include <glib.h>

#include <array>
#include <utility>

#include "lib/text.hpp"

namespace velmora {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::string decode_request_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        // An escape needs two characters after the "%": "%41" gives 0x4 * 16 + 1 = 65, "A". A
        // cut-off or non-hex one such as "%4" or "%zz" stays as it was written.
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    // Checked only after all escapes are decoded, since one UTF-8 character may be spread over
    // several of them.
    return utf8_lossy(out);
}

std::optional<std::string> resolve_asset_key(std::string_view raw_path,
                                             const std::function<bool(const std::string&)>& has) {
    std::string_view p = raw_path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string name = decode_request_path(p);
    if (name.empty())
        name = "index.html";
    else if (name.front() == '/')
        name.erase(0, 1);
    // A path such as "//" is down to "/" after the suffix cut and empty after the erase, so it too
    // means the start page.
    if (name.empty()) name = "index.html";
    // For "/settings/" the order is "/settings", "/settings.html", "/settings/index.html"; the
    // first key in the table wins.
    for (const std::string& candidate : {"/" + name, "/" + name + ".html", "/" + name + "/index.html"}) {
        if (has(candidate)) return candidate;
    }
    // Only a route gets the start page. A missing file (a name with an extension, or anything in the build's
    // own folder) is not found: a script or a style sheet answered with HTML would break the page somewhere
    // else than where the fault is.
    const size_t slash = name.rfind('/');
    // Only the last segment counts: "docs/v1.2/intro" has the last segment "intro" and is still a
    // route, while "docs/logo.png" is a file.
    const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == "_app" || name.starts_with("_app/") || last.find('.') != std::string_view::npos)
        return std::nullopt;
    if (has("/index.html")) return std::string("/index.html");
    return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    // A dot before the last slash belongs to a folder name: in "/v1.2/data" it is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string_view ext = key.substr(dot);
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

} // namespace velmora
