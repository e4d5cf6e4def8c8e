#pragma once
// Which addresses the app hands to the system's default handler, and what its windows may navigate to.
#include <string>
#include <string_view>

namespace velmora {

// The app's own origin: pages served from memory on its own scheme.
inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppOrigin = "velmora://localhost";

// True for an address of the app's own pages (scheme and host both ours).
bool is_own_page(std::string_view uri);

// The link opener's rule: only http, https, mailto and tel addresses of the form
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ are opened with the system's handler.
bool is_openable_link(std::string_view uri);

enum class NavigationVerdict {
    Allow,        // one of the app's own pages
    OpenExternal, // handed to the system's default handler; the window stays where it is
    Refuse,       // nothing happens
};

// What a window does with a navigation to `uri`. A new-window request never opens a window of ours.
NavigationVerdict decide_navigation(std::string_view uri, bool new_window);

} // namespace velmora
