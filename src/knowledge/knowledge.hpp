#pragma once
// Knowledge-base services used by the rest of the app. The MySQL-backed parts come with the knowledge module;
// until then hints give no text.
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace velmora {

struct KnowledgeConfig {
    std::string user;
    std::string password;
    std::string host;
    int port = 3306;
    std::string database;
};

// The optional pool registered at start. Building it opens no connection.
struct KnowledgePool {
    std::optional<KnowledgeConfig> config;
};

// Reads RIROVA_MYSQL_* (no password is built in: without RIROVA_MYSQL_PASS it is empty; host "localhost").
KnowledgeConfig knowledge_config_from_env();
// Builds the pool object and prints "🗄️ MySQL Pool erstellt ({}:{})".
KnowledgePool build_knowledge_pool();

// Starts a new knowledge session (called at every bridge start and by reset_kb_session).
void reset_kb_session_state();

// The knowledge-hint block for a chat message, or none.
std::optional<std::string> build_message_hints(const std::string& message);

// The session hints for a project: the hint block, "" when there is nothing to show, or an error text.
Result<std::string> build_session_hints(const std::optional<std::string>& project_name);

} // namespace velmora
