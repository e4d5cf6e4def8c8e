#pragma once
// Waiting in a coroutine for operations that answer through a callback: the coroutine is suspended, no
// thread waits, and it resumes on its own executor with the first outcome that arrives.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "lib/runtime.hpp"

namespace velmora {

// Calls start with a function that delivers the outcome. Only the first delivery counts (later ones are
// ignored), from any thread. The delivery function must be called once, or the waiting coroutine is
// abandoned when its last copy goes: every operation passed here answers on every path.
template <class T, class Start> runtime::Task<T> until_called(Start start) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        [ex, &start](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto once = std::make_shared<std::atomic<bool>>(false);
            std::function<void(T)> deliver = [h, once, ex](T value) {
                if (once->exchange(true)) return;
                boost::asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
            };
            start(std::move(deliver));
        },
        boost::asio::use_awaitable);
}

// The same with a time limit: when it passes first, the outcome is `on_timeout` (and a late delivery is
// ignored).
template <class T, class Start>
runtime::Task<T> until_called_within(std::chrono::steady_clock::duration limit, T on_timeout, Start start) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io_executor(), limit);
    T outcome = co_await until_called<T>([&](std::function<void(T)> deliver) {
        timer->async_wait([deliver, on_timeout = std::move(on_timeout)](const boost::system::error_code& ec) {
            if (!ec) deliver(on_timeout);
        });
        start(std::move(deliver));
    });
    // The timer belongs to the I/O thread; it lets go of its copy of the delivery there.
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    co_return outcome;
}

} // namespace velmora
