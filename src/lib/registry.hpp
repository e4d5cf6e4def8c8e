#pragma once
// The command registry and dispatcher: every module registers its commands here with their argument
// specs and the lane they run on; the registry reads the arguments by one set of rules and error texts, and
// runs each command on its lane.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/json_text.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"

namespace velmora {

enum class ArgKind { Text, Flag, Number, I32, I64, U64, U16, Value, Texts, Record };

// Reads one record argument from its JSON value; throws ReadError with the reader's reason.
using RecordParser = std::function<std::any(const json&)>;

struct ArgSpec {
    std::string key;
    ArgKind kind;
    bool optional = false;
    RecordParser record; // for ArgKind::Record
};

// The reason a JSON value could not be read ("invalid type: …", "missing field `…`", …).
class ReadError : public std::runtime_error {
public:
    explicit ReadError(std::string reason) : std::runtime_error(std::move(reason)) {}
};

namespace arg {
inline ArgSpec text(std::string k) { return {std::move(k), ArgKind::Text}; }
inline ArgSpec opt_text(std::string k) { return {std::move(k), ArgKind::Text, true}; }
inline ArgSpec flag(std::string k) { return {std::move(k), ArgKind::Flag}; }
inline ArgSpec opt_flag(std::string k) { return {std::move(k), ArgKind::Flag, true}; }
inline ArgSpec number(std::string k) { return {std::move(k), ArgKind::Number}; }
inline ArgSpec i32(std::string k) { return {std::move(k), ArgKind::I32}; }
inline ArgSpec opt_i32(std::string k) { return {std::move(k), ArgKind::I32, true}; }
inline ArgSpec i64(std::string k) { return {std::move(k), ArgKind::I64}; }
inline ArgSpec u64(std::string k) { return {std::move(k), ArgKind::U64}; }
inline ArgSpec opt_u64(std::string k) { return {std::move(k), ArgKind::U64, true}; }
inline ArgSpec opt_u16(std::string k) { return {std::move(k), ArgKind::U16, true}; }
inline ArgSpec value(std::string k) { return {std::move(k), ArgKind::Value}; }
inline ArgSpec opt_value(std::string k) { return {std::move(k), ArgKind::Value, true}; }
inline ArgSpec opt_texts(std::string k) { return {std::move(k), ArgKind::Texts, true}; }
// A record argument; T must provide `static T from_json(const json&)` throwing ReadError.
template <class T> ArgSpec record(std::string k) {
    return {std::move(k), ArgKind::Record, false, [](const json& v) -> std::any { return T::from_json(v); }};
}
} // namespace arg

// Arguments as read, by key. Kinds map to: Text std::string, Flag bool, Number double, I32 int32_t,
// I64 int64_t, U64 uint64_t, U16 uint16_t, Value json, Texts std::vector<std::string>, Record the record type.
class Args {
public:
    template <class T> const T& get(const std::string& key) const {
        return std::any_cast<const T&>(values_.at(key));
    }
    // An optional argument: none when it was missing or null.
    template <class T> std::optional<T> opt(const std::string& key) const {
        auto it = values_.find(key);
        if (it == values_.end() || !it->second.has_value()) return std::nullopt;
        return std::any_cast<const T&>(it->second);
    }
    const std::string& text(const std::string& key) const { return get<std::string>(key); }
    void set(const std::string& key, std::any v) { values_[key] = std::move(v); }

private:
    std::map<std::string, std::any> values_;
};

// A handler returns a JSON value, or (for the large listings) the JSON text of one written straight from rows.
using Handler = std::function<Result<JsonReply>(App&, const Args&)>;
// A handler that waits (for a peer, a child program, a moment, the store) without holding a thread.
using AsyncHandler = std::function<runtime::Task<Result<JsonReply>>(App&, Args)>;

// Where a command runs.
enum class Lane {
    Main,     // on the GTK thread (the version and the slash-command catalogue)
    Task,     // a task on the shared pool: work in memory only, no waiting
    Store,    // on the store thread: statements on the one SQLite connection
    Blocking, // on the bounded pool for library calls that have no asynchronous form
    Async,    // a coroutine on the shared pool (handler: async_handler)
};

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    Handler handler;
    Lane lane = Lane::Task;
    AsyncHandler async_handler;
};

// Answers an invocation exactly once: ok with the reply, or not ok with the error text as a JSON string.
// Only a handler that replies JsonReply::unanswered() (its success ends the process) is never answered.
// A callback taking `const json&` gets the reply's value.
using Responder = std::function<void(bool ok, JsonReply reply_or_error)>;

class Registry {
public:
    // Refuses duplicate names (a programming error: throws std::logic_error).
    void add(Command cmd);
    // In memory only: the handler never waits.
    void add(std::string name, std::vector<ArgSpec> args, Handler handler) {
        add(Command{std::move(name), std::move(args), std::move(handler), Lane::Task, {}});
    }
    void add_main_thread(std::string name, std::vector<ArgSpec> args, Handler handler) {
        add(Command{std::move(name), std::move(args), std::move(handler), Lane::Main, {}});
    }
    void add_store(std::string name, std::vector<ArgSpec> args, Handler handler) {
        add(Command{std::move(name), std::move(args), std::move(handler), Lane::Store, {}});
    }
    void add_blocking(std::string name, std::vector<ArgSpec> args, Handler handler) {
        add(Command{std::move(name), std::move(args), std::move(handler), Lane::Blocking, {}});
    }
    void add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
        add(Command{std::move(name), std::move(args), {}, Lane::Async, std::move(handler)});
    }

    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

    // Called on any thread. Unknown name: answers "Command {} not found" and returns false. The arguments are
    // read here; the command then runs on its lane (a main-thread command at once when called on the GTK
    // thread, else through App::run_on_main).
    bool dispatch(App& app, const std::string& name, const json& args, Responder respond) const;

    // Runs a handler that is not asynchronous on arguments already read; a thrown exception becomes the error
    // text.
    static void run_handler(const Command& cmd, App& app, const Args& args, const Responder& respond);

    // Reads the arguments of cmd from the invocation's object; the first failure gives its full error text.
    static Result<Args> read_args(const Command& cmd, const json& args);

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// The JSON reader's reasons, shared with the record readers.
namespace json_reason {
std::string describe(const json& v); // e.g. `string "x"`, "integer `-1`", "floating point `2.5`", "map"
std::string invalid_type(const json& found, std::string_view expected);
std::string invalid_value(const json& found, std::string_view expected);
} // namespace json_reason

// Reads one value of a kind (throws ReadError with the reader's reason). Records read their fields with it.
std::any read_kind(ArgKind kind, const json& v);

} // namespace velmora
