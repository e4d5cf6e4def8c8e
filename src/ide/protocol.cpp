// The IDE protocol's texts: the request frame we send and the answers we read.
#include <nlohmann/json.hpp>

#include "ide/ide_internal.hpp"
#include "lib/record.hpp"
#include "lib/strict_json.hpp"

namespace velmora::ide {

namespace {
std::string compact(const auto& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
} // namespace

std::string request_frame(std::string_view id, std::string_view command, const json& args) {
    // nlohmann::json keeps object members in a std::map, so converting sorts them by key bytes, at every
    // depth; our own json keeps the order in which they came.
    const nlohmann::json sorted_args = args;
    std::string out = "{\"id\":";
    out += compact(json(id));
    out += ",\"command\":";
    out += compact(json(command));
    out += ",\"args\":";
    out += compact(sorted_args);
    out += '}';
    return out;
}

Answer BridgeResponse::answer() const {
    if (error) return err(*error);
    return result ? *result : json(nullptr);
}

std::optional<BridgeResponse> read_bridge_response(std::string_view text) {
    auto parsed = strict_json::parse(text, strict_json::RepeatedKeys::KeepBoth);
    if (!parsed) return std::nullopt;
    const json& v = parsed->value;
    try {
        RecordReader r(v, "BridgeResponse", {"id", "result", "error"});
        // The array form has exactly the three elements.
        if (v.is_array() && v.size() != 3) return std::nullopt;
        BridgeResponse out;
        out.id = r.text("id");
        out.result = r.opt_value("result");
        out.error = r.opt_text("error");
        return out;
    } catch (const ReadError&) {
        return std::nullopt;
    }
}

} // namespace velmora::ide
