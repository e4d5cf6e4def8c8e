/*
 * Opens the SQLite store and runs the shared queries on its single connection. Database::open
 * configures the connection, creates the tables and then brings old session times to UTC before
 * handing the object out. The store methods prepare a statement per call, bind by parameter number
 * and leave failures to sql::SqlError, while open turns them into an error result. Transaction
 * wraps several statements on that same connection, so whatever else runs on it meanwhile becomes
 * part of the transaction.
 */
#include "db/database.hpp"

#include "db/row.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"

namespace velmora {

// IF NOT EXISTS skips a table that is already there, so a column added to one of these statements
// reaches new files only; an existing file needs its own ALTER TABLE.
const char* const kMainSchema = R"SQL(
-- Guard-rail permissions (only permanent ones are stored)
CREATE TABLE IF NOT EXISTS permissions (
    id TEXT PRIMARY KEY,
    pattern TEXT NOT NULL,
    tool TEXT,
    path_pattern TEXT,
    action TEXT NOT NULL DEFAULT 'allow',
    created_at TEXT NOT NULL,
    use_count INTEGER DEFAULT 0,
    last_used TEXT
);

-- Audit log of changes
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    category TEXT NOT NULL,
    action TEXT NOT NULL,
    item_id TEXT NOT NULL,
    item_name TEXT NOT NULL,
    old_value TEXT,
    new_value TEXT,
    reason TEXT,
    auto_corrected INTEGER DEFAULT 0,
    session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_log(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_audit_category ON audit_log(category);

-- Memory entries
CREATE TABLE IF NOT EXISTS memory (
    id TEXT PRIMARY KEY,
    category TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    sticky INTEGER DEFAULT 0,
    auto_load INTEGER DEFAULT 0,
    last_used TEXT,
    use_count INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_memory_category ON memory(category);
CREATE INDEX IF NOT EXISTS idx_memory_sticky ON memory(sticky) WHERE sticky = 1;

-- Learned patterns
CREATE TABLE IF NOT EXISTS patterns (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    trigger_text TEXT,
    old_approach TEXT,
    new_approach TEXT,
    reason TEXT,
    occurrence_count INTEGER DEFAULT 1,
    auto_corrected INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Sessions
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    rirova_session_id TEXT,
    title TEXT NOT NULL,
    working_dir TEXT,
    message_count INTEGER DEFAULT 0,
    token_input INTEGER DEFAULT 0,
    token_output INTEGER DEFAULT 0,
    cost_usd REAL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);

-- Settings
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Chat messages
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    model TEXT,
    agent_id TEXT,
    timestamp TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, timestamp);

-- Event monitor
CREATE TABLE IF NOT EXISTS monitor_events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    event_type TEXT NOT NULL,
    summary TEXT NOT NULL,
    details TEXT,
    agent_id TEXT,
    session_id TEXT,
    duration_ms INTEGER,
    error TEXT
);
CREATE INDEX IF NOT EXISTS idx_monitor_timestamp ON monitor_events(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_monitor_type ON monitor_events(event_type);
CREATE TRIGGER IF NOT EXISTS cleanup_old_monitor_events
AFTER INSERT ON monitor_events
BEGIN
    DELETE FROM monitor_events WHERE timestamp < datetime('now', '-7 days');
END;

-- Projects
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    rirova_md_path TEXT,
    description TEXT,
    last_used TEXT NOT NULL,
    created_at TEXT NOT NULL,
    session_count INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_projects_last_used ON projects(last_used DESC);

-- Repeated tool errors
CREATE TABLE IF NOT EXISTS error_tracker (
    error_hash TEXT PRIMARY KEY,
    error_message TEXT NOT NULL,
    tool TEXT NOT NULL,
    occurrence_count INTEGER DEFAULT 1,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    kb_pattern_id INTEGER,
    UNIQUE(error_hash)
);
CREATE INDEX IF NOT EXISTS idx_error_tracker_count ON error_tracker(occurrence_count DESC);
)SQL";

Result<Database> Database::open(const std::string& path) {
    try {
        // NOMUTEX turns off SQLite's own locking of the connection, which leaves the Database lock
        // as the thing that keeps two threads from using it at once. URI lets path be a "file:"
        // name as well as a plain one.
        auto conn = sql::Connection::open(
            path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        sqlite3_extended_result_codes(conn.raw(), 1);
        // Set before the first statements, so that the switch to WAL and the schema can already
        // wait up to 5000 ms for another connection's lock.
        sqlite3_busy_timeout(conn.raw(), 5000);
        conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
        conn.exec_batch(kMainSchema);
        Database db(std::move(conn));
        // The inner try keeps a failed time conversion from reaching the outer handler, which
        // would refuse the whole store.
        try {
            db.mend_session_times();
        } catch (const sql::SqlError& e) {
            // the sessions keep their old times; the store itself is usable
            logf("⚠️ Session-Zeiten konnten nicht auf UTC umgestellt werden: {}", e.what());
        }
        return db;
    } catch (const sql::SqlError& e) {
        return err(e.what());
    }
}

} // namespace velmora

namespace velmora {

// None means no row, which differs from a stored empty string.
std::optional<std::string> Database::get_setting(std::string_view key) const {
    auto st = prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return sql::col_text(st, 0);
}

void Database::set_setting(std::string_view key, std::string_view value) const {
    // key is the primary key, so REPLACE removes the old row and inserts a new one; a column
    // missing from this list would fall back to its default.
    auto st = prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)");
    st.bind_all(key, value, now_local());
    st.run();
}

std::optional<Session> Database::get_session(std::string_view id) const {
    // Session::from_row reads by position, so this column order has to match its indexes 0 to 11.
    auto st = prepare("SELECT id, rirova_session_id, title, working_dir, message_count, token_input, token_output, "
                      "cost_usd, status, created_at, updated_at, last_message FROM sessions WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return Session::from_row(st);
}

void Database::update_session(const Session& s) const {
    auto st = prepare(
        "UPDATE sessions SET rirova_session_id = ?2, title = ?3, message_count = ?4, token_input = ?5, "
        "token_output = ?6, cost_usd = ?7, status = ?8, updated_at = ?9, last_message = ?10 WHERE id = ?1");
    // Arguments follow the parameter numbers, not their place in the SQL: the id comes first as ?1
    // although it stands last in the statement. The time is taken here, so s.updated_at is ignored
    // and the caller's copy keeps its old value.
    st.bind_all(s.id, s.rirova_session_id, s.title, s.message_count, s.token_input, s.token_output, s.cost_usd,
                s.status, now_utc(), s.last_message);
    st.run();
}

// Sessions are ordered by their updated_at text, which only sorts by time when every row carries the same
// offset. Earlier versions wrote local time in some places; those rows are rewritten to UTC once, rows
// already in UTC (and texts that are not a time) are left as they are, so running this again changes nothing.
void Database::mend_session_times() const {
    auto find = prepare("SELECT id, created_at, updated_at FROM sessions "
                        "WHERE created_at NOT LIKE '%+00:00' OR updated_at NOT LIKE '%+00:00'");
    struct Row {
        std::string id, created, updated;
    };
    // Changes are collected first and written after the SELECT has finished, so the updates cannot
    // alter the rows it is still walking through.
    std::vector<Row> rows;
    while (find.step()) {
        Row r{sql::col_text(find, 0), sql::col_text(find, 1), sql::col_text(find, 2)};
        // Each time is converted on its own; one that cannot be parsed keeps its text while the
        // other is still mended.
        std::string created = rfc3339_to_utc(r.created).value_or(r.created);
        std::string updated = rfc3339_to_utc(r.updated).value_or(r.updated);
        // a text that is not a time matches the search on every start and stays as it is
        if (created == r.created && updated == r.updated) continue;
        rows.push_back({std::move(r.id), std::move(created), std::move(updated)});
    }
    // A start with nothing to mend ends here and never asks for the write lock.
    if (rows.empty()) return;
    // If an update throws, the destructor rolls back all rows; open logs the error and the next
    // open tries again.
    Transaction tx(*this);
    auto upd = prepare("UPDATE sessions SET created_at = ?2, updated_at = ?3 WHERE id = ?1");
    for (const auto& r : rows) {
        upd.bind_all(r.id, r.created, r.updated);
        upd.run();
        // SQLite accepts new bindings only on a statement that has been reset after its last step.
        upd.reset();
    }
    tx.commit();
}

// With foreign keys on, session_id must name an existing session or the insert throws. SQLite does
// not count the row that REPLACE removes, so a new id and an overwritten one both return 1.
int64_t Database::save_message(const ChatMessage& m) const {
    auto st = prepare("INSERT OR REPLACE INTO messages (id, session_id, role, content, model, agent_id, timestamp)\n"
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    st.bind_all(m.id, m.session_id, m.role, m.content, m.model, m.agent_id, m.timestamp);
    st.run();
    return conn_.changes();
}

std::vector<Project> Database::list_projects() const {
    // The column order is the one Project::from_row expects at indexes 0 to 7.
    auto st = prepare("SELECT id, name, working_dir, rirova_md_path, description, last_used, created_at, "
                      "session_count\nFROM projects ORDER BY last_used DESC");
    std::vector<Project> out;
    while (st.step()) out.push_back(Project::from_row(st));
    return out;
}

// IMMEDIATE takes the write lock now, so a conflict shows up before any work is done. SQLite has
// no nested BEGIN, so a second Transaction on the connection throws; its destructor then does not
// run, and the outer transaction stays open.
Transaction::Transaction(const Database& db) : db_(db) { db_.prepare("BEGIN IMMEDIATE").run(); }

Transaction::~Transaction() {
    if (done_) return;
    // Nothing to report from here: the error that caused the rollback is already on its way.
    sqlite3_exec(db_.conn().raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.prepare("COMMIT").run();
    // Set only after COMMIT succeeded. If it throws, done_ stays false and the destructor rolls
    // back.
    done_ = true;
}

} // namespace velmora
