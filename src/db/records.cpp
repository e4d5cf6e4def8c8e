#include "db/records.hpp"

#include <cmath>

#include "db/row.hpp"
#include "lib/record.hpp"

namespace velmora {

using namespace sql;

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

json Session::to_json() const {
    json j = json::object();
    j["id"] = id;
    j["rirova_session_id"] = opt_json(rirova_session_id);
    j["title"] = title;
    j["working_dir"] = opt_json(working_dir);
    j["message_count"] = message_count;
    j["token_input"] = token_input;
    j["token_output"] = token_output;
    j["cost_usd"] = std::isfinite(cost_usd) ? json(cost_usd) : json(nullptr);
    j["status"] = status;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    j["last_message"] = opt_json(last_message);
    return j;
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

json ChatMessage::to_json() const {
    json j = json::object();
    j["id"] = id;
    j["session_id"] = session_id;
    j["role"] = role;
    j["content"] = content;
    j["model"] = opt_json(model);
    j["agent_id"] = opt_json(agent_id);
    j["timestamp"] = timestamp;
    return j;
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

json Project::to_json() const {
    json j = json::object();
    j["id"] = id;
    j["name"] = name;
    j["working_dir"] = working_dir;
    j["rirova_md_path"] = opt_json(rirova_md_path);
    j["description"] = opt_json(description);
    j["last_used"] = last_used;
    j["created_at"] = created_at;
    j["session_count"] = session_count;
    return j;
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

json MonitorEvent::to_json() const {
    json j = json::object();
    j["id"] = id;
    j["timestamp"] = timestamp;
    j["event_type"] = event_type;
    j["summary"] = summary;
    j["details"] = opt_json(details);
    j["agent_id"] = opt_json(agent_id);
    j["session_id"] = opt_json(session_id);
    j["duration_ms"] = opt_json(duration_ms);
    j["error"] = opt_json(error);
    return j;
}

} // namespace velmora
