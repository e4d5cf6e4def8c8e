#pragma once
// Pieces of the knowledge module shared by its sources and its tests.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/client.hpp"
#include "knowledge/keywords.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/session.hpp"

namespace velmora::kb {

// How long the hints wait for a connection before they go on without (a wait for a free thread of the
// knowledge lane included).
inline constexpr std::chrono::milliseconds kHintConnectLimit{3000};

// How long a knowledge command waits for a free thread of the knowledge lane: a little longer than a
// connection attempt may take, so that a thread that an attempt gives back at its limit still reaches a call
// that waits behind it.
inline std::chrono::milliseconds lane_start_limit() { return connect_limit() * 3 / 2; }

// Runs a knowledge command on the knowledge lane; one that gets no thread within lane_start_limit() ends with
// "Verbindungsfehler: " and that all the lane's connections are busy.
AsyncHandler on_knowledge_lane(Handler handler);

// The German prefix of what failed, before the client's own text.
inline std::string connection_error(std::string_view client_text) {
    return "Verbindungsfehler: " + std::string(client_text);
}
inline std::string statement_error(std::string_view client_text) {
    return "Abfragefehler: " + std::string(client_text);
}

// A connection for a knowledge command; a failure carries the German prefix.
inline Result<Connection> open_knowledge_connection() {
    auto c = connect_knowledge_pool().get();
    if (!c) return err(connection_error(c.error()));
    return c;
}

Param opt_param(const std::optional<std::string>& s);
// A row of the eleven entry columns; throws RowError when it does not fit.
KnowledgeEntry entry_from_row(const Row& r);

// One row of the message- or session-hints statement, as the block shows it.
struct HintRow {
    int64_t id = 0;
    std::string category;
    std::string title;
    std::string content_preview;
    std::optional<std::string> tags;
};

// The "<knowledge-hints>" block of the rows (a non-empty list).
std::string render_knowledge_hints(const std::vector<HintRow>& rows);

// build_message_hints and build_session_hints with their tables, session and cache given.
std::optional<std::string> message_hints(const std::string& message, const KnowledgeTables& tables,
                                         Managed<KbSessionState>& session);
Result<std::string> session_hints(const std::optional<std::string>& project_name, const KnowledgeTables& tables,
                                  HintCache& cache);

// The two halves of the message hints: the count and the search text (in memory: every message counts,
// whether a connection comes or not), and, when due, the search on the server, given up at the deadline.
struct MessageSearch {
    std::string search;
    std::optional<std::string> topic;
};
std::optional<MessageSearch> plan_message_hints(const std::string& message, const KnowledgeTables& tables,
                                                Managed<KbSessionState>& session);
std::optional<std::string> fetch_message_hints(const MessageSearch& s, Managed<KbSessionState>& session,
                                               std::chrono::steady_clock::time_point deadline);

// The same for the session hints: the query and the cache (a hit is the block), then the search.
struct SessionSearch {
    std::string query;
    std::string key;
    std::optional<std::string> cached;
};
SessionSearch plan_session_hints(const std::optional<std::string>& project_name, const KnowledgeTables& tables,
                                 HintCache& cache);
Result<std::string> fetch_session_hints(const SessionSearch& s, HintCache& cache,
                                        std::chrono::steady_clock::time_point deadline);

// The line of a hint search that got no connection (or no thread) in time.
void log_hint_timeout();

// The tool hints: the query text, the search, and the block.
std::string tool_query_text(const std::string& tool, const std::optional<std::string>& command,
                            const std::optional<std::string>& context);
Result<std::vector<KnowledgeEntry>> find_tool_hints(const std::string& tool, const std::optional<std::string>& command,
                                                    const std::optional<std::string>& context);
std::string render_tool_hints(const std::string& tool, const std::vector<KnowledgeEntry>& entries);

void register_entry_commands(Registry& reg);
void register_hint_commands(Registry& reg);

} // namespace velmora::kb
