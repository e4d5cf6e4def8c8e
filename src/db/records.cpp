/*
 * Converts sessions, chat messages, projects and monitor events between C++ structs, SQLite rows
 * and JSON. For output, one field list per record serves two targets: to_json fills an
 * ObjectBuilder and write feeds a JsonWriter, so both forms carry the same keys in the same order.
 * For input, from_json reads by key through RecordReader and from_row reads by column position. A
 * new field therefore has to be added to the field list, both readers, the field count in to_json
 * and the SQL that selects the row.
 */
#include "db/records.hpp"

#include <cmath>
#include <type_traits>

#include "db/row.hpp"
#include "lib/json_text.hpp"
#include "lib/record.hpp"

namespace velmora {

using namespace sql;

namespace {

// Builds a reply object whose keys are known to be distinct: members are appended in field order without
// the per-key search of json's operator[].
class ObjectBuilder {
public:
    // j_ has to start as an object, because members() asks for a reference to the object type and
    // would throw on a null value.
    explicit ObjectBuilder(size_t n) : j_(json::value_t::object) { members().reserve(n); }
    // Nothing checks for a repeated key, so each name may be passed once per object. Returning the
    // builder allows the chained calls in the field lists.
    template <class V> ObjectBuilder& field(const char* key, V&& v) {
        members().append(key, to_value(std::forward<V>(v)));
        return *this;
    }
    // Moves the value out, so the builder is finished after this call.
    json done() { return std::move(j_); }

private:
    // Chooses the conversion at compile time. JSON has no NaN or infinity, so such a double
    // becomes null. A type with has_value() is treated as an optional and gives its content or
    // null; the rest goes straight to json.
    template <class V> static json to_value(V&& v) {
        using T = std::remove_cvref_t<V>;
        if constexpr (std::is_same_v<T, double>)
            return std::isfinite(v) ? json(v) : json(nullptr);
        else if constexpr (requires { v.has_value(); })
            return v ? json(*std::forward<V>(v)) : json(nullptr);
        else
            return json(std::forward<V>(v));
    }
    // Looks the reference up on each call instead of storing it, so there is no second member to
    // keep in step with j_.
    json::object_t& members() { return j_.get_ref<json::object_t&>(); }
    json j_;
};

// Each record's fields in order, written into either reply form: a JSON value (ObjectBuilder) or JSON text
// (JsonWriter). S is the record, moved from when it is an rvalue.
#define VELMORA_FIELD(name) field(#name, std::forward<S>(s).name)

// The macro uses the member's name as the JSON key, so renaming a struct member also renames the
// key in the reply. Forwarding s again and again is sound here because each use touches a
// different member: an rvalue record gives up its strings one at a time, a const one is copied.
template <class W, class S> void session_fields(W& w, S&& s) {
    w.VELMORA_FIELD(id)
        .VELMORA_FIELD(rirova_session_id)
        .VELMORA_FIELD(title)
        .VELMORA_FIELD(working_dir)
        .VELMORA_FIELD(message_count)
        .VELMORA_FIELD(token_input)
        .VELMORA_FIELD(token_output)
        .VELMORA_FIELD(cost_usd)
        .VELMORA_FIELD(status)
        .VELMORA_FIELD(created_at)
        .VELMORA_FIELD(updated_at)
        .VELMORA_FIELD(last_message);
}

// The order equals the columns of the messages table, from id to timestamp.
template <class W, class S> void message_fields(W& w, S&& s) {
    w.VELMORA_FIELD(id)
        .VELMORA_FIELD(session_id)
        .VELMORA_FIELD(role)
        .VELMORA_FIELD(content)
        .VELMORA_FIELD(model)
        .VELMORA_FIELD(agent_id)
        .VELMORA_FIELD(timestamp);
}

// working_dir is plain text here, whereas a session's may be absent and then appears as null.
template <class W, class S> void project_fields(W& w, S&& s) {
    w.VELMORA_FIELD(id)
        .VELMORA_FIELD(name)
        .VELMORA_FIELD(working_dir)
        .VELMORA_FIELD(rirova_md_path)
        .VELMORA_FIELD(description)
        .VELMORA_FIELD(last_used)
        .VELMORA_FIELD(created_at)
        .VELMORA_FIELD(session_count);
}

// details, agent_id, session_id, duration_ms and error are optional, and they are written as null
// when absent instead of being left out.
template <class W, class S> void event_fields(W& w, S&& s) {
    w.VELMORA_FIELD(id)
        .VELMORA_FIELD(timestamp)
        .VELMORA_FIELD(event_type)
        .VELMORA_FIELD(summary)
        .VELMORA_FIELD(details)
        .VELMORA_FIELD(agent_id)
        .VELMORA_FIELD(session_id)
        .VELMORA_FIELD(duration_ms)
        .VELMORA_FIELD(error);
}

#undef VELMORA_FIELD

// S is given explicitly by the callers and decides between copy and move: with const Session& the
// parameter collapses to a const reference, with Session&& it stays an rvalue. The pointer type
// then selects the matching instance of the field template. n only goes to reserve(), so it
// affects allocation and not which fields are written.
template <class S> json as_json(S&& s, size_t n, void (*fields)(ObjectBuilder&, S&&)) {
    ObjectBuilder b(n);
    fields(b, std::forward<S>(s));
    return b.done();
}

// Takes the record by const reference, so writing text leaves it unchanged. The field list writes
// members only; the braces of the object come from here.
template <class S> void as_text(const S& s, JsonWriter& w, void (*fields)(JsonWriter&, const S&)) {
    w.begin_object();
    fields(w, s);
    w.end_object();
}

} // namespace

// 12 is the number of entries in session_fields; the 7, 8 and 9 below match their own lists in the
// same way.
json Session::to_json() const& { return as_json<const Session&>(*this, 12, session_fields); }
// Chosen for temporaries and std::move(session). The strings move into the JSON value, so the
// record should not be read afterwards.
json Session::to_json() && { return as_json<Session&&>(std::move(*this), 12, session_fields); }
void Session::write(JsonWriter& w) const { as_text<Session>(*this, w, session_fields); }
json ChatMessage::to_json() const& { return as_json<const ChatMessage&>(*this, 7, message_fields); }
json ChatMessage::to_json() && { return as_json<ChatMessage&&>(std::move(*this), 7, message_fields); }
void ChatMessage::write(JsonWriter& w) const { as_text<ChatMessage>(*this, w, message_fields); }
json Project::to_json() const& { return as_json<const Project&>(*this, 8, project_fields); }
json Project::to_json() && { return as_json<Project&&>(std::move(*this), 8, project_fields); }
void Project::write(JsonWriter& w) const { as_text<Project>(*this, w, project_fields); }
json MonitorEvent::to_json() const& { return as_json<const MonitorEvent&>(*this, 9, event_fields); }
json MonitorEvent::to_json() && { return as_json<MonitorEvent&&>(std::move(*this), 9, event_fields); }
void MonitorEvent::write(JsonWriter& w) const { as_text<MonitorEvent>(*this, w, event_fields); }

// The names given to RecordReader are the keys that session_fields writes, so the two lists have
// to change together.
Session Session::from_json(const json& v) {
    RecordReader r(v, "Session",
                   {"id", "rirova_session_id", "title", "working_dir", "message_count", "token_input",
                    "token_output", "cost_usd", "status", "created_at", "updated_at", "last_message"});
    Session s;
    s.id = r.text("id");
    s.rirova_session_id = r.opt_text("rirova_session_id");
    s.title = r.text("title");
    s.working_dir = r.opt_text("working_dir");
    s.message_count = r.i64("message_count");
    s.token_input = r.i64("token_input");
    s.token_output = r.i64("token_output");
    s.cost_usd = r.number("cost_usd");
    s.status = r.text("status");
    s.created_at = r.text("created_at");
    s.updated_at = r.text("updated_at");
    s.last_message = r.opt_text("last_message");
    return s;
}

// Indexes follow the SELECT in Database::get_session. Swapping two columns of the same type, such
// as token_input at 5 and token_output at 6, would raise no error and just exchange the values.
Session Session::from_row(const Stmt& st) {
    Session s;
    s.id = col_text(st, 0);
    s.rirova_session_id = col_opt_text(st, 1);
    s.title = col_text(st, 2);
    s.working_dir = col_opt_text(st, 3);
    s.message_count = col_i64(st, 4);
    s.token_input = col_i64(st, 5);
    s.token_output = col_i64(st, 6);
    s.cost_usd = col_real(st, 7);
    s.status = col_text(st, 8);
    s.created_at = col_text(st, 9);
    s.updated_at = col_text(st, 10);
    s.last_message = col_opt_text(st, 11);
    return s;
}


// model and agent_id are the optional fields, matching the two nullable columns of the messages
// table.
ChatMessage ChatMessage::from_json(const json& v) {
    RecordReader r(v, "ChatMessage", {"id", "session_id", "role", "content", "model", "agent_id", "timestamp"});
    ChatMessage m;
    m.id = r.text("id");
    m.session_id = r.text("session_id");
    m.role = r.text("role");
    m.content = r.text("content");
    m.model = r.opt_text("model");
    m.agent_id = r.opt_text("agent_id");
    m.timestamp = r.text("timestamp");
    return m;
}

// Needs a query that selects the seven columns in the order used by the INSERT in
// Database::save_message, with id at 0 and timestamp at 6.
ChatMessage ChatMessage::from_row(const Stmt& st) {
    ChatMessage m;
    m.id = col_text(st, 0);
    m.session_id = col_text(st, 1);
    m.role = col_text(st, 2);
    m.content = col_text(st, 3);
    m.model = col_opt_text(st, 4);
    m.agent_id = col_opt_text(st, 5);
    m.timestamp = col_text(st, 6);
    return m;
}


// rirova_md_path and description may be absent; the remaining fields are read as required ones.
Project Project::from_json(const json& v) {
    RecordReader r(v, "Project",
                   {"id", "name", "working_dir", "rirova_md_path", "description", "last_used", "created_at",
                    "session_count"});
    Project p;
    p.id = r.text("id");
    p.name = r.text("name");
    p.working_dir = r.text("working_dir");
    p.rirova_md_path = r.opt_text("rirova_md_path");
    p.description = r.opt_text("description");
    p.last_used = r.text("last_used");
    p.created_at = r.text("created_at");
    p.session_count = r.i64("session_count");
    return p;
}

// Relies on the column order in Database::list_projects, where last_used at 5 comes before
// created_at at 6. Both are text, so a swap would go unnoticed.
Project Project::from_row(const Stmt& st) {
    Project p;
    p.id = col_text(st, 0);
    p.name = col_text(st, 1);
    p.working_dir = col_text(st, 2);
    p.rirova_md_path = col_opt_text(st, 3);
    p.description = col_opt_text(st, 4);
    p.last_used = col_text(st, 5);
    p.created_at = col_text(st, 6);
    p.session_count = col_i64(st, 7);
    return p;
}


// duration_ms is read as an optional integer, so an event without a duration stays distinct from
// one that took 0 ms.
MonitorEvent MonitorEvent::from_json(const json& v) {
    RecordReader r(v, "MonitorEvent",
                   {"id", "timestamp", "event_type", "summary", "details", "agent_id", "session_id", "duration_ms",
                    "error"});
    MonitorEvent e;
    e.id = r.text("id");
    e.timestamp = r.text("timestamp");
    e.event_type = r.text("event_type");
    e.summary = r.text("summary");
    e.details = r.opt_text("details");
    e.agent_id = r.opt_text("agent_id");
    e.session_id = r.opt_text("session_id");
    e.duration_ms = r.opt_i64("duration_ms");
    e.error = r.opt_text("error");
    return e;
}

// The indexes follow the column order of the monitor_events table, id at 0 to error at 8; a query
// that feeds this has to keep that order.
MonitorEvent MonitorEvent::from_row(const Stmt& st) {
    MonitorEvent e;
    e.id = col_text(st, 0);
    e.timestamp = col_text(st, 1);
    e.event_type = col_text(st, 2);
    e.summary = col_text(st, 3);
    e.details = col_opt_text(st, 4);
    e.agent_id = col_opt_text(st, 5);
    e.session_id = col_opt_text(st, 6);
    e.duration_ms = col_opt_i64(st, 7);
    e.error = col_opt_text(st, 8);
    return e;
}


} // namespace velmora
