#pragma once
// Events into pages: each goes to the documents that listen to it, or waits in a window whose page has not
// said yet that it listens.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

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

    // A new document starts with no listeners (and, where the window asks for it, holds events again).
    void new_document() {
        listeners.clear();
        if (hold_until_ready) holding = true;
    }
};

// GTK thread only.
class EventChannel {
  public:
    explicit EventChannel(Windows& windows) : windows_(windows) {}

    // To every window, or only to the window labelled `*only`.
    void deliver(const std::string* only, const std::string& event, const json& payload);

    uint64_t listen(ShellWindow& w, std::string event);
    static void unlisten(ShellWindow& w, uint64_t id);

    // The page listens now: what was held goes to it in order, and later events go straight through.
    static void release_held(ShellWindow& w);

  private:
    static void deliver_to(ShellWindow& w, const std::string& event, const json& payload, std::string& script);
    static void hold(ShellWindow& w, const std::string& event, const json& payload);

    Windows& windows_;
    uint64_t next_listener_ = 0;
};

} // namespace velmora::shell
