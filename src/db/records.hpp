#pragma once
// The records the local store keeps: their fields in order (the columns and the JSON keys), how they are read
// from a command argument (object or array form) and from a result row, and their JSON reply form.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "lib/json.hpp"
#include "lib/json_text.hpp"

namespace velmora {

struct Session {
    std::string id;
    std::optional<std::string> rirova_session_id;
    std::string title;
    std::optional<std::string> working_dir;
    int64_t message_count = 0;
    int64_t token_input = 0;
    int64_t token_output = 0;
    double cost_usd = 0.0;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_message;

    static Session from_json(const json& v); // throws ReadError
    // The twelve columns in field order ("id, rirova_session_id, … last_message"); throws SqlError.
    static Session from_row(const sql::Stmt& st);
    json to_json() const&;
    json to_json() &&; // moves the texts into the reply
    void write(JsonWriter& w) const; // the same object as JSON text
};

// The column list every session query selects, in field order.
inline constexpr const char* kSessionColumns =
    "id, rirova_session_id, title, working_dir, message_count, token_input, token_output, cost_usd, status, "
    "created_at, updated_at, last_message";

struct ChatMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::optional<std::string> agent_id;
    std::string timestamp;

    static ChatMessage from_json(const json& v);
    static ChatMessage from_row(const sql::Stmt& st);
    json to_json() const&;
    json to_json() &&;
    void write(JsonWriter& w) const;
};

struct Project {
    std::string id;
    std::string name;
    std::string working_dir;
    std::optional<std::string> rirova_md_path;
    std::optional<std::string> description;
    std::string last_used;
    std::string created_at;
    int64_t session_count = 0;

    static Project from_json(const json& v);
    static Project from_row(const sql::Stmt& st);
    json to_json() const&;
    json to_json() &&;
    void write(JsonWriter& w) const;
};

struct MonitorEvent {
    std::string id;
    std::string timestamp;
    std::string event_type;
    std::string summary;
    std::optional<std::string> details;
    std::optional<std::string> agent_id;
    std::optional<std::string> session_id;
    std::optional<int64_t> duration_ms;
    std::optional<std::string> error;

    static MonitorEvent from_json(const json& v);
    static MonitorEvent from_row(const sql::Stmt& st);
    json to_json() const&;
    json to_json() &&;
    void write(JsonWriter& w) const;
};

// Every row of a statement read as one record R and written as a JSON array: the listing's reply as text.
template <class R> JsonReply rows_as_json_text(sql::Stmt& st) {
    JsonWriter w;
    w.begin_array();
    while (st.step()) R::from_row(st).write(w);
    w.end_array();
    return JsonReply(std::move(w));
}

// JSON of an optional value: the value, or null.
template <class T> json opt_json(const std::optional<T>& v) { return v ? json(*v) : json(nullptr); }

} // namespace velmora
