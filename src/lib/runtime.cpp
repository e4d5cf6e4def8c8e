#include "lib/runtime.hpp"

#include <algorithm>
#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>

namespace velmora::runtime {

boost::asio::thread_pool& pool() {
    // Handlers block on SQLite, child processes and short waits, so keep more threads than cores.
    static boost::asio::thread_pool p(std::max<unsigned>(8, 2 * std::thread::hardware_concurrency()));
    return p;
}

boost::asio::thread_pool::executor_type io_executor() {
    static boost::asio::thread_pool io(1);
    return io.get_executor();
}

void tune_malloc() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

void post(std::function<void()> fn) { boost::asio::post(pool(), std::move(fn)); }

void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(pool().get_executor(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec) fn();
    });
}

} // namespace velmora::runtime
