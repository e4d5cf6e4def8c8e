#pragma once
// The self-updater: the running build's version, the update check against the update server, the verified
// download of a newer build, its installation in place of the running executable, and the script bundle of
// Nix-wrapper installations.
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/registry.hpp"
#include "lib/result.hpp"

#ifndef VELMORA_BUILD_VERSION
#define VELMORA_BUILD_VERSION "20260421-1055"
#endif

namespace velmora {

// The build's version: year, month and day, a hyphen, hour and minute.
inline constexpr const char* kCurrentVersion = VELMORA_BUILD_VERSION;

namespace update {

// Where the update server is and how to sign in. Read at every use from the environment and the user's
// configuration file; nothing of it is compiled in.
struct UpdateServerSettings {
    std::string server_url; // "https://host[:port]", no trailing slash
    std::string owner;      // the package owner, one path segment; also the user name of the sign-in
    std::string user;
    std::string token;      // secret; empty when none is configured
    std::optional<std::string> ca_file;
};

// The configuration file: "update.json" in the user's configuration directory under the app identifier.
// None when there is no configuration directory.
std::optional<std::string> update_config_path();

// The settings, or the German text saying why there are none usable (nothing configured, a file that others
// may read, a bad address).
Result<UpdateServerSettings> load_update_settings();

// server_url + "/api/packages/" + owner + "/generic/velmora/latest/".
std::string release_base_url(const UpdateServerSettings& s);

// "Basic " + Base64(user ":" token).
std::string update_authorization(const UpdateServerSettings& s);

// Whether url names a file directly under the release base: same https origin, the base's path, and a last
// segment that holds no further "/" and whose name (download_file_name) is usable. The error is the reason,
// in German.
Result<void> check_release_url(const UpdateServerSettings& s, std::string_view url);

// VELMORA_NIX_WRAPPER is exactly "1"; read anew at each call.
bool is_nix_wrapper_mode();

struct UpdateManifest {
    std::string version;
    std::optional<std::string> released_at;
    std::optional<std::string> notes;
    std::string filename;
    std::string sha256;
    std::optional<std::string> binary_filename;
    std::optional<std::string> binary_sha256;
    std::optional<std::string> bundle_filename;
    std::optional<std::string> bundle_sha256;
};

// What the update check reads of the server: the manifest up to this size (a larger one is refused), and
// release notes up to this size (longer ones are cut).
inline constexpr size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr size_t kMaxReleaseNotesBytes = 64 * 1024;

// Exactly one JSON object with the required members as texts and the optional ones as texts or null;
// one of the nine members given twice, or anything but white space after the object, is refused. The error
// is the reader's reason.
Result<UpdateManifest> parse_update_manifest(std::string_view body);

// Only ASCII digits and "-"; newer when greater than current as a byte string.
bool is_newer_version(std::string_view version, std::string_view current = kCurrentVersion);

// The file name a download is saved under: the last segment of the URL's path (query and fragment are not
// part of it), percent-escapes decoded. Refused when the URL cannot be read, or the name is empty, "." or
// "..", or holds "/", "\\" or NUL once decoded. The error is the reason, in German.
Result<std::string> download_file_name(std::string_view url);

// The user's cache directory joined with the app identifier, or "unknown path".
Result<std::string> update_cache_dir();

// The target path with ".backup" appended to its last component ("velmora.backup" when that is no file
// name in UTF-8), in the same folder.
std::string backup_path(const std::string& target);

} // namespace update

void register_update_commands(Registry& reg);

} // namespace velmora
