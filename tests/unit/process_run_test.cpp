// Running outside programs to their end: real child processes (sh, cat, printenv) through the wrapper.
#include <gtest/gtest.h>

#include <csignal>

#include "lib/process.hpp"
#include "lib/text.hpp"

using namespace velmora;

namespace {

proc::RunResult run_ok(proc::RunOptions opts) {
    auto r = proc::run(opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(*r) : proc::RunResult{};
}

TEST(ProcessRun, FeedsLargeInputWhileDrainingBothOutputs) {
    // 8 MB through cat, echoed on stdout and (via sh) on stderr: a writer that filled its pipes first would hang.
    std::string input(8 * 1024 * 1024, 'x');
    auto r = run_ok({"sh", {"-c", "tee /dev/stderr"}, {}, input});
    EXPECT_TRUE(r.success()) << r.status_text();
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_EQ(r.err.size(), input.size());
}

TEST(ProcessRun, StdinIsEmptyUnlessGiven) {
    auto r = run_ok({"cat", {}});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "");
}

TEST(ProcessRun, ChildThatStopsReadingEarlyStillEnds) {
    auto r = run_ok({"head", {"-c", "3"}, {}, std::string(4 * 1024 * 1024, 'y')});
    EXPECT_EQ(r.out, "yyy");
    EXPECT_FALSE(r.stdin_error.has_value()); // a closed stdin is the child's choice, not a failure
    EXPECT_TRUE(r.stdin_closed);
    EXPECT_FALSE(run_ok({"cat", {}, {}, std::string(1024 * 1024, 'y')}).stdin_closed);
}

TEST(ProcessRun, StatusTexts) {
    EXPECT_EQ(run_ok({"sh", {"-c", "exit 3"}}).status_text(), "exit status: 3");
    auto killed = run_ok({"sh", {"-c", "kill -9 $$"}});
    EXPECT_FALSE(killed.exited());
    EXPECT_EQ(killed.status_text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(proc::status_text(0x80 | SIGABRT), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(ProcessRun, TimeOutKillsAndReaps) {
    proc::RunOptions opts{"sleep", {"30"}};
    opts.timeout = std::chrono::milliseconds(100);
    auto start = std::chrono::steady_clock::now();
    auto r = run_ok(opts);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProcessRun, EnvironmentChangesAndStartFailure) {
    ::setenv("VELMORA_RUN_TEST_GONE", "1", 1);
    proc::RunOptions opts{"sh", {"-c", "printf '%s|%s' \"$VELMORA_RUN_TEST_SET\" \"${VELMORA_RUN_TEST_GONE-unset}\""}};
    opts.env = {{"VELMORA_RUN_TEST_SET", "a b"}, {"VELMORA_RUN_TEST_GONE", std::nullopt}};
    EXPECT_EQ(run_ok(opts).out, "a b|unset");
    ::unsetenv("VELMORA_RUN_TEST_GONE");

    auto missing = proc::run({"velmora-no-such-program", {}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"plain ä €", "plain ä €"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xFF", "\uFFFD"},
        {"a\xE2\x82", "a\uFFFD"},           // a cut three-byte sequence is one replacement
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD€"}, // then the next sequence starts afresh
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // an encoded surrogate is not UTF-8
        {"\xC0\xAF", "\uFFFD\uFFFD"},        // over-long form
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
    };
    for (const auto& row : rows) {
        EXPECT_EQ(utf8_lossy(row.in), row.out);
        EXPECT_EQ(is_valid_utf8(row.in), row.in == row.out);
    }
}

} // namespace
