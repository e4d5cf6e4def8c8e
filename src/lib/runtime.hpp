#pragma once
// The asynchronous runtime: a worker pool for command tasks and timers, created on first use.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>

namespace velmora::runtime {

boost::asio::thread_pool& pool();

// Malloc settings for large replies, measured with the store benchmarks: every thread allocates from the one
// main arena, and blocks up to 8 MiB (a listing's text) come from it too, with up to 16 MiB kept mapped after
// they are freed. A large reply then reuses memory that is already mapped instead of faulting in fresh pages
// (a fresh arena per worker, or a new mapping per large block): dispatching a 3 MB listing took 2-3 times as
// long with glibc's defaults, and 1.3 times with only the one arena. Call it first in main, before any thread
// exists.
void tune_malloc();

// Runs fn as a task on a worker thread.
void post(std::function<void()> fn);

// Runs fn on a worker after the delay (a timer on the pool, not a sleeping thread).
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

// The executor for network connections: one thread that runs only non-blocking asynchronous work, so a
// connection keeps moving while every worker waits inside a command.
boost::asio::thread_pool::executor_type io_executor();

} // namespace velmora::runtime
