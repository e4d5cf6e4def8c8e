// The bridge's commands: messages, models and agent modes, stopping agents, the sticky-context start.
// Each waits (for the bridge's start, the store, the knowledge base, the write) without holding a thread.

#include "context/context.hpp"
#include "db/database.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "rirova/rirova.hpp"
#include "rirova/turns.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>

namespace velmora {

namespace {

constexpr const char* kModes[] = {"solo", "handlanger", "experten", "auto"};

// Starts the bridge when none is registered (or waits for the start under way), then gives a bridge that was
// just started time to come up before the first write.
runtime::Task<Result<void>> ensure_bridge_settled(App& app, std::chrono::milliseconds settle) {
    auto started = co_await ensure_bridge(app);
    if (!started) co_return err(started.error());
    if (*started) co_await runtime::sleep(settle);
    co_return Result<void>{};
}

std::optional<std::string> read_setting(App& app, const std::string& key) {
    auto db = app.state<Database>();
    if (!db) return std::nullopt;
    auto g = db->lock();
    try {
        return g->get_setting(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_setting(App& app, const std::string& key, const std::string& value) {
    auto db = app.state<Database>();
    if (!db) return;
    auto g = db->lock();
    try {
        g->set_setting(key, value);
    } catch (const std::exception&) {
    }
}

// The session of a turn: the one the asking window names, else the one the user is in. None without one.
std::optional<std::string> turn_session(const Database& db, const std::optional<std::string>& named) {
    if (named) return named;
    auto active = db.get_setting("active_session_id");
    if (!active || active->empty()) return std::nullopt;
    return active;
}

// Sends one message as a turn of its session: the session is decided at the start (the named one, else the one
// the user is in), so a switch during the waits below does not move it. A stop since `user_stops` was read, or
// the deletion of the session during those waits, ends it before it is sent.
runtime::Task<Result<std::string>> send_in_session(App& app, std::string message, std::optional<std::string> named,
                                                   uint64_t user_stops) {
    std::optional<std::string> session = co_await runtime::on_store([&]() -> std::optional<std::string> {
        auto db = app.state<Database>();
        if (!db) return named;
        auto g = db->lock();
        try {
            return turn_session(*g, named);
        } catch (const std::exception&) {
        }
        return named;
    });
    if (auto r = co_await ensure_bridge_settled(app, std::chrono::milliseconds(200)); !r) co_return err(r.error());

    std::optional<std::string> context = co_await runtime::on_store([&] { return build_sticky_context(app); });
    if (context) logf("📌 Sticky Context geladen (~{} Token)", estimate_tokens(*context));

    auto hints = co_await message_hints_async(message);
    if (hints && !hints->empty()) {
        if (!context) context = std::string();
        if (!context->empty()) *context += "\n\n";
        *context += *hints;
        logf("💡 KB-Hints an Context angehängt (~{} Bytes)", hints->size());
    }

    // The agent conversation to continue: that of the turn's session, as it stands now.
    std::optional<std::string> resume = co_await runtime::on_store([&]() -> std::optional<std::string> {
        auto db = app.state<Database>();
        if (!db || !session) return std::nullopt;
        auto g = db->lock();
        try {
            if (auto s = g->get_session(*session)) return s->rirova_session_id;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    });
    if (resume) logf("🔗 Session fortsetzen mit Rirova-ID: {}", debug_opt(resume));

    co_return co_await send_turn_message(app, message, context, resume, session, user_stops);
}

runtime::Task<Result<JsonReply>> send_message(App& app, Args a) {
    const std::string& message = a.text("message");
    logf("📨 Nachricht empfangen: {}", cut_at_char_boundary(message, 50));
    const auto named = a.opt<std::string>("sessionId");
    // A stop from here on ends this message before it is sent.
    uint64_t user_stops = 0;
    auto st = app.state<RirovaState>();
    if (st) {
        auto g = st->lock();
        user_stops = g->user_stops;
        ++g->sending;
    }
    // Until its line is queued, a text waiting in a queue (typed after it) does not overtake it.
    Result<std::string> sent = err("Bridge nicht gestartet");
    try {
        sent = co_await send_in_session(app, message, named, user_stops);
    } catch (...) {
        if (st) --st->lock()->sending;
        throw;
    }
    if (st) --st->lock()->sending;
    dispatch_queued_text(app);
    if (!sent) co_return err(sent.error());
    co_return json("Nachricht gesendet. Antwort folgt über Events.");
}

json queue_json(const std::deque<QueuedText>& queue, const std::optional<std::string>& session) {
    json list = json::array();
    for (const auto& q : queue) {
        if (session && q.session_id != *session) continue;
        json o = json::object();
        o["id"] = q.id;
        o["session_id"] = q.session_id;
        o["content"] = q.text;
        list.push_back(std::move(o));
    }
    return list;
}

void emit_queue_of(App& app, const std::optional<std::string>& session, json texts) {
    json p = json::object();
    p["session_id"] = session ? json(*session) : json(nullptr);
    p["texts"] = std::move(texts);
    (void)app.emit("queue-changed", p);
}

// A text typed while an answer runs waits in the queue of the session it was typed in.
Result<json> queue_message(App& app, const Args& a) {
    const std::string session = a.text("sessionId");
    const std::string text = a.text("message");
    if (session.empty() || text.find_first_not_of(" \t\n\r") == std::string::npos)
        return err("Leere Nachricht oder keine Session");
    auto st = app.state<RirovaState>();
    if (!st) return err("Bridge nicht gestartet");
    json texts;
    bool free = false;
    {
        auto g = st->lock();
        if (std::find(g->deleted_sessions.begin(), g->deleted_sessions.end(), session) != g->deleted_sessions.end())
            return err("Session gelöscht");
        g->queue.push_back({new_uuid(), session, text});
        texts = queue_json(g->queue, session);
        free = g->turns.empty() && !g->dispatching && g->sending == 0;
    }
    emit_queue_of(app, session, texts);
    // the answer it waited for may have ended while the page queued it
    if (free) dispatch_queued_text(app);
    return texts;
}

Result<json> get_message_queue(App& app, const Args& a) {
    auto st = app.state<RirovaState>();
    if (!st) return json::array();
    return queue_json(st->lock()->queue, a.opt<std::string>("sessionId"));
}

// Empties one session's queue (the ✕ beside it); without a session, every queue.
Result<json> discard_message_queue(App& app, const Args& a) {
    const auto session = a.opt<std::string>("sessionId");
    if (auto st = app.state<RirovaState>()) {
        auto g = st->lock();
        std::erase_if(g->queue, [&](const QueuedText& q) { return !session || q.session_id == *session; });
    }
    emit_queue_of(app, session, json::array());
    return json(nullptr);
}

runtime::Task<Result<JsonReply>> set_choice(App& app, std::string value, const char* log_fmt_prefix,
                                            const char* key, const char* command) {
    log_line(std::string(log_fmt_prefix) + shown(value));
    co_await runtime::on_store([&] { write_setting(app, key, value); });
    if (auto r = co_await ensure_bridge_settled(app, std::chrono::milliseconds(200)); !r) co_return err(r.error());
    auto sent = co_await send_bridge_command_async(app, command, value);
    if (!sent) co_return err(sent.error());
    co_return json(value);
}

runtime::Task<Result<JsonReply>> set_agent_mode(App& app, Args a) {
    const std::string mode = a.text("mode");
    bool known = false;
    for (const char* m : kModes) known = known || mode == m;
    if (!known)
        co_return err(fmt::format("Ungültiger Modus: {}. Verfügbar: {}", shown(mode), "solo, handlanger, experten, auto"));
    co_return co_await set_choice(app, mode, "🔄 Agent-Modus wechseln zu: ", "agent_mode", "set-mode");
}

runtime::Task<Result<JsonReply>> set_model(App& app, Args a) {
    co_return co_await set_choice(app, a.text("model"), "🔄 Modell wechseln zu: ", "rirova_model", "set-model");
}

Result<json> get_available_models(App&, const Args&) {
    json list = json::array();
    auto add = [&](const char* id, const char* name, const char* desc) {
        json m = json::object();
        m["id"] = id;
        m["name"] = name;
        m["description"] = desc;
        list.push_back(std::move(m));
    };
    add("lyra", "Rirova Lyra", "Schnell & günstig");
    add("vega", "Rirova Vega", "Ausgewogen");
    add("orion", "Rirova Orion", "Leistungsstark");
    return list;
}

runtime::Task<Result<JsonReply>> stop_all_agents(App& app, Args) {
    log_line("⏹️ STOPP: Alle Agents werden gestoppt");
    if (auto st = app.state<RirovaState>()) {
        auto g = st->lock();
        ++g->user_stops;
        // ⏹ in either window empties every waiting text first: the stop's end releases none of them.
        g->queue.clear();
    }
    emit_queue_of(app, std::nullopt, json::array());
    (void)co_await send_bridge_command_async(app, "stop", "");
    if (auto r = app.emit("agents-stopped", nullptr); !r) co_return err(r.error());
    co_return json(nullptr);
}

Result<json> get_agent_status(App& app, const Args&) {
    std::vector<AgentInfo> copy;
    if (auto st = app.state<RirovaState>()) copy = st->lock()->agents;
    json list = json::array();
    for (const auto& i : copy) {
        json o = json::object();
        o["id"] = i.id;
        o["agent_type"] = i.agent_type;
        o["status"] = i.status;
        o["task"] = i.task;
        o["tool_calls"] = i.tool_calls;
        list.push_back(std::move(o));
    }
    return list;
}


runtime::Task<Result<JsonReply>> init_sticky_context(App& app, Args) {
    log_line("📌 Initialisiere Sticky Context...");
    struct Counts {
        std::optional<std::string> sticky;
        uint64_t entries = 0, credentials = 0, rules = 0;
        bool has_user_info = false, has_project = false;
        std::optional<std::string> project;
    };
    Counts c = co_await runtime::on_store([&] {
        Counts out;
        out.sticky = build_sticky_context(app);
        if (auto db = app.state<Database>()) {
            auto g = db->lock();
            try {
                ensure_context_schema(g->conn());
                auto rows = load_sticky_entries(g->conn());
                out.entries = rows.size();
                for (const auto& row : rows) {
                    const std::string& k = row.key;
                    if (k == "user_info") out.has_user_info = true;
                    else if (k.starts_with("cred:")) ++out.credentials;
                    else if (k.starts_with("project:")) out.has_project = true;
                    else if (k.starts_with("rule:")) ++out.rules;
                }
            } catch (const std::exception&) {
                out.entries = out.credentials = out.rules = 0;
                out.has_user_info = out.has_project = false;
            }
        }
        out.project = read_setting(app, "current_project_name");
        return out;
    });

    std::optional<std::string> hints;
    auto h = co_await session_hints_async(c.project);
    if (!h) {
        logf("⚠️ Proaktive Hints Fehler (ignoriert): {}", shown(h.error(), kShownLineBytes));
    } else if (!h->empty()) {
        logf("📋 Proaktive Session-Hints: {} Bytes", h->size());
        hints = *h;
    }

    auto summary = [&](bool loaded, uint64_t tokens) {
        json o = json::object();
        o["loaded"] = loaded;
        o["entries"] = c.entries;
        o["estimated_tokens"] = tokens;
        o["has_user_info"] = c.has_user_info;
        o["has_project"] = c.has_project;
        o["credentials_count"] = c.credentials;
        o["rules_count"] = c.rules;
        return o;
    };

    std::string combined;
    if (c.sticky && hints) combined = *c.sticky + "\n\n" + *hints;
    else if (c.sticky) combined = *c.sticky;
    else if (hints) combined = *hints;
    else {
        log_line("ℹ️ Kein Sticky Context konfiguriert");
        co_return summary(false, 0);
    }
    const uint64_t tokens = estimate_tokens(combined);
    if (auto r = co_await ensure_bridge_settled(app, std::chrono::milliseconds(500)); !r) co_return err(r.error());
    (void)co_await send_bridge_command_async(app, "set-context", combined);
    logf("✅ Sticky Context geladen: {} Einträge, ~{} Token (inkl. proaktive Hints)", c.entries, tokens);
    co_return summary(true, tokens);
}

Result<json> get_current_model(App& app, const Args&) {
    return json(read_setting(app, "rirova_model").value_or("orion"));
}

Result<json> get_agent_mode(App& app, const Args&) {
    return json(read_setting(app, "agent_mode").value_or("solo"));
}

} // namespace

void dispatch_queued_text(App& app) {
    auto st = app.state<RirovaState>();
    if (!st) return;
    QueuedText next;
    uint64_t user_stops = 0;
    json texts;
    {
        auto g = st->lock();
        if (g->dispatching || g->sending > 0 || !g->turns.empty() || g->queue.empty()) return;
        next = std::move(g->queue.front());
        g->queue.pop_front();
        g->dispatching = true;
        user_stops = g->user_stops;
        texts = queue_json(g->queue, next.session_id);
    }
    emit_queue_of(app, next.session_id, std::move(texts));
    boost::asio::co_spawn(
        runtime::pool(),
        [&app, st, next = std::move(next), user_stops]() -> runtime::Task<void> {
            logf("📬 Wartende Nachricht wird gesendet: Session {}", shown(next.session_id));
            const std::string timestamp = chat_timestamp(std::chrono::system_clock::now());
            // Stored before it goes out, as the chat stores what it sends; the windows show it from the event.
            const bool stored = co_await runtime::on_store([&] {
                auto db = app.state<Database>();
                if (!db) return false;
                auto g = db->lock();
                try {
                    if (!g->get_session(next.session_id)) return false;
                    g->save_message(ChatMessage{next.id, next.session_id, "user", next.text, std::nullopt,
                                                std::nullopt, timestamp});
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
                    sent = co_await send_in_session(app, next.text, next.session_id, user_stops);
                } catch (const std::exception& e) {
                    sent = err(e.what());
                }
            }
            st->lock()->dispatching = false;
            if (!sent) {
                logf("⚠️ Wartende Nachricht nicht gesendet: {}", shown(sent.error(), kShownLineBytes));
                // the windows showed it as on its way: they end that wait
                if (stored) (void)app.emit("agents-stopped", nullptr);
                dispatch_queued_text(app);
            }
        },
        boost::asio::detached);
}

void register_rirova_commands(Registry& reg) {
    reg.add_async("send_message", {arg::text("message"), arg::opt_text("sessionId")}, send_message);
    // On one thread, one after the other: texts typed in a row keep their order (they touch no statement).
    reg.add_store("queue_message", {arg::text("sessionId"), arg::text("message")}, queue_message);
    reg.add_store("get_message_queue", {arg::opt_text("sessionId")}, get_message_queue);
    reg.add_store("discard_message_queue", {arg::opt_text("sessionId")}, discard_message_queue);
    reg.add_async("set_model", {arg::text("model")}, set_model);
    reg.add("get_available_models", {}, get_available_models);
    reg.add_store("get_current_model", {}, get_current_model);
    reg.add_async("set_agent_mode", {arg::text("mode")}, set_agent_mode);
    reg.add_store("get_agent_mode", {}, get_agent_mode);
    reg.add_async("stop_all_agents", {}, stop_all_agents);
    reg.add("get_agent_status", {}, get_agent_status);
    reg.add_async("init_sticky_context", {}, init_sticky_context);
}

} // namespace velmora
