#include "lib/registry.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "lib/runtime.hpp"

namespace velmora {

namespace json_reason {

std::string describe(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

std::string invalid_type(const json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const json& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

} // namespace json_reason

namespace {

template <class I> I read_integer(const json& v, std::string_view expected) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            throw ReadError(json_reason::invalid_value(v, expected));
        return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<I>) {
            if (i < 0) throw ReadError(json_reason::invalid_value(v, expected));
            if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
                throw ReadError(json_reason::invalid_value(v, expected));
        } else {
            if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                i > static_cast<int64_t>(std::numeric_limits<I>::max()))
                throw ReadError(json_reason::invalid_value(v, expected));
        }
        return static_cast<I>(i);
    }
    throw ReadError(json_reason::invalid_type(v, expected));
}

std::string_view expected_of(const ArgKind kind) {
    switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::Flag: return "a boolean";
    case ArgKind::Number: return "f64";
    case ArgKind::I32: return "i32";
    case ArgKind::I64: return "i64";
    case ArgKind::U64: return "u64";
    case ArgKind::U16: return "u16";
    case ArgKind::Value: return "any valid JSON value";
    case ArgKind::Texts: return "a sequence";
    case ArgKind::Record: return "a record";
    }
    return "a value";
}

} // namespace

std::any read_kind(ArgKind kind, const json& v) {
    switch (kind) {
    case ArgKind::Text:
        if (!v.is_string()) throw ReadError(json_reason::invalid_type(v, expected_of(kind)));
        return v.get<std::string>();
    case ArgKind::Flag:
        if (!v.is_boolean()) throw ReadError(json_reason::invalid_type(v, expected_of(kind)));
        return v.get<bool>();
    case ArgKind::Number:
        if (!v.is_number()) throw ReadError(json_reason::invalid_type(v, expected_of(kind)));
        return v.get<double>();
    case ArgKind::I32: return read_integer<int32_t>(v, "i32");
    case ArgKind::I64: return read_integer<int64_t>(v, "i64");
    case ArgKind::U64: return read_integer<uint64_t>(v, "u64");
    case ArgKind::U16: return read_integer<uint16_t>(v, "u16");
    case ArgKind::Value: return json(v);
    case ArgKind::Texts: {
        if (!v.is_array()) throw ReadError(json_reason::invalid_type(v, expected_of(kind)));
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            if (!e.is_string()) throw ReadError(json_reason::invalid_type(e, "a string"));
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    case ArgKind::Record: break;
    }
    throw std::logic_error("record kinds are read by their own parser");
}

void Registry::add(Command cmd) {
    std::string name = cmd.name;
    auto [it, inserted] = commands_.emplace(name, std::move(cmd));
    if (!inserted) throw std::logic_error("command registered twice: " + name);
}

const Command* Registry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, cmd] : commands_) out.push_back(name);
    return out;
}

Result<Args> Registry::read_args(const Command& cmd, const json& args) {
    static const json empty = json::object();
    const json& obj = args.is_object() ? args : empty;
    Args out;
    for (const auto& spec : cmd.args) {
        auto fail = [&](const std::string& reason) {
            return err(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, cmd.name, reason));
        };
        auto it = obj.find(spec.key);
        if (it == obj.end()) {
            if (spec.optional) {
                out.set(spec.key, std::any{});
                continue;
            }
            return fail(fmt::format("command {} missing required key {}", cmd.name, spec.key));
        }
        if (it->is_null() && spec.optional) {
            out.set(spec.key, std::any{});
            continue;
        }
        try {
            if (spec.kind == ArgKind::Record) {
                if (it->is_null()) throw ReadError(json_reason::invalid_type(*it, "a record"));
                out.set(spec.key, spec.record(*it));
            } else {
                out.set(spec.key, read_kind(spec.kind, *it));
            }
        } catch (const ReadError& e) {
            return fail(e.what());
        }
    }
    return out;
}

void Registry::run(const Command& cmd, App& app, const json& args, const Responder& respond) {
    auto parsed = read_args(cmd, args);
    if (!parsed) {
        respond(false, json(parsed.error()));
        return;
    }
    std::optional<Result<JsonReply>> r;
    try {
        r.emplace(cmd.handler(app, *parsed));
    } catch (const std::exception& e) {
        respond(false, json(std::string(e.what())));
        return;
    } catch (...) {
        respond(false, json("Unbekannter Fehler im Befehl " + cmd.name));
        return;
    }
    // the reply moves on: a large one is neither copied nor written out again here
    if (r->ok())
        respond(true, std::move(*r).value());
    else
        respond(false, json(r->error()));
}

bool Registry::dispatch(App& app, const std::string& name, const json& args, Responder respond) const {
    const Command* cmd = find(name);
    if (!cmd) {
        respond(false, json(fmt::format("Command {} not found", name)));
        return false;
    }
    if (cmd->main_thread) {
        run(*cmd, app, args, respond);
        return true;
    }
    // Commands live as long as the registry, which lives for the whole process.
    runtime::post([cmd, &app, args, respond = std::move(respond)] { run(*cmd, app, args, respond); });
    return true;
}

} // namespace velmora
