// Running outside programs to their end: real child processes (sh, cat, printenv) through the wrapper, alone
// and by the hundred, with floods of output and programs that hang, and the kill of a program with what it
// started (at its time limit, when the app ends, on an ending signal).
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/assembly.hpp"
#include "lib/process.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "process_state.hpp"
#include "test_files.hpp"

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
    proc::RunOptions o{"sh", {"-c", "tee /dev/stderr"}, {}, input};
    o.max_err = input.size();
    auto r = run_ok(o);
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

TEST(ProcessRun, OutputIsBoundedAndAFloodOfStandardOutputEndsTheRun) {
    // 20 MB of error output: the first 64 KiB are kept, the rest is read and dropped.
    auto flood = run_ok({"sh", {"-c", "head -c 20000000 /dev/zero >&2; echo fertig"}});
    EXPECT_TRUE(flood.success());
    EXPECT_EQ(flood.err.size(), size_t{64} << 10);
    EXPECT_TRUE(flood.err_truncated);
    EXPECT_EQ(flood.out, "fertig\n");
    // Standard output past its limit: the child is killed at once instead of being read for ever.
    proc::RunOptions endless{"yes", {}};
    endless.max_out = size_t{1} << 20;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_ok(endless);
    EXPECT_TRUE(r.out_overflow);
    EXPECT_LE(r.out.size(), endless.max_out);
    EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(ProcessRun, AGrandchildThatKeepsThePipesOpenDoesNotHoldTheRun) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_ok({"sh", {"-c", "sleep 30 & echo fertig"}});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "fertig\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(ProcessRun, ChildrenNeverSeeTheAppsSecrets) {
    ::setenv("RIROVA_MYSQL_PASS", "geheim", 1);
    ::setenv("VELMORA_UPDATE_TOKEN", "token", 1);
    auto r = run_ok({"sh", {"-c", "printf '%s|%s|%s' \"${RIROVA_MYSQL_PASS-weg}\" \"${VELMORA_UPDATE_TOKEN-weg}\" \"${RIROVA_MYSQL_USER-weg}\""}});
    ::unsetenv("RIROVA_MYSQL_PASS");
    ::unsetenv("VELMORA_UPDATE_TOKEN");
    EXPECT_EQ(r.out, "weg|weg|weg");
}

bool ends_soon(pid_t pid) {
    using velmora::testing::process_ended;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_ended(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return process_ended(pid);
}

// A wrapper that starts the real program and waits for it, as a script around whisper-cli or piper does; it
// notes the program's process id in `file`.
proc::RunOptions wrapper_that_hangs(const std::filesystem::path& file) {
    return {"sh", {"-c", "sleep 30 & echo $! > '" + file.string() + "'; wait"}};
}

pid_t noted_pid(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(ProcessRun, AKillTakesWhatTheProgramStartedAlong) {
    const auto dir = velmora::testing::make_temp_dir("velmora-group-");
    // When it ends by itself, leaving a child that keeps its output open and one that does not.
    const auto t0 = std::chrono::steady_clock::now();
    auto ended = run_ok({"sh", {"-c", "sleep 30 & echo $! > '" + (dir / "own").string() + "'; "
                                      "sleep 30 >/dev/null 2>&1 & echo $! > '" + (dir / "quiet").string() + "'"}});
    EXPECT_TRUE(ended.success());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    for (const char* name : {"own", "quiet"}) {
        const pid_t left = noted_pid(dir / name);
        ASSERT_GT(left, 0);
        EXPECT_TRUE(ends_soon(left)) << name << ": das Kind des beendeten Programms läuft noch";
    }

    // At its time limit.
    auto opts = wrapper_that_hangs(dir / "a");
    opts.timeout = std::chrono::milliseconds(300);
    auto r = run_ok(opts);
    EXPECT_TRUE(r.timed_out);
    const pid_t a = noted_pid(dir / "a");
    ASSERT_GT(a, 0);
    EXPECT_TRUE(ends_soon(a)) << "das Kind des Programms läuft noch";

    // When the app ends: the kill of every run still in flight.
    std::promise<Result<proc::RunResult>> done;
    boost::asio::co_spawn(
        runtime::pool(),
        [&]() -> runtime::Task<void> {
            auto o = wrapper_that_hangs(dir / "b");
            o.timeout = std::chrono::seconds(30);
            done.set_value(co_await proc::run_async(std::move(o)));
        },
        boost::asio::detached);
    const pid_t b = noted_pid(dir / "b");
    ASSERT_GT(b, 0);
    proc::kill_running_programs();
    auto ended_run = done.get_future().get();
    ASSERT_TRUE(ended_run.ok()) << ended_run.error();
    EXPECT_EQ(ended_run->status_text(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(ends_soon(b));
    std::filesystem::remove_all(dir);
}

// For the copies of this program below: the ending signals as a terminal starts the app, whatever the caller
// of the tests ignored or blocked (a background job of a shell ignores SIGINT, nohup SIGHUP, and the copy
// inherits that), so the signals it raises reach it.
void ending_signals_at_their_defaults() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, SIG_DFL);
        sigaddset(&ending, sig);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

TEST(ProcessRun, TheFirstEndingSignalIsHandledInTheMainLoop) {
    // In a copy of this program: the handler only notes the signal; the main loop runs the orderly end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_EXIT(
            {
                ending_signals_at_their_defaults();
                end_helpers_on_ending_signals();
                static bool in_handler_context = true;
                watch_ending_signals([] { std::_Exit(in_handler_context ? 3 : 7); });
                ::raise(sig);
                // still alive after the handler: the end comes from the loop, or the copy gives up after 10 s
                in_handler_context = false;
                g_timeout_add_seconds(10, [](gpointer) -> gboolean { std::_Exit(1); }, nullptr);
                for (;;) g_main_context_iteration(nullptr, TRUE);
            },
            ::testing::ExitedWithCode(7), "");
    }
}

TEST(ProcessRun, ASecondEndingSignalTakesTheRunningProgramsAlong) {
    // The orderly end of the first signal is under way (or stuck); the second ends the app at once, in a copy
    // of this program (the death test re-runs this test's body up to there), which finds the folder of the
    // first through the environment.
    const char* given = std::getenv("VELMORA_GROUP_TEST_DIR");
    const std::filesystem::path dir = given ? given : velmora::testing::make_temp_dir("velmora-group-");
    ::setenv("VELMORA_GROUP_TEST_DIR", dir.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ending_signals_at_their_defaults();
            end_helpers_on_ending_signals();
            boost::asio::co_spawn(
                runtime::pool(),
                [&]() -> runtime::Task<void> {
                    auto o = wrapper_that_hangs(dir / "c");
                    o.timeout = std::chrono::seconds(30);
                    (void)co_await proc::run_async(std::move(o));
                },
                boost::asio::detached);
            if (noted_pid(dir / "c") > 0) {
                ::raise(SIGTERM);
                ::raise(SIGTERM);
            }
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    ::unsetenv("VELMORA_GROUP_TEST_DIR");
    const pid_t c = noted_pid(dir / "c");
    std::filesystem::remove_all(dir);
    ASSERT_GT(c, 0);
    EXPECT_TRUE(ends_soon(c));
}

// Children of this process: those that have ended and not been collected, or all of them.
int children(bool zombies_only) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && (!zombies_only || state == 'Z')) ++n;
    }
    return n;
}

TEST(ProcessRun, HundredsOfHangingChildrenHoldNoThreadAndAllSettle) {
    constexpr int kChildren = 200;
    std::atomic<int> settled{0}, timed_out{0};
    for (int i = 0; i < kChildren; ++i) {
        boost::asio::co_spawn(
            runtime::pool(),
            [&]() -> runtime::Task<void> {
                proc::RunOptions o{"sleep", {"30"}};
                o.timeout = std::chrono::milliseconds(8000);
                auto r = co_await proc::run_async(std::move(o));
                if (r && r->timed_out) ++timed_out;
                ++settled;
            },
            boost::asio::detached);
    }
    // Once they are all started (the starts themselves are work for the pool), the pool answers at once.
    const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (children(false) < kChildren && std::chrono::steady_clock::now() < started_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(settled, 0) << "time limits too short for this machine's load";
    std::promise<void> ran;
    const auto t0 = std::chrono::steady_clock::now();
    runtime::post([&] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (settled < kChildren && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(settled, kChildren);
    EXPECT_EQ(timed_out, kChildren);
    EXPECT_EQ(children(true), 0);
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
