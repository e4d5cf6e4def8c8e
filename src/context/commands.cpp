// The context commands of the command bridge.
#include "context/context.hpp"
#include "context/context_internal.hpp"
#include "db/database.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace velmora {

using namespace context_detail;

namespace {

// OR REPLACE acts on a uniqueness conflict, so overwriting an entry relies on the schema keeping
// key unique. The whole row is replaced: setting an entry of priority 1 again without a priority
// moves it to 2.
Result<json> set_sticky_context(App& app, const Args& a) {
    const auto& key = a.text("key");
    const auto& value = a.text("value");
    int32_t priority = a.opt<int32_t>("priority").value_or(2);
    auto db = database_or_throw(app);
    auto g = db->lock();
    // The schema step must come before the statement is prepared, since preparing against a
    // missing table fails. It runs under the same lock as the statement, as in the other commands
    // that call it.
    ensure_context_schema(g->conn());
    g->prepare("INSERT OR REPLACE INTO sticky_context (key, value, priority, updated_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(key, value, priority, now_local())
        .run();
    logf("📌 Sticky Context gesetzt: {}", shown(key));
    return json(nullptr);
}

// Runs without the schema on purpose: removing from a database that never had the table is an error.
Result<json> remove_sticky_context(App& app, const Args& a) {
    // The key must match exactly. A key that has no row deletes nothing and still answers with
    // success.
    const auto& key = a.text("key");
    auto db = database_or_throw(app);
    auto g = db->lock();
    g->prepare("DELETE FROM sticky_context WHERE key = ?1").bind_all(key).run();
    logf("🗑️ Sticky Context entfernt: {}", shown(key));
    return json(nullptr);
}

// Replies with the raw entries as [key, value, priority] triples in ascending priority, whereas
// get_sticky_context replies with the view built from the same entries.
Result<json> list_sticky_context(App& app, const Args&) {
    auto db = database_or_throw(app);
    auto g = db->lock();
    ensure_context_schema(g->conn());
    json out = json::array();
    for (const auto& e : load_sticky_entries(g->conn())) out.push_back(json::array({e.key, e.value, e.priority}));
    return out;
}

Result<json> get_sticky_context(App& app, const Args&) {
    auto db = database_or_throw(app);
    auto g = db->lock();
    ensure_context_schema(g->conn());
    return build_sticky_view(load_sticky_entries(g->conn())).to_json();
}

// A failing archive query counts as a session without rows.
ProjectContext project_context_of(const sql::Connection& conn, const std::string& session_id) {
    ProjectContext ctx;
    try {
        if (auto row = load_latest_archive_entry(conn, session_id)) {
            ctx.decisions = std::move(row->decisions);
            ctx.open_todos = std::move(row->open_questions);
            ctx.key_insights = std::move(row->key_insights);
        }
    } catch (const sql::SqlError&) {
    }
    return ctx;
}

// Joins the critical and the project block under one lock, so both come from the same state of the
// database. Without a sessionId the project part is empty, and the reply holds just the sticky
// part.
Result<json> get_full_context(App& app, const Args& a) {
    auto session_id = a.opt<std::string>("sessionId");
    auto db = database_or_throw(app);
    auto g = db->lock();
    ensure_context_schema(g->conn());
    auto view = build_sticky_view(load_sticky_entries(g->conn()));
    ProjectContext ctx = session_id ? project_context_of(g->conn(), *session_id) : ProjectContext{};
    std::string critical = render_critical_context(view);
    std::string project = render_project_context(ctx);
    // The blank line goes in only between two non-empty blocks. With one block that block is
    // returned alone, and with none the reply is an empty string, not null.
    if (!critical.empty() && !project.empty()) return json(critical + "\n\n" + project);
    return json(critical.empty() ? project : critical);
}

// A session that was never archived is no error: it answers with empty lists.
Result<json> get_project_context(App& app, const Args& a) {
    auto db = database_or_throw(app);
    auto g = db->lock();
    ensure_context_schema(g->conn());
    return project_context_of(g->conn(), a.text("sessionId")).to_json();
}

// Scanning comes before the database is locked, so text that is not a JSON array returns its error
// with nothing written, and a long conversation does not block other users of the database. Each
// successful call adds a new row under a fresh id.
Result<json> extract_context_before_compacting(App& app, const Args& a) {
    auto entry = extract_archive(a.text("sessionId"), a.text("messagesJson"), now_local());
    if (!entry) return err(entry.error());
    const auto& e = *entry;
    auto db = database_or_throw(app);
    auto g = db->lock();
    ensure_context_schema(g->conn());
    // Stored row and reply share this one object: each list is dumped to its own JSON text for its
    // column, and the caller receives the same lists unserialised.
    json row = e.to_json();
    // A failed insert is answered with the store's text, so the caller does not take the archive as saved.
    g->prepare("INSERT INTO compacting_archive (id, session_id, extracted_at, decisions, open_questions, "
               "key_insights, mentioned_files, mentioned_tools) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind_all(new_uuid(), e.session_id, e.extracted_at, row["decisions"].dump(), row["open_questions"].dump(),
                  row["key_insights"].dump(), row["mentioned_files"].dump(), row["mentioned_tools"].dump())
        .run();
    logf("📦 Kontext extrahiert: {} Entscheidungen, {} TODOs, {} Dateien", e.decisions.size(),
         e.open_questions.size(), e.mentioned_files.size());
    return row;
}

// Adds one row per reported failure and keeps earlier ones. The texts are stored as received;
// shown is applied only for the log line.
Result<json> log_context_failure(App& app, const Args& a) {
    const auto& type = a.text("contextType");
    const auto& expected = a.text("expected");
    const auto& actual = a.text("actual");
    auto db = database_or_throw(app);
    auto g = db->lock();
    ensure_context_schema(g->conn());
    g->prepare("INSERT INTO context_failures (id, session_id, timestamp, context_type, expected, actual) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all(new_uuid(), a.text("sessionId"), now_local(), type, expected, actual)
        .run();
    logf("⚠️ Context-Failure geloggt: {} (erwartet: {}, tatsächlich: {})", shown(type), shown(expected),
         shown(actual));
    return json(nullptr);
}

} // namespace

// The argument names declared here are the ones the handlers look up, so both must change
// together. sessionId is required for the project context but optional for the full one, which can
// do without an archive.
void register_context_commands(Registry& reg) {
    reg.add_store("set_sticky_context", {arg::text("key"), arg::text("value"), arg::opt_i32("priority")},
            set_sticky_context);
    reg.add_store("remove_sticky_context", {arg::text("key")}, remove_sticky_context);
    reg.add_store("list_sticky_context", {}, list_sticky_context);
    reg.add_store("get_sticky_context", {}, get_sticky_context);
    reg.add_store("get_project_context", {arg::text("sessionId")}, get_project_context);
    reg.add_store("extract_context_before_compacting", {arg::text("sessionId"), arg::text("messagesJson")},
            extract_context_before_compacting);
    reg.add_store("log_context_failure",
            {arg::text("sessionId"), arg::text("contextType"), arg::text("expected"), arg::text("actual")},
            log_context_failure);
    reg.add_store("get_full_context", {arg::opt_text("sessionId")}, get_full_context);
}

} // namespace velmora
