#pragma once
// The asynchronous runtime: a worker pool for command tasks and timers, created on first use.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>

namespace velmora::runtime {

boost::asio::thread_pool& pool();

// Every thread allocates from the one main malloc arena. A large reply made on a worker then reuses memory
// that is already mapped, instead of faulting in a fresh arena of its own (measured: a 2 MB listing took
// 2-6 times as long on a worker as on the main thread). Call it first in main, before any thread exists.
void use_one_malloc_arena();

// Runs fn as a task on a worker thread.
void post(std::function<void()> fn);

// Runs fn on a worker after the delay (a timer on the pool, not a sleeping thread).
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

// The executor for network connections: one thread that runs only non-blocking asynchronous work, so a
// connection keeps moving while every worker waits inside a command.
boost::asio::thread_pool::executor_type io_executor();

} // namespace velmora::runtime
