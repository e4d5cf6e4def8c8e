#pragma once
// The IDE extension's stand-in (tests/peers/ide_peer.mjs, a real WebSocket server written with npm `ws`) as a
// child process: started with its mode, its port read from its first line, stopped with the object.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/process.hpp"

namespace velmora::testing {

class IdePeer {
public:
    explicit IdePeer(std::vector<std::string> options = {}) {
        std::vector<std::string> args = {VELMORA_SOURCE_DIR "/tests/peers/ide_peer.mjs"};
        args.insert(args.end(), options.begin(), options.end());
        auto child = proc::spawn({.program = "node", .args = args, .pipe_stdin = true, .pipe_stdout = true});
        if (!child) throw std::runtime_error("node nicht gestartet: " + child.error());
        child_ = std::move(*child);
        proc::LineReader lines(child_.stdout_fd.get());
        std::string line;
        if (!lines.next(line) || line.rfind("PORT ", 0) != 0) {
            stop();
            throw std::runtime_error("IDE-Peer nicht gestartet (npm ci in tests/peers?): " + line);
        }
        port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    ~IdePeer() { stop(); }
    IdePeer(const IdePeer&) = delete;
    IdePeer& operator=(const IdePeer&) = delete;

    uint16_t port() const { return port_; }

private:
    void stop() {
        if (child_.pid <= 0) return;
        child_.stdin_fd.reset(); // the peer ends with its stdin
        ::kill(child_.pid, SIGTERM);
        int status = 0;
        ::waitpid(child_.pid, &status, 0);
        child_.pid = -1;
    }
    proc::Child child_;
    uint16_t port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
inline uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace velmora::testing
