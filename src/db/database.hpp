#pragma once
// The Database managed state object: the one SQLite connection to velmora.db, used under its mutex.
#include <string>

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

private:
    explicit Database(sql::Connection c) : conn_(std::move(c)) {}
    sql::Connection conn_;
};

// The main schema, run on every open.
extern const char* const kMainSchema;

} // namespace velmora
