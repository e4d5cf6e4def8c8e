#include "lib/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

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
    if (out) rc |= posix_spawn_file_actions_adddup2(fa.get(), out->write.get(), 1);
    if (errp) rc |= posix_spawn_file_actions_adddup2(fa.get(), errp->write.get(), 2);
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

    pid_t pid = -1;
    int e = posix_spawnp(&pid, opts.program.c_str(), fa.get(), attr.get(), argv.data(), environ);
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
