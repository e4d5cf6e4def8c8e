#pragma once
// The IDE connector: a WebSocket client to an editor extension on a local port. The commands queue
// requests on the current connection's link and wait for the extension's answers, matched by request id.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/registry.hpp"

namespace velmora {

namespace ide {
class Link;
}

// The connection state registered at start: not connected, port 7890, no error, no link.
struct IdeConnector {
    bool connected = false;
    uint16_t port = 7890;
    std::optional<std::string> last_error;
    // The current attempt's link: set by ide_connect, cleared by ide_disconnect. A link that is replaced or
    // let go is ended at once (its socket closed, its waiting calls failed with the reason).
    std::shared_ptr<ide::Link> link;
    // Every ide_connect and ide_disconnect counts this up. A connection writes `connected` and
    // `last_error` only while it is still the newest attempt, so a replaced one cannot overwrite the
    // outcome of the one that replaced it.
    uint64_t attempt = 0;
    // How long ide_call waits for an answer (shorter in tests).
    std::chrono::milliseconds call_timeout{std::chrono::seconds(10)};
};

// ide_connect, ide_call, ide_status, ide_disconnect.
void register_ide_commands(Registry& reg);

} // namespace velmora
