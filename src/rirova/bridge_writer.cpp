/*
 * Sends queued lines to a pipe one at a time, each with a deadline. Work is posted to a strand, so
 * the queue and the flags need no lock. next() starts the front line, its completion ends in
 * finish_front(), and that calls next() again until the queue is empty. The pending handlers hold
 * a shared_ptr, which keeps the writer alive until they have run.
 */
#include "rirova/bridge_writer.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "lib/runtime.hpp"

namespace velmora {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
std::string timeout_text(std::chrono::milliseconds timeout) {
    return fmt::format("Zeitüberschreitung beim Schreiben an die Bridge ({} ms): die Bridge liest ihre Eingabe nicht",
                       timeout.count());
}
} // namespace

// The pipe and the timer are built on the strand, so their handlers run there too; strand_ must
// therefore stay declared before them.
BridgeWriter::BridgeWriter(proc::Fd fd)
    : strand_(asio::make_strand(runtime::io_executor())), pipe_(strand_), timer_(strand_) {
    pipe_.assign(fd.release());
}

BridgeWriter::~BridgeWriter() {
    error_code ignored;
    pipe_.close(ignored);
}

std::shared_ptr<BridgeWriter> BridgeWriter::create(proc::Fd fd) {
    return std::shared_ptr<BridgeWriter>(new BridgeWriter(std::move(fd)));
}

void BridgeWriter::write(std::string line, std::chrono::milliseconds timeout, Done done) {
    // The deadline is fixed before posting, so waiting uses it up: with 5000 ms and 3000 ms spent
    // in the queue, 2000 ms remain for the write.
    Item item{std::move(line), std::chrono::steady_clock::now() + timeout, timeout, std::move(done)};
    // Posted in the caller's order: callers queue under the bridge state's lock, so ids follow the lines.
    asio::post(strand_, [self = shared_from_this(), item = std::move(item)]() mutable {
        self->queue_.push_back(std::move(item));
        if (!self->writing_) self->next();
    });
}

void BridgeWriter::close() {
    asio::post(strand_, [self = shared_from_this()] {
        self->closing_ = true;
        // With a line still under way or queued, next() closes the pipe when it finds the queue
        // empty.
        if (!self->writing_ && self->queue_.empty()) {
            error_code ignored;
            self->pipe_.close(ignored);
        }
    });
}

void BridgeWriter::next() {
    if (queue_.empty()) {
        writing_ = false;
        if (closing_) {
            error_code ignored;
            pipe_.close(ignored);
        }
        return;
    }
    Item& item = queue_.front();
    if (!pipe_.is_open()) {
        finish_front(err("Bridge nicht gestartet"));
        return;
    }
    // A line that waited behind others for longer than its time-out is not started any more.
    if (std::chrono::steady_clock::now() >= item.deadline) {
        finish_front(err(timeout_text(item.timeout)));
        return;
    }
    writing_ = true;
    const size_t prefix = line_cut_ ? 1 : 0;
    if (line_cut_) item.line.insert(item.line.begin(), '\n');
    timer_.expires_at(item.deadline);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->pipe_.cancel(); // the bridge does not read: the write ends with what went out
    });
    // The buffer only points into the front item, which must stay in the queue, unchanged, until
    // the handler runs.
    asio::async_write(pipe_, asio::buffer(item.line),
                      [self = shared_from_this(), prefix](const error_code& ec, size_t written) {
                          self->timer_.cancel();
                          // The count includes the added line end. After a cut line, 0 bytes
                          // written leaves the flag set, 1 byte clears it, and an error after 5
                          // bytes sets it again.
                          if (written > 0) self->line_cut_ = false;
                          if (ec && written > prefix) self->line_cut_ = true;
                          const auto timeout = self->queue_.front().timeout;
                          if (ec == asio::error::operation_aborted)
                              self->finish_front(err(timeout_text(timeout)));
                          else if (ec)
                              self->finish_front(err(proc::os_error_text(ec.value())));
                          else
                              self->finish_front({});
                      });
}

// The item leaves the queue before its callback runs, and the next line starts only after the
// callback returns.
void BridgeWriter::finish_front(Result<void> r) {
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.done) item.done(std::move(r));
    next();
}

} // namespace velmora
