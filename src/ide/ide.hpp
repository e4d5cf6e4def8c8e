#pragma once
// The IDE connector: a WebSocket client to an editor extension on a local port. The commands queue
// requests for the current connection and wait for the extension's answers, matched by request id.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/registry.hpp"

namespace velmora {

namespace ide {
class RequestQueue;
}

// A sending end of a connection's request queue. Every copy is one more sender; the queue ends for its
// connection once every sender is gone and nothing is left in it.
class IdeSender {
public:
    explicit IdeSender(std::shared_ptr<ide::RequestQueue> queue);
    IdeSender(const IdeSender& other);
    IdeSender& operator=(const IdeSender& other);
    IdeSender(IdeSender&& other) noexcept = default;
    IdeSender& operator=(IdeSender&& other) noexcept;
    ~IdeSender();

    ide::RequestQueue& queue() const { return *queue_; }

private:
    void release();
    std::shared_ptr<ide::RequestQueue> queue_;
};

// The connection state registered at start: not connected, port 7890, no error, no sender.
struct IdeConnector {
    bool connected = false;
    uint16_t port = 7890;
    std::optional<std::string> last_error;
    std::optional<IdeSender> sender;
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
