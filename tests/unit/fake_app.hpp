#pragma once
// A recording stand-in for the shell: events and window operations are kept for the test to inspect.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/registry.hpp"

namespace velmora::testing {

struct EmittedEvent {
    std::string target; // "" for every window
    std::string name;
    json payload;
};

class FakeApp : public App {
public:
    Result<void> emit(const std::string& event, const json& payload) override {
        std::lock_guard l(m_);
        events_.push_back({"", event, payload});
        cv_.notify_all();
        return {};
    }
    Result<void> emit_to(const std::string& label, const std::string& event, const json& payload) override {
        std::lock_guard l(m_);
        events_.push_back({label, event, payload});
        cv_.notify_all();
        return {};
    }
    bool window_exists(const std::string& label) override {
        std::lock_guard l(m_);
        return windows_.count(label) > 0;
    }
    Result<void> window_create(const WindowSpec& spec) override {
        std::function<Result<void>(const WindowSpec&)> hook;
        {
            std::lock_guard l(m_);
            hook = create_hook_;
        }
        if (hook)
            if (auto r = hook(spec); !r) return r;
        std::lock_guard l(m_);
        windows_.insert(spec.label);
        created_.push_back(spec);
        return {};
    }
    // Runs before each creation; an error fails it (the window is not made).
    void set_create_hook(std::function<Result<void>(const WindowSpec&)> hook) {
        std::lock_guard l(m_);
        create_hook_ = std::move(hook);
    }
    // A window that came to exist by other means (another task, the user).
    void add_window(const std::string& label) {
        std::lock_guard l(m_);
        windows_.insert(label);
    }
    Result<void> window_show(const std::string& label) override { return record("show", label); }
    Result<void> window_hide(const std::string& label) override { return record("hide", label); }
    Result<void> window_focus(const std::string& label) override { return record("focus", label); }
    Result<void> window_close(const std::string& label) override {
        std::function<void()> cb;
        {
            std::lock_guard l(m_);
            ops_.push_back("close " + label);
            windows_.erase(label);
            auto it = destroyed_.find(label);
            if (it != destroyed_.end()) {
                cb = std::move(it->second);
                destroyed_.erase(it);
            }
        }
        if (cb) cb();
        return {};
    }
    void on_window_destroyed(const std::string& label, std::function<void()> fn) override {
        std::lock_guard l(m_);
        destroyed_[label] = std::move(fn);
    }
    // The test thread or the worker plays the GTK thread.
    void run_on_main(std::function<void()> fn) override { fn(); }
    void request_exit(int code) override {
        std::lock_guard l(m_);
        exit_code_ = code;
    }
    void restart(const std::string& executable) override {
        std::lock_guard l(m_);
        restarts_.push_back(executable);
    }

    std::vector<EmittedEvent> events() const {
        std::lock_guard l(m_);
        return events_;
    }
    std::vector<std::string> ops() const {
        std::lock_guard l(m_);
        return ops_;
    }
    std::vector<WindowSpec> created() const {
        std::lock_guard l(m_);
        return created_;
    }
    // Waits until an event of that name has been emitted (count times), or the time-out passes.
    bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout, size_t count = 1) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, timeout, [&] {
            size_t n = 0;
            for (const auto& e : events_)
                if (e.name == name) ++n;
            return n >= count;
        });
    }
    int exit_code() const {
        std::lock_guard l(m_);
        return exit_code_;
    }
    // The executables restart() was asked to start, in order.
    std::vector<std::string> restarts() const {
        std::lock_guard l(m_);
        return restarts_;
    }

private:
    Result<void> record(const std::string& op, const std::string& label) {
        std::lock_guard l(m_);
        ops_.push_back(op + " " + label);
        return {};
    }
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<EmittedEvent> events_;
    std::vector<std::string> ops_;
    std::vector<WindowSpec> created_;
    std::set<std::string> windows_;
    std::function<Result<void>(const WindowSpec&)> create_hook_;
    std::map<std::string, std::function<void()>> destroyed_;
    int exit_code_ = -1;
    std::vector<std::string> restarts_;
};

// Invokes a command through the real registry and waits for its answer.
struct Reply {
    bool ok;
    json value; // the result, or the error text
};

inline Reply invoke(const Registry& reg, App& app, const std::string& name, const json& args = json::object()) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Reply r{false, nullptr};
    reg.dispatch(app, name, args, [&](bool ok, const json& v) {
        std::lock_guard l(m);
        r = {ok, v};
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
    return r;
}

// The same, with the reply as the text the page receives (or the error text).
struct TextReply {
    bool ok;
    std::string text;
};

inline TextReply invoke_text(const Registry& reg, App& app, const std::string& name,
                             const json& args = json::object()) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    TextReply r{false, ""};
    reg.dispatch(app, name, args, [&](bool ok, JsonReply reply) {
        std::string text = ok ? std::move(reply).into_text() : reply.value().get<std::string>();
        std::lock_guard l(m);
        r = {ok, std::move(text)};
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
    return r;
}

} // namespace velmora::testing
