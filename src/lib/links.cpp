#include "lib/links.hpp"

#include <regex>

namespace velmora {

namespace {
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
} // namespace

bool is_page_of(std::string_view origin, std::string_view uri) {
    // The origin followed by the path; "velmora://localhost.evil/" is another host, "http://127.0.0.1:14200/"
    // another port.
    if (!starts_with(uri, origin)) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_own_page(std::string_view uri) { return is_page_of(kPageOrigin, uri); }

bool is_openable_link(std::string_view uri) {
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    if (!(starts_with(uri, "http://") || starts_with(uri, "https://") || starts_with(uri, "mailto:") ||
          starts_with(uri, "tel:")))
        return false;
    return std::regex_search(uri.begin(), uri.end(), pattern);
}

NavigationVerdict decide_navigation(std::string_view uri, bool new_window) {
    if (is_own_page(uri)) return new_window ? NavigationVerdict::Refuse : NavigationVerdict::Allow;
    // Files the page saves (monitor logs) are blob URLs of our own origin; they never replace the page.
    if (!new_window && starts_with(uri, "blob:") && is_own_page(uri.substr(5)))
        return NavigationVerdict::Allow;
    if (is_openable_link(uri)) return NavigationVerdict::OpenExternal;
    return NavigationVerdict::Refuse;
}

} // namespace velmora
