#include "lib/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

extern char** environ;

namespace velmora::proc {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text (which may or may not live in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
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
    rc |= posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc != 0) return err(os_error_text(EINVAL));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(opts.program.c_str()));
    for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The inherited environment with the requested changes (the program is still found through the app's PATH).
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** child_env = environ;
    if (!opts.env.empty()) {
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            std::string_view name = entry.substr(0, entry.find('='));
            bool changed = false;
            for (const auto& c : opts.env) changed = changed || c.name == name;
            if (!changed) env_store.emplace_back(entry);
        }
        for (const auto& c : opts.env)
            if (c.value) env_store.push_back(c.name + "=" + *c.value);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        child_env = envp.data();
    }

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

// Waits for the child, retrying on signals.
Result<int> reap(pid_t pid) {
    int ws = 0;
    for (;;) {
        if (::waitpid(pid, &ws, 0) == pid) return ws;
        if (errno != EINTR) return err(os_error_text(errno));
    }
}

} // namespace

Result<RunResult> run(const RunOptions& opts, bool* started) {
    if (started) *started = false;
    SpawnOptions so;
    so.program = opts.program;
    so.args = opts.args;
    so.cwd = opts.cwd;
    so.pipe_stdin = opts.stdin_data.has_value();
    so.null_stdin = !so.pipe_stdin;
    so.pipe_stdout = so.pipe_stderr = true;
    so.env = opts.env;
    auto child = spawn(so);
    if (!child) return err(child.error());
    if (started) *started = true;

    RunResult result;
    std::string_view pending = opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view();
    if (child->stdin_fd.valid() && pending.empty()) child->stdin_fd.reset();
    using clock = std::chrono::steady_clock;
    const auto deadline = opts.timeout ? clock::now() + *opts.timeout : clock::time_point::max();
    std::vector<char> buf(64 * 1024);

    // One loop feeds stdin and drains both outputs, so a child that writes much before it reads all of its
    // input cannot block us, nor we it.
    while (child->stdin_fd.valid() || child->stdout_fd.valid() || child->stderr_fd.valid()) {
        pollfd fds[3];
        int n = 0;
        int in_idx = -1, out_idx = -1, err_idx = -1;
        if (child->stdin_fd.valid()) fds[in_idx = n++] = {child->stdin_fd.get(), POLLOUT, 0};
        if (child->stdout_fd.valid()) fds[out_idx = n++] = {child->stdout_fd.get(), POLLIN, 0};
        if (child->stderr_fd.valid()) fds[err_idx = n++] = {child->stderr_fd.get(), POLLIN, 0};
        int wait_ms = -1;
        if (opts.timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            ::kill(child->pid, SIGKILL);
            (void)reap(child->pid);
            return err(os_error_text(e));
        }
        if (in_idx >= 0 && fds[in_idx].revents) {
            ssize_t w = ::write(child->stdin_fd.get(), pending.data(), pending.size());
            if (w > 0) {
                pending.remove_prefix(static_cast<size_t>(w));
                if (pending.empty()) child->stdin_fd.reset();
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The child closed its stdin (EPIPE) or the write failed: keep reading what it says.
                if (errno == EPIPE)
                    result.stdin_closed = true;
                else
                    result.stdin_error = os_error_text(errno);
                child->stdin_fd.reset();
            }
        }
        const auto drain = [&](int idx, Fd& fd, std::string& into) {
            if (idx < 0 || fds[idx].revents == 0) return;
            ssize_t got = ::read(fd.get(), buf.data(), buf.size());
            if (got > 0)
                into.append(buf.data(), static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        };
        drain(out_idx, child->stdout_fd, result.out);
        drain(err_idx, child->stderr_fd, result.err);
    }
    if (result.timed_out) ::kill(child->pid, SIGKILL);
    child->stdin_fd.reset();
    child->stdout_fd.reset();
    child->stderr_fd.reset();
    auto ws = reap(child->pid);
    if (!ws) return err(ws.error());
    result.wait_status = *ws;
    return result;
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
    std::fflush(nullptr);
    ::execvp(program.c_str(), argv.data());
    return os_error_text(errno);
}

} // namespace velmora::proc
