#pragma once
// Events into pages: each goes to the documents that listen to it, or waits in a window whose page has not
// said yet that it listens. Events are queued from any thread and handed over by the GTK loop, at most every
// few milliseconds while they keep coming: what arrived since the last delivery goes to each page in order,
// as a few bounded scripts (lib/event_scripts).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/event_scripts.hpp"
#include "lib/json.hpp"

namespace velmora::shell {

struct ShellWindow;
class Windows;

// One window's listeners and held events.
struct PageEvents {
    // Listener ids of the current document, by id; delivery goes to documents that listen to the event.
    std::map<uint64_t, std::string> listeners;
    // Windows made with hold_events_until_ready keep events from each new document until it calls ready.
    bool hold_until_ready = false;
    bool holding = false;
    bool dropped_held = false;
    std::deque<std::pair<std::string, json>> held;
    // What goes to the page at the end of this turn.
    EventScripts outgoing;

    // A new document starts with no listeners (and, where the window asks for it, holds events again).
    void new_document() {
        listeners.clear();
        if (hold_until_ready) holding = true;
    }
};

class EventChannel {
  public:
    explicit EventChannel(Windows& windows) : windows_(windows) {}

    // Any thread: to every window, or only to the window labelled `*only`, after the events sent before it.
    // `delivered` runs on the GTK thread once the event has been handed to the pages.
    void send(std::optional<std::string> only, std::string event, json payload,
              std::function<void()> delivered = {});

    // GTK thread only, from here on.
    uint64_t listen(ShellWindow& w, std::string event);
    static void unlisten(ShellWindow& w, uint64_t id);

    // The page listens now: what was held goes to it in order, and later events go straight through.
    static void release_held(ShellWindow& w);

  private:
    struct Queued {
        std::optional<std::string> only;
        std::string event;
        json payload;
        std::function<void()> delivered;
    };

    void drain();
    void deliver(const Queued& q);
    static void add_to(ShellWindow& w, const std::string& event, const json& payload, std::string& item);
    static void flush(ShellWindow& w);
    static void hold(ShellWindow& w, const std::string& event, const json& payload);

    Windows& windows_;
    uint64_t next_listener_ = 0;

    std::mutex m_; // guards what follows
    std::vector<Queued> inbox_;
    bool draining_scheduled_ = false;
    int64_t last_drain_us_ = 0; // monotonic time of the last delivery
};

} // namespace velmora::shell
