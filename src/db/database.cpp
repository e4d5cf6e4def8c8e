#include "db/database.hpp"

namespace velmora {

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
        auto conn = sql::Connection::open(
            path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        sqlite3_extended_result_codes(conn.raw(), 1);
        sqlite3_busy_timeout(conn.raw(), 5000);
        conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
        conn.exec_batch(kMainSchema);
        return Database(std::move(conn));
    } catch (const sql::SqlError& e) {
        return err(e.what());
    }
}

} // namespace velmora
