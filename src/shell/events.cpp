#include "shell/events.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "lib/log.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {
// Events a window holds for a page that has not said it listens; beyond that the oldest go.
constexpr size_t kMaxHeldEvents = 4096;
// While events keep coming, they are handed over at most this often: a bridge writes a burst line by line,
// and a delivery per turn of the loop would give the page thousands of scripts of a few events each.
constexpr gint64 kDeliveryGapUs = 4000;
} // namespace

void EventChannel::send(std::optional<std::string> only, std::string event, json payload,
                        std::function<void()> delivered) {
    gint64 wait_us = -1;
    {
        std::lock_guard g(m_);
        inbox_.push_back({std::move(only), std::move(event), std::move(payload), std::move(delivered)});
        if (!std::exchange(draining_scheduled_, true))
            wait_us = std::max<gint64>(0, last_drain_us_ + kDeliveryGapUs - g_get_monotonic_time());
    }
    if (wait_us < 0) return;
    // The first event after a quiet spell goes at the next turn of the loop (also when sent on the GTK thread
    // itself); that turn takes everything queued until then.
    if (wait_us == 0) {
        GtkThread::post_later([this] { drain(); });
        return;
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
        [](gpointer self) -> gboolean {
            static_cast<EventChannel*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void EventChannel::drain() {
    std::vector<Queued> queued;
    {
        std::lock_guard g(m_);
        queued.swap(inbox_);
        draining_scheduled_ = false;
        last_drain_us_ = g_get_monotonic_time();
    }
    for (const auto& q : queued) deliver(q);
    for (auto& [label, w] : windows_) flush(*w);
    for (auto& q : queued)
        if (q.delivered) q.delivered();
}

void EventChannel::deliver(const Queued& q) {
    // the event's text, made on first use and shared by the windows
    std::string item;
    for (auto& [label, w] : windows_) {
        if (q.only && label != *q.only) continue;
        if (w->events.holding)
            hold(*w, q.event, q.payload);
        else
            add_to(*w, q.event, q.payload, item);
    }
}

uint64_t EventChannel::listen(ShellWindow& w, std::string event) {
    uint64_t id = ++next_listener_;
    w.events.listeners.emplace(id, std::move(event));
    return id;
}

void EventChannel::unlisten(ShellWindow& w, uint64_t id) { w.events.listeners.erase(id); }

void EventChannel::add_to(ShellWindow& w, const std::string& event, const json& payload, std::string& item) {
    bool listening = false;
    for (const auto& [id, ev] : w.events.listeners)
        if (ev == event) {
            listening = true;
            break;
        }
    if (!listening) return;
    if (item.empty()) item = event_item(event, payload);
    w.events.outgoing.add(item);
}

void EventChannel::flush(ShellWindow& w) {
    if (w.events.outgoing.empty()) return;
    for (const auto& script : w.events.outgoing.take())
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
        std::string item;
        add_to(w, event, payload, item);
    }
    flush(w);
}

} // namespace velmora::shell
