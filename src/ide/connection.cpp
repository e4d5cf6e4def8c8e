// One IDE connection: its link, the connection task (connect, handshake, write the queued requests) and its
// reader task (hand each answer to the call that waits for it), both on the network executor, on one strand.
#include "ide/ide_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "lib/process.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace ide {

void ReplyEnd::release() {
    if (auto d = std::exchange(deliver_, nullptr)) d(err("IDE-Antwort verloren"));
}

void Link::push(IdeRequest&& req) {
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<std::string> refused;
    {
        std::lock_guard l(m_);
        if (reason_) {
            refused = reason_;
        } else {
            queued_.push_back(std::move(req));
            timer = wake_;
        }
    }
    if (refused) req.reply.deliver(err("Kanal geschlossen: " + *refused));
    wake(std::move(timer));
}

void Link::wake(std::shared_ptr<asio::steady_timer> timer) {
    // The timer belongs to the receiver's strand; a cancel that comes while it does not wait only causes
    // one more look at the queue.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<std::optional<IdeRequest>> Link::next() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard l(m_);
            if (reason_) break;
            if (!queued_.empty()) {
                std::optional<IdeRequest> item(std::move(queued_.front()));
                queued_.pop_front();
                co_return item;
            }
            if (!wake_) wake_ = std::make_shared<asio::steady_timer>(ex);
            wake_->expires_at(asio::steady_timer::time_point::max());
            timer = wake_;
        }
        // Checked and started on the strand in one go, so a wake posted meanwhile finds the wait.
        error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::nullopt;
}

bool Link::wait_for_answer(const std::string& id, ReplyEnd reply) {
    std::optional<std::string> ended;
    {
        std::lock_guard l(m_);
        if (reason_)
            ended = reason_;
        else
            waiting_.emplace(id, std::move(reply));
    }
    if (ended) reply.deliver(err(*ended));
    return !ended;
}

std::optional<ReplyEnd> Link::take_reply(const std::string& id) {
    std::lock_guard l(m_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    std::optional<ReplyEnd> reply(std::move(it->second));
    waiting_.erase(it);
    return reply;
}

void Link::end(const std::string& reason) {
    std::deque<IdeRequest> queued;
    std::unordered_map<std::string, ReplyEnd> waiting;
    std::function<void()> close;
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard l(m_);
        if (reason_) return;
        reason_ = reason;
        queued.swap(queued_);
        waiting.swap(waiting_);
        close = std::move(close_);
        timer = std::move(wake_);
    }
    if (close) close();
    for (auto& req : queued) req.reply.deliver(err(reason));
    for (auto& [id, reply] : waiting) reply.deliver(err(reason));
    // A receiver that waits looks again and finds the link ended.
    wake(std::move(timer));
}

bool Link::ended() {
    std::lock_guard l(m_);
    return reason_.has_value();
}

void Link::on_end(std::function<void()> close) {
    {
        std::lock_guard l(m_);
        if (!reason_) {
            close_ = std::move(close);
            return;
        }
    }
    close();
}

std::string client_error_text(const error_code& ec) {
    if (ec == websocket::error::closed) return "Trying to work with closed connection";
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return "IO error: " + proc::os_error_text(ec.value());
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return "IO error: unexpected end of file";
    return "WebSocket protocol error: " + ec.message();
}

namespace {

using Stream = websocket::stream<beast::tcp_stream>;

// Writes `connected` (and `last_error`) only while this connection is the newest attempt.
template <class F> void record_if_newest(Managed<IdeConnector>& connector, uint64_t attempt, F&& update) {
    auto g = connector.lock();
    if (g->attempt == attempt) update(*g);
}

// Beast fails every operation on a stream that has been closed (by the peer's close frame or a broken
// socket) with "operation aborted"; nothing else cancels a write here.
std::string write_error_text(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return client_error_text(websocket::error::closed);
    return client_error_text(ec);
}

std::string connect_error_text(const error_code& ec) {
    if (ec == beast::error::timeout)
        return fmt::format("IO error: Zeitüberschreitung beim Verbindungsaufbau ({}s)", kHandshakeLimit.count());
    return client_error_text(ec);
}

std::string handshake_error_text(const error_code& ec, const websocket::response_type& res) {
    if (ec == websocket::error::upgrade_declined)
        return fmt::format("HTTP error: {} {}", res.result_int(), std::string(http::obsolete_reason(res.result())));
    return client_error_text(ec);
}

// Ends the link for a reason of the connection's own (a failed handshake, a broken link, a failed write):
// the status shows it while this is the newest attempt, and every waiting call gets it. A link that a
// command ended first keeps that command's reason and status.
void end_with(Managed<IdeConnector>& connector, uint64_t attempt, Link& link, const std::string& reason) {
    if (link.ended()) return;
    record_if_newest(connector, attempt, [&](IdeConnector& c) {
        c.connected = false;
        c.last_error = reason;
    });
    link.end(reason);
}

std::string_view text_of(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

asio::awaitable<void> read_ide_responses(std::shared_ptr<Stream> ws, std::shared_ptr<Managed<IdeConnector>> connector,
                                         uint64_t attempt, std::shared_ptr<Link> link) {
    beast::flat_buffer buffer;
    error_code ec;
    // Pings are answered and fragments joined inside the read, which a peer that pings without end keeps from
    // completing: the link's end closes the socket, and that ends the read.
    while (!link->ended()) {
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || link->ended()) break;
        if (ws->got_text()) {
            std::optional<BridgeResponse> response;
            if (buffer.size() <= kInlineAnswerBytes) {
                response = read_bridge_response(text_of(buffer));
            } else {
                // A large answer is parsed on the blocking lane, so the I/O thread goes on with every other
                // socket, pipe and timer meanwhile; this link reads on once it is done.
                const auto parse = [&buffer] { return read_bridge_response(text_of(buffer)); };
                response = co_await runtime::run_blocking(parse);
            }
            // A call that has given up no longer waits; its answer is dropped.
            if (response)
                if (auto reply = link->take_reply(response->id)) reply->deliver(response->answer());
        }
        buffer.consume(buffer.size());
        if (buffer.capacity() > kInlineAnswerBytes) buffer.shrink_to_fit();
    }
    end_with(*connector, attempt, *link, "IDE-Verbindung abgebrochen: " + client_error_text(ec));
}

asio::awaitable<void> run_ide_connection(std::shared_ptr<Managed<IdeConnector>> connector, std::shared_ptr<Link> link,
                                         uint16_t port, uint64_t attempt) {
    auto ex = co_await asio::this_coro::executor;
    auto ws = std::make_shared<Stream>(ex);
    auto& tcp = beast::get_lowest_layer(*ws);
    error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    // An extension that accepts and never completes the upgrade gets a few seconds.
    tcp.expires_after(kHandshakeLimit);
    // The link's end closes the socket at once, whatever runs on it (the connect, the handshake, a read
    // that the peer's pings keep busy); the operations then fail, and the tasks find the link ended.
    link->on_end([weak = std::weak_ptr<Stream>(ws), ex] {
        asio::post(ex, [weak] {
            if (auto w = weak.lock()) beast::get_lowest_layer(*w).close();
        });
    });
    co_await tcp.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    std::string failure;
    if (ec) {
        failure = connect_error_text(ec);
    } else {
        ws->text(true);
        ws->auto_fragment(false); // one text frame per request
        ws->read_message_max(64u << 20);
        // The opening request carries what the protocol needs and nothing of ours.
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
        websocket::response_type res;
        co_await ws->async_handshake(res, fmt::format("127.0.0.1:{}", port), "/",
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) failure = ec == beast::error::timeout ? connect_error_text(ec) : handshake_error_text(ec, res);
    }
    if (ec) {
        // Calls queued during the attempt learn why it failed.
        end_with(*connector, attempt, *link, "IDE-Verbindung fehlgeschlagen: " + failure);
        co_return;
    }
    if (link->ended()) co_return;
    tcp.expires_never();
    record_if_newest(*connector, attempt, [](IdeConnector& c) {
        c.connected = true;
        c.last_error.reset();
    });

    asio::co_spawn(ex, read_ide_responses(ws, connector, attempt, link), asio::detached);
    for (;;) {
        auto request = co_await link->next();
        if (!request) break;
        const std::string id = new_uuid();
        const std::string frame = request_frame(id, request->command, request->args);
        if (!link->wait_for_answer(id, std::move(request->reply))) break;
        co_await ws->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            end_with(*connector, attempt, *link, "IDE-Anfrage nicht gesendet: " + write_error_text(ec));
            break;
        }
    }
}

} // namespace

void start_ide_connection(std::shared_ptr<Managed<IdeConnector>> connector, std::shared_ptr<Link> link,
                          uint16_t port, uint64_t attempt) {
    asio::co_spawn(asio::make_strand(runtime::io_executor()),
                   run_ide_connection(std::move(connector), std::move(link), port, attempt), asio::detached);
}

} // namespace ide
} // namespace velmora
