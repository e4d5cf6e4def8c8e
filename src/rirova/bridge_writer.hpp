#pragma once
// The write end of the bridge's standard input: lines queued in order and written on the I/O thread, so no
// writer holds a lock (or a thread) while the bridge is busy writing its own output.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/process.hpp"
#include "lib/result.hpp"

namespace velmora {

class BridgeWriter : public std::enable_shared_from_this<BridgeWriter> {
public:
    using Done = std::function<void(Result<void>)>;

    // Takes the pipe's write end.
    static std::shared_ptr<BridgeWriter> create(proc::Fd fd);
    ~BridgeWriter();

    // Queues one line (its line end included). Lines go out whole and in the order they were queued; `done`
    // gets the outcome (on the I/O thread): nothing, the system's text of a failed write, or the time-out's
    // text when the bridge did not take the line within `timeout` of its queueing.
    void write(std::string line, std::chrono::milliseconds timeout, Done done);

    // Closes the pipe once the lines already queued are written (or have failed).
    void close();

private:
    struct Item {
        std::string line;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::milliseconds timeout;
        Done done;
    };
    explicit BridgeWriter(proc::Fd fd);
    void next();
    void finish_front(Result<void> r);

    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
    boost::asio::posix::stream_descriptor pipe_;
    boost::asio::steady_timer timer_;
    std::deque<Item> queue_;
    bool writing_ = false;
    bool closing_ = false;
    // A timed-out write left part of a line in the pipe: the next write ends that line first, so the bridge
    // sees one unreadable line instead of two commands run together.
    bool line_cut_ = false;
};

} // namespace velmora
