/*
 * Holds the basic pieces for working with child processes: closing owned descriptors, writing to a
 * pipe within a time limit, and putting error numbers and wait statuses into text. The write loop
 * alternates between writing and polling until everything is out, an error occurs or the deadline
 * passes.
 */
#include "lib/process.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <string.h>

#include "lib/text.hpp"

namespace velmora::proc {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string os_error_text(int errnum) {
    // the C locale's text: under a German locale strerror would give the translated one
    return fmt::format("{} (os error {})", c_strerror(errnum), errnum);
}

WriteOutcome write_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    // One deadline for the whole call, so a reader that takes a few bytes at a time cannot stretch
    // the limit.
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
            // The time is checked only once a write could not go on, so even a zero time-out makes
            // one attempt. Less than a millisecond left rounds down to 0 and counts as run out.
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
        // Null for a number without an abbreviation; the text then gives the number alone.
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(ws)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", ws);
}

bool RunResult::exited() const { return WIFEXITED(wait_status); }
// WEXITSTATUS means something only after a normal exit, so a child killed by a signal gives -1,
// which no real exit code (0 to 255) can equal.
int RunResult::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }

} // namespace velmora::proc
