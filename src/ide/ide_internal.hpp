#pragma once
// The IDE connector's insides, shared by its commands, its connection tasks and the tests: the link (the
// request queue and the table of waiting calls), the wire format and the connection task.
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

// One connection attempt and its link, shared by the commands (any thread) and the connection's two tasks
// (its strand): the requests not yet written, first in first out, and the calls whose requests went out and
// wait for their answers, by request id. Ending it (Trennen, a new ide_connect, a failed handshake, a link
// that broke) fails every one of those calls at once with the reason, refuses later requests with it, and
// closes the connection's socket at once, whatever the peer is sending.
class Link {
public:
    // Queues a request; once the link has ended, its call fails at once with "Kanal geschlossen: " and the
    // reason.
    void push(IdeRequest&& req);
    // On the connection's strand: the next request, or none once the link has ended. Nothing else may wait
    // on it at the same time.
    boost::asio::awaitable<std::optional<IdeRequest>> next();
    // Keeps a written request's reply until its answer comes; false, with the reply failed with the reason,
    // once the link has ended.
    bool wait_for_answer(const std::string& id, ReplyEnd reply);
    // The reply that waits for this id, taken out; none when no call waits for it (any more).
    std::optional<ReplyEnd> take_reply(const std::string& id);
    // Ends the link with the reason; only the first end counts.
    void end(const std::string& reason);
    bool ended();
    // The connection's way to close its socket, from any thread: called once when the link ends, at once
    // when it has ended already.
    void on_end(std::function<void()> close);

private:
    void wake(std::shared_ptr<boost::asio::steady_timer> timer);

    std::mutex m_;
    std::deque<IdeRequest> queued_;
    std::unordered_map<std::string, ReplyEnd> waiting_;
    std::optional<std::string> reason_;
    // The receiver's wake-up: its wait is cancelled when something changes.
    std::shared_ptr<boost::asio::steady_timer> wake_;
    std::function<void()> close_;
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

// The reasons the commands end a link with.
inline constexpr const char* kDisconnected = "IDE-Verbindung getrennt";
inline constexpr const char* kReplaced = "IDE-Verbindung durch eine neue ersetzt";
// Answers up to this size are read where they arrive; larger ones on the blocking lane.
inline constexpr size_t kInlineAnswerBytes = 64 * 1024;

// How long the connect and the opening handshake may take together before the attempt fails.
inline constexpr std::chrono::seconds kHandshakeLimit{5};

// Starts the connection task for one link and port on the network executor; it runs detached until its
// link ends. `attempt` is the connector's attempt number at its start.
void start_ide_connection(std::shared_ptr<Managed<IdeConnector>> connector, std::shared_ptr<Link> link,
                          uint16_t port, uint64_t attempt);

} // namespace velmora::ide
