#pragma once
// Shared between the updater's files and its tests; not for other modules.
#include <functional>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "update/http.hpp"
#include "update/update.hpp"

namespace velmora::update {

// A GET to the update server: the Authorization header when a token is configured, the CA file if set.
HttpGet server_request(const UpdateServerSettings& s, std::string url, bool accept_json);

// The files that download_update verified in this process, by path, with their digests. apply_update takes
// only these.
void remember_verified(const std::string& path, const std::string& sha256);
std::optional<std::string> verified_digest(const std::string& path);
void forget_verified(const std::string& path);

// The command bodies.
Result<json> check_for_update();
Result<json> download_update(App& app, const std::string& url, const std::string& expected_sha256);
Result<JsonReply> apply_update(App& app, const std::string& update_path);
Result<json> apply_bundle_update(App& app, const std::string& url, const std::string& expected_sha256);

// What apply_update touches outside its two files; tests point them elsewhere.
struct InstallSeams {
    std::function<int(const char* from, const char* to)> rename; // std::rename
    std::string lock_path;                                       // the app's lock file
};
InstallSeams& install_seams();

} // namespace velmora::update
