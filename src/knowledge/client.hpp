#pragma once
// The knowledge base's MySQL client on MariaDB Connector/C: a pool built from the settings (one connection
// per command, opened on request), prepared statements with bound parameters, and rows as typed cells.
// Connector/C types stay in client.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "knowledge/knowledge.hpp"
#include "lib/result.hpp"

namespace velmora::kb {

// Every connection attempt (the greeting included) and every read or write on a connection gives up after
// this long, so a server that accepts and never speaks, or stops answering, cannot hold a command (or a chat
// message waiting for its hints) for ever.
inline constexpr unsigned kConnectTimeoutSeconds = 5;
inline constexpr unsigned kIoTimeoutSeconds = 5;

// Connector/C blocks, so every call to the knowledge base runs on threads of its own: a hung server holds
// only these, never the shared pool or the bounded pool of the other blocking calls.
inline constexpr unsigned kKnowledgeThreads = 16;
boost::asio::thread_pool::executor_type knowledge_executor();

using Param = std::variant<std::nullptr_t, std::string, int32_t, int64_t, uint64_t>;

struct DateTime {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
using Cell = std::variant<std::monostate, int64_t, uint64_t, double, std::string, DateTime>;
using Row = std::vector<Cell>;

// The reasons a cell does not fit what the reader expects; thrown by the readers below.
class RowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cell readers: `what` names the column in the reason.
int64_t cell_i64(const Row& r, size_t i, const char* what);
int32_t cell_i32(const Row& r, size_t i, const char* what);
double cell_double(const Row& r, size_t i, const char* what);
std::string cell_text(const Row& r, size_t i, const char* what);
std::optional<std::string> cell_opt_text(const Row& r, size_t i, const char* what);
// A date and time as "%Y-%m-%d %H:%M:%S"; a zero or impossible date is a RowError.
std::string cell_datetime(const Row& r, size_t i, const char* what);

class Connection {
public:
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection(); // closes the connection (an orderly quit) when it is still open

    // Runs one statement; its "?" are filled from params in order. A failure is the client's text.
    Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params);
    // Runs a statement without a result set; gives the insert id the server reports (0 for none).
    Result<uint64_t> execute(std::string_view sql, const std::vector<Param>& params);

    // Hands the connection back and closes it. Connector/C reports nothing here, so this cannot fail.
    void close();

private:
    friend class Pool;
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What connect_knowledge_pool builds: the settings, and connections made from them on request. Building it
// opens nothing; no connection outlives the command that asked for it.
class Pool {
public:
    explicit Pool(KnowledgeConfig config) : config_(std::move(config)) {}
    const KnowledgeConfig& config() const { return config_; }

    // Opens a connection over TCP (also for "localhost", so the port counts), waiting at most
    // kConnectTimeoutSeconds. A failure is the client's text followed by " ({host}:{port})".
    Result<Connection> get();

    struct Timeout {};
    // Waits at most `limit` (monotonic clock). A connection that arrives later is closed by itself.
    std::variant<Connection, Timeout, Error> get_within(std::chrono::milliseconds limit);

private:
    KnowledgeConfig config_;
};

// The pool for the current environment (RIROVA_MYSQL_* read anew at every call).
Pool connect_knowledge_pool();

} // namespace velmora::kb
