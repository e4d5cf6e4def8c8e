/*
 * Serves the hook commands: firing events, listing hooks, switching them on and off, and reading
 * back the record of firings. Firing runs no hook code here; it notes which enabled hooks are
 * bound to an event, appends a record for each and tells the front end. Single and batch firing
 * both check their input first and then go through fire, which does the recording and emitting.
 * Hooks and records live in one HookManager shared through the App, and the handlers touch it only
 * under its lock.
 */
#include "hooks/hooks.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

// The views point at string literals from the table below, so copies of this struct stay valid for
// the whole run.
struct HookEventInfo {
    std::string_view name;
    std::string_view front_end_event; // empty: none of its own
};

// Only events in this table can be fired; ContextFailure and AgentStarted reach the front end
// through "hook-fired" alone.
constexpr std::array<HookEventInfo, 7> kHookEvents{{
    {"SessionStart", "hook-session-start"},
    {"PreToolUse", "hook-pre-tool-use"},
    {"PostToolUse", "hook-post-tool-use"},
    {"BeforeCompacting", "hook-before-compacting"},
    {"AfterCompacting", "hook-after-compacting"},
    {"ContextFailure", ""},
    {"AgentStarted", ""},
}};

// The match is exact, case included: "sessionstart" gives nullopt, which the callers turn into an
// error.
std::optional<HookEventInfo> parse_hook_event(const std::string& name) {
    for (const auto& e : kHookEvents)
        if (e.name == name) return e;
    return std::nullopt;
}

json hook_json(const Hook& h) {
    json o = json::object();
    o["name"] = h.name;
    o["event"] = h.event;
    o["enabled"] = h.enabled;
    o["description"] = h.description;
    return o;
}

json execution_json(const HookExecution& e) {
    json o = json::object();
    o["timestamp"] = e.timestamp;
    o["event"] = e.event;
    o["hook_name"] = e.hook_name;
    o["duration_ms"] = e.duration_ms;
    o["success"] = e.success;
    o["summary"] = e.summary;
    return o;
}

// Never returns null: a missing manager ends the command with a CommandError, so callers
// dereference the result unchecked.
std::shared_ptr<Managed<HookManager>> manager(App& app) {
    auto m = app.state<HookManager>();
    if (!m) throw CommandError("HookManager nicht registriert");
    return m;
}

struct Firing {
    HookEventInfo info;
    std::string summary;
    // Starts as an empty array rather than null, so a firing that reaches no hook still answers
    // with [].
    json fired = json::array();
};

// Records the firings in order under one lock (the records of each are contiguous), then tells the front end
// of each in the same order: "hook-fired" and, where the event has one, its own event.
void fire(App& app, std::vector<Firing>& firings) {
    {
        auto m = manager(app);
        auto g = m->lock();
        for (auto& f : firings) {
            auto it = g->hooks.find(std::string(f.info.name));
            // An event without hooks records nothing, but the loop below still announces it with
            // an empty list.
            if (it == g->hooks.end()) continue;
            for (const auto& h : it->second) {
                if (!h.enabled) continue;
                f.fired.push_back(h.name);
                // The duration is always 0 and success always true, since nothing is executed or
                // timed here.
                g->executions.push_back({now_utc(), std::string(f.info.name), h.name, 0, true, f.summary});
                // Dropping the oldest after each push keeps the size at the limit: with 500, the
                // 501st record pushes out the first.
                if (g->executions.size() > g->max_executions) g->executions.erase(g->executions.begin());
            }
        }
    }
    // The lock ended with the block above, so emitting does not hold up other users of the
    // manager.
    for (const auto& f : firings) {
        json payload = json::object();
        payload["event"] = f.info.name;
        payload["hooks"] = f.fired;
        payload["summary"] = f.summary;
        (void)app.emit("hook-fired", payload);
        if (!f.info.front_end_event.empty()) {
            json own = json::object();
            own["hooks"] = f.fired;
            own["payload"] = f.summary;
            (void)app.emit(std::string(f.info.front_end_event), own);
        }
    }
}

Result<json> fire_hook(App& app, const Args& a) {
    const std::string& event = a.text("event");
    auto info = parse_hook_event(event);
    if (!info) return err("Unbekanntes Hook-Event: " + shown(event));
    std::vector<Firing> one{{*info, a.text("summary")}};
    fire(app, one);
    return std::move(one.front().fired);
}

// Several firings in one call, as a burst of tool calls brings them: each as fire_hook would fire it, in
// order; the reply lists each firing's hooks. One unknown event refuses the whole call before anything fires.
// The list comes as one JSON text: a page hands a text over far more cheaply than hundreds of objects.
Result<json> fire_hooks(App& app, const Args& a) {
    auto parsed = strict_json::parse(a.text("firings"));
    if (!parsed) return err("firings ist kein JSON-Text: " + parsed.error());
    const json& list = parsed->value;
    if (!list.is_array()) return err("firings ist keine Liste");
    std::vector<Firing> firings;
    firings.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const json& f = list[i];
        // The type and key checks come first because the const operator[] used here may only be
        // given a key that exists.
        if (!f.is_object() || !f.contains("event") || !f["event"].is_string() || !f.contains("summary") ||
            !f["summary"].is_string())
            return err(fmt::format("firings[{}] ist kein Objekt mit den Texten event und summary", i));
        const std::string& event = f["event"].get_ref<const std::string&>();
        auto info = parse_hook_event(event);
        if (!info) return err("Unbekanntes Hook-Event: " + shown(event));
        firings.push_back({*info, f["summary"].get<std::string>()});
    }
    fire(app, firings);
    json out = json::array();
    // fire filled each entry in place, so out[i] belongs to list[i]; an empty list gives [].
    for (auto& f : firings) out.push_back(std::move(f.fired));
    return out;
}

Result<json> list_hooks(App& app, const Args&) {
    std::vector<Hook> copy;
    {
        auto m = manager(app);
        auto g = m->lock();
        // Hooks come out sorted by event name, since the map is ordered, and in the order they
        // were added within one event.
        for (const auto& [event, list] : g->hooks) copy.insert(copy.end(), list.begin(), list.end());
    }
    json out = json::array();
    for (const auto& h : copy) out.push_back(hook_json(h));
    return out;
}

// Changes the first hook of that name under the event and answers true, even if the flag already
// had that value; an unknown event or name answers false, not an error. Later firings see the
// change.
Result<json> set_hook_enabled(App& app, const Args& a) {
    const std::string& event = a.text("event");
    const std::string& name = a.text("hookName");
    const bool enabled = a.get<bool>("enabled");
    auto m = manager(app);
    auto g = m->lock();
    auto it = g->hooks.find(event);
    if (it == g->hooks.end()) return json(false);
    for (auto& h : it->second) {
        if (h.name == name) {
            h.enabled = enabled;
            return json(true);
        }
    }
    return json(false);
}

Result<json> get_hook_executions(App& app, const Args& a) {
    const uint64_t limit = a.opt<uint64_t>("limit").value_or(100);
    std::vector<HookExecution> copy;
    {
        auto m = manager(app);
        auto g = m->lock();
        const size_t n = g->executions.size();
        // The cast is reached only when limit is below n, so it cannot cut the value. With 500
        // records and the default of 100, the copy holds indexes 400 to 499, still oldest first; a
        // limit of 0 gives an empty list.
        const size_t take = limit < n ? static_cast<size_t>(limit) : n;
        copy.assign(g->executions.end() - static_cast<std::ptrdiff_t>(take), g->executions.end());
    }
    json out = json::array();
    for (const auto& e : copy) out.push_back(execution_json(e));
    return out;
}

} // namespace

// The std::move is only a cast; h.event is read as the key before push_back moves the hook out.
void HookManager::add_hook(Hook h) { hooks[h.event].push_back(std::move(h)); }

HookManager HookManager::with_defaults() {
    HookManager m;
    m.add_hook({"load-sticky-context", "SessionStart", "Laedt Sticky-Context bei Session-Start", true});
    m.add_hook({"inject-knowledge-hints", "PreToolUse", "Injiziert relevante KB-Eintraege vor Tool-Ausfuehrung", true});
    m.add_hook({"save-failure-pattern", "PostToolUse", "Speichert Fehler-Pattern nach fehlgeschlagenen Tools", true});
    m.add_hook({"extract-critical-context", "BeforeCompacting", "Extrahiert kritischen Kontext vor Compacting", true});
    m.add_hook({"reinject-context", "AfterCompacting", "Injiziert Sticky+Project-Context nach Compacting", true});
    return m;
}

// The argument names declared here must match those the handlers read, such as "hookName" in
// set_hook_enabled.
void register_hook_commands(Registry& reg) {
    reg.add("fire_hook", {arg::text("event"), arg::text("summary")}, fire_hook);
    reg.add("fire_hooks", {arg::text("firings")}, fire_hooks);
    reg.add("list_hooks", {}, list_hooks);
    reg.add("set_hook_enabled", {arg::text("event"), arg::text("hookName"), arg::flag("enabled")}, set_hook_enabled);
    reg.add("get_hook_executions", {arg::opt_u64("limit")}, get_hook_executions);
}

} // namespace velmora
