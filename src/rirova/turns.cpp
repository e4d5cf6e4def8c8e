// The turns of the bridge: finding the turn of an event, closing turns, a deleted session's turns, and the
// running answer when the app quits.
#include "rirova/turns.hpp"

#include <time.h>

#include <algorithm>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "db/database.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "rirova/queue.hpp"

namespace velmora {

namespace {

std::optional<std::string> request_of(const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto r = payload.find("requestId");
    if (r == payload.end() || !r->is_string()) return std::nullopt;
    return r->get<std::string>();
}

std::deque<Turn>::iterator find_turn(RirovaState& s, const std::string& id) {
    return std::find_if(s.turns.begin(), s.turns.end(), [&](const Turn& t) { return t.request_id == id; });
}

} // namespace

bool has_visible_text(const std::string& s) {
    return s.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

// The chat's own time form for what it stores ("2026-01-01T12:00:00.000Z"), so the kept answer sorts among
// the messages the chat saved.
std::string chat_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

TurnView view_of(const Turn& t) {
    return TurnView{t.request_id, t.answer_id, t.started ? chat_timestamp(t.started_at) : std::string(),
                    t.dropped ? std::nullopt : t.session_id};
}

Turn* turn_of(RirovaState& s, const json& payload) {
    if (auto id = request_of(payload)) {
        auto it = find_turn(s, *id);
        if (it == s.turns.end()) return nullptr;
        s.turns.erase(s.turns.begin(), it);
        return &s.turns.front();
    }
    return s.turns.empty() ? nullptr : &s.turns.front();
}

json with_turn(const json& payload, const std::optional<TurnView>& turn) {
    if (!turn || !payload.is_object()) return payload;
    json t = json::object();
    t["id"] = turn->id;
    // Every window that shows the answer stores it under this id: a second save of it is no second row.
    if (!turn->answer_id.empty()) t["answer_id"] = turn->answer_id;
    // ... and with this time, so it sorts where its stream began, however late a window saves it
    if (!turn->started_at.empty()) t["started_at"] = turn->started_at;
    t["session_id"] = turn->session_id ? json(*turn->session_id) : json(nullptr);
    json out = payload;
    out["turn"] = std::move(t);
    return out;
}

void end_turns(RirovaState& s, const json& payload) {
    if (auto id = request_of(payload)) {
        auto it = find_turn(s, *id);
        if (it != s.turns.end()) s.turns.erase(s.turns.begin(), it + 1);
        return;
    }
    // Without a name: the end of the oldest answer, or the answer to a stop that found nothing running. The
    // turns that stop ended get no event of their own.
    if (!s.turns.empty() && s.turns.front().started) s.turns.pop_front();
    std::erase_if(s.turns, [](const Turn& t) { return t.stopped; });
}

void drop_turns_of_session(App& app, const std::string& session_id) {
    auto st = app.state<RirovaState>();
    if (!st) return;
    std::vector<std::string> stop_for;
    {
        auto g = st->lock();
        // A message of it still in send_message's waits is not sent once they end.
        if (std::find(g->deleted_sessions.begin(), g->deleted_sessions.end(), session_id) == g->deleted_sessions.end())
            g->deleted_sessions.push_back(session_id);
        if (drop_queue_of_session(*g, session_id)) emit_queue_of(app, *g, session_id);
        for (Turn& t : g->turns) {
            if (t.dropped || t.session_id != session_id) continue;
            t.session_id.reset();
            t.dropped = true;
            // Each of its messages is stopped by name: the bridge ends it if it runs and drops it if it waits,
            // and the other sessions' messages go on.
            if (!t.stopped) {
                t.stop_sent = true;
                stop_for.push_back(t.request_id);
            }
        }
    }
    for (const auto& id : stop_for) {
        logf("⏹️ Session gelöscht: ihre laufende Antwort wird gestoppt ({})", shown(id));
        (void)queue_bridge_command(app, "stop", id, std::nullopt, std::nullopt, nullptr);
    }
}

void stop_turns_at_exit(App& app) {
    auto st = app.state<RirovaState>();
    if (!st) return;
    // First: nothing waiting goes out from here on (the stop's end would release it), and it is kept instead.
    keep_queue_at_exit(app);
    struct Partial {
        std::string session_id, agent_id, text, answer_id;
        std::chrono::system_clock::time_point started_at;
    };
    std::vector<Partial> partials;
    bool open = false;
    {
        auto g = st->lock();
        open = g->stdin && !g->turns.empty();
        for (const Turn& t : g->turns)
            if (t.answering && !t.stopped && !t.dropped && t.session_id && has_visible_text(t.text))
                partials.push_back({*t.session_id, t.agent_id, t.text, t.answer_id, t.started_at});
    }
    if (!open) return;
    log_line("⏹️ App wird beendet: laufende Antworten werden gestoppt");
    // The stop goes out first, so the agent stops spending while the partial answers are stored.
    auto written = std::make_shared<std::promise<void>>();
    auto out = written->get_future();
    const bool queued =
        queue_bridge_command(app, "stop", "", std::nullopt, std::nullopt, [written](Result<std::string>) {
            written->set_value();
        }).ok();
    if (auto db = app.state<Database>(); db && !partials.empty()) {
        auto g = db->lock();
        for (const auto& p : partials) {
            // under the answer's own id: a window that kept it as well replaces this row instead of adding one
            ChatMessage m{p.answer_id.empty() ? new_uuid() : p.answer_id,
                          p.session_id,
                          "assistant",
                          p.text + kStoppedMark,
                          std::nullopt,
                          p.agent_id.empty() ? std::nullopt : std::optional<std::string>(p.agent_id),
                          chat_timestamp(p.started_at)};
            try {
                g->save_message(m);
                logf("💾 Angefangene Antwort gespeichert: Session {} ({} Bytes)", shown(p.session_id), p.text.size());
            } catch (const std::exception& e) {
                logf("⚠️ Angefangene Antwort konnte nicht gespeichert werden: {}", shown(e.what(), kShownLineBytes));
            }
        }
    }
    if (queued) (void)out.wait_for(std::chrono::seconds(1));
}

} // namespace velmora
