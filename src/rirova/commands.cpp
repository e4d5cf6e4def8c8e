// The bridge's commands: messages, models and agent modes, stopping agents, the sticky-context start.
#include <thread>

#include "context/context.hpp"
#include "db/database.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "rirova/rirova.hpp"

namespace velmora {

namespace {

constexpr const char* kModes[] = {"solo", "handlanger", "experten", "auto"};

bool bridge_registered(App& app) {
    auto st = app.state<RirovaState>();
    if (!st) return false;
    return st->lock()->stdin != nullptr;
}

// Starts the bridge when none is registered, then gives it time to come up before the first write.
Result<void> ensure_bridge(App& app, std::chrono::milliseconds settle) {
    if (bridge_registered(app)) return {};
    auto r = start_bridge(app);
    if (!r) return r;
    std::this_thread::sleep_for(settle);
    return {};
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

// The agent conversation to continue: that of the most recently updated active session (not the setting
// active_session_id, which the event reader and the front end use).
std::optional<Session> latest_active_session(const Database& db) {
    auto st = db.prepare(std::string("SELECT ") + kSessionColumns +
                         " FROM sessions WHERE status = 'active' ORDER BY updated_at DESC LIMIT 1");
    if (!st.step()) return std::nullopt;
    return Session::from_row(st);
}

Result<json> send_message(App& app, const Args& a) {
    const std::string& message = a.text("message");
    logf("📨 Nachricht empfangen: {}", cut_at_char_boundary(message, 50));
    if (auto r = ensure_bridge(app, std::chrono::milliseconds(200)); !r) return err(r.error());

    std::optional<std::string> context = build_sticky_context(app);
    if (context) logf("📌 Sticky Context geladen (~{} Token)", estimate_tokens(*context));

    if (auto hints = build_message_hints(message); hints && !hints->empty()) {
        if (!context) context = std::string();
        if (!context->empty()) *context += "\n\n";
        *context += *hints;
        logf("💡 KB-Hints an Context angehängt (~{} Bytes)", hints->size());
    }

    std::optional<std::string> resume;
    if (auto db = app.state<Database>()) {
        auto g = db->lock();
        try {
            if (auto s = latest_active_session(*g)) resume = s->rirova_session_id;
        } catch (const std::exception&) {
            resume.reset();
        }
    }
    if (resume) logf("🔗 Session fortsetzen mit Rirova-ID: {}", debug_opt(resume));

    auto sent = send_bridge_command(app, "message", message, context, resume);
    if (!sent) return err(sent.error());
    return json("Nachricht gesendet. Antwort folgt über Events.");
}

Result<json> set_choice(App& app, const std::string& value, const char* log_fmt_prefix, const char* key,
                        const char* command) {
    log_line(std::string(log_fmt_prefix) + shown(value));
    write_setting(app, key, value);
    if (auto r = ensure_bridge(app, std::chrono::milliseconds(200)); !r) return err(r.error());
    auto sent = send_bridge_command(app, command, value);
    if (!sent) return err(sent.error());
    return json(value);
}

Result<json> set_agent_mode(App& app, const Args& a) {
    const std::string& mode = a.text("mode");
    bool known = false;
    for (const char* m : kModes) known = known || mode == m;
    if (!known) return err(fmt::format("Ungültiger Modus: {}. Verfügbar: {}", shown(mode), "solo, handlanger, experten, auto"));
    return set_choice(app, mode, "🔄 Agent-Modus wechseln zu: ", "agent_mode", "set-mode");
}

Result<json> set_model(App& app, const Args& a) {
    return set_choice(app, a.text("model"), "🔄 Modell wechseln zu: ", "rirova_model", "set-model");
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

Result<json> stop_all_agents(App& app, const Args&) {
    log_line("⏹️ STOPP: Alle Agents werden gestoppt");
    (void)send_bridge_command(app, "stop", "");
    if (auto r = app.emit("agents-stopped", nullptr); !r) return err(r.error());
    return json(nullptr);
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


Result<json> init_sticky_context(App& app, const Args&) {
    log_line("📌 Initialisiere Sticky Context...");
    std::optional<std::string> sticky = build_sticky_context(app);

    uint64_t entries = 0, credentials = 0, rules = 0;
    bool has_user_info = false, has_project = false;
    if (auto db = app.state<Database>()) {
        auto g = db->lock();
        try {
            ensure_context_schema(g->conn());
            auto rows = load_sticky_entries(g->conn());
            entries = rows.size();
            for (const auto& row : rows) {
                const std::string& k = row.key;
                if (k == "user_info") has_user_info = true;
                else if (k.starts_with("cred:")) ++credentials;
                else if (k.starts_with("project:")) has_project = true;
                else if (k.starts_with("rule:")) ++rules;
            }
        } catch (const std::exception&) {
            entries = credentials = rules = 0;
            has_user_info = has_project = false;
        }
    }
    auto project = read_setting(app, "current_project_name");

    std::optional<std::string> hints;
    auto h = build_session_hints(project);
    if (!h) {
        logf("⚠️ Proaktive Hints Fehler (ignoriert): {}", h.error());
    } else if (!h->empty()) {
        logf("📋 Proaktive Session-Hints: {} Bytes", h->size());
        hints = *h;
    }

    auto summary = [&](bool loaded, uint64_t tokens) {
        json o = json::object();
        o["loaded"] = loaded;
        o["entries"] = entries;
        o["estimated_tokens"] = tokens;
        o["has_user_info"] = has_user_info;
        o["has_project"] = has_project;
        o["credentials_count"] = credentials;
        o["rules_count"] = rules;
        return o;
    };

    std::string combined;
    if (sticky && hints) combined = *sticky + "\n\n" + *hints;
    else if (sticky) combined = *sticky;
    else if (hints) combined = *hints;
    else {
        log_line("ℹ️ Kein Sticky Context konfiguriert");
        return summary(false, 0);
    }
    const uint64_t tokens = estimate_tokens(combined);
    if (auto r = ensure_bridge(app, std::chrono::milliseconds(500)); !r) return err(r.error());
    (void)send_bridge_command(app, "set-context", combined);
    logf("✅ Sticky Context geladen: {} Einträge, ~{} Token (inkl. proaktive Hints)", entries, tokens);
    return summary(true, tokens);
}

Result<json> get_current_model(App& app, const Args&) {
    return json(read_setting(app, "rirova_model").value_or("orion"));
}

Result<json> get_agent_mode(App& app, const Args&) {
    return json(read_setting(app, "agent_mode").value_or("solo"));
}

} // namespace

void register_rirova_commands(Registry& reg) {
    reg.add("send_message", {arg::text("message")}, send_message);
    reg.add("set_model", {arg::text("model")}, set_model);
    reg.add("get_available_models", {}, get_available_models);
    reg.add("get_current_model", {}, get_current_model);
    reg.add("set_agent_mode", {arg::text("mode")}, set_agent_mode);
    reg.add("get_agent_mode", {}, get_agent_mode);
    reg.add("stop_all_agents", {}, stop_all_agents);
    reg.add("get_agent_status", {}, get_agent_status);
    reg.add("init_sticky_context", {}, init_sticky_context);
}

} // namespace velmora
