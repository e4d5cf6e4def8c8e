#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// The IDE connection state registered at start: not connected, port 7890, no error.
struct IdeConnector {
    bool connected = false;
    uint16_t port = 7890;
    std::optional<std::string> last_error;
};

} // namespace velmora
