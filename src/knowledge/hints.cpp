// Knowledge hints for the agent's context: message hints on every third message of a knowledge session,
// session hints (cached) for the sticky-context start, and tool hints for a starting tool action.
#include <fmt/format.h>

#include <algorithm>

#include "knowledge/internal.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace velmora::kb {

namespace {

constexpr size_t kMessageHintsShown = 3;
constexpr int32_t kMessageHintRows = 13; // the 3 shown plus 10 that may have been shown before
constexpr int32_t kSessionHintRows = 5;
// Limits the query to the newest keywords of the session, so that it follows the conversation
// instead of its beginning.
constexpr size_t kQueryKeywords = 6;
// Ends every session query, so there is something to search for even without a project name.
constexpr std::string_view kSessionFixedPhrase = "fehler workaround aktiv";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool holds(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Both hint statements must select these five columns first and in this order. What they select
// after them, such as priority or relevance, is for sorting and is not read here.
HintRow hint_row(const Row& r) {
    return HintRow{cell_i64(r, 0, "id"), cell_text(r, 1, "category"), cell_text(r, 2, "title"),
                   cell_text(r, 3, "content_preview"), cell_opt_text(r, 4, "tags")};
}

// What a hint connection gave: a connection, or the line already written and nothing to show.
std::optional<Connection> hint_connection(std::chrono::steady_clock::time_point deadline) {
    // The deadline is a fixed point in time, so whatever was spent before, such as waiting for a
    // free thread, shortens the time left to connect.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond counts as 0 and ends here without an
    // attempt to connect.
    if (left.count() <= 0) {
        log_hint_timeout();
        return std::nullopt;
    }
    // The pool is a temporary with freshly read settings; the connection is moved out of the
    // result and used after the pool is gone.
    auto got = connect_knowledge_pool().get_within(left);
    if (std::holds_alternative<Pool::Timeout>(got)) {
        log_hint_timeout();
        return std::nullopt;
    }
    if (auto* e = std::get_if<Error>(&got)) {
        logf("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: {}", shown(e->message, kShownLineBytes));
        return std::nullopt;
    }
    return std::move(std::get<Connection>(got));
}

// Rows of a hint statement, or the client's text (a row that does not fit counts as a failed statement).
Result<std::vector<HintRow>> hint_rows(Connection& c, const std::string& sql, const std::vector<Param>& params) {
    auto rows = c.query(sql, params);
    if (!rows) return err(rows.error());
    std::vector<HintRow> out;
    // Turns a misfit cell into an error result, so the callers have one failure path for the
    // statement and its rows. One bad row discards the whole list.
    try {
        for (const auto& r : *rows) out.push_back(hint_row(r));
    } catch (const RowError& e) {
        return err(e.what());
    }
    return out;
}

} // namespace

void log_hint_timeout() { log_line("⚠️ KB-Hints: DB-Timeout (3s)"); }

// Writes the frame and the count even for an empty list, so the callers in this file check for
// rows first.
std::string render_knowledge_hints(const std::vector<HintRow>& rows) {
    std::string out = "<knowledge-hints>\n";
    out += fmt::format("Relevante KB-Einträge ({} Treffer):", rows.size());
    for (const auto& r : rows) {
        out += fmt::format("\n\n**#{}** [{}] {}\n{}", r.id, r.category, r.title, r.content_preview);
        // Leaves out the tags line for NULL as well as for an empty string.
        if (r.tags && !r.tags->empty()) out += "\nTags: " + *r.tags;
    }
    out += "\n</knowledge-hints>";
    return out;
}

// Does both steps on the calling thread and blocks it during the database part;
// message_hints_async does the same two steps but moves the second one to the knowledge threads.
std::optional<std::string> message_hints(const std::string& message, const KnowledgeTables& tables,
                                         Managed<KbSessionState>& session) {
    auto planned = plan_message_hints(message, tables, session);
    if (!planned) return std::nullopt;
    return fetch_message_hints(*planned, session, std::chrono::steady_clock::now() + kHintConnectLimit);
}

// Works in memory alone. It updates the session for every message, also when no search is due, so
// it has to be called exactly once per message or the count of three drifts.
std::optional<MessageSearch> plan_message_hints(const std::string& message, const KnowledgeTables& tables,
                                                Managed<KbSessionState>& session) {
    const std::vector<std::string> now = extract_keywords(message, tables);
    const std::optional<std::string> topic = detect_topic(message, tables);

    std::string query;
    bool due = false;
    {
        auto s = session.lock();
        // A message without a topic keeps the current project, and the first topic of a session
        // counts as a change too. The count restarts at 0 and becomes 1 below, so a change makes
        // hints due at once. The collected keywords stay.
        if (topic && s->project != topic) {
            logf("🔀 Projekt-Wechsel erkannt: {} → {} — Reset Hints", debug_opt(s->project), shown(*topic));
            s->shown_ids.clear();
            s->message_count = 0;
            s->project = topic;
        }
        // New keywords go to the end and known ones keep their place, so the front holds the
        // oldest. The trimming and the query below rely on that order.
        for (const auto& k : now)
            if (!holds(s->keywords, k)) s->keywords.push_back(k);
        if (s->keywords.size() > KbSessionState::kMaxKeywords)
            s->keywords.erase(s->keywords.begin(),
                              s->keywords.end() - static_cast<ptrdiff_t>(KbSessionState::kMaxKeywords));
        ++s->message_count;
        // Due on the messages 1, 4, 7 and so on, counted since the last reset or change of topic.
        due = s->message_count % 3 == 1;
        // With more than three keywords collected, the newest six form the query: of 8 keywords,
        // from is 2 and those at 2 to 7 are used; of 5, all are. With fewer, the current message
        // decides, first by its own keywords and then by its opening text.
        if (s->keywords.size() > 3) {
            const size_t from = s->keywords.size() > kQueryKeywords ? s->keywords.size() - kQueryKeywords : 0;
            query = join(std::vector<std::string>(s->keywords.begin() + static_cast<ptrdiff_t>(from), s->keywords.end()),
                         " ");
        } else if (!now.empty()) {
            query = join(now, " ");
        } else {
            query = std::string(cut_at_char_boundary(message, 100));
        }
    }
    // Returns only after the session is updated, so the messages in between still add their
    // keywords and count.
    if (!due) return std::nullopt;
    return MessageSearch{topic ? query + " " + *topic : query, topic};
}

// Blocks on the database. The deadline covers the time until the connection stands; the statement
// afterwards runs under its own limit. Any failure to connect or read is logged and gives no
// hints.
std::optional<std::string> fetch_message_hints(const MessageSearch& planned, Managed<KbSessionState>& session,
                                               std::chrono::steady_clock::time_point deadline) {
    const std::string& search = planned.search;
    const std::optional<std::string>& topic = planned.topic;
    auto conn = hint_connection(deadline);
    if (!conn) return std::nullopt;

    std::string sql = "SELECT\n"
                      "id, category, title,\n"
                      "SUBSTRING(content, 1, 300) as content_preview,\n"
                      "tags, priority,\n"
                      "MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance\n"
                      "FROM knowledge\n"
                      "WHERE status = 'active'\n"
                      "AND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n";
    std::vector<Param> params{search, search};
    if (topic) {
        // Entries tagged with the topic come first, whatever their priority. An entry with NULL
        // tags makes the LIKE yield NULL, which falls to the ELSE branch and sorts with the
        // others.
        sql += "ORDER BY\nCASE WHEN tags LIKE ? THEN 1 ELSE 0 END DESC,\npriority DESC,\nrelevance DESC\n";
        // This placeholder stands between the two search texts and the limit, so its value has to
        // be pushed here.
        params.emplace_back("%" + *topic + "%");
    } else {
        sql += "ORDER BY priority DESC, relevance DESC\n";
    }
    sql += "LIMIT ?";
    params.emplace_back(kMessageHintRows);

    auto rows = hint_rows(*conn, sql, params);
    if (!rows) {
        logf("⚠️ KB-Hints Fehler (ignoriert): {}", shown(rows.error(), kShownLineBytes));
        return std::nullopt;
    }
    conn->close();
    if (rows->empty()) return std::nullopt;

    std::vector<HintRow> picked;
    {
        // The session is locked after the statement has finished, so a slow server does not hold
        // up other users of the session.
        auto s = session.lock();
        for (auto& r : *rows) {
            // Skips what this session has already seen while keeping the server's order. With 13
            // rows of which 10 were shown, the remaining 3 are still picked.
            if (std::find(s->shown_ids.begin(), s->shown_ids.end(), r.id) != s->shown_ids.end()) continue;
            picked.push_back(std::move(r));
            if (picked.size() == kMessageHintsShown) break;
        }
    }
    if (picked.empty()) return std::nullopt;
    {
        std::vector<int64_t> ids;
        for (const auto& r : picked) ids.push_back(r.id);
        // Records just the picked entries; rows that were fetched but not shown stay available for
        // a later message.
        session.lock()->remember_shown(ids);
    }
    std::string block = render_knowledge_hints(picked);
    logf("🔍 Smart Hints v2 für '{}': {} Treffer, {} Bytes", cut_at_char_boundary(search, 40), picked.size(),
         block.size());
    return block;
}

// Does planning and fetching on the calling thread. A cached text, even an empty one, is returned
// without touching the database.
Result<std::string> session_hints(const std::optional<std::string>& project_name, const KnowledgeTables& tables,
                                  HintCache& cache) {
    auto planned = plan_session_hints(project_name, tables, cache);
    if (planned.cached) return *planned.cached;
    return fetch_session_hints(planned, cache, std::chrono::steady_clock::now() + kHintConnectLimit);
}

SessionSearch plan_session_hints(const std::optional<std::string>& project_name, const KnowledgeTables& tables,
                                 HintCache& cache) {
    std::vector<std::string> phrases;
    if (project_name) {
        phrases.push_back(*project_name);
        const std::string lower = unicode_lower(*project_name);
        // The project name is lowered but the triggers are not, so a trigger has to be in lower
        // case to match. Several triggers may match, and each adds its phrase.
        for (const auto& p : tables.session_phrases)
            if (lower.find(p.trigger) != std::string::npos) phrases.push_back(p.phrase);
    }
    phrases.emplace_back(kSessionFixedPhrase);
    const std::string query = join(phrases, " ");
    logf("📋 Proaktive KB-Abfrage: '{}'", cut_at_char_boundary(query, 60));

    // The key holds the query and the row limit, so texts made with another limit are not mixed
    // up. Project "demo" without a matching trigger gives "demo fehler workaround aktiv:5".
    std::string key = fmt::format("{}:{}", query, kSessionHintRows);
    std::optional<std::string> hit = cache.lookup(key);
    if (hit) logf("⚡ KB-Cache HIT für '{}'", cut_at_char_boundary(query, 40));
    return SessionSearch{query, std::move(key), std::move(hit)};
}

// Treats failures in two ways: without a connection the text is empty, while a failed statement is
// an error. Neither is cached, so the next request tries again.
Result<std::string> fetch_session_hints(const SessionSearch& planned, HintCache& cache,
                                        std::chrono::steady_clock::time_point deadline) {
    const std::string& query = planned.query;
    const std::string& key = planned.key;
    auto conn = hint_connection(deadline);
    if (!conn) return std::string();
    auto rows = hint_rows(*conn,
                          "SELECT\n"
                          "id, category, title,\n"
                          "SUBSTRING(content, 1, 300) as content_preview,\n"
                          "tags,\n"
                          "MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance\n"
                          "FROM knowledge\n"
                          "WHERE status = 'active'\n"
                          "AND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n"
                          "ORDER BY priority DESC, relevance DESC\n"
                          "LIMIT ?",
                          {query, query, kSessionHintRows});
    if (!rows) return err(statement_error(rows.error()));
    conn->close();
    if (rows->empty()) {
        logf("🔍 KB-Hints für '{}': keine Treffer", cut_at_char_boundary(query, 40));
        // Caches the empty result as well, so a project without matches does not query the server
        // again while the cache entry holds.
        cache.insert(key, std::string());
        return std::string();
    }
    std::string block = render_knowledge_hints(*rows);
    logf("🔍 KB-Hints für '{}': {} Treffer, {} Bytes (cached)", cut_at_char_boundary(query, 40), rows->size(),
         block.size());
    cache.insert(key, block);
    return block;
}

} // namespace velmora::kb

namespace velmora {

void reset_kb_session_state() { kb::kb_session().lock()->reset(); }

std::optional<std::string> build_message_hints(const std::string& message) {
    // Hints never make a chat message fail.
    try {
        return kb::message_hints(message, kb::knowledge_tables(), kb::kb_session());
    } catch (const std::exception& e) {
        logf("⚠️ KB-Hints Fehler (ignoriert): {}", shown(e.what(), kShownLineBytes));
        return std::nullopt;
    }
}

// Turns exceptions into an error result, unlike the message hints above, which are dropped with a
// log line.
Result<std::string> build_session_hints(const std::optional<std::string>& project_name) {
    try {
        return kb::session_hints(project_name, kb::knowledge_tables(), kb::hint_cache());
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

// Takes the message by value, because the coroutine frame has to own it across the suspension.
runtime::Task<std::optional<std::string>> message_hints_async(std::string message) {
    // Taken before planning and queueing, so the wait for a knowledge thread and the connecting
    // share one limit instead of getting one each.
    const auto deadline = std::chrono::steady_clock::now() + kb::kHintConnectLimit;
    try {
        auto planned = kb::plan_message_hints(message, kb::knowledge_tables(), kb::kb_session());
        // Decided before the switch of threads, so messages that are not due occupy no knowledge
        // thread.
        if (!planned) co_return std::nullopt;
        auto found = co_await run_on_within(kb::knowledge_executor(), kb::kHintConnectLimit,
                                            [&] { return kb::fetch_message_hints(*planned, kb::kb_session(), deadline); });
        // An empty outer value means the limit ran out. The inner optional may be empty as well,
        // when the search ran but had nothing to show, and is passed on without a time-out line.
        if (!found) {
            kb::log_hint_timeout();
            co_return std::nullopt;
        }
        co_return std::move(*found);
    } catch (const std::exception& e) {
        logf("⚠️ KB-Hints Fehler (ignoriert): {}", shown(e.what(), kShownLineBytes));
        co_return std::nullopt;
    }
}

runtime::Task<Result<std::string>> session_hints_async(std::optional<std::string> project_name) {
    const auto deadline = std::chrono::steady_clock::now() + kb::kHintConnectLimit;
    try {
        auto planned = kb::plan_session_hints(project_name, kb::knowledge_tables(), kb::hint_cache());
        // A cache hit is answered here and needs neither a knowledge thread nor a connection.
        if (planned.cached) co_return *planned.cached;
        auto found = co_await run_on_within(kb::knowledge_executor(), kb::kHintConnectLimit,
                                            [&] { return kb::fetch_session_hints(planned, kb::hint_cache(), deadline); });
        if (!found) {
            kb::log_hint_timeout();
            // Running out of time gives an empty text rather than an error, as a failed connection
            // does in fetch_session_hints.
            co_return std::string();
        }
        co_return std::move(*found);
    } catch (const std::exception& e) {
        co_return err(e.what());
    }
}

} // namespace velmora
