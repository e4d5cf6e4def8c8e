// Handlers of the store commands on settings, messages, projects, monitor events, the error tracker and
// the database statistics. The session commands live in session/session_commands.cpp.
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "db/row.hpp"
#include "db/store.hpp"
#include "db/store_util.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace velmora {

using store::limit_or;
using store::with_db;

namespace {

// ---- settings ----

void register_settings(Registry& reg) {
    // A key without a setting is answered with null, which the caller can tell apart from an empty
    // text.
    reg.add_store("get_setting", {arg::text("key")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) { return opt_json(db.get_setting(a.text("key"))); });
    });
    reg.add_store("set_setting", {arg::text("key"), arg::text("value")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            db.set_setting(a.text("key"), a.text("value"));
            return json(nullptr);
        });
    });
    reg.add_store("get_all_settings", {}, [](App& app, const Args&) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            auto st = db.prepare("SELECT key, value FROM settings");
            // Starting from an object makes an empty table reply {} and not null.
            json out = json::object();
            while (st.step()) {
                // Both columns are read strictly: one NULL or non-text key or value fails the
                // whole command instead of leaving that setting out.
                std::string key = sql::col_text(st, 0);
                out[key] = sql::col_text(st, 1);
            }
            return out;
        });
    });
}

// ---- messages and compaction ----

constexpr size_t kCompactEntryBytes = 200;

// Builds the text that stands in for the folded messages: a heading with their number, then one
// "[role] content" entry per message in the order given. Two entries come out as "[user] Hi", a
// blank line, "---", a blank line, "[assistant] Hello". The separator is written before each entry
// except the first, so none trails at the end.
std::string compaction_summary(const std::vector<std::pair<std::string, std::string>>& folded) {
    std::string out = fmt::format("📦 **Kompaktierter Kontext** ({} Nachrichten)\n\n", folded.size());
    bool first = true;
    for (const auto& [role, content] : folded) {
        if (!first) out += "\n\n---\n\n";
        first = false;
        out += '[';
        out += role;
        out += "] ";
        // The limit counts bytes, not characters, so text with umlauts or emoji reaches it sooner.
        // An entry of 200 bytes is kept whole; one of 201 bytes is shortened and marked with
        // "...", which comes on top of the limit.
        if (content.size() <= kCompactEntryBytes) {
            out += content;
        } else {
            // A plain cut at byte 200 could split a multi-byte UTF-8 character, and the summary
            // would then fail the strict text check when it is read back.
            out += cut_at_char_boundary(content, kCompactEntryBytes);
            out += "...";
        }
    }
    return out;
}

void register_messages(Registry& reg) {
    reg.add_store("save_message", {arg::record<ChatMessage>("message")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            db.save_message(a.get<ChatMessage>("message"));
            return json(nullptr);
        });
    });
    // With a limit: the session's last messages (still in time order) and how many it holds in all, so a
    // long session can be shown from its end before the rest is read.
    reg.add_store("load_messages", {arg::text("sessionId"), arg::opt_u64("limit")},
            [](App& app, const Args& a) -> Result<JsonReply> {
                const std::string& session_id = a.text("sessionId");
                const auto limit = a.opt<uint64_t>("limit");
                return with_db<JsonReply>(app, [&](const Database& db) {
                    // The reply has two shapes. Without a limit it is a bare array of messages;
                    // with one it is an object holding "messages" and "total". Callers have to
                    // expect the shape that matches what they sent.
                    if (!limit) {
                        auto st = db.prepare("SELECT id, session_id, role, content, model, agent_id, timestamp\n"
                                             "FROM messages WHERE session_id = ?1 ORDER BY timestamp ASC");
                        st.bind(1, session_id);
                        return rows_as_json_text<ChatMessage>(st);
                    }
                    // The total is counted over the whole session, separately from the limited
                    // query, so the caller can tell whether older messages remain.
                    auto count = db.prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?1");
                    count.bind(1, session_id);
                    // An ungrouped COUNT(*) yields exactly one row, even for an unknown session,
                    // so the result of step() needs no check.
                    count.step();
                    const uint64_t total = sql::col_u64(count, 0);
                    // rowid breaks ties of equal times as the index does for the whole list
                    auto st = db.prepare("SELECT id, session_id, role, content, model, agent_id, timestamp FROM (\n"
                                         "SELECT *, rowid AS r FROM messages WHERE session_id = ?1\n"
                                         "ORDER BY timestamp DESC, rowid DESC LIMIT ?2)\n"
                                         "ORDER BY timestamp ASC, r ASC");
                    // The inner query takes the newest rows and the outer one turns them back into
                    // time order. For messages m1 to m5 and a limit of 2, the inner part picks m5
                    // and m4, and the reply lists m4, m5 with a total of 5.
                    st.bind(1, session_id);
                    st.bind(2, store::limit_or(limit, 0));
                    // The rows go straight into JSON text, one record at a time, without first
                    // building a JSON tree of a possibly long history.
                    JsonWriter w;
                    w.begin_object().key("messages").begin_array();
                    while (st.step()) ChatMessage::from_row(st).write(w);
                    w.end_array().field("total", total).end_object();
                    return JsonReply(std::move(w));
                });
            });
    reg.add_store("clear_messages", {arg::text("sessionId")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            auto st = db.prepare("DELETE FROM messages WHERE session_id = ?1");
            st.bind(1, a.text("sessionId"));
            // Deleting from a session without messages is not an error; the reply is null either
            // way.
            st.run();
            return json(nullptr);
        });
    });
    reg.add_store("compact_session", {arg::text("sessionId"), arg::opt_u64("keepLast")},
            [](App& app, const Args& a) -> Result<json> {
                const std::string& session_id = a.text("sessionId");
                // The number of newest messages left untouched, 30 unless the caller says
                // otherwise. With 0 the whole session is folded into the summary.
                const uint64_t keep_last = a.opt<uint64_t>("keepLast").value_or(30);
                return with_db(app, [&](const Database& db) -> json {
                    auto count_st = db.prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?1");
                    count_st.bind(1, session_id);
                    count_st.step();
                    const uint64_t count = sql::col_u64(count_st, 0);
                    // The count was stepped only to its row, not to its end. Resetting it ends
                    // that read before the deletes and the commit below.
                    count_st.reset();
                    // Besides skipping short sessions, this keeps the unsigned subtraction below
                    // from wrapping around. The reply is the number of messages folded, so 0 means
                    // nothing changed.
                    if (count <= keep_last) return 0;

                    auto sel = db.prepare("SELECT id, role, content FROM messages\n"
                                          "WHERE session_id = ?1\n"
                                          "ORDER BY timestamp ASC\n"
                                          "LIMIT ?2");
                    sel.bind(1, session_id);
                    // Selects the oldest messages, those beyond the ones to keep: with 45 messages
                    // and 30 to keep, the first 15 in time order are folded.
                    sel.bind(2, static_cast<int64_t>(count - keep_last));
                    std::vector<std::string> ids;
                    std::vector<std::pair<std::string, std::string>> folded;
                    while (sel.step()) {
                        // The ids are remembered so that the delete removes exactly the rows whose
                        // text went into the summary, whatever a second query by time might
                        // select.
                        ids.push_back(sql::col_text(sel, 0));
                        folded.emplace_back(sql::col_text(sel, 1), sql::col_text(sel, 2));
                    }
                    // With no ids there would be nothing to delete, and a summary of zero messages
                    // would be stored.
                    if (ids.empty()) return 0;

                    const std::string summary = compaction_summary(folded);
                    std::string placeholders;
                    // One question mark per id: three ids give "?,?,?". Only these marks are
                    // formatted into the SQL; the ids themselves are bound as values, so quotes in
                    // them cannot alter the statement.
                    for (size_t i = 0; i < ids.size(); ++i) placeholders += i ? ",?" : "?";

                    // Deleting the folded messages and writing their summary succeed or fail together, so a
                    // failed summary never loses the messages it was meant to replace.
                    Transaction tx(db);
                    auto del = db.prepare(fmt::format("DELETE FROM messages WHERE id IN ({})", placeholders));
                    // SQLite numbers parameters from 1 while the vector starts at 0.
                    for (size_t i = 0; i < ids.size(); ++i) del.bind(static_cast<int>(i + 1), ids[i]);
                    del.run();
                    // The summary is saved as a system message of the same session. Its epoch
                    // timestamp sorts it ahead of the kept messages, which carry later times, so a
                    // load in time order shows the summary first and the recent conversation after
                    // it.
                    db.save_message(ChatMessage{new_uuid(), session_id, "system", summary, std::nullopt,
                                                std::nullopt, "1970-01-01T00:00:00Z"});
                    tx.commit();

                    // Logged after the commit, so the line appears only for a compaction that was
                    // stored.
                    logf("📦 Session {} kompaktiert: {} Nachrichten zusammengefasst", shown(session_id), ids.size());
                    return ids.size();
                });
            });
}

// ---- projects ----

namespace {
// Returns the message to show when the path cannot serve as a project folder, or nothing when it
// is an existing directory. A symbolic link is followed, so a link to a directory is accepted.
std::optional<std::string> project_folder_error(const std::string& dir) {
    std::error_code ec;
    // The operating system reads a path only up to its first NUL. A path of "/srv/app", a NUL and
    // more text would be tested as "/srv/app" although the stored value differs, so such a path is
    // refused without asking the file system.
    const bool has_nul = dir.find('\0') != std::string::npos;
    // A default file_status has the type none, which exists() reports as false. The overload
    // taking an error code does not throw on file system errors; a path whose status cannot be
    // determined also gives none and is reported as nonexistent.
    const auto st = has_nul || dir.empty() ? std::filesystem::file_status{} : std::filesystem::status(dir, ec);
    if (dir.empty() || has_nul || !std::filesystem::exists(st))
        return fmt::format("Projektverzeichnis {} existiert nicht", debug_str(shown(dir)));
    if (!std::filesystem::is_directory(st))
        return fmt::format("Projektverzeichnis {} ist kein Verzeichnis", debug_str(shown(dir)));
    return std::nullopt;
}
} // namespace

void register_projects(Registry& reg) {
    reg.add_store("list_projects", {}, [](App& app, const Args&) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            json out = json::array();
            // Each project is moved from, which selects the to_json overload that moves its texts
            // into the reply. The list is not used afterwards.
            for (auto& p : db.list_projects()) out.push_back(std::move(p).to_json());
            return out;
        });
    });
    reg.add_store("save_project", {arg::record<Project>("project")}, [](App& app, const Args& a) -> Result<json> {
        const auto& p = a.get<Project>("project");
        // the folder becomes the agent's working directory: it must be there, and be a folder
        if (auto bad = project_folder_error(p.working_dir)) return err(*bad);
        // The folder is tested before the database is touched, so a refused project leaves the
        // stored rows as they were.
        return with_db(app, [&](const Database& db) {
            auto st = db.prepare("INSERT OR REPLACE INTO projects (id, name, working_dir, rirova_md_path, "
                                 "description, last_used, created_at, session_count)\n"
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
            // Values are bound from 1 in argument order, so this list has to match the column list
            // above; swapping two texts would go unnoticed by the compiler. Optional fields
            // without a value are stored as NULL.
            st.bind_all(p.id, p.name, p.working_dir, p.rirova_md_path, p.description, p.last_used, p.created_at,
                        p.session_count);
            st.run();
            return json(nullptr);
        });
    });
    reg.add_store("delete_project", {arg::text("id")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            auto st = db.prepare("DELETE FROM projects WHERE id = ?1");
            st.bind(1, a.text("id"));
            st.run();
            return json(nullptr);
        });
    });
    reg.add_store("switch_project", {arg::text("projectId")}, [](App& app, const Args& a) -> Result<json> {
        const std::string& project_id = a.text("projectId");
        // The return type is spelled out because the lambda returns an error on one path and JSON
        // on the other.
        return with_db(app, [&](const Database& db) -> Result<json> {
            // The mark, the read and the sticky entry succeed or fail together: a switch that fails (for
            // instance before the context tables exist) leaves last_used and session_count unchanged.
            Transaction tx(db);
            auto mark = db.prepare("UPDATE projects SET last_used = datetime('now'), "
                                   "session_count = session_count + 1 WHERE id = ?1");
            mark.bind(1, project_id);
            // An unknown id matches no row and is not an SQL error; it is noticed only by the
            // lookup below.
            mark.run();

            // Read after the update and inside the same transaction, so the reply carries the new
            // last_used and the increased session_count.
            auto projects = db.list_projects();
            auto it = std::find_if(projects.begin(), projects.end(),
                                   [&](const Project& p) { return p.id == project_id; });
            // Leaves before the commit, so nothing from this switch is stored.
            if (it == projects.end()) return err(fmt::format("Projekt '{}' nicht gefunden", shown(project_id)));

            json entry = json::object();
            entry["id"] = it->id;
            entry["name"] = it->name;
            entry["working_dir"] = it->working_dir;
            auto sticky = db.prepare("INSERT OR REPLACE INTO sticky_context (key, value, priority, updated_at)\n"
                                     "VALUES ('project:current', ?1, 10, datetime('now'))");
            // Written as compact JSON on one line. The replace handler turns invalid UTF-8 into
            // the replacement character; the default handler would throw and fail the switch.
            sticky.bind(1, entry.dump(-1, ' ', false, json::error_handler_t::replace));
            // The key is fixed and the insert replaces on conflict, so the entry describes the
            // project switched to last.
            sticky.run();
            tx.commit();
            return it->to_json();
        });
    });
}

// ---- monitor events ----

#define VELMORA_MONITOR_SELECT                                                                          \
    "SELECT id, timestamp, event_type, summary, details, agent_id, session_id, duration_ms, error\n"   \
    "             FROM monitor_events "

void register_monitor(Registry& reg) {
    reg.add_store("save_monitor_event", {arg::record<MonitorEvent>("event")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            const auto& e = a.get<MonitorEvent>("event");
            // INSERT OR REPLACE overwrites a row that conflicts on a unique key as a whole:
            // optional fields the new event leaves out become NULL and do not keep their old
            // values.
            auto st = db.prepare("INSERT OR REPLACE INTO monitor_events (id, timestamp, event_type, summary, "
                                 "details, agent_id, session_id, duration_ms, error)\n"
                                 "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            st.bind_all(e.id, e.timestamp, e.event_type, e.summary, e.details, e.agent_id, e.session_id,
                        e.duration_ms, e.error);
            st.run();
            return json(nullptr);
        });
    });
    reg.add_store("load_monitor_events", {arg::opt_u64("limit")}, [](App& app, const Args& a) -> Result<JsonReply> {
        return with_db<JsonReply>(app, [&](const Database& db) {
            // The macro and the literal after it are joined at compile time, so the macro has to
            // end in a space. It selects the columns in the field order of MonitorEvent, which the
            // row reader relies on. The newest events come first.
            auto st = db.prepare(VELMORA_MONITOR_SELECT "ORDER BY timestamp DESC LIMIT ?1");
            st.bind(1, limit_or(a.opt<uint64_t>("limit"), 1000));
            return rows_as_json_text<MonitorEvent>(st);
        });
    });
    reg.add_store("load_monitor_events_by_type", {arg::text("eventType"), arg::opt_u64("limit")},
            [](App& app, const Args& a) -> Result<JsonReply> {
                return with_db<JsonReply>(app, [&](const Database& db) {
                    // The type is compared for exact equality, and the limit applies after this
                    // filter, so events of other types do not use it up.
                    auto st = db.prepare(VELMORA_MONITOR_SELECT
                                         "WHERE event_type = ?1 ORDER BY timestamp DESC LIMIT ?2");
                    st.bind(1, a.text("eventType"));
                    st.bind(2, limit_or(a.opt<uint64_t>("limit"), 500));
                    return rows_as_json_text<MonitorEvent>(st);
                });
            });
    reg.add_store("clear_all_monitor_events", {}, [](App& app, const Args&) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            auto count = db.prepare("SELECT COUNT(*) FROM monitor_events");
            count.step();
            // Counted before the delete, since the table is empty afterwards; the number is both
            // logged and returned.
            const uint64_t n = sql::col_u64(count, 0);
            db.prepare("DELETE FROM monitor_events").run();
            logf("🗑️ {} Monitor-Events gelöscht", n);
            return json(n);
        });
    });
    reg.add_store("get_monitor_stats", {}, [](App& app, const Args&) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            // One row per event type that occurs, replied as pairs such as [["error", 4], ["tool",
            // 12]]. Types without events do not appear, and an empty table gives an empty array.
            auto st = db.prepare("SELECT event_type, COUNT(*) FROM monitor_events GROUP BY event_type");
            json out = json::array();
            while (st.step()) out.push_back(json::array({sql::col_text(st, 0), sql::col_u64(st, 1)}));
            return out;
        });
    });
}

// ---- error tracker ----

void register_error_tracker(Registry& reg) {
    reg.add_store("track_error", {arg::text("errorHash"), arg::text("errorMessage"), arg::text("tool")},
            [](App& app, const Args& a) -> Result<json> {
                const std::string& hash = a.text("errorHash");
                const std::string& message = a.text("errorMessage");
                return with_db(app, [&](const Database& db) -> json {
                    // Taken once, so that a new error gets identical first_seen and last_seen
                    // values; the insert below binds it to both through ?4.
                    const std::string now = now_local();
                    // Tries the update first and inserts only if no row had this hash. A repeat
                    // raises the count and stores the latest message, but keeps the original tool
                    // and first_seen.
                    auto upd = db.prepare("UPDATE error_tracker SET\n"
                                          "                occurrence_count = occurrence_count + 1,\n"
                                          "                last_seen = ?1,\n"
                                          "                error_message = ?2\n"
                                          "             WHERE error_hash = ?3");
                    upd.bind_all(now, message, hash);
                    upd.run();
                    // This must be read before another insert, update or delete runs on the
                    // connection, because SQLite keeps only the count of the latest one.
                    if (db.conn().changes() > 0) {
                        auto sel = db.prepare(
                            "SELECT occurrence_count, kb_pattern_id FROM error_tracker WHERE error_hash = ?1");
                        sel.bind(1, hash);
                        if (!sel.step()) throw sql::SqlError("Query returned no rows", SQLITE_DONE);
                        // The reply is a pair of the new count and the linked pattern id or null.
                        // A first sighting gives [1, null]; a second one gives [2, null], or [2,
                        // 7] if pattern 7 was linked in between.
                        return json::array({sql::col_i32(sel, 0), opt_json(sql::col_opt_i64(sel, 1))});
                    }
                    auto ins = db.prepare("INSERT INTO error_tracker (error_hash, error_message, tool, "
                                          "occurrence_count, first_seen, last_seen)\n"
                                          "                 VALUES (?1, ?2, ?3, 1, ?4, ?4)");
                    ins.bind_all(hash, message, a.text("tool"), now);
                    ins.run();
                    return json::array({1, nullptr});
                });
            });
    reg.add_store("set_error_kb_pattern", {arg::text("errorHash"), arg::i64("kbPatternId")},
            [](App& app, const Args& a) -> Result<json> {
                return with_db(app, [&](const Database& db) {
                    // Links an already tracked error to a pattern, which track_error then returns
                    // on the next repeat. A hash that is not tracked changes no row and still gets
                    // the null reply.
                    auto st = db.prepare("UPDATE error_tracker SET kb_pattern_id = ?1 WHERE error_hash = ?2");
                    st.bind_all(a.get<int64_t>("kbPatternId"), a.text("errorHash"));
                    st.run();
                    return json(nullptr);
                });
            });
    reg.add_store("get_error_stats", {arg::opt_u64("limit")}, [](App& app, const Args& a) -> Result<json> {
        return with_db(app, [&](const Database& db) {
            auto st = db.prepare("SELECT error_hash, error_message, tool, occurrence_count, kb_pattern_id\n"
                                 "             FROM error_tracker\n"
                                 "             ORDER BY occurrence_count DESC\n"
                                 "             LIMIT ?1");
            st.bind(1, limit_or(a.opt<uint64_t>("limit"), 20));
            json out = json::array();
            // Each row becomes an array of five values without names, so the caller depends on
            // their order: hash, message, tool, count, pattern id or null. The most frequent
            // errors come first.
            while (st.step())
                out.push_back(json::array({sql::col_text(st, 0), sql::col_text(st, 1), sql::col_text(st, 2),
                                           sql::col_i32(st, 3), opt_json(sql::col_opt_i64(st, 4))}));
            return out;
        });
    });
}

// ---- database statistics ----

Result<json> db_stats(App& app, const Args&) {
    return with_db(app, [&](const Database& db) {
        // Runs a query that yields a single number and reads its first column. The statement is
        // local, so it is released before the next query starts. A negative or non-integer result
        // throws, as does a table that does not exist, and then no partial statistics are
        // returned.
        auto one = [&](const char* sql) {
            auto st = db.prepare(sql);
            if (!st.step()) throw sql::SqlError("Query returned no rows", SQLITE_DONE);
            return sql::col_u64(st, 0);
        };
        json out = json::object();
        out["permissions"] = one("SELECT COUNT(*) FROM permissions");
        out["audit_entries"] = one("SELECT COUNT(*) FROM audit_log");
        out["memory_entries"] = one("SELECT COUNT(*) FROM memory");
        out["patterns"] = one("SELECT COUNT(*) FROM patterns");
        const uint64_t pages = one("PRAGMA page_count");
        const uint64_t page_size = one("PRAGMA page_size");
        // Multiplied before dividing, so that pages smaller than 1024 bytes still count: 3 pages
        // of 512 bytes give 1536 / 1024 = 1, whereas 512 / 1024 first would give 0. The result is
        // rounded down to whole units of 1024 bytes.
        out["db_size_kb"] = pages * page_size / 1024;
        return out;
    });
}

} // namespace

void register_store_commands(Registry& reg) {
    register_settings(reg);
    register_messages(reg);
    register_projects(reg);
    register_monitor(reg);
    register_error_tracker(reg);
    reg.add_store("get_db_stats", {}, db_stats);
    // Shares the handler of get_db_stats, so both commands give the same reply; the handler itself
    // only runs queries.
    reg.add_store("init_database", {}, db_stats);
}

} // namespace velmora
