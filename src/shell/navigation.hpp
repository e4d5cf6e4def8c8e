#pragma once
// What views may load: each window its own page alone, links to the web, mail and phone go to the
// system's default handler, everything else is refused (the rule itself is lib/links.hpp).
#include <webkit2/webkit2.h>

#include <string>

#include "lib/result.hpp"

namespace velmora::shell {

// Puts the rule on a view's navigations and new-window requests; the view stays on `own_page`.
void connect_navigation_policy(WebKitWebView* view, const std::string& own_page);

// Hands an openable link to the system's default handler.
Result<void> open_external(const std::string& url);

} // namespace velmora::shell
