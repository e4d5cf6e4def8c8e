#include "lib/runtime.hpp"

#include <algorithm>
#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>

namespace velmora::runtime {

boost::asio::thread_pool& pool() {
    // Nothing here blocks, so the cores are enough; a few more keep short lock holds from showing.
    static boost::asio::thread_pool p(std::max<unsigned>(4, std::thread::hardware_concurrency()));
    return p;
}

boost::asio::thread_pool::executor_type io_executor() {
    static boost::asio::thread_pool io(1);
    return io.get_executor();
}

boost::asio::thread_pool::executor_type store_executor() {
    // One connection behind one mutex: a second thread would only wait for the first.
    static boost::asio::thread_pool store(1);
    return store.get_executor();
}

boost::asio::thread_pool::executor_type blocking_executor() {
    static boost::asio::thread_pool blocking(kBlockingThreads);
    return blocking.get_executor();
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

Task<void> sleep(std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace velmora::runtime
