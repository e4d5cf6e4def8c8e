// Objects with very many keys from outside (a page call, a bridge line, repeated keys) are read in time
// linear in their size: each case must finish far below what a search per key takes (several seconds per
// object at this size). What is measured is the CPU time of the test's process, so that other work on a busy
// machine does not count; the bound is generous still, and wider under the sanitizers, which slow the parsing
// several times over.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "bridge_fixture.hpp"
#include "lib/process.hpp"
#include "lib/record.hpp"
#include "lib/strict_json.hpp"
#include "rirova/bridge_message.hpp"

namespace velmora::testing {
namespace {

constexpr int kKeys = 60'000;
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kBound = std::chrono::seconds(8);
#else
constexpr auto kBound = std::chrono::seconds(2);
#endif

// The CPU time used by every thread of this process (the command's worker included).
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock>;
    static time_point now() {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

// An object of n members whose names are not in sorted order (a reader that sorted would show it).
std::string many_keys(int n, std::string_view prefix = "k") {
    std::string t = "{";
    for (int i = 0; i < n; ++i)
        t += fmt::format("\"{}{}\":{},", prefix, (i * 7919) % n, i);
    t.back() = '}';
    return t;
}

template <class F> Clock::duration timed(F&& f) {
    const auto t0 = Clock::now();
    f();
    return Clock::now() - t0;
}

std::string ms(Clock::duration d) {
    return fmt::format("{} ms of CPU time", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A page call as the shell reads it (the whole message parsed as JSON text), dispatched through the real
// registry with its argument reading, stored in the real database and read back (by the strict reader) for
// the listing.
TEST_F(AppTest, PageCallWithManyKeysIsStoredAndListedInLinearTime) {
    const std::string value = many_keys(kKeys);
    const std::string message = fmt::format(
        R"({{"key":"k","kind":"invoke","cmd":"add_audit_entry","args":{{"category":"setting","action":"update",)"
        R"("itemId":"i","itemName":"n","newValue":{},"autoCorrected":false,{}}})",
        value, many_keys(kKeys, "extra").substr(1, std::string::npos));
    TextReply listed;
    const auto took = timed([&] {
        json msg = json::parse(message);
        auto stored = call("add_audit_entry", msg["args"]);
        ASSERT_TRUE(stored.ok) << stored.value;
        listed = invoke_text(reg_, app_, "get_audit_log");
    });
    EXPECT_LT(took, kBound) << ms(took);
    ASSERT_TRUE(listed.ok) << listed.text.substr(0, 200);
    // The value comes back whole, as the store keeps values (members sorted by name).
    const std::string needle = "\"new_value\":" + nlohmann::json::parse(value).dump() + ",";
    EXPECT_NE(listed.text.find(needle), std::string::npos) << listed.text.substr(0, 400);
}

// A bridge line read from a pipe by the bridge's reader: a payload of many keys reaches the page whole, and
// a line with many unknown keys around the known fields is still read.
TEST_F(BridgeTest, LineWithManyKeysIsReadInLinearTime) {
    const std::string payload = many_keys(kKeys);
    const std::string text = many_keys(kKeys, "x");
    const std::string lines =
        fmt::format("{{\"type\":\"event\",\"event\":\"text\",\"payload\":{}}}\n", payload) +
        text.substr(0, text.size() - 1) + R"(,"type":"event","event":"text","payload":{"text":"danach"}})" +
        "\n";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    proc::Fd read_end(fds[0]);
    std::thread writer([&, fd = fds[1]] {
        for (size_t off = 0; off < lines.size();) {
            ssize_t n = ::write(fd, lines.data() + off, lines.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    const auto took = timed([&] { read_bridge_output(app_, std::move(read_end)); });
    writer.join();
    EXPECT_LT(took, kBound) << ms(took);
    ASSERT_EQ(event_names(), (std::vector<std::string>{"rirova-text", "rirova-text"}));
    EXPECT_EQ(app_.events()[0].payload.dump(), payload);
    EXPECT_EQ(app_.events()[1].payload, json::parse(R"({"text":"danach"})"));
}

// Every name given twice among many: the reader reports each repeat, keeps the last value where the first
// stood (or both members for the record reader), and the record reader and the bridge's line reader find a
// repeated field behind all of them.
TEST(LargeObjects, RepeatedKeysAmongManyAreFoundInLinearTime) {
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i)
        text += fmt::format("\"r{}\":{},", (i * 7919) % (kKeys / 2), i);
    const std::string record_text = text + R"("type":"event","id":1,"type":"again"})";
    text.back() = '}';

    const auto took = timed([&] {
        auto last = strict_json::parse(text);
        ASSERT_TRUE(last.ok()) << last.error();
        EXPECT_EQ(last->value.size(), static_cast<size_t>(kKeys / 2));
        ASSERT_EQ(last->duplicates.size(), static_cast<size_t>(kKeys / 2));
        EXPECT_EQ(last->duplicates.front().key, fmt::format("r{}", (kKeys / 2) * 7919 % (kKeys / 2)));
        EXPECT_EQ(last->value.begin().key(), "r0");
        EXPECT_EQ(last->value["r0"], kKeys / 2);

        auto both = strict_json::parse(text, strict_json::RepeatedKeys::KeepBoth);
        ASSERT_TRUE(both.ok());
        EXPECT_EQ(both->value.size(), static_cast<size_t>(kKeys));
        EXPECT_EQ(both->value["r0"], 0); // a lookup finds the first
        EXPECT_EQ(both->value.dump(), text);

        auto record = strict_json::parse(record_text, strict_json::RepeatedKeys::KeepBoth);
        ASSERT_TRUE(record.ok());
        try {
            RecordReader(record->value, "BridgeMessage",
                         {"type", "event", "payload", "id", "result", "error"});
            ADD_FAILURE() << "repeated field not found";
        } catch (const ReadError& e) {
            EXPECT_STREQ(e.what(), "duplicate field `type`");
        }
        EXPECT_FALSE(parse_bridge_message(record_text).has_value());
    });
    EXPECT_LT(took, kBound) << ms(took);
}

// Many objects with a repeat each, all under one long name: where they stand is not written out per repeat.
TEST(LargeObjects, RepeatsUnderALongNameAreFoundInLinearTime) {
    const std::string name(100'000, 'n');
    std::string text = "{\"" + name + "\":[";
    for (int i = 0; i < kKeys / 2; ++i)
        text += R"({"a":1,"a":2},)";
    text.back() = ']';
    text += '}';
    const auto took = timed([&] {
        auto parsed = strict_json::parse(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->duplicates.size(), static_cast<size_t>(kKeys / 2));
        EXPECT_FALSE(parsed->duplicates.back().at_top());
        EXPECT_FALSE(parsed->has_duplicate_key_at_top());
        EXPECT_FALSE(parsed->has_duplicate_key_at(json::json_pointer() / name));
        for (size_t i : {size_t{0}, size_t{kKeys / 4}, size_t{kKeys / 2 - 1}})
            EXPECT_TRUE(parsed->has_duplicate_key_at(json::json_pointer() / name / i)) << i;
        EXPECT_FALSE(parsed->has_duplicate_key_at(json::json_pointer() / name / size_t{kKeys / 2}));
        EXPECT_EQ(parsed->value[name][7], json::parse(R"({"a":2})"));
    });
    EXPECT_LT(took, kBound) << ms(took);
}

} // namespace
} // namespace velmora::testing
