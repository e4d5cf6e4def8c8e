/*
 * Packs serialized events into scripts for a page: add() appends each item to the open script,
 * close() ends that script and moves it to the finished list, and take() closes the last one
 * before handing them over.
 */
#include "lib/event_scripts.hpp"

#include <utility>

#include "lib/json_text.hpp"

namespace velmora {

std::string event_item(const std::string& event, const json& payload) {
    std::string out = "[";
    out += json_text(json(event));
    out += ',';
    out += json_text(payload);
    out += ']';
    return out;
}

void EventScripts::add(std::string_view item) {
    // An item goes into an empty script whatever its size, so one above max_bytes_ gets a script
    // to itself.
    if (count_ > 0 && (count_ >= max_events_ || bytes_ + item.size() > max_bytes_)) close();
    if (count_ == 0) {
        open_ = kPageEventsEntry;
        open_ += "&&";
        open_ += kPageEventsEntry;
        open_ += "([";
    } else {
        open_ += ',';
    }
    open_ += item;
    ++count_;
    bytes_ += item.size();
}

void EventScripts::close() {
    open_ += "])";
    scripts_.push_back(std::move(open_));
    open_.clear();
    count_ = 0;
    bytes_ = 0;
}

std::vector<std::string> EventScripts::take() {
    if (count_ > 0) close();
    return std::exchange(scripts_, {});
}

} // namespace velmora
