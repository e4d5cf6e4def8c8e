/*
 * Wraps SQLite handles so that they are released on scope exit and failing calls surface as
 * SqlError with the connection's message and result code. A Connection is opened first and
 * prepares Stmt objects; a Stmt is then bound, stepped, and read column by column while step()
 * returns true. A Stmt keeps the raw connection pointer for error texts but does not own it.
 */
#include "db/sqlite.hpp"

namespace velmora::sql {

std::string error_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

namespace {
[[noreturn]] void fail(sqlite3* db, int rc) { throw SqlError(error_text(db), rc); }
} // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed explicitly, so the view need not end in a NUL. The null tail argument
    // means only the first statement in the text is compiled; exec_batch handles several.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the handle is released here;
        // finalizing null does nothing.
        sqlite3_finalize(st_);
        st_ = nullptr;
        // A statement that cannot be prepared names itself and where it went wrong, when SQLite knows.
        int offset = sqlite3_error_offset(db);
        // SQLite reports -1 when the error points at no particular token.
        if (offset >= 0)
            throw SqlError(error_text(db) + " in " + std::string(sql) + " at offset " + std::to_string(offset), rc);
        fail(db, rc);
    }
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away
    // before step() runs.
    int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(db_, rc);
    return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
    int rc = sqlite3_bind_int64(st_, i, v);
    if (rc != SQLITE_OK) fail(db_, rc);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    int rc = sqlite3_bind_double(st_, i, v);
    if (rc != SQLITE_OK) fail(db_, rc);
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    int rc = sqlite3_bind_null(st_, i);
    if (rc != SQLITE_OK) fail(db_, rc);
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
}

void Stmt::run() {
    while (step()) {
    }
}

void Stmt::reset() {
    // Resetting keeps the bound values, so they are cleared separately and unbound parameters read
    // as NULL in the next run. The result of the reset is ignored because it only repeats an error
    // that step() has already thrown.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int Stmt::column_type(int col) const { return sqlite3_column_type(st_, col); }

std::string Stmt::text(int col) const {
    // The text is fetched before its byte count, so that the count belongs to the UTF-8 form.
    // Using the count keeps NUL bytes inside the value; a NULL column gives an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}
int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }
std::optional<int64_t> Stmt::opt_i64(int col) const {
    if (is_null(col)) return std::nullopt;
    return i64(col);
}
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }

Connection::~Connection() {
    // The v2 close waits for statements still open on the connection, so a Stmt may be destroyed
    // after its Connection.
    if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
    // Moving onto itself would otherwise close the handle and then keep it.
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails. Its message must be
        // copied before the close that frees it.
        std::string msg = error_text(db);
        sqlite3_close_v2(db);
        throw SqlError(msg, rc);
    }
    return Connection(db);
}

// Statements that ran before a failing one stay applied, unless the batch itself opens a
// transaction.
void Connection::exec_batch(std::string_view sql) const {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
        if (rc != SQLITE_OK) fail(db_, rc);
        if (!st) break; // only white space or comments left
        do {
            rc = sqlite3_step(st);
        } while (rc == SQLITE_ROW);
        // Finalized before the result is checked, so a failing statement is released before the
        // throw. The error text stays on the connection.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) fail(db_, rc);
        // The tail points just past the statement that ran: after "A;" in "A; B;" the next round
        // starts at " B;".
        p = tail;
    }
}

} // namespace velmora::sql
