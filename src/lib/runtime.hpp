#pragma once
// The asynchronous runtime: a worker pool for command tasks and timers, created on first use.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>

namespace velmora::runtime {

boost::asio::thread_pool& pool();

// Runs fn as a task on a worker thread.
void post(std::function<void()> fn);

// Runs fn on a worker after the delay (a timer on the pool, not a sleeping thread).
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

// The executor for network connections: one thread that runs only non-blocking asynchronous work, so a
// connection keeps moving while every worker waits inside a command.
boost::asio::thread_pool::executor_type io_executor();

} // namespace velmora::runtime
