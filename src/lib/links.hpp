#pragma once
// Which addresses the app hands to the system's default handler, and what its windows may navigate to.
#include <string>
#include <string_view>

namespace velmora {

// The app's own origin: pages served from memory on its own scheme.
inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppOrigin = "velmora://localhost";

// The front end's development server (Vite). Only a build configured with -DVELMORA_DEV_SERVER=ON loads its
// pages from there, and then trusts exactly that origin in place of the app's own.
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1420";
#ifdef VELMORA_DEV_SERVER
inline constexpr bool kDevServerBuild = true;
#else
inline constexpr bool kDevServerBuild = false;
#endif
// Where the windows' pages come from: the only origin whose pages reach commands, events and the microphone.
inline constexpr std::string_view kPageOrigin = kDevServerBuild ? kDevServerOrigin : kAppOrigin;

// True for an address on exactly this origin (scheme, host and port).
bool is_page_of(std::string_view origin, std::string_view uri);
// True for an address of the app's own pages (on kPageOrigin).
bool is_own_page(std::string_view uri);

// The link opener's rule, the same in the page script and in the front end: only http, https, mailto and tel
// addresses of this form are opened with the system's handler. A scheme is the same in any case
// ("HTTPS://" is "https://").
inline constexpr std::string_view kOpenableLinkPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool is_openable_link(std::string_view uri);

// An openable address as the system's handler gets it: its scheme in lower case and, for mailto:, without
// the fields some mail programs take as files to send along or to put into the mail ("attach",
// "attachment", "insert", however they are written, also after a second "?" or after "&" without any "?");
// the fields kept stay as they were written.
std::string address_to_open(std::string_view uri);

enum class NavigationVerdict {
    Allow,        // the window's own page (a reload, a jump within it)
    OpenExternal, // handed to the system's default handler; the window stays where it is
    Refuse,       // nothing happens
};

// What a window whose page is `own_page` does with a navigation to `uri`: it stays on exactly that page,
// never another page of the app. A new-window request never opens a window of ours.
NavigationVerdict decide_navigation(std::string_view uri, bool new_window, std::string_view own_page);

} // namespace velmora
