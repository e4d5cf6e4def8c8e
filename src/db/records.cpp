#include "db/records.hpp"

#include <cmath>

#include "db/row.hpp"
#include "lib/record.hpp"

namespace velmora {

using namespace sql;

namespace {

// Builds a reply object whose keys are known to be distinct: members are appended in field order without
// the per-key search of json's operator[] (listings build tens of thousands of these).
class ObjectBuilder {
public:
    explicit ObjectBuilder(size_t n) : j_(json::value_t::object) { members().reserve(n); }
    template <class V> ObjectBuilder& add(const char* key, V&& v) {
        members().emplace_back(key, json(std::forward<V>(v)));
        return *this;
    }
    template <class V> ObjectBuilder& add_opt(const char* key, V&& v) {
        if (v)
            members().emplace_back(key, json(*std::forward<V>(v)));
        else
            members().emplace_back(key, json(nullptr));
        return *this;
    }
    json done() { return std::move(j_); }

private:
    std::vector<std::pair<const std::string, json>>& members() {
        return static_cast<std::vector<std::pair<const std::string, json>>&>(j_.get_ref<json::object_t&>());
    }
    json j_;
};

template <class S> json session_json(S&& s) {
    ObjectBuilder b(12);
    b.add("id", std::forward<S>(s).id)
        .add_opt("rirova_session_id", std::forward<S>(s).rirova_session_id)
        .add("title", std::forward<S>(s).title)
        .add_opt("working_dir", std::forward<S>(s).working_dir)
        .add("message_count", s.message_count)
        .add("token_input", s.token_input)
        .add("token_output", s.token_output);
    if (std::isfinite(s.cost_usd))
        b.add("cost_usd", s.cost_usd);
    else
        b.add("cost_usd", nullptr);
    b.add("status", std::forward<S>(s).status)
        .add("created_at", std::forward<S>(s).created_at)
        .add("updated_at", std::forward<S>(s).updated_at)
        .add_opt("last_message", std::forward<S>(s).last_message);
    return b.done();
}

template <class M> json message_json(M&& m) {
    return ObjectBuilder(7)
        .add("id", std::forward<M>(m).id)
        .add("session_id", std::forward<M>(m).session_id)
        .add("role", std::forward<M>(m).role)
        .add("content", std::forward<M>(m).content)
        .add_opt("model", std::forward<M>(m).model)
        .add_opt("agent_id", std::forward<M>(m).agent_id)
        .add("timestamp", std::forward<M>(m).timestamp)
        .done();
}

template <class P> json project_json(P&& p) {
    return ObjectBuilder(8)
        .add("id", std::forward<P>(p).id)
        .add("name", std::forward<P>(p).name)
        .add("working_dir", std::forward<P>(p).working_dir)
        .add_opt("rirova_md_path", std::forward<P>(p).rirova_md_path)
        .add_opt("description", std::forward<P>(p).description)
        .add("last_used", std::forward<P>(p).last_used)
        .add("created_at", std::forward<P>(p).created_at)
        .add("session_count", p.session_count)
        .done();
}

template <class E> json event_json(E&& e) {
    return ObjectBuilder(9)
        .add("id", std::forward<E>(e).id)
        .add("timestamp", std::forward<E>(e).timestamp)
        .add("event_type", std::forward<E>(e).event_type)
        .add("summary", std::forward<E>(e).summary)
        .add_opt("details", std::forward<E>(e).details)
        .add_opt("agent_id", std::forward<E>(e).agent_id)
        .add_opt("session_id", std::forward<E>(e).session_id)
        .add_opt("duration_ms", e.duration_ms)
        .add_opt("error", std::forward<E>(e).error)
        .done();
}

} // namespace

json Session::to_json() const& { return session_json(*this); }
json Session::to_json() && { return session_json(std::move(*this)); }
json ChatMessage::to_json() const& { return message_json(*this); }
json ChatMessage::to_json() && { return message_json(std::move(*this)); }
json Project::to_json() const& { return project_json(*this); }
json Project::to_json() && { return project_json(std::move(*this)); }
json MonitorEvent::to_json() const& { return event_json(*this); }
json MonitorEvent::to_json() && { return event_json(std::move(*this)); }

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
