// Waiting for a server's line of readiness, then passing its output on to the app's own.
#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/async.hpp"
#include "lib/process_internal.hpp"

namespace velmora::proc {

namespace {

using namespace detail;

// Reads a server's standard output for its line of readiness and keeps its standard error until then; after
// the outcome both streams are passed on to the app's own, in order, by writes on the shared pool (where the
// log lines are written too), never on the I/O thread.
class ReadyWatch : public std::enable_shared_from_this<ReadyWatch> {
public:
    using Done = std::function<void(ReadyOutcome)>;

    ReadyWatch(asio::any_io_executor ex, Fd out, Fd err, Done done)
        : strand_(asio::make_strand(ex)), out_(strand_), err_(strand_), limit_(strand_), grace_(strand_),
          forward_(asio::make_strand(runtime::pool().get_executor())), done_(std::move(done)) {
        set_nonblocking(out.get());
        set_nonblocking(err.get());
        out_.assign(out.release());
        err_.assign(err.release());
    }

    void start(std::chrono::milliseconds limit) {
        auto self = shared_from_this();
        asio::dispatch(strand_, [self, limit] {
            self->limit_.expires_after(limit);
            self->limit_.async_wait([self](const error_code& ec) {
                if (!ec) self->finish({.timed_out = true});
            });
            self->read(self->out_, true);
            self->read(self->err_, false);
        });
    }

private:
    void read(asio::posix::stream_descriptor& d, bool is_out) {
        auto self = shared_from_this();
        d.async_wait(asio::posix::descriptor_base::wait_read, [self, &d, is_out](const error_code& ec) {
            if (!ec) {
                for (;;) {
                    ssize_t n = ::read(d.native_handle(), self->buf_.data(), self->buf_.size());
                    if (n > 0) {
                        self->take(std::string_view(self->buf_.data(), static_cast<size_t>(n)), is_out);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        self->read(d, is_out);
                        return;
                    }
                    break; // the end of the stream, or a read error
                }
            }
            error_code ignored;
            d.close(ignored);
            self->closed(is_out);
        });
    }

    void take(std::string_view data, bool is_out) {
        if (!done_) {
            pass_on(data, is_out ? STDOUT_FILENO : STDERR_FILENO);
            return;
        }
        if (!is_out) {
            outcome_err_.append(data.substr(0, kKeptErr - std::min(kKeptErr, outcome_err_.size())));
            return;
        }
        const size_t nl = data.find('\n');
        if (nl == std::string_view::npos) return; // the line is not complete yet (its text is not needed)
        finish({.ready = true});
        pass_on(data.substr(nl + 1), STDOUT_FILENO);
    }

    void closed(bool is_out) {
        if (!done_ || !is_out) {
            if (done_ && !out_.is_open()) finish({.ended = true});
            return;
        }
        // The output closed before the line: the program has ended. Its error output is complete once that
        // closes too; a child it left behind that keeps it open only gets a moment.
        if (!err_.is_open()) {
            finish({.ended = true});
            return;
        }
        auto self = shared_from_this();
        grace_.expires_after(std::chrono::milliseconds(500));
        grace_.async_wait([self](const error_code& ec) {
            if (!ec) self->finish({.ended = true});
        });
    }

    void finish(ReadyOutcome outcome) {
        if (!done_) return;
        limit_.cancel();
        grace_.cancel();
        outcome.err = std::move(outcome_err_);
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(outcome));
    }

    void pass_on(std::string_view data, int fd) {
        if (data.empty()) return;
        asio::post(forward_, [fd, text = std::string(data)] {
            size_t at = 0;
            while (at < text.size()) {
                ssize_t n = ::write(fd, text.data() + at, text.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                at += static_cast<size_t>(n);
            }
        });
    }

    static constexpr size_t kKeptErr = size_t{64} << 10;
    asio::strand<asio::any_io_executor> strand_;
    asio::posix::stream_descriptor out_, err_;
    asio::steady_timer limit_, grace_;
    asio::strand<asio::thread_pool::executor_type> forward_;
    Done done_;
    std::string outcome_err_;
    std::vector<char> buf_ = std::vector<char>(16 * 1024);
};

} // namespace

runtime::Task<ReadyOutcome> wait_until_ready(Child& child, std::chrono::milliseconds limit) {
    if (!child.stdout_fd.valid() || !child.stderr_fd.valid()) co_return ReadyOutcome{.ended = true};
    Fd out = std::move(child.stdout_fd), err = std::move(child.stderr_fd);
    if (const int64_t cap = g_time_limit_cap_ms.load(); cap >= 0)
        limit = std::min(limit, std::chrono::milliseconds(cap));
    co_return co_await until_called<ReadyOutcome>([&](std::function<void(ReadyOutcome)> deliver) {
        std::make_shared<ReadyWatch>(runtime::io_executor(), std::move(out), std::move(err), std::move(deliver))
            ->start(limit);
    });
}

} // namespace velmora::proc
