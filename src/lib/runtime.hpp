#pragma once
// The asynchronous runtime. Nothing on the shared pool may wait: a command that waits for a peer, a child
// program or a moment does so as a coroutine (timers and asynchronous completions), and work that blocks or
// runs long goes to a lane of its own, so no hung peer or large input can starve unrelated commands. The
// lanes here:
// - pool(): command tasks, coroutines and their completions;
// - io_executor(): sockets, pipes and timers (the IDE connection, the helpers' pipes, the agent bridge's
//   writes, the time limits of waits), on one thread that runs only short non-blocking steps;
// - the store thread: every statement on the one SQLite connection (they queue behind each other only);
// - the blocking pool: bounded, for disk work of unknown length and CPU work on large input (a build's
//   digest, unpacking the script bundle, parsing a large IDE answer) and for commands registered as
//   blocking.
// Lanes of their own elsewhere: the update transfers on one libcurl thread (update/http.cpp), the knowledge
// base's MariaDB calls with their host-name look-ups on its threads (knowledge/client.cpp), the agent
// bridge's reader threads (rirova/bridge.cpp) and the GTK main thread.
#include <utility> // before Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>

namespace velmora::runtime {

template <class T> using Task = boost::asio::awaitable<T>;

boost::asio::thread_pool& pool();
boost::asio::thread_pool::executor_type io_executor();
boost::asio::thread_pool::executor_type store_executor();
boost::asio::thread_pool::executor_type blocking_executor();

// The number of threads of the bounded blocking pool.
inline constexpr unsigned kBlockingThreads = 4;

// Malloc settings for large replies, measured with the store benchmarks: every thread allocates from the one
// main arena, and blocks up to 8 MiB (a listing's text) come from it too, with up to 16 MiB kept mapped after
// they are freed. A large reply then reuses memory that is already mapped instead of faulting in fresh pages
// (a fresh arena per worker, or a new mapping per large block): dispatching a 3 MB listing took 2-3 times as
// long with glibc's defaults, and 1.3 times with only the one arena. Call it first in main, before any thread
// exists.
void tune_malloc();

// Runs fn as a task on a worker thread.
void post(std::function<void()> fn);

// Runs fn on a worker after the delay (a timer, not a sleeping thread).
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

// Waits without holding a thread.
Task<void> sleep(std::chrono::milliseconds delay);

namespace detail {
template <class Ex, class F> auto run_on(Ex ex, F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // The caller's frame outlives this await, so fn may refer to it; the result (or the exception) comes
    // back on the caller's executor. The optional lets results without a default value through.
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::co_spawn(
            ex, [&fn]() -> Task<void> { fn(); co_return; }, boost::asio::use_awaitable);
    } else {
        auto r = co_await boost::asio::co_spawn(
            ex, [&fn]() -> Task<std::optional<R>> { co_return std::optional<R>(fn()); },
            boost::asio::use_awaitable);
        co_return std::move(*r);
    }
}
} // namespace detail

// For threads outside the runtime that may wait (tests, benchmarks, plain threads): runs the task on the
// pool and waits for its result; an exception travels along.
template <class T> T wait_for(Task<T> task) {
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
    auto f = boost::asio::co_spawn(pool(), wrapped(std::move(task)), boost::asio::use_future);
    return std::move(*f.get());
}

// Runs fn on the store thread and resumes the caller with its result; exceptions travel along.
template <class F> auto on_store(F fn) { return detail::run_on(store_executor(), std::move(fn)); }

// Runs fn on the bounded blocking pool and resumes the caller with its result.
template <class F> auto run_blocking(F fn) { return detail::run_on(blocking_executor(), std::move(fn)); }

} // namespace velmora::runtime
