#pragma once
// The knowledge base on a MySQL server: its entries, the commands that search, read and write it, and the
// hints that join the agent's context (message hints, session hints, tool hints).
#include <cstdint>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/registry.hpp"

namespace velmora {

// The connection settings. There is no URL: each part goes to the client as its own parameter.
struct KnowledgeConfig {
    std::string user;
    std::string password;
    std::string host;
    int port = 3306;
    std::string database;
};

// The optional pool registered at start; nothing looks it up (every command builds its own).
struct KnowledgePool {
    std::optional<KnowledgeConfig> config;
};

// Reads RIROVA_MYSQL_HOST (default "localhost"), _USER ("rirova"), _DB ("rirova") and _PORT (3306), and
// _PASS as the app took it at start (empty: no password is built in). A value that is not valid UTF-8
// counts as unset.
KnowledgeConfig knowledge_config_from_env();
// Builds the pool object and prints "🗄️ MySQL Pool erstellt ({}:{})".
KnowledgePool build_knowledge_pool();

// One row of the knowledge table as the commands return it.
struct KnowledgeEntry {
    int64_t id = 0;
    std::string category;
    std::string title;
    std::string content;
    std::optional<std::string> tags;
    int32_t priority = 0;
    std::string status;
    std::optional<std::string> related_ids;
    std::optional<std::string> source;
    std::string created_at; // "%Y-%m-%d %H:%M:%S", as the server gives it
    std::string updated_at;

    json to_json() const;
};

// An entry as the front end submits it (argument `entry` of save_knowledge).
struct NewKnowledge {
    std::string category;
    std::string title;
    std::string content;
    std::optional<std::string> tags;
    std::optional<int32_t> priority;
    std::optional<std::string> source;

    static NewKnowledge from_json(const json& v); // throws ReadError
};

// Starts a new knowledge session (called at every bridge start and by reset_kb_session).
void reset_kb_session_state();

// The knowledge-hint block for a chat message, or none. Never fails; failures are logged.
std::optional<std::string> build_message_hints(const std::string& message);

// The session hints for a project: the hint block, "" when there is nothing to show or no connection was
// made, or the client's text when the search failed.
Result<std::string> build_session_hints(const std::optional<std::string>& project_name);

// The same as coroutines for the commands: the search runs on the knowledge lane and the wait holds no
// thread; no free thread of the lane within the hints' 3 s counts as a connection that did not come in time.
runtime::Task<std::optional<std::string>> message_hints_async(std::string message);
runtime::Task<Result<std::string>> session_hints_async(std::optional<std::string> project_name);

void register_knowledge_commands(Registry& reg);

} // namespace velmora
