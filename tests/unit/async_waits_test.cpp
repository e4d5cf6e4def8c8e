// The central waits from a coroutine on a strand: the coroutine's executor then owns the strand's shared
// state, so a copy of it destroyed twice shows up here (under the sanitizers as a use after free).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "fake_app.hpp"
#include "lib/async.hpp"
#include "lib/main_thread.hpp"

namespace velmora {
namespace {

// The GTK thread's stand-in: work given to it runs on a thread of its own, as in the app.
class MainOnItsOwnThread : public testing::FakeApp {
public:
    void run_on_main(std::function<void()> fn) override { boost::asio::post(main_, std::move(fn)); }
    boost::asio::thread_pool main_{1};
};

TEST(Waits, OnAStrandResumeThereAndLetGoOfTheStrandOnce) {
    MainOnItsOwnThread app;
    auto strand = boost::asio::make_strand(runtime::pool());
    constexpr int kRounds = 1000;
    auto waits = [&]() -> runtime::Task<int> {
        int sum = 0;
        for (int i = 0; i < kRounds; ++i) {
            // Delivered from another thread, from the initiation itself, and once more (ignored).
            const auto deliver_later = [i](std::function<void(int)> deliver) {
                runtime::post([deliver, i] { deliver(i); });
            };
            const auto deliver_twice = [](std::function<void(std::string)> deliver) {
                deliver(std::string(64, 'a'));
                deliver("zweimal");
            };
            const auto never = [](std::function<void(int)>) {};
            sum += co_await until_called<int>(deliver_later);
            if (!strand.running_in_this_thread()) co_return -1;
            sum += static_cast<int>((co_await until_called<std::string>(deliver_twice)).size());
            if (i % 100 == 0) sum += co_await until_called_within<int>(std::chrono::milliseconds(1), 1, never);
            const auto on_gtk = [&] { return app.main_.get_executor().running_in_this_thread() ? 1 : -kRounds; };
            sum += co_await on_main(app, on_gtk);
            if (!strand.running_in_this_thread()) co_return -1;
        }
        co_return sum;
    };
    auto outcome = boost::asio::co_spawn(strand, waits(), boost::asio::use_future);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), kRounds * (kRounds - 1) / 2 + kRounds * 64 + kRounds / 100 + kRounds);
}

} // namespace
} // namespace velmora
