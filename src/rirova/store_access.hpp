#pragma once
// The few settings and session statements the bridge needs, on the locked Database connection.
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.hpp"

namespace velmora::bridge_store {

struct SessionRow {
    std::string id;
    std::optional<std::string> rirova_session_id;
    std::string title;
    std::optional<std::string> working_dir;
    int64_t message_count = 0;
    int64_t token_input = 0;
    int64_t token_output = 0;
    double cost_usd = 0;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_message;
};

// Each throws sql::SqlError with SQLite's text.
std::optional<std::string> get_setting(const Database& db, const std::string& key);
void set_setting(const Database& db, const std::string& key, const std::string& value);
std::optional<SessionRow> get_session(const Database& db, const std::string& id);
void update_session(const Database& db, const SessionRow& s);
// The most recently updated session whose status is 'active'.
std::optional<SessionRow> latest_active_session(const Database& db);

} // namespace velmora::bridge_store
