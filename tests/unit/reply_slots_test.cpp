// Large replies waiting for their page: one read, only by the window they were made for, only until they
// expire, within a bound on what is held; and the reply path's name check.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/reply_slots.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = ReplySlots::Clock;

TEST(ReplySlots, OneReadByItsOwnWindowBeforeItExpires) {
    const Clock::time_point t0{};
    ReplySlots slots(15s, 1 << 20);
    auto name = slots.put("[1,2,3]", 7, t0);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 32u);
    EXPECT_TRUE(reply_name_of(std::string(kReplyPathPrefix) + *name));
    auto body = slots.take(*name, 7, t0 + 1s);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "[1,2,3]");
    EXPECT_FALSE(slots.take(*name, 7, t0 + 1s)) << "a second read";
    EXPECT_EQ(slots.held_bytes(), 0u);

    // another window's look-up gets nothing and ends the reply for its own window too
    auto other = slots.put("{}", 7, t0);
    EXPECT_FALSE(slots.take(*other, 8, t0));
    EXPECT_FALSE(slots.take(*other, 7, t0));

    // expired: gone on read, and swept without one
    auto late = slots.put("late", 7, t0);
    EXPECT_FALSE(slots.take(*late, 7, t0 + 15s));
    slots.put("swept", 7, t0);
    EXPECT_TRUE(slots.sweep(t0 + 14s));
    EXPECT_FALSE(slots.sweep(t0 + 15s));
    EXPECT_EQ(slots.held_bytes(), 0u);

    EXPECT_FALSE(slots.take("", 7, t0));
    EXPECT_FALSE(slots.take("00000000000000000000000000000000", 7, t0));
}

TEST(ReplySlots, NamesAreFreshAndWhatIsHeldIsBounded) {
    const Clock::time_point t0{};
    ReplySlots slots(15s, 10);
    std::set<std::string> names;
    for (int i = 0; i < 5; ++i)
        names.insert(*slots.put("ab", 1, t0));
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(slots.held_bytes(), 10u);
    std::string over = "c";
    EXPECT_FALSE(slots.put(std::move(over), 1, t0));
    EXPECT_EQ(over, "c") << "full: the body stays with the caller, who hands it over directly";
    slots.take(*names.begin(), 1, t0);
    EXPECT_TRUE(slots.put("cd", 2, t0));
    // a closed window's replies go with it
    slots.drop_owner(1);
    EXPECT_EQ(slots.held_bytes(), 2u);
    // expired ones make room again
    EXPECT_FALSE(slots.put("012345678", 3, t0));
    EXPECT_TRUE(slots.put("0123456789", 3, t0 + 15s));
}

TEST(ReplySlots, ReplyPathNames) {
    const std::string ok = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(reply_name_of("/.reply/" + ok), ok);
    for (const std::string& bad : std::vector<std::string>{"/.reply/", "/.reply/" + ok + "0", "/.reply/" + ok.substr(1), "/.reply/" + ok + "/",
                            "/reply/" + ok, "/.reply/0123456789ABCDEF0123456789abcdef",
                            "/.reply/../index.html", "/index.html", "/.reply/" + ok.substr(0, 31) + "g"})
        EXPECT_FALSE(reply_name_of(bad)) << bad;
}

} // namespace
} // namespace velmora
