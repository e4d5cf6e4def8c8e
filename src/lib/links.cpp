#include "lib/links.hpp"

namespace velmora {

namespace {
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
} // namespace

bool is_page_of(std::string_view origin, std::string_view uri) {
    // The origin followed by the path; "velmora://localhost.evil/" is another host, "http://127.0.0.1:14200/"
    // another port.
    if (!starts_with(uri, origin)) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_own_page(std::string_view uri) { return is_page_of(kPageOrigin, uri); }

// kOpenableLinkPattern by hand, in one pass: the library's regular expressions recurse once per character
// of the address.
bool is_openable_link(std::string_view uri) {
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
        if (uri.size() < scheme.size()) continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size() && same; ++i) same = lower(uri[i]) == scheme[i];
        if (same) rest = uri.substr(scheme.size());
    }
    // a word character, then any character but a line end (\n, \r, U+2028, U+2029)
    if (rest.size() < 2) return false;
    const auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    if (!word(rest[0]) || rest[1] == '\n' || rest[1] == '\r') return false;
    return !(rest.substr(1, 2) == "\xE2\x80" && rest.size() > 3 && (rest[3] == '\xA8' || rest[3] == '\xA9'));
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

// Percent escapes decoded once; "+" is a blank, as in a form's fields.
std::string decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// A field's name as a mail program may read it: escapes decoded (also escapes of escapes, a few levels
// deep), in lower case, without the blanks and control characters around it.
std::string field_name(std::string_view field) {
    std::string name(field.substr(0, field.find('=')));
    for (int level = 0; level < 3 && name.find('%') != std::string::npos; ++level) name = decoded(name);
    if (name.find('+') != std::string::npos) name = decoded(name);
    size_t from = 0, to = name.size();
    while (from < to && static_cast<unsigned char>(name[from]) <= ' ') ++from;
    while (to > from && static_cast<unsigned char>(name[to - 1]) <= ' ') --to;
    name = name.substr(from, to - from);
    for (char& c : name) c = lower(c);
    return name;
}

} // namespace

std::string address_to_open(std::string_view uri) {
    const size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return std::string(uri);
    std::string out(uri.substr(0, colon + 1));
    for (char& c : out) c = lower(c);
    const std::string_view rest = uri.substr(colon + 1);
    if (out != "mailto:") return out.append(rest);
    // The address ends at the first "?" or "&" (an address holds "&" only escaped, and some mail programs read
    // fields after it); after that "?", "&" and ";" all separate fields, as one mail program or another reads
    // them. The fields kept stay as they were written, each after the separator it came after.
    const size_t q = rest.find_first_of("?&");
    out.append(rest.substr(0, q));
    if (q == std::string_view::npos) return out;
    const std::string_view query = rest.substr(q + 1);
    bool first = true;
    char before = '?';
    for (size_t i = 0; i <= query.size();) {
        size_t end = query.find_first_of("?&;", i);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view field = query.substr(i, end - i);
        const char sep = before;
        before = end < query.size() ? query[end] : '&';
        i = end + 1;
        const std::string name = field_name(field);
        if (field.empty() || name == "attach" || name == "attachment" || name == "insert") continue;
        out += first ? '?' : sep;
        out.append(field);
        first = false;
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
