// The knowledge commands of the session state, the keywords and the hints; the entry commands are in
// entries.cpp.
#include <fmt/format.h>

#include "knowledge/internal.hpp"
#include "lib/async.hpp"

namespace velmora {

namespace kb {

namespace {

Result<json> reset_kb_session(App&, const Args&) {
    reset_kb_session_state();
    return json("Session-Topic zurückgesetzt");
}

Result<json> invalidate_kb_cache(App&, const Args&) {
    return json(fmt::format("{} Cache-Eintraege geloescht", hint_cache().invalidate()));
}

// The guard that lock() returns lives until the end of the full expression, so the status is read
// and turned into JSON under the lock.
Result<json> get_kb_session_status(App&, const Args&) { return json(kb_session().lock()->status()); }

Result<json> extract_message_keywords(App&, const Args& a) {
    return json(extract_keywords(a.text("message"), knowledge_tables()));
}

// Takes its arguments by value, so the coroutine frame keeps its own copy across the co_await.
runtime::Task<Result<JsonReply>> get_session_hints(App&, Args a) {
    auto r = co_await session_hints_async(a.opt<std::string>("projectName"));
    if (!r) co_return err(r.error());
    co_return json(*r);
}

Result<json> get_tool_hints(App&, const Args& a) {
    auto r = find_tool_hints(a.text("tool"), a.opt<std::string>("command"), a.opt<std::string>("context"));
    if (!r) return err(r.error());
    json list = json::array();
    for (const auto& e : *r) list.push_back(e.to_json());
    return list;
}

Result<json> format_tool_hints(App&, const Args& a) {
    const std::string& tool = a.text("tool");
    auto r = find_tool_hints(tool, a.opt<std::string>("command"), a.opt<std::string>("context"));
    if (!r) return err(r.error());
    // Without a match the reply is an empty string, not a block with nothing in it, and the
    // renderer is not called.
    return json(r->empty() ? std::string() : render_tool_hints(tool, *r));
}

} // namespace

// The handler is kept in the returned closure, not in the coroutine frame, so the closure has to
// outlive the tasks it starts.
AsyncHandler on_knowledge_lane(Handler handler) {
    return [handler = std::move(handler)](App& app, Args a) -> runtime::Task<Result<JsonReply>> {
        const auto limit = lane_start_limit();
        // The result is nested: an empty outer value means the limit ran out, and the text below
        // reports that. Otherwise the handler's own Result, success or error, goes out unchanged.
        auto r = co_await run_on_within(knowledge_executor(), limit, [&] { return handler(app, a); });
        if (r) co_return std::move(*r);
        co_return err(connection_error(fmt::format(
            "alle {} Verbindungen zur Wissensbasis sind belegt, keine wurde innerhalb von {} frei", kKnowledgeThreads,
            limit_text(limit))));
    };
}

void register_hint_commands(Registry& reg) {
    reg.add("reset_kb_session", {}, reset_kb_session);
    reg.add("invalidate_kb_cache", {}, invalidate_kb_cache);
    reg.add("get_kb_session_status", {}, get_kb_session_status);
    reg.add("extract_message_keywords", {arg::text("message")}, extract_message_keywords);
    // Registered without on_knowledge_lane because session_hints_async moves its database part to
    // the knowledge threads itself and can answer a cached query without them.
    reg.add_async("get_session_hints", {arg::opt_text("projectName")}, get_session_hints);
    const std::vector<ArgSpec> tool_args{arg::text("tool"), arg::opt_text("command"), arg::opt_text("context")};
    reg.add_async("get_tool_hints", tool_args, on_knowledge_lane(get_tool_hints));
    reg.add_async("format_tool_hints", tool_args, on_knowledge_lane(format_tool_hints));
}

} // namespace kb

void register_knowledge_commands(Registry& reg) {
    kb::register_entry_commands(reg);
    kb::register_hint_commands(reg);
}

} // namespace velmora
