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

namespace {

// The address without its fragment; the origin alone stands for its root page.
std::string_view page_part(std::string_view uri) {
    uri = uri.substr(0, uri.find('#'));
    if (!uri.empty() && uri.back() == '/' && uri.size() == kPageOrigin.size() + 1) uri.remove_suffix(1);
    return uri;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A field name as the mail program reads it: percent escapes decoded, in lower case.
std::string field_name(std::string_view field) {
    std::string name;
    for (size_t i = 0; i < field.size() && field[i] != '='; ++i) {
        char c = field[i];
        if (c == '%' && i + 2 < field.size() && hex_value(field[i + 1]) >= 0 && hex_value(field[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(field[i + 1]) * 16 + hex_value(field[i + 2]));
            i += 2;
        }
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return name;
}

} // namespace

std::string without_attachments(std::string_view uri) {
    if (!starts_with(uri, "mailto:")) return std::string(uri);
    const size_t q = uri.find('?');
    if (q == std::string_view::npos) return std::string(uri);
    std::string out(uri.substr(0, q));
    const std::string_view query = uri.substr(q + 1);
    char sep = '?';
    size_t i = 0;
    while (i <= query.size()) {
        size_t amp = query.find_first_of("&;", i);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view field = query.substr(i, amp - i);
        i = amp + 1;
        const std::string name = field_name(field);
        if (field.empty() || name == "attach" || name == "attachment") continue;
        out += sep;
        out.append(field);
        sep = '&';
    }
    return out;
}

NavigationVerdict decide_navigation(std::string_view uri, bool new_window, std::string_view own_page) {
    if (is_own_page(uri)) {
        if (new_window) return NavigationVerdict::Refuse;
        return page_part(uri) == page_part(own_page) ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
    }
    // Files the page saves (monitor logs) are blob URLs of our own origin; they never replace the page.
    if (!new_window && starts_with(uri, "blob:") && is_own_page(uri.substr(5)))
        return NavigationVerdict::Allow;
    if (is_openable_link(uri)) return NavigationVerdict::OpenExternal;
    return NavigationVerdict::Refuse;
}

} // namespace velmora
