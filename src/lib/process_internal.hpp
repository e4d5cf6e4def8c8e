#pragma once
// Shared by the files of the child-process code (not for other modules): the list of running groups, the
// watch of a child's end, and the time-limit cap.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/process.hpp"

namespace velmora::proc::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Shortens every run's time limit (set_time_limit_cap); -1: none.
extern std::atomic<int64_t> g_time_limit_cap_ms;

// The process groups of the runs whose program has not been reaped yet (see process_exit_watch.cpp).
void list_group(pid_t leader);
void unlist_group(pid_t leader);

inline int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

inline void set_nonblocking(int fd) {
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

} // namespace velmora::proc::detail
