// The bridge's commands: messages, models and agent modes, stopping agents, the state of the turns for a window
// that opens, the sticky-context start (the queue's commands are in queue.cpp).
// Each waits (for the bridge's start, the store, the knowledge base, the write) without holding a thread.

#include "context/context.hpp"
#include "db/database.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "rirova/queue.hpp"
#include "rirova/rirova.hpp"
#include "rirova/turns.hpp"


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

} // namespace

runtime::Task<Result<std::string>> send_in_session(App& app, std::string message, std::optional<std::string> named,
                                                   uint64_t user_stops, bool own_project,
                                                   std::optional<std::string> project, std::string queued_id) {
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

    std::optional<std::string> context = co_await runtime::on_store([&] {
        return own_project ? build_sticky_context(app, project) : build_sticky_context(app);
    });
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

    co_return co_await send_turn_message(app, message, context, resume, session, user_stops, queued_id);
}

namespace {

runtime::Task<Result<JsonReply>> send_message(App& app, Args a) {
    const std::string& message = a.text("message");
    logf("📨 Nachricht empfangen: {}", cut_at_char_boundary(message, 50));
    const auto named = a.opt<std::string>("sessionId");
    // A stop from here on ends this message before it is sent, and so does one the asking window had not heard
    // of when the text was typed (`stopsSeen`, the count of stops it knew then): a stop in the other window at
    // the same moment.
    const auto seen = a.opt<uint64_t>("stopsSeen");
    uint64_t user_stops = 0;
    auto st = app.state<RirovaState>();
    if (st) {
        auto g = st->lock();
        user_stops = seen && *seen < g->user_stops ? *seen : g->user_stops;
        ++g->sending;
    }
    // Until its line is queued, a text waiting in a queue (typed after it) does not overtake it.
    Result<std::string> sent = err("Bridge nicht gestartet");
    try {
        sent = co_await send_in_session(app, message, named, user_stops, false, std::nullopt, std::string());
    } catch (...) {
        if (st) --st->lock()->sending;
        throw;
    }
    if (st) --st->lock()->sending;
    dispatch_queued_text(app);
    if (!sent) co_return err(sent.error());
    co_return json("Nachricht gesendet. Antwort folgt über Events.");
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
    uint64_t stops = 0;
    if (auto st = app.state<RirovaState>()) stops = ++st->lock()->user_stops;
    // ⏹ in either window empties every waiting text first: the stop's end releases none of them.
    clear_queue_for_stop(app);
    (void)co_await send_bridge_command_async(app, "stop", "");
    // with the count of stops, so a window knows which stops a text it sends has seen
    json told = json::object();
    told["stops"] = stops;
    if (auto r = app.emit("agents-stopped", told); !r) co_return err(r.error());
    co_return json(nullptr);
}

json agents_json(const std::vector<AgentInfo>& copy) {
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

Result<json> get_agent_status(App& app, const Args&) {
    std::vector<AgentInfo> copy;
    if (auto st = app.state<RirovaState>()) copy = st->lock()->agents;
    return agents_json(copy);
}

// What a window that opens (or reloads) needs to show the agent's work as it stands: whether the agent is
// busy, its agents, the count of stops, and the answer being streamed with what it streamed so far (`pieces`:
// the texts that holds, so the window skips those when they reach it as events).
Result<json> get_turn_state(App& app, const Args&) {
    json o = json::object();
    auto st = app.state<RirovaState>();
    if (!st) {
        o["busy"] = false;
        o["stops"] = 0;
        o["agents"] = json::array();
        o["answer"] = nullptr;
        return o;
    }
    auto g = st->lock();
    o["busy"] = !g->turns.empty() || g->in_flight.has_value() || g->sending > 0;
    o["stops"] = g->user_stops;
    o["agents"] = agents_json(g->agents);
    json answer = nullptr;
    for (const Turn& t : g->turns) {
        if (!t.answering || t.stopped || t.dropped) continue;
        const TurnView v = view_of(t);
        answer = json::object();
        answer["id"] = v.id;
        answer["answer_id"] = v.answer_id;
        answer["session_id"] = v.session_id ? json(*v.session_id) : json(nullptr);
        answer["agent_id"] = t.agent_id;
        answer["started_at"] = v.started_at;
        answer["text"] = t.text;
        answer["pieces"] = t.pieces;
        break;
    }
    o["answer"] = std::move(answer);
    return o;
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

void register_rirova_commands(Registry& reg) {
    reg.add_async("send_message", {arg::text("message"), arg::opt_text("sessionId"), arg::opt_u64("stopsSeen")},
                  send_message);
    register_queue_commands(reg);
    reg.add_async("set_model", {arg::text("model")}, set_model);
    reg.add("get_available_models", {}, get_available_models);
    reg.add_store("get_current_model", {}, get_current_model);
    reg.add_async("set_agent_mode", {arg::text("mode")}, set_agent_mode);
    reg.add_store("get_agent_mode", {}, get_agent_mode);
    reg.add_async("stop_all_agents", {}, stop_all_agents);
    reg.add("get_agent_status", {}, get_agent_status);
    reg.add("get_turn_state", {}, get_turn_state);
    reg.add_async("init_sticky_context", {}, init_sticky_context);
}

} // namespace velmora
