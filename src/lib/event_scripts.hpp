#pragma once
// Events on their way into one page, as the scripts that hand them over: events that arrive together go as
// one script that dispatches each in turn, in order, so a burst of thousands costs the page a few scripts
// instead of one task each. A script holds at most `max_events` events and, unless one event alone is
// larger, at most `max_bytes` of them, so a single delivery stays small.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace velmora {

// The page's entry for a list of [event, payload] pairs (see the shell's page script).
inline constexpr std::string_view kPageEventsEntry = "window.__VELMORA_EVENTS__";

// One event as the scripts carry it: [name, payload] as JSON text (made once, shared by every window).
std::string event_item(const std::string& event, const json& payload);

class EventScripts {
  public:
    static constexpr size_t kMaxEvents = 500;
    static constexpr size_t kMaxBytes = 512 * 1024;

    explicit EventScripts(size_t max_events = kMaxEvents, size_t max_bytes = kMaxBytes)
        : max_events_(max_events < 1 ? 1 : max_events), max_bytes_(max_bytes) {}

    // Adds an item of event_item() after those added before.
    void add(std::string_view item);
    bool empty() const { return scripts_.empty() && count_ == 0; }
    // The scripts for what was added, in order; empty afterwards.
    std::vector<std::string> take();

  private:
    void close();

    size_t max_events_;
    size_t max_bytes_;
    std::vector<std::string> scripts_;
    std::string open_; // the script being filled, without its end
    size_t count_ = 0; // events in it
    size_t bytes_ = 0; // their bytes
};

} // namespace velmora
