// The update server settings: environment variables over the user's 0600 configuration file.
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "lib/base64.hpp"
#include "lib/env.hpp"
#include "lib/process.hpp"
#include "lib/secrets.hpp"
#include "lib/shell_config.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "update/update.hpp"

namespace velmora::update {

namespace {

// Gathers the update server's address, owner, token and certificate file, and decides which URLs
// count as release files. load_update_settings reads the configuration file first, lets
// environment values override it member by member, and checks address and owner before either
// enters the result. release_base_url joins these into a prefix, and check_release_url measures a
// URL against it: first as text, then by its origin as libcurl parses it, then by its decoded file
// name. The configuration file is read anew at each load, so an edit takes effect at the next one.
constexpr const char* kEnvServer = "VELMORA_UPDATE_SERVER";
constexpr const char* kEnvOwner = "VELMORA_UPDATE_OWNER";
constexpr const char* kEnvToken = "VELMORA_UPDATE_TOKEN";
constexpr const char* kEnvCaFile = "VELMORA_UPDATE_CA_FILE";

std::optional<std::string> absolute_env(const char* name) {
    auto v = env_text(name);
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return *v;
}

struct FileValues {
    std::optional<std::string> server_url, owner, token, ca_file;
};

// Reads the configuration file when it exists. Refused when others may read or write it, when it is not the
// user's own, or when it is not one JSON object of texts.
Result<FileValues> read_config_file(const std::string& path) {
    FileValues out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a path component that is no directory, gives empty values and no
        // error, since the environment alone may supply the settings. Other failures are reported,
        // so a file that exists but cannot be opened is not silently skipped.
        if (errno == ENOENT || errno == ENOTDIR) return out;
        return err(fmt::format("Update-Konfiguration {} nicht lesbar: {}", path, proc::os_error_text(errno)));
    }
    proc::Fd guard(fd);
    struct stat st {};
    // fstat examines the file that is already open, so type, owner and rights belong to the file
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        return err(fmt::format("Update-Konfiguration {} nicht lesbar: {}", path, proc::os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return err(fmt::format("Update-Konfiguration {} ist keine Datei", path));
    if (st.st_uid != ::geteuid())
        return err(fmt::format("Update-Konfiguration {} gehört nicht dem Benutzer — sie wird nicht gelesen", path));
    // The mask covers the group and other bits: 0640 & 077 is 040 and is refused, while 0600 and
    // 0400 give 0. The file may hold the token.
    if ((st.st_mode & 077) != 0)
        return err(fmt::format("Update-Konfiguration {} ist für andere zugänglich (Rechte {:04o}); sie wird erst "
                               "mit den Rechten 0600 gelesen (chmod 600 {})",
                               path, st.st_mode & 07777, path));
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return err(fmt::format("Update-Konfiguration {} nicht lesbar: {}", path, proc::os_error_text(errno)));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The test follows each append of up to 4096 bytes, so a file of exactly 65536 bytes
        // passes and the text can exceed the limit by one piece at most.
        if (text.size() > 64 * 1024) return err(fmt::format("Update-Konfiguration {} ist zu groß", path));
    }
    auto parsed = strict_json::parse(text);
    if (!parsed) return err(fmt::format("Update-Konfiguration {} unlesbar: {}", path, parsed.error()));
    const json& v = parsed->value;
    if (!v.is_object()) return err(fmt::format("Update-Konfiguration {} unlesbar: erwartet ein JSON-Objekt", path));
    if (parsed->has_duplicate_key_at_top())
        return err(fmt::format("Update-Konfiguration {} unlesbar: ein Eintrag steht doppelt", path));
    for (const auto& [key, value] : v.items()) {
        // The slot is null for a key outside these four, which makes a misspelt entry an error
        // instead of a setting without effect. A null value leaves the slot empty, as if the entry
        // were absent.
        std::optional<std::string>* slot = key == "server_url" ? &out.server_url
                                           : key == "owner"    ? &out.owner
                                           : key == "token"    ? &out.token
                                           : key == "ca_file"  ? &out.ca_file
                                                               : nullptr;
        if (!slot) return err(fmt::format("Update-Konfiguration {}: unbekannter Eintrag `{}`", path, key));
        if (value.is_null()) continue;
        if (!value.is_string())
            return err(fmt::format("Update-Konfiguration {}: `{}` muss ein Text sein", path, key));
        *slot = value.get<std::string>();
    }
    return out;
}

// An empty environment value counts as unset, so it cannot blank out an entry of the file. Empty
// in both places gives nullopt, which for server and owner ends load_update_settings with an
// error.
std::optional<std::string> pick(const char* env_name, const std::optional<std::string>& from_file) {
    if (auto v = env_text(env_name); v && !v->empty()) return *v;
    if (from_file && !from_file->empty()) return from_file;
    return std::nullopt;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the text and the caller must release it with curl_free, hence the copy. An
// absent part and a failed query both give nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

UrlPtr parse_url(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
    return u;
}

// scheme, host and port as libcurl reads them (the port filled in when absent).
std::optional<std::string> origin_of(const std::string& url) {
    UrlPtr u = parse_url(url);
    if (!u) return std::nullopt;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) return std::nullopt;
    std::string p(port);
    curl_free(port);
    if (!scheme || !host) return std::nullopt;
    return *scheme + "://" + *host + ":" + p;
}

Result<std::string> checked_server_url(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    UrlPtr u = parse_url(url);
    auto scheme = u ? url_part(u.get(), CURLUPART_SCHEME) : std::nullopt;
    // A URL that cannot be parsed leaves the scheme empty and ends here, so u is not null in the
    // queries below.
    if (!scheme || *scheme != "https")
        return err(fmt::format("Update-Server-Adresse ungültig (nur https:// ist erlaubt): {}", shown(url)));
    auto path = url_part(u.get(), CURLUPART_PATH);
    if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_QUERY) ||
        url_part(u.get(), CURLUPART_FRAGMENT) || (path && *path != "/" && !path->empty()))
        return err(fmt::format("Update-Server-Adresse ungültig (nur Schema, Host und Port): {}", shown(url)));
    return url;
}

// The owner goes unescaped into the URL path, where a slash, "%" or ".." would lead to another
// directory. The set also leaves out ":", which separates user and token in update_authorization.
bool plain_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

} // namespace

std::optional<std::string> update_config_path() {
    std::filesystem::path base;
    if (auto xdg = absolute_env("XDG_CONFIG_HOME"))
        base = *xdg;
    else if (auto home = env_text("HOME"); home && !home->empty())
        base = std::filesystem::path(*home) / ".config";
    else
        return std::nullopt;
    return (base / kAppIdentifier / "update.json").string();
}

Result<UpdateServerSettings> load_update_settings() {
    auto path = update_config_path();
    FileValues file;
    // A faulty file is an error even when the environment sets everything; without a configuration
    // directory the environment is the only source.
    if (path) {
        auto read = read_config_file(*path);
        if (!read) return err(read.error());
        file = std::move(read).value();
    }
    auto server = pick(kEnvServer, file.server_url);
    auto owner = pick(kEnvOwner, file.owner);
    if (!server || !owner)
        return err(fmt::format("Kein Update-Server konfiguriert: {} und {} setzen (dazu {} für das Zugangs-Token) "
                               "oder {} mit den Rechten 0600 anlegen.",
                               kEnvServer, kEnvOwner, kEnvToken, path ? *path : std::string("update.json")));
    auto url = checked_server_url(*server);
    if (!url) return err(url.error());
    if (!plain_segment(*owner)) return err(fmt::format("Update-Besitzer ungültig: {}", shown(*owner)));
    // A missing token is no error and leaves the member empty. An environment token that is not
    // valid UTF-8 is passed over in favour of the file's.
    UpdateServerSettings s;
    s.server_url = std::move(url).value();
    s.owner = *owner;
    s.user = *owner;
    // The token is a secret: the environment's value is the one the app took at start (lib/secrets).
    if (auto t = secrets::value(kEnvToken); t && !t->empty() && g_utf8_validate(t->c_str(), -1, nullptr))
        s.token = *t;
    else if (file.token && !file.token->empty())
        s.token = *file.token;
    s.ca_file = pick(kEnvCaFile, file.ca_file);
    return s;
}

// The closing slash matters to the prefix test in check_release_url: without it, a sibling such as
// "latest-old" would match as well.
std::string release_base_url(const UpdateServerSettings& s) {
    return s.server_url + "/api/packages/" + s.owner + "/generic/velmora/latest/";
}

std::string update_authorization(const UpdateServerSettings& s) {
    return "Basic " + base64::encode(s.user + ":" + s.token);
}

Result<std::string> download_file_name(std::string_view url) {
    auto refuse = [] { return err("kein brauchbarer Dateiname in der Adresse"); };
    UrlPtr u = parse_url(std::string(url));
    auto path = u ? url_part(u.get(), CURLUPART_PATH) : std::nullopt;
    if (!path) return refuse();
    // For the path "/a/b%20c.AppImage" the segment is "b%20c.AppImage" and the result "b
    // c.AppImage". The split comes before the decoding, so an escaped slash stays in the name and
    // is refused below.
    const std::string segment = path->substr(path->rfind('/') + 1);
    // Decoded, as the server will read it: "%2e%2e" is "..", "%2F" a separator.
    GError* error = nullptr;
    GBytes* decoded =
        g_uri_unescape_bytes(segment.c_str(), static_cast<gssize>(segment.size()), nullptr, &error);
    if (!decoded) {
        g_clear_error(&error);
        return refuse();
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(decoded, &size));
    // GLib may return a null pointer for empty data, from which a std::string must not be built.
    std::string name(data ? data : "", size);
    g_bytes_unref(decoded);
    // The set is given its length of 3 because it contains NUL, at which a plain literal would
    // end.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return refuse();
    return name;
}

Result<void> check_release_url(const UpdateServerSettings& s, std::string_view url) {
    const std::string base = release_base_url(s);
    auto refuse = [&] { return err(fmt::format("nur Dateien unter {} werden geladen", shown(base, kShownLineBytes))); };
    // Blanks and control characters, NUL included, are refused first: parse_url passes a C string,
    // which would end at a NUL and hide the rest from the later checks. As unsigned char, bytes
    // from 0x80 up are not negative and pass this test.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return refuse();
    if (url.substr(0, base.size()) != base) return refuse();
    std::string_view rest = url.substr(base.size());
    // Without "?" or "#" the search gives npos and substr takes all of rest. An empty name passes
    // here and is refused by download_file_name below.
    std::string_view name = rest.substr(0, rest.find_first_of("?#"));
    if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") return refuse();
    // The same origin as libcurl will read it, so no trick in the text reaches another host.
    auto want = origin_of(s.server_url);
    auto got = origin_of(std::string(url));
    if (!want || !got || *want != *got) return refuse();
    // Nor one in an escape: the name must stay one file directly under the base once decoded.
    if (!download_file_name(url)) return refuse();
    return {};
}

bool is_nix_wrapper_mode() {
    return env_utf8("VELMORA_NIX_WRAPPER") == "1";
}

} // namespace velmora::update
