#pragma once
// How a request path of the app's own scheme maps to a file of the embedded front end, and which content
// type each file is served with. Pure functions, so they can be tested without a webview.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Decodes percent-escapes; invalid UTF-8 in the result becomes U+FFFD.
std::string decode_request_path(std::string_view path);

// The table key that answers the path: the path itself, then ".html", then "/index.html", then, for a route
// (no extension in the last segment, not under "/_app/"), the start page. `has` tells whether a key (with its
// leading "/") is in the table. None: nothing answers (a missing file, or no start page at all).
std::optional<std::string> resolve_asset_key(std::string_view raw_path,
                                             const std::function<bool(const std::string&)>& has);

// The content type for a file name by its extension ("text/javascript" for modules, or the page never boots).
std::string_view content_type_for(std::string_view key);

} // namespace velmora
