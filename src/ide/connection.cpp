// One IDE connection: the connection task (connect, handshake, write the queued requests) and its reader
// task (hand each answer to the call that waits for it), both on the network executor, on one strand.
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

IdeSender::IdeSender(std::shared_ptr<ide::RequestQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }

IdeSender::IdeSender(const IdeSender& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
}

IdeSender& IdeSender::operator=(const IdeSender& other) {
    if (this != &other) {
        if (other.queue_) other.queue_->add_sender();
        release();
        queue_ = other.queue_;
    }
    return *this;
}

IdeSender& IdeSender::operator=(IdeSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

IdeSender::~IdeSender() { release(); }

void IdeSender::release() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
}

namespace ide {

void ReplyEnd::release() {
    if (auto d = std::exchange(deliver_, nullptr)) d(err("IDE-Antwort verloren"));
}

bool RequestQueue::push(IdeRequest&& req) {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard l(m_);
        if (closed_) return false;
        items_.push_back(std::move(req));
        timer = wake_;
    }
    wake(std::move(timer));
    return true;
}

void RequestQueue::add_sender() {
    std::lock_guard l(m_);
    ++senders_;
}

void RequestQueue::drop_sender() {
    std::shared_ptr<asio::steady_timer> timer;
    std::function<void()> abandoned;
    {
        std::lock_guard l(m_);
        if (--senders_ == 0) {
            timer = wake_;
            abandoned = std::move(abandoned_);
        }
    }
    wake(std::move(timer));
    if (abandoned) abandoned();
}

void RequestQueue::on_abandoned(std::function<void()> fn) {
    {
        std::lock_guard l(m_);
        if (senders_ > 0 || !fn) {
            abandoned_ = std::move(fn);
            return;
        }
    }
    fn();
}

void RequestQueue::wake(std::shared_ptr<asio::steady_timer> timer) {
    // The timer belongs to the receiver's strand; a cancel that comes while it does not wait only causes
    // one more look at the queue.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<std::optional<IdeRequest>> RequestQueue::next() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<asio::steady_timer> timer;
        std::optional<IdeRequest> item;
        {
            std::lock_guard l(m_);
            if (closed_) {
                break;
            } else if (!items_.empty()) {
                item.emplace(std::move(items_.front()));
                items_.pop_front();
            } else if (senders_ == 0) {
                break;
            } else {
                if (!wake_) wake_ = std::make_shared<asio::steady_timer>(ex);
                wake_->expires_at(asio::steady_timer::time_point::max());
                timer = wake_;
            }
        }
        if (item) co_return item;
        // Checked and started on the strand in one go, so a wake posted meanwhile finds the wait.
        error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::nullopt;
}

void RequestQueue::close() {
    std::deque<IdeRequest> dropped;
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard l(m_);
        closed_ = true;
        dropped.swap(items_);
        timer = std::move(wake_);
    }
    // A receiver that waits (the link broke under its reader) looks again and finds the queue closed.
    wake(std::move(timer));
    // `dropped` goes here: each call still waiting on one of these learns that its answer is lost.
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

// What the two tasks of one connection tell each other (both on its strand).
struct LinkFlags {
    bool cancelled = false;    // the connection task ends the link: the reader stops and writes nothing
    bool reader_ended = false; // the link broke under the reader, which recorded why
};

asio::awaitable<void> read_ide_responses(std::shared_ptr<Stream> ws, std::shared_ptr<PendingRequests> table,
                                         std::shared_ptr<Managed<IdeConnector>> connector, uint64_t attempt,
                                         std::shared_ptr<LinkFlags> flags, std::shared_ptr<RequestQueue> queue) {
    beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
        // Looked at before and after every read: a peer that keeps sending completes reads without end, and
        // a cancel that comes between two of them would be missed.
        if (flags->cancelled) break;
        // Pings are answered and fragments joined inside the read; pongs never complete it.
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || flags->cancelled) break;
        if (ws->got_text()) {
            auto response = read_bridge_response(beast::buffers_to_string(buffer.data()));
            if (response) {
                ReplyEnd reply;
                {
                    std::lock_guard l(table->m);
                    auto it = table->waiting.find(response->id);
                    if (it != table->waiting.end()) {
                        reply = std::move(it->second);
                        table->waiting.erase(it);
                    }
                }
                // A call that has given up no longer looks; its answer is dropped.
                reply.deliver(response->answer());
            }
        }
        buffer.consume(buffer.size());
    }
    // The socket closes now, whatever the peer still sends.
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    // The connection task cancelled this reader: it writes nothing of its own.
    if (flags->cancelled) co_return;
    flags->reader_ended = true;
    const std::string reason = "IDE-Verbindung abgebrochen: " + client_error_text(ec);
    record_if_newest(*connector, attempt, [&](IdeConnector& c) {
        c.connected = false;
        c.last_error = reason;
    });
    // Every call that waits on this link learns why at once; later ones find the queue closed.
    std::unordered_map<std::string, ReplyEnd> waiting;
    {
        std::lock_guard l(table->m);
        waiting.swap(table->waiting);
    }
    for (auto& [id, reply] : waiting) reply.deliver(err(reason));
    queue->close();
}

asio::awaitable<void> run_ide_connection(std::shared_ptr<Managed<IdeConnector>> connector,
                                         std::shared_ptr<RequestQueue> queue, uint16_t port, uint64_t attempt) {
    auto ex = co_await asio::this_coro::executor;
    auto ws = std::make_shared<Stream>(ex);
    auto& tcp = beast::get_lowest_layer(*ws);
    error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    // An extension that accepts and never completes the upgrade gets a few seconds; an attempt that nobody
    // waits for any more (replaced, disconnected) is dropped at once.
    tcp.expires_after(kHandshakeLimit);
    queue->on_abandoned([weak = std::weak_ptr<Stream>(ws), ex] {
        asio::post(ex, [weak] {
            if (auto w = weak.lock()) beast::get_lowest_layer(*w).cancel();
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
    queue->on_abandoned(nullptr);
    if (ec) {
        record_if_newest(*connector, attempt, [&](IdeConnector& c) {
            c.connected = false;
            c.last_error = "IDE-Verbindung fehlgeschlagen: " + failure;
        });
        queue->close();
        co_return;
    }
    tcp.expires_never();
    record_if_newest(*connector, attempt, [](IdeConnector& c) {
        c.connected = true;
        c.last_error.reset();
    });

    auto table = std::make_shared<PendingRequests>();
    auto flags = std::make_shared<LinkFlags>();
    asio::co_spawn(ex, read_ide_responses(ws, table, connector, attempt, flags, queue), asio::detached);

    for (;;) {
        auto request = co_await queue->next();
        if (!request) break;
        const std::string id = new_uuid();
        const std::string frame = request_frame(id, request->command, request->args);
        {
            std::lock_guard l(table->m);
            table->waiting.emplace(id, std::move(request->reply));
        }
        co_await ws->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The failed request stays in the table; it ends with the table below. A link that broke under
            // the reader already says why.
            if (!flags->reader_ended)
                record_if_newest(*connector, attempt, [&](IdeConnector& c) {
                    c.connected = false;
                    c.last_error = "IDE-Anfrage nicht gesendet: " + write_error_text(ec);
                });
            break;
        }
    }

    // Cancel the reader (it then records nothing) and drop the connection without a closing handshake;
    // the stream goes with the reader's last reference.
    flags->cancelled = true;
    beast::get_lowest_layer(*ws).cancel();
    table.reset();
    ws.reset();
    queue->close();
}

} // namespace

void start_ide_connection(std::shared_ptr<Managed<IdeConnector>> connector, std::shared_ptr<RequestQueue> queue,
                          uint16_t port, uint64_t attempt) {
    asio::co_spawn(asio::make_strand(runtime::io_executor()),
                   run_ide_connection(std::move(connector), std::move(queue), port, attempt), asio::detached);
}

} // namespace ide
} // namespace velmora
