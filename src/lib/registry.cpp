#include "lib/registry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "lib/runtime.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace json_reason {

std::string describe(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: // JSON has no text for inf and NaN (dump would say null)
        return fmt::format("floating point `{}`", std::isfinite(v.get<double>()) ? v.dump() : fmt::format("{}", v.get<double>()));
    // A text is echoed cut, so a huge argument does not come back in the error.
    case json::value_t::string:
        return fmt::format("string {}", json(shown(v.get_ref<const std::string&>()))
                                            .dump(-1, ' ', false, json::error_handler_t::replace));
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

namespace {
// What no argument may hold, found without recursion: nesting without bound (every reader and writer of JSON
// recurses, and stored values must read back) and text that is not UTF-8 (the store could not read it back;
// the page's JSON can never hold it, only a caller inside the process).
std::optional<std::string> boundary_fault(const json& v) {
    if (strict_json::nested_deeper_than(v))
        return fmt::format("Wert zu tief verschachtelt (mehr als {} Ebenen)", strict_json::kMaxDepth);
    std::vector<const json*> todo{&v};
    while (!todo.empty()) {
        const json* node = todo.back();
        todo.pop_back();
        if (node->is_string()) {
            if (!is_valid_utf8(node->get_ref<const std::string&>())) return std::string("Text ist kein gültiges UTF-8");
        } else if (node->is_object()) {
            for (const auto& [k, child] : node->items()) {
                if (!is_valid_utf8(k)) return std::string("Schlüssel ist kein gültiges UTF-8");
                todo.push_back(&child);
            }
        } else if (node->is_array()) {
            for (const auto& child : *node) todo.push_back(&child);
        }
    }
    return std::nullopt;
}
} // namespace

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
        if (auto fault = boundary_fault(*it)) return fail(*fault);
        try {
            if (spec.kind == ArgKind::Record) {
                // null too: the record's own reader names the record it expected ("struct Slide").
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

namespace {
// Nothing a reader throws may escape into the caller's loop.
Result<Args> read_args_or_error(const Command& cmd, const json& args) {
    try {
        return Registry::read_args(cmd, args);
    } catch (const std::exception& e) {
        return err(fmt::format("Argumente für {} nicht lesbar: {}", cmd.name, e.what()));
    }
}

// The error text of an exception that ended a handler.
std::string error_text(const Command& cmd, const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const CommandError& ce) {
        return ce.what();
    } catch (const std::runtime_error& re) { // the modules' own texts (ReadError among them)
        return re.what();
    } catch (const std::exception& se) {
        // A library's own text (the standard library's, the JSON library's) would not tell what failed.
        return fmt::format("Interner Fehler im Befehl {}: {}", cmd.name, se.what());
    } catch (...) {
        return "Unbekannter Fehler im Befehl " + cmd.name;
    }
}

void respond_with(Result<JsonReply> r, const Responder& respond) {
    // A command whose success ends the process leaves its call unanswered.
    if (r.ok() && r.value().is_unanswered()) return;
    // the reply moves on: a large one is neither copied nor written out again here
    if (r.ok())
        respond(true, std::move(r).value());
    else
        respond(false, json(r.error()));
}
} // namespace

void Registry::run_handler(const Command& cmd, App& app, const Args& args, const Responder& respond) {
    std::optional<Result<JsonReply>> r;
    try {
        r.emplace(cmd.handler(app, args));
    } catch (...) {
        respond(false, json(error_text(cmd, std::current_exception())));
        return;
    }
    respond_with(std::move(*r), respond);
}

bool Registry::dispatch(App& app, const std::string& name, const json& args, Responder respond) const {
    const Command* cmd = find(name);
    if (!cmd) {
        respond(false, json(fmt::format("Command {} not found", shown(name))));
        return false;
    }
    // The arguments are read here, before the task: only what the command knows is copied into it, and a
    // value nested too deep is refused before anything walks it.
    auto parsed = read_args_or_error(*cmd, args);
    if (!parsed) {
        respond(false, json(parsed.error()));
        return true;
    }
    // Commands live as long as the registry, which lives for the whole process.
    if (cmd->lane == Lane::Async) {
        boost::asio::co_spawn(
            runtime::pool(),
            [cmd, &app, a = std::move(*parsed), respond = std::move(respond)]() mutable -> runtime::Task<void> {
                std::optional<Result<JsonReply>> r;
                try {
                    r.emplace(co_await cmd->async_handler(app, std::move(a)));
                } catch (...) {
                    respond(false, json(error_text(*cmd, std::current_exception())));
                    co_return;
                }
                respond_with(std::move(*r), respond);
            },
            boost::asio::detached);
        return true;
    }
    auto run = [cmd, &app, a = std::move(*parsed), respond = std::move(respond)]() mutable {
        run_handler(*cmd, app, a, respond);
    };
    switch (cmd->lane) {
    case Lane::Main: app.run_on_main(std::move(run)); break;
    case Lane::Store: boost::asio::post(runtime::store_executor(), std::move(run)); break;
    case Lane::Blocking: boost::asio::post(runtime::blocking_executor(), std::move(run)); break;
    default: runtime::post(std::move(run)); break;
    }
    return true;
}

} // namespace velmora
