#pragma once
// Shared between the updater's files and its tests; not for other modules.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/registry.hpp"
#include "lib/runtime.hpp"
#include "lib/result.hpp"
#include "update/http.hpp"
#include "update/update.hpp"

namespace velmora::update {

// How long each kind of update transfer may take as a whole, the stall rule they share, and what the script
// bundle may hold; tests shorten them.
struct TransferLimits {
    std::chrono::milliseconds manifest{std::chrono::seconds(30)};
    std::chrono::milliseconds download{std::chrono::minutes(30)};
    // A build download that announces its length may take as long as that length takes at this rate, where
    // that is longer than `download` (100 MB: about 7 hours): a slow line that still moves gets its file,
    // a hung transfer ends by the stall rule, and one that crawls below this rate on average ends too.
    uint64_t download_rate = 4u << 10; // bytes per second
    std::chrono::milliseconds bundle{std::chrono::minutes(5)};
    std::chrono::seconds stall{60};
    uint64_t bundle_bytes = uint64_t{64} << 20;           // the archive as sent
    uint64_t bundle_unpacked_bytes = uint64_t{512} << 20; // the sizes of its files together
    // Whether the bundle's room is checked before it is unpacked; tests turn it off to reach the checks of
    // the writes themselves.
    bool bundle_space_check = true;
};
TransferLimits& transfer_limits();

// What a failed disk operation means, in German ("kein Platz auf dem Gerät"), and the same followed by the
// system's own text in parentheses.
std::string disk_reason(int errnum);
std::string disk_error_text(int errnum);

// One installation at a time in this process: apply_update and apply_bundle_update each hold the turn while
// they run, and a second one that finds it taken is refused at once with kUpdateBusy.
class UpdateTurn {
public:
    static std::optional<UpdateTurn> take();
    UpdateTurn(UpdateTurn&& other) noexcept;
    UpdateTurn& operator=(UpdateTurn&&) = delete;
    ~UpdateTurn();

private:
    UpdateTurn() = default;
    bool held_ = true;
};
inline constexpr const char* kUpdateBusy =
    "Eine Update-Installation läuft bereits — dieser Aufruf wurde abgelehnt, die laufende geht weiter.";

// A GET to the update server: the Authorization header when a token is configured, the CA file if set, the
// stall rule and the whole-transfer deadline.
HttpGet server_request(const UpdateServerSettings& s, std::string url, bool accept_json,
                       std::chrono::milliseconds deadline);

// The files that download_update verified in this process, by path, with their digests. apply_update takes
// only these.
void remember_verified(const std::string& path, const std::string& sha256);
std::optional<std::string> verified_digest(const std::string& path);
void forget_verified(const std::string& path);

// The command bodies.
runtime::Task<Result<JsonReply>> check_for_update();
runtime::Task<Result<JsonReply>> download_update(App& app, std::string url, std::string expected_sha256);
runtime::Task<Result<JsonReply>> apply_update(App& app, std::string update_path);
runtime::Task<Result<JsonReply>> apply_bundle_update(App& app, std::string url, std::string expected_sha256);

// What apply_update touches outside its two files; tests point them elsewhere.
struct InstallSeams {
    std::function<int(const char* from, const char* to)> rename; // std::rename
    std::string lock_path;                                       // the app's lock file
};
InstallSeams& install_seams();

} // namespace velmora::update
