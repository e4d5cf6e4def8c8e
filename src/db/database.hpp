#pragma once
// The Database managed state object: the one SQLite connection to velmora.db, used under its mutex.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "db/sqlite.hpp"
#include "lib/result.hpp"

namespace velmora {

class Database {
public:
    // Opens (creating if needed) the file, sets extended codes, busy time-out, WAL, foreign keys, and runs
    // the main schema. Any failure closes the connection and returns SQLite's text.
    static Result<Database> open(const std::string& path);

    const sql::Connection& conn() const { return conn_; }
    sql::Stmt prepare(std::string_view sql) const { return conn_.prepare(sql); }

    // Store operations shared with other modules. The caller holds the Database lock; each throws
    // sql::SqlError (a CommandError carrying SQLite's text) when a statement fails.

    // A setting's value, or none when the key was never written (readers apply their own defaults).
    std::optional<std::string> get_setting(std::string_view key) const;
    // Writes (replaces) a setting, stamped with the current local time.
    void set_setting(std::string_view key, std::string_view value) const;

    // The session with that id, or none.
    std::optional<Session> get_session(std::string_view id) const;
    // Writes every field except working_dir and created_at; updated_at becomes the current time in UTC.
    // An id without a row changes nothing.
    void update_session(const Session& s) const;

    // Inserts or replaces one chat message; returns the number of changed rows.
    int64_t save_message(const ChatMessage& m) const;

    // Rewrites session times stored with a local offset to UTC (idempotent; run on open).
    void mend_session_times() const;

    // Every project, most recently used first (last_used compared as text).
    std::vector<Project> list_projects() const;

private:
    explicit Database(sql::Connection c) : conn_(std::move(c)) {}
    sql::Connection conn_;
};

// An explicit transaction on the connection: BEGIN IMMEDIATE on construction, ROLLBACK on destruction
// unless commit() ran. Used where a command's statements must succeed or fail together.
class Transaction {
public:
    explicit Transaction(const Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    const Database& db_;
    bool done_ = false;
};

// The main schema, run on every open.
extern const char* const kMainSchema;

} // namespace velmora
