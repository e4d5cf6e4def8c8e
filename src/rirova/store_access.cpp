/*
 * Reads and writes settings and session rows through statements prepared anew in each call on the
 * caller's Database. Both session queries select the same column list and pass the stepped row to
 * one reader, so a session is decoded the same way however it was found. A lookup that matches no
 * row gives nullopt, while SQL errors travel up as exceptions.
 */
#include "rirova/store_access.hpp"

#include "lib/clock.hpp"

namespace velmora::bridge_store {

namespace {
// The order is binding: read_row fetches by position, from id at 0 to last_message at 11, so a
// column added or moved here must change there too.
constexpr const char* kSessionColumns =
    "id, rirova_session_id, title, working_dir, message_count, token_input, token_output, cost_usd, status, "
    "created_at, updated_at, last_message";

// Throws on NULL, so a broken row is reported instead of passing as empty text.
std::string required_text(sql::Stmt& st, int col) {
    if (st.is_null(col)) throw sql::SqlError("Invalid column type Null at index: " + std::to_string(col), 0);
    return st.text(col);
}

SessionRow read_row(sql::Stmt& st) {
    SessionRow s;
    s.id = required_text(st, 0);
    s.rirova_session_id = st.opt_text(1);
    s.title = required_text(st, 2);
    s.working_dir = st.opt_text(3);
    s.message_count = st.i64(4);
    s.token_input = st.i64(5);
    s.token_output = st.i64(6);
    s.cost_usd = st.real(7);
    s.status = required_text(st, 8);
    s.created_at = required_text(st, 9);
    s.updated_at = required_text(st, 10);
    s.last_message = st.opt_text(11);
    return s;
}
} // namespace

std::optional<std::string> get_setting(const Database& db, const std::string& key) {
    auto st = db.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// REPLACE removes an existing row with this key before inserting, so a repeated key overwrites its
// value.
void set_setting(const Database& db, const std::string& key, const std::string& value) {
    auto st = db.prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)");
    st.bind_all(key, value, now_local());
    st.run();
}

std::optional<SessionRow> get_session(const Database& db, const std::string& id) {
    auto st = db.prepare(std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_row(st);
}

// Leaves working_dir and created_at as stored, and writes the current time instead of
// s.updated_at. An unknown id changes no row.
void update_session(const Database& db, const SessionRow& s) {
    auto st = db.prepare(
        "UPDATE sessions SET rirova_session_id = ?2, title = ?3, message_count = ?4, token_input = ?5, "
        "token_output = ?6, cost_usd = ?7, status = ?8, updated_at = ?9, last_message = ?10 WHERE id = ?1");
    st.bind_all(s.id, s.rirova_session_id, s.title, s.message_count, s.token_input, s.token_output, s.cost_usd,
                s.status, now_local(), s.last_message);
    st.run();
}

std::optional<SessionRow> latest_active_session(const Database& db) {
    auto st = db.prepare(std::string("SELECT ") + kSessionColumns +
                         " FROM sessions WHERE status = 'active' ORDER BY updated_at DESC LIMIT 1");
    if (!st.step()) return std::nullopt;
    return read_row(st);
}

} // namespace velmora::bridge_store
