#pragma once
// Child processes: an argument vector (never a shell string), PATH lookup of the program, pipes that are
// close-on-exec in the parent, the environment inherited without the app's own secrets, bounded writes,
// bounded reads and time-outs. A run is watched on the I/O thread: no thread waits for a child. A program
// that is run leads a process group of its own, and its kill (at its time limit, or when the app ends) takes
// the whole group; when it ends by itself, whatever is left of its group is killed too, so the children it
// started do not outlive it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.hpp"
#include "lib/runtime.hpp"

namespace velmora::proc {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// The system's text for an error number, as the commands pass it on: "Broken pipe (os error 32)".
std::string os_error_text(int errnum);

// A change to the child's environment: the variable set to the value, or removed when there is none.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct SpawnOptions {
    std::string program;            // looked up through PATH when it holds no "/"
    std::vector<std::string> args;  // the arguments after the program name
    std::optional<std::string> cwd; // the child's working directory
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool null_stdin = false;        // without a pipe: /dev/null instead of the app's own stdin
    bool null_stdout = false;       // without a pipe: /dev/null instead of the app's own stdout
    bool null_stderr = false;
    std::vector<EnvChange> env;     // applied to the inherited environment
    bool own_process_group = false; // the child leads a new process group (its id is the child's)
};

struct Child {
    pid_t pid = -1;
    Fd stdin_fd;  // write end, non-blocking (writes go through write_all with a time-out)
    Fd stdout_fd; // read end, blocking
    Fd stderr_fd; // read end, blocking
};

// The app's own secrets (the knowledge base's password, the update server's token): no child inherits them.
const std::vector<std::string>& app_secret_variables();

// Starts the child. The error is the system's text (os_error_text) of the failed start.
Result<Child> spawn(const SpawnOptions& opts);

// Writes all of data to a non-blocking fd, waiting at most `timeout` in total for the pipe to take it.
// Errors: the system's text of the failed write, or "" with timed_out set when the time ran out.
struct WriteOutcome {
    bool ok = true;
    bool timed_out = false;
    std::string error;
    size_t written = 0; // bytes that went out before the failure
};
WriteOutcome write_all(int fd, std::string_view data, std::chrono::milliseconds timeout);

// The status text of a child's end as outside-program messages show it: "exit status: 1",
// "signal: 9 (SIGKILL)", with " (core dumped)" appended when a core file was written.
std::string status_text(int wait_status);

struct RunOptions {
    std::string program; // looked up through PATH when it holds no "/"
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    // Written to the child's stdin while its output is read (so neither side can block the other), then
    // stdin is closed. None: the child's stdin is empty (/dev/null), never the app's own.
    std::optional<std::string> stdin_data;
    std::vector<EnvChange> env;
    // When it runs out the child's process group is killed (SIGKILL) and the child reaped; timed_out is set.
    std::optional<std::chrono::milliseconds> timeout;
    // Output kept at most. Standard output past max_out ends the run: the child's group is killed and
    // out_overflow is set. Standard error past max_err is cut there (err_truncated); the rest is read and
    // dropped, so the child never blocks on it.
    size_t max_out = size_t{16} << 20;
    size_t max_err = size_t{64} << 10;
};

struct RunResult {
    int wait_status = 0;
    bool timed_out = false;
    std::string out; // stdout and stderr as bytes (decode with utf8_lossy where they are shown as text)
    std::string err;
    // The system's text when writing stdin failed other than by the child closing it.
    std::optional<std::string> stdin_error;
    // The child closed its stdin (EPIPE) before it had taken all of stdin_data.
    bool stdin_closed = false;
    bool out_overflow = false;
    bool err_truncated = false;

    bool exited() const;
    int exit_code() const; // -1 unless exited()
    bool success() const { return exited() && exit_code() == 0; }
    std::string status_text() const { return proc::status_text(wait_status); }
};

// Runs a program to its end and collects its output; the child is reaped on every path. The error is the
// system's text (os_error_text) of a failed start or wait; `started`, when given, tells which of the two
// it was (true once the child runs). The coroutine form waits without a thread.
runtime::Task<Result<RunResult>> run_async(RunOptions opts, bool* started = nullptr);
// For threads that may wait (tests, tools, plain threads): the same run, on a private loop.
Result<RunResult> run(const RunOptions& opts, bool* started = nullptr);

// Shortens every run's time limit to at most this (tests of programs that hang); none lifts it.
void set_time_limit_cap(std::optional<std::chrono::milliseconds> cap);

// Kills the process group of every run that has not ended yet (when the app ends). Safe in a signal handler.
void kill_running_programs();

// Reaps the child once it has ended and then calls on_exit with its wait status (on the I/O thread), so a
// long-lived child (a server the app started) never stays a zombie. With kill_group (for a child that leads
// its own process group) whatever is left of its group is killed when it ends, before the reap.
void reap_on_exit(pid_t pid, std::function<void(int wait_status)> on_exit, bool kill_group = false);

// How a server that reports its readiness (a line on its standard output, as Xvfb's "-displayfd 1" writes
// its display number) came up.
struct ReadyOutcome {
    bool ready = false;     // it wrote its line
    bool ended = false;     // its standard output closed first: it has ended (or is ending)
    bool timed_out = false; // neither happened within the limit
    std::string err;        // what it wrote to standard error until then (at most 64 KiB)
};
// Waits for a child's line of readiness, taking over its standard output and error (both piped). From the
// outcome on, whatever the child still writes goes on to the app's own standard output and error, so it
// never blocks on a full pipe. The child's end is not waited for here (see reap_on_exit). The limit is
// shortened by set_time_limit_cap like a run's.
runtime::Task<ReadyOutcome> wait_until_ready(Child& child, std::chrono::milliseconds limit);

// Reads a stream line by line through a fixed buffer; lines end at "\n" (a "\r" before it is dropped too) and
// may be of any length. The last line needs no line end.
class LineReader {
public:
    explicit LineReader(int fd, size_t buffer_size = 8192) : fd_(fd), buf_(buffer_size) {}
    // The next line, or none at the end of the stream or on a read error.
    bool next(std::string& line);

private:
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

// Replaces this process with the program (looked up through PATH when it holds no "/"), keeping the
// environment, to which the secrets taken at start are given back (the new program takes them again); the
// arguments follow the program name. Returns only on failure, with the system's text.
std::string replace_process(const std::string& program, const std::vector<std::string>& args);

} // namespace velmora::proc
