/*
 * Gives the benchmarks a host whose emitted events reach a callback synchronously on the emitting
 * thread, a scoped stdout silencer, and helpers that turn clock intervals into milliseconds and
 * samples into percentiles. The callback is not locked, so a benchmark sets it before the measured
 * code starts emitting. Figures are printed only after the silencer's scope has ended.
 */
#pragma once
// A minimal App for the benchmarks: events go to a callback, windows do nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "lib/app.hpp"

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

class BenchApp : public App {
public:
    std::function<void(const std::string&, const json&)> on_emit;
    Result<void> emit(const std::string& e, const json& p) override {
        if (on_emit) on_emit(e, p);
        return {};
    }
    Result<void> emit_to(const std::string&, const std::string& e, const json& p) override { return emit(e, p); }
    bool window_exists(const std::string&) override { return false; }
    Result<void> window_create(const WindowSpec&) override { return {}; }
    Result<void> window_show(const std::string&) override { return {}; }
    Result<void> window_hide(const std::string&) override { return {}; }
    Result<void> window_focus(const std::string&) override { return {}; }
    Result<void> window_close(const std::string&) override { return {}; }
    void on_window_destroyed(const std::string&, std::function<void()>) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    void request_exit(int) override {}
    void restart(const std::string&) override {}
};

// The app's log lines would swamp the figures: send stdout elsewhere while measuring.
class QuietStdout {
public:
    QuietStdout() {
        // Flushed before the swap, so text buffered earlier still reaches the real stdout.
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        // Flushed while descriptor 1 still points at /dev/null; otherwise buffered log lines would
        // surface after the restore.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank on a sorted copy; needs at least one sample. For 200 samples and p = 0.99, 0.99 *
// 199 + 0.5 = 197.51 gives index 197.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace velmora::bench
