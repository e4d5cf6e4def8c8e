// Running a program to its end: stdin fed, both outputs drained and bounded, its end and its time limit
// watched, all on one strand of the I/O thread.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "lib/async.hpp"
#include "lib/process_internal.hpp"

namespace velmora::proc {

namespace detail {
std::atomic<int64_t> g_time_limit_cap_ms{-1};
} // namespace detail

namespace {

using namespace detail;

// One run: feeds stdin, drains both outputs, watches the end and the time-out; everything on one strand.
class RunOp : public std::enable_shared_from_this<RunOp> {
public:
    using Done = std::function<void(Result<RunResult>)>;

    RunOp(asio::any_io_executor ex, RunOptions opts, Done done)
        : strand_(asio::make_strand(ex)), opts_(std::move(opts)), done_(std::move(done)), in_(strand_),
          out_(strand_), err_(strand_), deadline_(strand_), grace_(strand_) {}

    void start(bool* started) {
        SpawnOptions so;
        so.program = opts_.program;
        so.args = opts_.args;
        so.cwd = opts_.cwd;
        so.pipe_stdin = opts_.stdin_data.has_value();
        so.null_stdin = !so.pipe_stdin;
        so.pipe_stdout = so.pipe_stderr = true;
        so.env = opts_.env;
        // The program's children (a wrapper script's program, npm's scripts) go with it when it is killed.
        so.own_process_group = true;
        auto child = spawn(so);
        if (!child) {
            finish(err(child.error()));
            return;
        }
        pid_ = child->pid;
        list_group(pid_);
        if (started) *started = true;
        set_nonblocking(child->stdout_fd.get());
        // A larger pipe lets a program that writes much go on while we read (fewer wake-ups on both sides).
        (void)::fcntl(child->stdout_fd.get(), F_SETPIPE_SZ, 1 << 20);
        set_nonblocking(child->stderr_fd.get());
        out_.assign(child->stdout_fd.release());
        err_.assign(child->stderr_fd.release());
        if (child->stdin_fd.valid()) in_.assign(child->stdin_fd.release());
        auto self = shared_from_this();
        asio::dispatch(strand_, [self] { self->begin(); });
    }

private:
    void begin() {
        auto self = shared_from_this();
        if (const int64_t cap = g_time_limit_cap_ms.load(); cap >= 0 && opts_.timeout)
            opts_.timeout = std::min(*opts_.timeout, std::chrono::milliseconds(cap));
        if (opts_.timeout) {
            deadline_.expires_after(*opts_.timeout);
            deadline_.async_wait([self](const error_code& ec) {
                if (ec || self->exited_) return;
                self->result_.timed_out = true;
                self->kill_group();
            });
        }
        auto watch = std::make_shared<ExitWatch>(
            strand_, pid_,
            [self](Result<int> ws) {
                asio::dispatch(self->strand_, [self, ws = std::move(ws)]() mutable { self->on_exit(std::move(ws)); });
            },
            true);
        watch->start();
        if (in_.is_open()) {
            pending_ = *opts_.stdin_data;
            if (pending_.empty())
                in_.close();
            else
                write_stdin();
        }
        read(out_, out_buf_, true);
        read(err_, err_buf_, false);
    }

    void write_stdin() {
        auto self = shared_from_this();
        asio::async_write(in_, asio::buffer(pending_), [self](const error_code& ec, size_t) {
            // The child closed its stdin (EPIPE) or the write failed: keep reading what it says.
            if (ec == asio::error::broken_pipe)
                self->result_.stdin_closed = true;
            else if (ec && ec != asio::error::operation_aborted)
                self->result_.stdin_error = os_error_text(ec.value());
            error_code ignored;
            self->in_.close(ignored);
            self->maybe_finish();
        });
    }

    // Waits until the pipe has data, then reads what is there in one go: a round through the I/O loop per
    // pipe-full made large outputs crawl.
    void read(asio::posix::stream_descriptor& d, std::vector<char>& buf, bool is_out) {
        auto self = shared_from_this();
        d.async_wait(asio::posix::descriptor_base::wait_read, [self, &d, &buf, is_out](const error_code& ec) {
            if (ec) {
                self->close_and_check(d);
                return;
            }
            for (int round = 0; round < 64 && d.is_open(); ++round) {
                ssize_t n = ::read(d.native_handle(), buf.data(), buf.size());
                if (n > 0) {
                    self->take(std::string_view(buf.data(), static_cast<size_t>(n)), is_out);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                self->close_and_check(d); // the end of the stream, or a read error
                return;
            }
            if (d.is_open())
                self->read(d, buf, is_out);
            else
                self->maybe_finish();
        });
    }

    // The program and whatever it started. Until on_exit (on this strand) the program is not reaped, so the
    // group's id is still its own; after it, the exit watch has already killed what was left.
    void kill_group() {
        if (!exited_) ::kill(-pid_, SIGKILL);
    }

    void close_and_check(asio::posix::stream_descriptor& d) {
        error_code ignored;
        d.close(ignored);
        maybe_finish();
    }

    void take(std::string_view data, bool is_out) {
        if (is_out) {
            if (result_.out.size() + data.size() > opts_.max_out) {
                // More than any caller can use: the run ends here.
                result_.out_overflow = true;
                kill_group();
                error_code ignored;
                out_.close(ignored);
                return;
            }
            result_.out.append(data);
        } else {
            const size_t room = opts_.max_err - std::min(opts_.max_err, result_.err.size());
            if (data.size() > room) result_.err_truncated = true;
            result_.err.append(data.substr(0, room));
        }
    }

    void on_exit(Result<int> ws) {
        exited_ = true;
        deadline_.cancel();
        if (!ws) {
            wait_error_ = ws.error();
        } else {
            result_.wait_status = *ws;
        }
        // What the child wrote is read to its end; a grandchild that keeps the pipes open only gets a moment.
        auto self = shared_from_this();
        grace_.expires_after(std::chrono::seconds(1));
        grace_.async_wait([self](const error_code& ec) {
            if (ec) return;
            error_code ignored;
            self->out_.close(ignored);
            self->err_.close(ignored);
            self->in_.close(ignored);
            self->maybe_finish();
        });
        maybe_finish();
    }

    void maybe_finish() {
        if (finished_ || !exited_ || out_.is_open() || err_.is_open() || in_.is_open()) return;
        grace_.cancel();
        if (wait_error_)
            finish(err(*wait_error_));
        else
            finish(std::move(result_));
    }

    void finish(Result<RunResult> r) {
        finished_ = true;
        auto done = std::move(done_);
        if (done) done(std::move(r));
    }

    asio::strand<asio::any_io_executor> strand_;
    RunOptions opts_;
    Done done_;
    pid_t pid_ = -1;
    asio::posix::stream_descriptor in_, out_, err_;
    asio::steady_timer deadline_, grace_;
    std::string_view pending_;
    std::vector<char> out_buf_ = std::vector<char>(256 * 1024), err_buf_ = std::vector<char>(64 * 1024);
    RunResult result_;
    std::optional<std::string> wait_error_;
    bool exited_ = false;
    bool finished_ = false;
};

void start_run(asio::any_io_executor ex, RunOptions opts, RunOp::Done done, bool* started) {
    if (started) *started = false;
    std::make_shared<RunOp>(std::move(ex), std::move(opts), std::move(done))->start(started);
}

} // namespace

runtime::Task<Result<RunResult>> run_async(RunOptions opts, bool* started) {
    co_return co_await until_called<Result<RunResult>>([&](std::function<void(Result<RunResult>)> deliver) {
        start_run(runtime::io_executor(), std::move(opts), std::move(deliver), started);
    });
}

Result<RunResult> run(const RunOptions& opts, bool* started) {
    asio::io_context ctx;
    std::optional<Result<RunResult>> out;
    start_run(ctx.get_executor(), opts, [&](Result<RunResult> r) { out.emplace(std::move(r)); }, started);
    ctx.run();
    return std::move(*out);
}

void set_time_limit_cap(std::optional<std::chrono::milliseconds> cap) {
    g_time_limit_cap_ms.store(cap ? cap->count() : -1);
}

} // namespace velmora::proc
