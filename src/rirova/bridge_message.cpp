#include "rirova/bridge_message.hpp"

#include <glib.h>

#include <array>

#include "lib/record.hpp"
#include "lib/strict_json.hpp"

namespace velmora {

namespace {

// Builds the DOM like json::parse, and refuses a line whose top-level object names one of the six
// BridgeMessage keys twice (the DOM alone would silently keep one of them).
class DuplicateCheckingSax {
public:
    explicit DuplicateCheckingSax(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (++depth_ > strict_json::kMaxDepth) return false; // the events go on to pages and the log
        return dom_.start_object(n);
    }
    bool key(json::string_t& k) {
        if (depth_ == 1 && top_is_object()) {
            static constexpr std::array<std::string_view, 6> kKeys{"type", "event", "payload", "id", "result", "error"};
            for (size_t i = 0; i < kKeys.size(); ++i) {
                if (k == kKeys[i]) {
                    if (seen_ & (1u << i)) return false;
                    seen_ |= 1u << i;
                }
            }
        }
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (depth_ == 0) top_array_ = true;
        if (++depth_ > strict_json::kMaxDepth) return false;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& e) {
        return dom_.parse_error(pos, tok, e);
    }

private:
    bool top_is_object() const { return !top_array_; }
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    int depth_ = 0;
    bool top_array_ = false;
    unsigned seen_ = 0;
};

template <class F> auto read_or_none(F&& f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (const ReadError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view line) {
    json v;
    DuplicateCheckingSax sax(v);
    if (!json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true))
        return std::nullopt;
    if (!v.is_object() && !v.is_array()) return std::nullopt;
    return read_or_none([&] {
        RecordReader r(v, "BridgeMessage", {"type", "event", "payload", "id", "result", "error"});
        BridgeMessage m;
        m.type = r.text("type");
        m.event = r.opt_text("event");
        m.payload = r.opt_value("payload");
        m.id = r.opt_text("id");
        m.result = r.opt_value("result");
        m.error = r.opt_text("error");
        return m;
    });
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
        gunichar u = g_utf8_get_char_validated(p, end - p);
        if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) return false;
        if (!g_unichar_isalnum(u)) return false;
        p = g_utf8_next_char(p);
    }
    return true;
}

} // namespace velmora
