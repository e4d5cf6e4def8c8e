/*
 * Turns the bridge's output lines, and the payloads inside them, into typed records. A line is
 * parsed as strict JSON, then its fields are read through a RecordReader, whose ReadError becomes
 * an empty optional. The event readers take a payload that is already parsed.
 */
#include "rirova/bridge_message.hpp"

#include <glib.h>

#include <algorithm>
#include <initializer_list>

#include "lib/record.hpp"
#include "lib/strict_json.hpp"

namespace velmora {

namespace {

// The order counts: the array form holds its values by position, so the payload sits at index 2,
// and the list's length is the array length expected below.
const std::initializer_list<std::string_view> kBridgeMessageFields = {"type", "event", "payload",
                                                                          "id",   "result", "error"};

// Catches ReadError only; another exception still reaches the caller.
template <class F> auto read_or_none(F&& f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (const ReadError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view line) {
    auto parsed = strict_json::parse(line, strict_json::RepeatedKeys::LastWins, strict_json::LoneSurrogates::Replace);
    if (!parsed) return std::nullopt;
    const json& v = parsed->value;
    if (!v.is_object() && !v.is_array()) return std::nullopt;
    // A field of the line given twice makes it unreadable; other repeated keys do not matter.
    for (const auto& d : parsed->duplicates)
        if (d.at_top() && std::find(kBridgeMessageFields.begin(), kBridgeMessageFields.end(), d.key) !=
                                    kBridgeMessageFields.end())
            return std::nullopt;
    auto read = read_or_none([&] {
        RecordReader r(v, "BridgeMessage", kBridgeMessageFields);
        BridgeMessage m;
        m.type = r.text("type");
        m.event = r.opt_text("event");
        m.payload = r.opt_value("payload");
        m.id = r.opt_text("id");
        m.result = r.opt_value("result");
        m.error = r.opt_text("error");
        return m;
    });
    if (read)
        for (const auto& cut : parsed->cut_strings) {
            const std::string where = cut.where.to_string();
            if (where == (v.is_object() ? "/payload/text" : "/2/text")) {
                read->text_first = cut.first;
                read->text_last = cut.last;
            }
        }
    return read;
}

// A readable record also yields true, so the answer tells something only after
// parse_bridge_message returned none.
bool looks_like_bridge_record(std::string_view line) {
    auto parsed = strict_json::parse(line, strict_json::RepeatedKeys::LastWins, strict_json::LoneSurrogates::Replace);
    // Without a parse the first non-blank character decides: a cut-off {"type": gives true, while
    // [1, and a blank line give false.
    if (!parsed) {
        const size_t start = line.find_first_not_of(" \t\r\n");
        return start != std::string_view::npos && line[start] == '{';
    }
    const json& v = parsed->value;
    if (v.is_object()) return v.contains("type");
    return v.is_array() && v.size() == kBridgeMessageFields.size();
}

std::optional<AgentEvent> read_agent_event(const json& payload) {
    return read_or_none([&] {
        RecordReader r(payload, "AgentEvent", {"id", "type", "task", "code"});
        AgentEvent e;
        e.id = r.text("id");
        e.type = r.opt_text("type");
        e.task = r.opt_text("task");
        e.code = r.opt_i32("code");
        return e;
    });
}

std::optional<ToolEvent> read_tool_event(const json& payload) {
    return read_or_none([&] {
        // Only the id is required, but one field that raises ReadError discards the whole event.
        RecordReader r(payload, "ToolEvent", {"id", "tool", "input", "output", "success"});
        ToolEvent e;
        e.id = r.text("id");
        e.tool = r.opt_text("tool");
        e.input = r.opt_value("input");
        e.output = r.opt_text("output");
        e.success = r.opt_flag("success");
        return e;
    });
}

bool is_valid_event_name(std::string_view name) {
    const char* p = name.data();
    const char* end = p + name.size();
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (!(g_ascii_isalnum(static_cast<char>(c)) || c == '-' || c == '/' || c == ':' || c == '_'))
                return false;
            ++p;
            continue;
        }
        // The length keeps the decoder inside the view, which need not end in a null byte. It
        // returns -1 for invalid bytes and -2 for a character cut off at the end.
        gunichar u = g_utf8_get_char_validated(p, end - p);
        if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) return false;
        if (!g_unichar_isalnum(u)) return false;
        p = g_utf8_next_char(p);
    }
    return true;
}

} // namespace velmora
