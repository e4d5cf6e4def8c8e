/*
 * Collects the MySQL settings from environment variables, with a fallback for each, and puts them
 * into a pool object. Building the pool opens no connection; it stores the settings and logs host
 * and port, leaving user and password out of the log.
 */
#include "knowledge/knowledge.hpp"

#include <cstdlib>

#include "lib/log.hpp"

namespace velmora {

namespace {
// Only an unset variable takes the fallback; one set to an empty text stays empty.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}
} // namespace

KnowledgeConfig knowledge_config_from_env() {
    KnowledgeConfig c;
    c.user = env_or("RIROVA_MYSQL_USER", "rirova");
    c.password = env_or("RIROVA_MYSQL_PASS", "");
    c.host = env_or("RIROVA_MYSQL_HOST", "localhost");
    c.database = env_or("RIROVA_MYSQL_DB", "rirova");
    return c;
}

KnowledgePool build_knowledge_pool() {
    KnowledgePool pool;
    pool.config = knowledge_config_from_env();
    logf("🗄️ MySQL Pool erstellt ({}:{})", pool.config->host, pool.config->port);
    return pool;
}

void reset_kb_session_state() { log_line("🔄 Session-Topic zurückgesetzt (Smart Hints v2)"); }

std::optional<std::string> build_message_hints(const std::string&) { return std::nullopt; }

Result<std::string> build_session_hints(const std::optional<std::string>&) { return std::string(); }

} // namespace velmora
