#pragma once
// A thin RAII layer over the SQLite C API: a connection, prepared statements, positional binding,
// stepping and column reading. Errors carry SQLite's own text.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.hpp"

namespace velmora::sql {

class SqlError : public CommandError {
public:
    SqlError(std::string message, int code) : CommandError(std::move(message)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Stmt {
public:
    Stmt(sqlite3* db, std::string_view sql); // throws SqlError
    ~Stmt();
    Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;

    // Binding by position, starting at 1.
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Stmt& bind(int i, uint32_t v) { return bind(i, static_cast<int64_t>(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
    Stmt& bind_null(int i);
    template <class T> Stmt& bind(int i, const std::optional<T>& v) {
        if (!v) return bind_null(i);
        return bind(i, *v);
    }
    template <class... A> Stmt& bind_all(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // Steps once: true when a row is ready, false when done. Throws SqlError on failure.
    bool step();
    // Steps to completion (for statements that return no rows or whose rows are ignored).
    void run();
    void reset();

    bool is_null(int col) const;
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    int64_t i64(int col) const;
    std::optional<int64_t> opt_i64(int col) const;
    double real(int col) const;
    int column_type(int col) const;
    sqlite3_stmt* raw() { return st_; }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;

    // Opens with the given flags; throws SqlError with SQLite's text.
    static Connection open(const std::string& path, int flags);

    Stmt prepare(std::string_view sql) const { return Stmt(db_, sql); }
    // Runs a batch of statements in order, each prepared, stepped to completion and released.
    void exec_batch(std::string_view sql) const;
    int64_t changes() const { return sqlite3_changes64(db_); }
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// SQLite's error text for the connection (the text commands pass on unchanged).
std::string error_text(sqlite3* db);

} // namespace velmora::sql
