#pragma once
// The webview's permission handler (GTK-side). Kept apart so the permission probe can put it on a view that
// WebDriver does not drive (WebKit answers capture requests of automation-driven pages itself).
#include <webkit2/webkit2.h>

namespace velmora::shell {

void connect_permission_handler(WebKitWebView* view);

} // namespace velmora::shell
