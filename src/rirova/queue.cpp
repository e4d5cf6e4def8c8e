// The queue of texts typed while the agent works: its commands, the dispatch of one text at a time, and what
// the quit keeps of it for the next start (see queue.hpp).
#include "rirova/queue.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>

#include "context/context.hpp"
#include "db/database.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "rirova/rirova.hpp"
#include "rirova/turns.hpp"

namespace velmora {

namespace {

// The texts a quit kept, until the user sends or discards them. Its rows go with their session.
constexpr const char* kWaitingSchema = R"SQL(
CREATE TABLE IF NOT EXISTS waiting_texts (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    content TEXT NOT NULL,
    project TEXT,
    position INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)SQL";

json queue_json(const RirovaState& s, const std::optional<std::string>& session) {
    json list = json::array();
    for (const auto& q : s.queue) {
        if (session && q.session_id != *session) continue;
        json o = json::object();
        o["id"] = q.id;
        o["session_id"] = q.session_id;
        o["content"] = q.text;
        if (q.held) o["held"] = true;
        list.push_back(std::move(o));
    }
    return list;
}

// What the windows are told and given: the texts with the version they are of, so that a list that arrives
// after a newer one (a reply overtaken by an event, or the other way round) is not shown.
json queue_reply(const RirovaState& s, const std::optional<std::string>& session) {
    json o = json::object();
    o["version"] = s.queue_version;
    o["texts"] = queue_json(s, session);
    return o;
}

bool is_deleted(const RirovaState& s, const std::string& session) {
    return std::find(s.deleted_sessions.begin(), s.deleted_sessions.end(), session) != s.deleted_sessions.end();
}

// The sticky project entry as it stands now; none without one (or before the context tables exist).
std::optional<std::string> current_project_entry(const Database& db) {
    try {
        auto st = db.prepare("SELECT value FROM sticky_context WHERE key = 'project:current'");
        if (st.step()) return st.text(0);
    } catch (const sql::SqlError&) {
    }
    return std::nullopt;
}

void forget_kept(const Database& db, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    try {
        db.conn().exec_batch(kWaitingSchema);
        auto st = db.prepare("DELETE FROM waiting_texts WHERE id = ?1");
        for (const auto& id : ids) {
            st.bind(1, id);
            st.run();
            st.reset();
        }
    } catch (const sql::SqlError& e) {
        logf("⚠️ Aufbewahrte Nachrichten konnten nicht entfernt werden: {}", shown(e.what(), kShownLineBytes));
    }
}

// A text typed while an answer runs waits in the queue of the session it was typed in. A stop the window had
// not heard of yet when the text was typed (`stopsSeen`) drops it, as it drops the texts already waiting.
Result<json> queue_message(App& app, const Args& a) {
    const std::string session = a.text("sessionId");
    const std::string text = a.text("message");
    if (session.empty() || text.find_first_not_of(" \t\n\r") == std::string::npos)
        return err("Leere Nachricht oder keine Session");
    auto st = app.state<RirovaState>();
    if (!st) return err("Bridge nicht gestartet");
    std::optional<std::string> project;
    if (auto db = app.state<Database>()) project = current_project_entry(*db->lock());
    const auto seen = a.opt<uint64_t>("stopsSeen");
    json reply;
    json event;
    bool free = false;
    {
        auto g = st->lock();
        if (is_deleted(*g, session)) return err("Session gelöscht");
        if (g->closing) return err("Die App wird beendet");
        if (seen && *seen != g->user_stops) return err("Gestoppt, bevor die Nachricht an den Agenten ging");
        g->queue.push_back({new_uuid(), session, text, std::move(project), false});
        ++g->queue_version;
        reply = queue_reply(*g, session);
        free = g->turns.empty() && !g->in_flight && g->sending == 0;
    }
    json p = reply;
    p["session_id"] = session;
    (void)app.emit("queue-changed", p);
    // the answer it waited for may have ended while the page queued it
    if (free) dispatch_queued_text(app);
    return reply;
}

Result<json> get_message_queue(App& app, const Args& a) {
    auto st = app.state<RirovaState>();
    if (!st) return json::object({{"version", 0}, {"texts", json::array()}});
    return queue_reply(*st->lock(), a.opt<std::string>("sessionId"));
}

// Empties one session's queue (the ✕ beside it), its kept texts included; without a session, every queue.
Result<json> discard_message_queue(App& app, const Args& a) {
    const auto session = a.opt<std::string>("sessionId");
    std::vector<std::string> kept;
    if (auto st = app.state<RirovaState>()) {
        {
            auto g = st->lock();
            std::erase_if(g->queue, [&](const QueuedText& q) {
                if (session && q.session_id != *session) return false;
                if (q.held) kept.push_back(q.id);
                return true;
            });
            ++g->queue_version;
        }
        emit_queue_of(app, *st->lock(), session);
    }
    if (auto db = app.state<Database>()) forget_kept(*db->lock(), kept);
    return json(nullptr);
}

// The user sends the texts of a session that the last quit kept: they wait like any other from now on.
Result<json> send_held_messages(App& app, const Args& a) {
    const std::string session = a.text("sessionId");
    auto st = app.state<RirovaState>();
    if (!st) return err("Bridge nicht gestartet");
    std::vector<std::string> released;
    {
        auto g = st->lock();
        for (auto& q : g->queue)
            if (q.held && q.session_id == session) {
                q.held = false;
                released.push_back(q.id);
            }
        if (!released.empty()) ++g->queue_version;
    }
    if (released.empty()) return json(0);
    logf("📬 {} aufbewahrte Nachricht(en) werden gesendet: Session {}", released.size(), shown(session));
    emit_queue_of(app, *st->lock(), session);
    if (auto db = app.state<Database>()) forget_kept(*db->lock(), released);
    dispatch_queued_text(app);
    return json(released.size());
}

// Stores the text as its session's user message and sends it there. The question is stored before it goes
// out, as the chat stores what it sends; not once the app quits (the quit keeps the text instead).
runtime::Task<void> send_queued(App& app, std::shared_ptr<Managed<RirovaState>> st, QueuedText next,
                                uint64_t user_stops, std::chrono::system_clock::time_point at) {
    logf("📬 Wartende Nachricht wird gesendet: Session {}", shown(next.session_id));
    const std::string timestamp = chat_timestamp(at);
    const bool stored = co_await runtime::on_store([&] {
        auto db = app.state<Database>();
        if (!db) return false;
        auto g = db->lock();
        // under the store's lock: the quit either finds this row and takes it back, or this finds the quit
        if (st->lock()->closing) return false;
        try {
            if (!g->get_session(next.session_id)) return false;
            g->save_message(
                ChatMessage{next.id, next.session_id, "user", next.text, std::nullopt, std::nullopt, timestamp});
            return true;
        } catch (const std::exception& e) {
            logf("⚠️ Wartende Nachricht konnte nicht gespeichert werden: {}", shown(e.what(), kShownLineBytes));
            return false;
        }
    });
    Result<std::string> sent = err("Session nicht gefunden");
    if (stored) {
        json p = json::object();
        p["id"] = next.id;
        p["session_id"] = next.session_id;
        p["content"] = next.text;
        p["timestamp"] = timestamp;
        (void)app.emit("queued-message-sent", p);
        try {
            sent = co_await send_in_session(app, next.text, next.session_id, user_stops, true, next.project, next.id);
        } catch (const std::exception& e) {
            sent = err(e.what());
        }
    }
    bool closing = false;
    {
        auto g = st->lock();
        // (its line, once queued, has ended this already; the quit may have taken it)
        if (g->in_flight && g->in_flight->id == next.id) g->in_flight.reset();
        closing = g->closing;
    }
    if (!sent) {
        logf("⚠️ Wartende Nachricht nicht gesendet: {}", shown(sent.error(), kShownLineBytes));
        // the windows showed it as on its way: they end that wait
        if (stored && !closing) (void)app.emit("agents-stopped", nullptr);
    }
    // Whatever freed the agent meanwhile found this text on its way and sent nothing: the next one goes now
    // (or once the answer to this one has ended).
    dispatch_queued_text(app);
}

} // namespace

void emit_queue_of(App& app, const RirovaState& s, const std::optional<std::string>& session) {
    json p = queue_reply(s, session);
    p["session_id"] = session ? json(*session) : json(nullptr);
    (void)app.emit("queue-changed", p);
}

void dispatch_queued_text(App& app) {
    auto st = app.state<RirovaState>();
    if (!st) return;
    QueuedText next;
    uint64_t user_stops = 0;
    auto at = std::chrono::system_clock::now();
    {
        auto g = st->lock();
        if (g->closing || g->in_flight || g->sending > 0 || !g->turns.empty()) return;
        auto it = std::find_if(g->queue.begin(), g->queue.end(), [](const QueuedText& q) { return !q.held; });
        if (it == g->queue.end()) return;
        next = std::move(*it);
        g->queue.erase(it);
        ++g->queue_version;
        g->in_flight = next;
        user_stops = g->user_stops;
        // after the answer before it in the stored order, even when both fall in one millisecond
        at = std::max(at, g->latest_stamp + std::chrono::milliseconds(1));
        g->latest_stamp = at;
        emit_queue_of(app, *g, next.session_id);
    }
    auto task = [&app, st, next = std::move(next), user_stops, at]() -> runtime::Task<void> {
        co_await send_queued(app, st, next, user_stops, at);
    };
    boost::asio::co_spawn(runtime::pool(), std::move(task), boost::asio::detached);
}

void clear_queue_for_stop(App& app) {
    auto st = app.state<RirovaState>();
    if (!st) return;
    auto g = st->lock();
    std::erase_if(g->queue, [](const QueuedText& q) { return !q.held; });
    ++g->queue_version;
    // every window learns what is left of its session's queue (the held texts) from one event
    emit_queue_of(app, *g, std::nullopt);
}

bool drop_queue_of_session(RirovaState& s, const std::string& session_id) {
    const auto before = s.queue.size();
    std::erase_if(s.queue, [&](const QueuedText& q) { return q.session_id == session_id; });
    if (s.queue.size() == before) return false;
    ++s.queue_version;
    return true;
}

void keep_queue_at_exit(App& app) {
    auto st = app.state<RirovaState>();
    if (!st) return;
    std::vector<QueuedText> kept;
    std::optional<std::string> taken_back; // the question stored for a text whose line never went out
    {
        auto g = st->lock();
        g->closing = true;
        if (g->in_flight) {
            taken_back = g->in_flight->id;
            kept.push_back(std::move(*g->in_flight));
            g->in_flight.reset();
        }
        for (auto& q : g->queue) kept.push_back(std::move(q));
        g->queue.clear();
        ++g->queue_version;
    }
    auto db = app.state<Database>();
    if (!db) return;
    auto g = db->lock();
    try {
        g->conn().exec_batch(kWaitingSchema);
        Transaction tx(*g);
        if (taken_back) {
            auto del = g->prepare("DELETE FROM messages WHERE id = ?1 AND role = 'user'");
            del.bind(1, *taken_back);
            del.run();
        }
        g->conn().exec_batch("DELETE FROM waiting_texts;");
        auto ins = g->prepare(
            "INSERT INTO waiting_texts (id, session_id, content, project, position) "
            "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?2)");
        int64_t position = 0;
        for (const auto& q : kept) {
            ins.bind_all(q.id, q.session_id, q.text, q.project, position++);
            ins.run();
            ins.reset();
        }
        tx.commit();
        if (!kept.empty()) logf("📬 {} wartende Nachricht(en) für den nächsten Start aufbewahrt", kept.size());
    } catch (const std::exception& e) {
        logf("⚠️ Wartende Nachrichten konnten nicht aufbewahrt werden: {}", shown(e.what(), kShownLineBytes));
    }
}

void restore_kept_queue(App& app) {
    auto db = app.state<Database>();
    auto st = app.state<RirovaState>();
    if (!db || !st) return;
    std::vector<QueuedText> kept;
    {
        auto g = db->lock();
        try {
            g->conn().exec_batch(kWaitingSchema);
            auto rows = g->prepare("SELECT id, session_id, content, project FROM waiting_texts ORDER BY position");
            while (rows.step())
                kept.push_back({rows.text(0), rows.text(1), rows.text(2), rows.opt_text(3), true});
        } catch (const sql::SqlError& e) {
            logf("⚠️ Aufbewahrte Nachrichten konnten nicht gelesen werden: {}", shown(e.what(), kShownLineBytes));
            return;
        }
    }
    if (kept.empty()) return;
    {
        auto g = st->lock();
        for (auto& q : kept) g->queue.push_back(std::move(q));
        ++g->queue_version;
    }
    logf("📬 {} Nachricht(en) vom letzten Beenden warten auf Senden oder Verwerfen", kept.size());
}

void register_queue_commands(Registry& reg) {
    // On one thread, one after the other: texts typed in a row keep their order.
    reg.add_store("queue_message", {arg::text("sessionId"), arg::text("message"), arg::opt_u64("stopsSeen")},
                  queue_message);
    reg.add_store("get_message_queue", {arg::opt_text("sessionId")}, get_message_queue);
    reg.add_store("discard_message_queue", {arg::opt_text("sessionId")}, discard_message_queue);
    reg.add_store("send_held_messages", {arg::text("sessionId")}, send_held_messages);
}

} // namespace velmora
