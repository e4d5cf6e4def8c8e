#pragma once
// The records read from the bridge's output lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace velmora {

// One output line of the bridge.
struct BridgeMessage {
    std::string type; // "response" or "event"; other values are ignored
    std::optional<std::string> event;
    std::optional<json> payload; // null counts as absent
    std::optional<std::string> id;
    std::optional<json> result; // null counts as absent
    std::optional<std::string> error;
    // The payload's "text" begins (first) or ends (last) with half of a surrogate pair, read as U+FFFD: the
    // code unit of that half, 0 when there is none.
    char16_t text_first = 0;
    char16_t text_last = 0;
};

struct AgentEvent {
    std::string id;
    std::optional<std::string> type;
    std::optional<std::string> task;
    std::optional<int32_t> code;
};

struct ToolEvent {
    std::string id;
    std::optional<std::string> tool;
    std::optional<json> input;
    std::optional<std::string> output;
    std::optional<bool> success;
};

// A lone surrogate escape in the line reads as U+FFFD (a bridge that cuts its texts by UTF-16 index sends them).
// None when the line is not a BridgeMessage: not one JSON object (or array of the six values), "type"
// missing or not a text, an optional member of the wrong type, one of the six keys given twice, or
// anything but white space after the value.
std::optional<BridgeMessage> parse_bridge_message(std::string_view line);
// Whether a line that is not a BridgeMessage was meant as one: it begins with "{" but is not JSON (a record
// cut off or garbled), or it is a JSON object with a "type" member or an array of the six values, whose fields
// cannot be read (one given twice, one of the wrong type). Plain text, also when it begins with "[", and JSON
// that carries no record (an object without "type", another array, a lone value) are not.
bool looks_like_bridge_record(std::string_view line);
std::optional<AgentEvent> read_agent_event(const json& payload);
std::optional<ToolEvent> read_tool_event(const json& payload);

// Whether the shell delivers an event of this name: letters, digits, "-", "/", ":" and "_" only.
bool is_valid_event_name(std::string_view name);

} // namespace velmora
