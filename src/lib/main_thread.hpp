#pragma once
// A coroutine's way to the GTK thread and back: the work runs there, the coroutine resumes on its own
// executor with the result, and no thread waits in between.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "lib/app.hpp"
#include "lib/runtime.hpp"

namespace velmora {

template <class F> auto on_main(App& app, F fn) -> runtime::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
    auto ex = co_await boost::asio::this_coro::executor;
    // Named: it owns a copy of the executor (see until_called in lib/async.hpp).
    const auto initiation = [&app, &fn, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // fn lives in the waiting frame; the answer goes back through the coroutine's own executor.
        app.run_on_main([h, &fn, ex] {
            std::exception_ptr e;
            Value v{};
            try {
                if constexpr (std::is_void_v<R>)
                    fn();
                else
                    v.emplace(fn());
            } catch (...) {
                e = std::current_exception();
            }
            boost::asio::post(ex, [h, e, v = std::move(v)]() mutable { (*h)(e, std::move(v)); });
        });
    };
    auto value = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                      void(std::exception_ptr, Value)>(
        initiation, boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

} // namespace velmora
