#include "shell/events.hpp"

#include <webkit2/webkit2.h>

#include "lib/json_text.hpp"
#include "lib/log.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {
// Events a window holds for a page that has not said it listens; beyond that the oldest go.
constexpr size_t kMaxHeldEvents = 4096;
} // namespace

void EventChannel::deliver(const std::string* only, const std::string& event, const json& payload) {
    std::string script;
    for (auto& [label, w] : windows_) {
        if (only && label != *only) continue;
        if (w->events.holding)
            hold(*w, event, payload);
        else
            deliver_to(*w, event, payload, script);
    }
}

uint64_t EventChannel::listen(ShellWindow& w, std::string event) {
    uint64_t id = ++next_listener_;
    w.events.listeners.emplace(id, std::move(event));
    return id;
}

void EventChannel::unlisten(ShellWindow& w, uint64_t id) { w.events.listeners.erase(id); }

// script: the dispatch call, built on first use and reused for the other windows of one event.
void EventChannel::deliver_to(ShellWindow& w, const std::string& event, const json& payload,
                              std::string& script) {
    bool listening = false;
    for (const auto& [id, ev] : w.events.listeners)
        if (ev == event) {
            listening = true;
            break;
        }
    if (!listening) return;
    if (script.empty())
        script = "window.__VELMORA_EVENT__&&window.__VELMORA_EVENT__(" + json_text(json(event)) + "," +
                 json_text(payload) + ")";
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void EventChannel::hold(ShellWindow& w, const std::string& event, const json& payload) {
    PageEvents& e = w.events;
    if (e.held.size() >= kMaxHeldEvents) {
        e.held.pop_front();
        if (!e.dropped_held) logf("⚠️ Fenster {}: Seite hört noch nicht zu, ältere Events verworfen", w.label);
        e.dropped_held = true;
    }
    e.held.emplace_back(event, payload);
}

void EventChannel::release_held(ShellWindow& w) {
    PageEvents& e = w.events;
    e.holding = false;
    e.dropped_held = false;
    auto held = std::move(e.held);
    e.held.clear();
    for (const auto& [event, payload] : held) {
        std::string script;
        deliver_to(w, event, payload, script);
    }
}

} // namespace velmora::shell
