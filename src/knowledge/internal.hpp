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

// How long the hints wait for a connection before they go on without.
inline constexpr std::chrono::milliseconds kHintConnectLimit{3000};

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

// The tool hints: the query text, the search, and the block.
std::string tool_query_text(const std::string& tool, const std::optional<std::string>& command,
                            const std::optional<std::string>& context);
Result<std::vector<KnowledgeEntry>> find_tool_hints(const std::string& tool, const std::optional<std::string>& command,
                                                    const std::optional<std::string>& context);
std::string render_tool_hints(const std::string& tool, const std::vector<KnowledgeEntry>& entries);

void register_entry_commands(Registry& reg);
void register_hint_commands(Registry& reg);

} // namespace velmora::kb
