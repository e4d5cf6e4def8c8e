#pragma once
// The IDE connector's insides, shared by its commands, its connection tasks and the tests: the request
// queue, the table of waiting calls, the wire format and the connection task.
#include <utility> // before Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ide/ide.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/state.hpp"

namespace velmora::ide {

// One call's answer: the extension's result, or its error text.
using Answer = Result<json>;

// The sending end of one call's answer: delivers at most once; released without an answer, it tells the
// call that its answer is lost ("IDE-Antwort verloren").
class ReplyEnd {
public:
    ReplyEnd() = default;
    explicit ReplyEnd(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}
    ReplyEnd(ReplyEnd&& o) noexcept : deliver_(std::exchange(o.deliver_, nullptr)) {}
    ReplyEnd& operator=(ReplyEnd&& o) noexcept {
        if (this != &o) {
            release();
            deliver_ = std::exchange(o.deliver_, nullptr);
        }
        return *this;
    }
    ReplyEnd(const ReplyEnd&) = delete;
    ReplyEnd& operator=(const ReplyEnd&) = delete;
    ~ReplyEnd() { release(); }

    void deliver(Answer a) {
        if (auto d = std::exchange(deliver_, nullptr)) d(std::move(a));
    }

private:
    void release();
    std::function<void(Answer)> deliver_;
};

// One request of a call. `reply` carries one answer back.
struct IdeRequest {
    std::string command;
    json args;
    ReplyEnd reply;
};

// First in, first out, without a bound: many senders (IdeSender), one receiver (the connection task).
class RequestQueue {
public:
    // Puts a request in; false (and the request is left as it was) once the receiving end has been
    // released.
    bool push(IdeRequest&& req);
    // On the connection's executor: the next request, or none once every sender is gone and the queue is
    // drained, or once the queue is closed. Nothing else may wait on it at the same time.
    boost::asio::awaitable<std::optional<IdeRequest>> next();
    // The receiving end is released: later pushes fail, and what is still queued is dropped unsent.
    void close();
    // Called once, on the thread that lets go of the last sender, when no sender is left; at once when none
    // is left already. The connection watches this while it connects. None clears it.
    void on_abandoned(std::function<void()> fn);

private:
    friend class velmora::IdeSender;
    void add_sender();
    void drop_sender();
    void wake(std::shared_ptr<boost::asio::steady_timer> timer);

    std::mutex m_;
    std::deque<IdeRequest> items_;
    size_t senders_ = 0;
    bool closed_ = false;
    // The receiver's wake-up: its wait is cancelled when something changes.
    std::shared_ptr<boost::asio::steady_timer> wake_;
    std::function<void()> abandoned_;
};

// The calls waiting on one connection, by request id. Ending it (both tasks let go) drops every reply
// still in it, so those calls learn at once that their answers are lost.
struct PendingRequests {
    std::mutex m;
    std::unordered_map<std::string, ReplyEnd> waiting;
};

// The request frame in compact JSON: `id`, `command`, `args` in this order; object members inside `args`
// sorted by the bytes of their keys.
std::string request_frame(std::string_view id, std::string_view command, const json& args);

// One answer of the extension: an object with `id` (text), `result` (any value) and `error` (text), the last
// two optional (null counts as absent), or an array of those three. Anything else reads as none.
struct BridgeResponse {
    std::string id;
    std::optional<json> result;
    std::optional<std::string> error;

    // What the waiting call gets: fails with `error` when there is one, else succeeds with `result` or null.
    Answer answer() const;
};
std::optional<BridgeResponse> read_bridge_response(std::string_view text);

// The WebSocket client's texts for failures: "IO error: …" for the socket, "WebSocket protocol error: …"
// for the protocol, "Trying to work with closed connection" after the peer has closed. The connector puts a
// German sentence in front: "IDE-Verbindung fehlgeschlagen: " (connect, handshake), "IDE-Verbindung
// abgebrochen: " (the link broke under the reader), "IDE-Anfrage nicht gesendet: " (a write).
std::string client_error_text(const boost::system::error_code& ec);

// How long the connect and the opening handshake may take together before the attempt fails.
inline constexpr std::chrono::seconds kHandshakeLimit{5};

// Starts the connection task for one queue and port on the network executor; it runs detached until its
// queue ends. `attempt` is the connector's attempt number at its start.
void start_ide_connection(std::shared_ptr<Managed<IdeConnector>> connector, std::shared_ptr<RequestQueue> queue,
                          uint16_t port, uint64_t attempt);

} // namespace velmora::ide
