#pragma once
// Sockets for the tests of peers that do not answer: a listener that the kernel accepts on and nobody speaks
// through, one that speaks without end one byte at a time, a closed port, and the count of this process's
// open sockets (to see that nothing is left open).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server that accepts and greets without end: a packet header that announces 64 KiB, then one byte every
// `every` to each connection, so every read of the client gets its byte long before a read time-out would
// end it. Counts the connections it accepted and those their client has not closed yet.
class TricklingListener {
public:
    explicit TricklingListener(std::chrono::milliseconds every = std::chrono::milliseconds(100)) : every_(every) {
        thread_ = std::thread([this] { serve(); });
    }
    ~TricklingListener() {
        stop_ = true;
        thread_.join();
        for (int c : conns_) ::close(c);
    }
    int port() const { return listener_.port(); }
    int accepted() const { return accepted_; }
    int open() const { return open_; }

private:
    void serve() {
        auto next = std::chrono::steady_clock::now() + every_;
        std::vector<char> sink(4096);
        while (!stop_) {
            std::vector<pollfd> fds{{listener_fd(), POLLIN, 0}};
            for (int c : conns_) fds.push_back({c, POLLIN, 0});
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 50)));
            std::vector<int> keep;
            for (size_t i = 1; i < fds.size(); ++i) {
                // The client closed (or gave up on) the connection.
                const bool readable = fds[i].revents & (POLLIN | POLLHUP | POLLERR);
                if (readable && ::recv(fds[i].fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) {
                    ::close(fds[i].fd);
                    continue;
                }
                keep.push_back(fds[i].fd);
            }
            conns_ = std::move(keep);
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(listener_fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c >= 0) {
                    ++accepted_;
                    const char header[] = {'\xff', '\xff', '\x00', '\x00'};
                    (void)::send(c, header, sizeof header, MSG_NOSIGNAL);
                    conns_.push_back(c);
                }
            }
            if (std::chrono::steady_clock::now() >= next) {
                for (int c : conns_) (void)::send(c, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                next += every_;
            }
            open_ = static_cast<int>(conns_.size());
        }
    }
    int listener_fd() const { return listener_.fd(); }

    SilentListener listener_;
    std::chrono::milliseconds every_;
    std::vector<int> conns_;
    std::atomic<int> accepted_{0}, open_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline int closed_port() {
    SilentListener l;
    return l.port(); // closed when l goes
}

// The process's open sockets (the runtime's own are made before the first count).
inline int open_sockets() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with("socket:")) ++n;
    }
    return n;
}

} // namespace velmora::testing
