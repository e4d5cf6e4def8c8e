#include "lib/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "lib/async.hpp"
#include "lib/secrets.hpp"
#include "lib/text.hpp"

extern char** environ;

namespace velmora::proc {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string os_error_text(int errnum) {
    // the C locale's text: under a German locale strerror would give the translated one
    return fmt::format("{} (os error {})", c_strerror(errnum), errnum);
}

namespace {

// A write to a bridge that has gone must come back as EPIPE, not end the whole application.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    posix_spawn_file_actions_t* get() { return &fa_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t fa_;
    bool ok_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&a_) == 0; }
    ~SpawnAttr() {
        if (ok_) posix_spawnattr_destroy(&a_);
    }
    posix_spawnattr_t* get() { return &a_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t a_;
    bool ok_ = false;
};

} // namespace

const std::vector<std::string>& app_secret_variables() { return secrets::names(); }

Result<Child> spawn(const SpawnOptions& opts) {
    ignore_sigpipe_once();
    std::optional<Pipe> in, out, errp;
    if (opts.pipe_stdin) {
        auto p = make_pipe();
        if (!p) return err(p.error());
        in = std::move(*p);
    }
    if (opts.pipe_stdout) {
        auto p = make_pipe();
        if (!p) return err(p.error());
        out = std::move(*p);
    }
    if (opts.pipe_stderr) {
        auto p = make_pipe();
        if (!p) return err(p.error());
        errp = std::move(*p);
    }

    FileActions fa;
    SpawnAttr attr;
    if (!fa.ok() || !attr.ok()) return err(os_error_text(ENOMEM));
    int rc = 0;
    // dup2 clears close-on-exec on the target, so only these three reach the child.
    if (in) rc |= posix_spawn_file_actions_adddup2(fa.get(), in->read.get(), 0);
    else if (opts.null_stdin) rc |= posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (out) rc |= posix_spawn_file_actions_adddup2(fa.get(), out->write.get(), 1);
    else if (opts.null_stdout) rc |= posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    if (errp) rc |= posix_spawn_file_actions_adddup2(fa.get(), errp->write.get(), 2);
    else if (opts.null_stderr) rc |= posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    // Descriptors the parent opened without close-on-exec (other libraries' files) stay out of the child.
    rc |= posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    if (opts.cwd) rc |= posix_spawn_file_actions_addchdir_np(fa.get(), opts.cwd->c_str());
    // The parent ignores SIGPIPE; the child starts with default dispositions and an empty mask.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    rc |= posix_spawnattr_setsigdefault(attr.get(), &defaults);
    rc |= posix_spawnattr_setsigmask(attr.get(), &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (opts.own_process_group) {
        rc |= posix_spawnattr_setpgroup(attr.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    rc |= posix_spawnattr_setflags(attr.get(), flags);
    if (rc != 0) return err(os_error_text(EINVAL));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(opts.program.c_str()));
    for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The inherited environment with the requested changes, without the app's secrets: a child (the agent's
    // bridge above all) could otherwise print them. The program is still found through the app's PATH.
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const auto& c : opts.env) dropped = dropped || c.name == name;
        for (const auto& secret : app_secret_variables()) dropped = dropped || secret == name;
        if (!dropped) env_store.emplace_back(entry);
    }
    for (const auto& c : opts.env)
        if (c.value) env_store.push_back(c.name + "=" + *c.value);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** child_env = envp.data();

    pid_t pid = -1;
    int e = posix_spawnp(&pid, opts.program.c_str(), fa.get(), attr.get(), argv.data(), child_env);
    if (e != 0) return err(os_error_text(e));

    Child c;
    c.pid = pid;
    if (in) {
        int fl = ::fcntl(in->write.get(), F_GETFL);
        if (fl >= 0) ::fcntl(in->write.get(), F_SETFL, fl | O_NONBLOCK);
        c.stdin_fd = std::move(in->write);
    }
    if (out) c.stdout_fd = std::move(out->read);
    if (errp) c.stderr_fd = std::move(errp->read);
    // The child's ends close here, so the parent sees the end of the streams when the child ends.
    return c;
}

WriteOutcome write_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {false, false, os_error_text(errno), done};
        // The pipe is full: wait until the reader takes something, within what is left of the time-out.
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return {false, true, {}, done};
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return {false, false, os_error_text(errno), done};
            break; // writable, or an error/hang-up the next write reports
        }
    }
    return {true, false, {}, done};
}

std::string status_text(int ws) {
    if (WIFEXITED(ws)) return fmt::format("exit status: {}", WEXITSTATUS(ws));
    if (WIFSIGNALED(ws)) {
        const int sig = WTERMSIG(ws);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(ws)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", ws);
}

bool RunResult::exited() const { return WIFEXITED(wait_status); }
int RunResult::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }

namespace {

std::atomic<int64_t> g_time_limit_cap_ms{-1};

// The process groups of the runs whose program has not been reaped yet, for the kill when the app ends. A
// group is listed only while its leader has not been reaped, so its id cannot have gone to another group;
// plain atomics, so that a signal handler may read them. A run beyond the last slot is not listed (its own
// time limit still takes its group).
constexpr size_t kGroupSlots = 1024;
std::atomic<pid_t> g_running_groups[kGroupSlots];

void list_group(pid_t leader) {
    for (auto& slot : g_running_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, leader)) return;
    }
}

void unlist_group(pid_t leader) {
    for (auto& slot : g_running_groups) {
        pid_t listed = leader;
        if (slot.compare_exchange_strong(listed, 0)) return;
    }
}

namespace asio = boost::asio;
using boost::system::error_code;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Watches one child's end: through a pidfd where the kernel has them, else by looking every 20 ms. For a
// child that leads its own group, whatever is left of the group is killed when the child ends.
class ExitWatch : public std::enable_shared_from_this<ExitWatch> {
public:
    ExitWatch(asio::any_io_executor ex, pid_t pid, std::function<void(Result<int>)> on_exit, bool kill_group)
        : pid_(pid), fd_(ex), poll_(ex), on_exit_(std::move(on_exit)), kill_group_(kill_group) {}

    void start() {
        int fd = open_pidfd(pid_);
        if (fd >= 0) fd_.assign(fd);
        wait();
    }

private:
    void wait() {
        auto self = shared_from_this();
        if (fd_.is_open()) {
            fd_.async_wait(asio::posix::descriptor_base::wait_read, [self](const error_code& ec) {
                if (ec == asio::error::operation_aborted) return;
                self->check();
            });
        } else {
            poll_.expires_after(std::chrono::milliseconds(20));
            poll_.async_wait([self](const error_code& ec) {
                if (ec == asio::error::operation_aborted) return;
                self->check();
            });
        }
    }

    void check() {
        // Seen ended without reaping it first: while it is not reaped, its id (and its group's) is nobody
        // else's, so what it left in its group is killed now and it leaves the list of running groups
        // before the reap.
        siginfo_t info{};
        int seen;
        do {
            seen = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (seen < 0 && errno == EINTR);
        if (seen == 0 && info.si_pid == 0) {
            wait();
            return;
        }
        if (kill_group_) ::kill(-pid_, SIGKILL);
        unlist_group(pid_);
        int ws = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &ws, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) { // not ended after all (cannot happen once waitid saw it): look again
            wait();
            return;
        }
        fd_.close();
        auto done = std::move(on_exit_);
        if (r < 0)
            done(err(os_error_text(errno)));
        else
            done(ws);
    }

    pid_t pid_;
    asio::posix::stream_descriptor fd_;
    asio::steady_timer poll_;
    std::function<void(Result<int>)> on_exit_;
    bool kill_group_;
};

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

void kill_running_programs() {
    for (auto& slot : g_running_groups)
        if (const pid_t leader = slot.load(); leader > 0) ::kill(-leader, SIGKILL);
}

void reap_on_exit(pid_t pid, std::function<void(int wait_status)> on_exit, bool kill_group) {
    std::make_shared<ExitWatch>(
        runtime::io_executor(), pid,
        [on_exit = std::move(on_exit)](Result<int> ws) {
            if (ws && on_exit) on_exit(*ws);
        },
        kill_group)
        ->start();
}

bool LineReader::next(std::string& line) {
    line.clear();
    for (;;) {
        if (pos_ < end_) {
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', end_ - pos_);
            if (nl) {
                size_t len = static_cast<const char*>(nl) - start;
                line.append(start, len);
                pos_ += len + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line.append(start, end_ - pos_);
            pos_ = end_;
        }
        if (eof_) return false;
        ssize_t n;
        do {
            n = ::read(fd_, buf_.data(), buf_.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            eof_ = true;
            // A last line without its line end still counts (kept as it is), unless the stream failed.
            if (n == 0 && !line.empty()) return true;
            return false;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
    }
}

std::string replace_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The secrets left the environment at start; the new program needs them as this one had them.
    std::vector<std::string> given;
    for (const auto& [name, value] : secrets::taken()) given.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& g : given) envp.push_back(g.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    ::execvpe(program.c_str(), argv.data(), envp.data());
    return os_error_text(errno);
}

} // namespace velmora::proc
