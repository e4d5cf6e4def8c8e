/*
 * Keeps the chat sessions in the database and remembers which one is active. Each handler does its
 * database work inside with_db, whose result becomes the command's answer. The active session is
 * one setting that creating and resuming write, deleting may clear and get_active_session reads
 * back. Deleting goes on after the store call: first the hook, then an event to the windows.
 * register_session_commands ties the handlers to their command names and argument lists.
 */
#include <fmt/format.h>

#include "db/store_util.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "session/session.hpp"

namespace velmora {

using store::limit_or;
using store::with_db;

namespace {

// Setting that holds the active session's id; get_active_session takes a missing or empty value as
// no active session.
constexpr const char* kActiveSessionKey = "active_session_id";

Result<json> create_session(App& app, const Args& a) {
    Session s;
    s.id = new_uuid();
    s.title = a.text("title");
    s.working_dir = a.opt<std::string>("workingDir");
    s.status = "active";
    // UTC like every other writer of the session times, so ordering by the text orders by time
    s.created_at = now_utc();
    s.updated_at = now_utc();
    return with_db(app, [&](const Database& db) {
        // Placeholders are filled by position, so the column list and the bind_all call must keep
        // the same order. Fields not set above go in with the defaults of Session.
        auto st = db.prepare("INSERT INTO sessions (id, rirova_session_id, title, working_dir, message_count, "
                             "token_input, token_output, cost_usd, status, created_at, updated_at, last_message) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        st.bind_all(s.id, s.rirova_session_id, s.title, s.working_dir, s.message_count, s.token_input,
                    s.token_output, s.cost_usd, s.status, s.created_at, s.updated_at, s.last_message);
        st.run();
        // A new session becomes the active one at once; this follows the insert, so the marker
        // names a row already written.
        db.set_setting(kActiveSessionKey, s.id);
        logf("📝 Neue Session: {} ({})", shown(s.title), s.id);
        return s.to_json();
    });
}

Result<JsonReply> list_sessions(App& app, const Args& a) {
    return with_db<JsonReply>(app, [&](const Database& db) {
        auto st = db.prepare("SELECT id, rirova_session_id, title, working_dir, message_count, token_input, "
                             "token_output, cost_usd, status, created_at, updated_at, last_message "
                             "FROM sessions ORDER BY updated_at DESC LIMIT ?1");
        // Without a limit from the caller, 50 is the fallback; the order by updated_at makes these
        // the sessions changed last.
        st.bind(1, limit_or(a.opt<uint64_t>("limit"), 50));
        return rows_as_json_text<Session>(st);
    });
}

// The static inside the function is built on first use, so setting the hook does not depend on the
// order in which globals are initialised. Access takes no lock, which is why the hook has to be in
// place before commands run.
SessionDeletedHook& deleted_hook() {
    static SessionDeletedHook hook;
    return hook;
}

// Removes the messages before their session row. The number of deleted rows is not looked at, so
// an id without a row takes the same path, hook and event included.
Result<json> delete_session(App& app, const Args& a) {
    const std::string& id = a.text("id");
    auto r = with_db(app, [&](const Database& db) {
        auto msgs = db.prepare("DELETE FROM messages WHERE session_id = ?1");
        msgs.bind(1, id);
        msgs.run();
        auto row = db.prepare("DELETE FROM sessions WHERE id = ?1");
        row.bind(1, id);
        row.run();
        // Clearing the active marker is best effort: the session is gone either way.
        try {
            auto active = db.get_setting(kActiveSessionKey);
            // Only a marker that names this session is cleared; deleting some other session leaves
            // the user's active one alone.
            if (active && *active == id) db.set_setting(kActiveSessionKey, "");
        } catch (const sql::SqlError&) {
        }
        logf("🗑️ Session gelöscht: {}", shown(id));
        return json(nullptr);
    });
    // Once the store has let go: no lock is held across the call.
    if (r && deleted_hook()) deleted_hook()(app, id);
    // every window that shows it leaves it (the detached chat window has no list of its own to learn it from)
    if (r) (void)app.emit("session-deleted", json::object({{"id", id}}));
    return r;
}

// Makes an existing session the active one and returns its record. An unknown id is an error and
// leaves the marker as it was. updated_at is not touched, so resuming does not move the session in
// list_sessions.
Result<json> resume_session(App& app, const Args& a) {
    const std::string& id = a.text("id");
    return with_db(app, [&](const Database& db) -> Result<json> {
        auto s = db.get_session(id);
        if (!s) return err(fmt::format("Session {} nicht gefunden", shown(id)));
        db.set_setting(kActiveSessionKey, s->id);
        logf("▶️ Session fortgesetzt: {} (rirova: {})", shown(s->title), debug_opt(s->rirova_session_id));
        return s->to_json();
    });
}

// Answers null when the setting cannot be read, is missing or empty, or names a session that no
// longer exists. The last case also covers a deletion that could not clear the marker.
Result<json> get_active_session(App& app, const Args&) {
    return with_db(app, [&](const Database& db) -> json {
        std::optional<std::string> active;
        try {
            active = db.get_setting(kActiveSessionKey);
        } catch (const sql::SqlError&) {
            return nullptr;
        }
        if (!active || active->empty()) return nullptr;
        auto s = db.get_session(*active);
        return s ? s->to_json() : json(nullptr);
    });
}

// Answers null whether or not the id was stored: a failed read or an unknown session changes
// nothing and is not reported. An error from the write below is not caught here.
Result<json> set_rirova_session_id(App& app, const Args& a) {
    const std::string& session_id = a.text("sessionId");
    const std::string& rirova_id = a.text("rirovaSessionId");
    return with_db(app, [&](const Database& db) -> json {
        std::optional<Session> s;
        try {
            s = db.get_session(session_id);
        } catch (const sql::SqlError&) {
            return nullptr;
        }
        if (!s) return nullptr;
        // The whole record is read, changed in this one field and written back within a single
        // with_db call, so the other fields keep their stored values.
        s->rirova_session_id = rirova_id;
        db.update_session(*s);
        logf("🔗 Rirova Session-ID gesetzt: {} → {}", shown(session_id), shown(rirova_id));
        return nullptr;
    });
}

// Replaces the totals with the given values rather than adding to them, and renews updated_at,
// which moves the session up in list_sessions. An id without a row updates nothing and still
// answers null.
Result<json> update_session_stats(App& app, const Args& a) {
    return with_db(app, [&](const Database& db) {
        auto st = db.prepare("UPDATE sessions SET token_input = ?1, token_output = ?2, cost_usd = ?3, "
                             "message_count = ?4, updated_at = ?5 WHERE id = ?6");
        st.bind_all(a.get<int64_t>("tokenInput"), a.get<int64_t>("tokenOutput"), a.get<double>("costUsd"),
                    static_cast<int64_t>(a.get<int32_t>("messageCount")), now_utc(), a.text("sessionId"));
        st.run();
        return json(nullptr);
    });
}

} // namespace

void set_session_deleted_hook(SessionDeletedHook hook) { deleted_hook() = std::move(hook); }

// The argument names and types listed here must match what each handler reads from Args, so change
// both together.
void register_session_commands(Registry& reg) {
    reg.add_store("create_session", {arg::text("title"), arg::opt_text("workingDir")}, create_session);
    reg.add_store("update_session", {arg::record<Session>("session")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            // The counts and totals are the app's, added to as answers come: a record read before an answer
            // would take that answer back. They stay as stored.
            Session s = a.get<Session>("session");
            // For example, with 12 messages stored and a record that says 10, 12 is written back.
            // Without a stored session the record's own numbers are passed on.
            if (auto stored = db.get_session(s.id)) {
                s.message_count = stored->message_count;
                s.token_input = stored->token_input;
                s.token_output = stored->token_output;
                s.cost_usd = stored->cost_usd;
            }
            db.update_session(s);
            return json(nullptr);
        });
    });
    reg.add_store("list_sessions", {arg::opt_u64("limit")}, list_sessions);
    reg.add_store("get_session", {arg::text("id")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            auto s = db.get_session(a.text("id"));
            // An unknown id answers null here, while resume_session reports it as an error.
            return s ? s->to_json() : json(nullptr);
        });
    });
    reg.add_store("delete_session", {arg::text("id")}, delete_session);
    reg.add_store("resume_session", {arg::text("id")}, resume_session);
    reg.add_store("get_active_session", {}, get_active_session);
    reg.add_store("set_rirova_session_id", {arg::text("sessionId"), arg::text("rirovaSessionId")}, set_rirova_session_id);
    reg.add_store("update_session_stats",
            {arg::text("sessionId"), arg::i64("tokenInput"), arg::i64("tokenOutput"), arg::number("costUsd"),
             arg::i32("messageCount")},
            update_session_stats);
}

} // namespace velmora
