#pragma once
// Waiting in a coroutine for operations that answer through a callback: the coroutine is suspended, no
// thread waits, and it resumes on its own executor with the first outcome that arrives.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "lib/runtime.hpp"

namespace velmora {

// Calls start with a function that delivers the outcome. Only the first delivery counts (later ones are
// ignored), from any thread. The delivery function must be called once, or the waiting coroutine is
// abandoned when its last copy goes: every operation passed here answers on every path.
//
// GCC 12 destroys a closure (or a brace-initialised aggregate) that is a temporary of a co_await's expression
// twice; with captures that own something (here the executor, which owns a strand's shared state) that is a
// use after free. So a closure that owns something is named before a co_await takes it (one that captures
// only references owns nothing).
template <class T, class Start> runtime::Task<T> until_called(Start start) {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto initiation = [ex, &start](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::function<void(T)> deliver = [h, once, ex](T value) {
            if (once->exchange(true)) return;
            boost::asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
        };
        start(std::move(deliver));
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        initiation, boost::asio::use_awaitable);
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

// Runs fn on ex and resumes the caller with its result, unless fn has not begun within `start_limit` (every
// thread of ex busy): then fn never runs and the outcome is none. Once begun, fn runs to its end and the
// caller waits for it (fn bounds itself); what it throws is thrown here.
template <class Ex, class F>
auto run_on_within(Ex ex, std::chrono::steady_clock::duration start_limit, F fn)
    -> runtime::Task<std::optional<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
    };
    enum Phase : int { kQueued, kRunning, kGivenUp };
    auto phase = std::make_shared<std::atomic<int>>(kQueued);
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io_executor(), start_limit);
    Outcome out = co_await until_called<Outcome>([&](std::function<void(Outcome)> deliver) {
        timer->async_wait([deliver, phase](const boost::system::error_code& ec) {
            int queued = kQueued;
            if (!ec && phase->compare_exchange_strong(queued, kGivenUp)) deliver(Outcome{});
        });
        boost::asio::post(ex, [deliver, phase, fn = std::move(fn)]() mutable {
            int queued = kQueued;
            if (!phase->compare_exchange_strong(queued, kRunning)) return; // given up: fn stays unrun
            try {
                deliver(Outcome{std::optional<R>(fn()), nullptr});
            } catch (...) {
                deliver(Outcome{std::nullopt, std::current_exception()});
            }
        });
    });
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (out.error) std::rethrow_exception(out.error);
    co_return std::move(out.value);
}

} // namespace velmora
