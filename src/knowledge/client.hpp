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

// Connector/C's own time-outs: each connect, read or write on a connection gives up after this long.
inline constexpr unsigned kConnectTimeoutSeconds = 5;
inline constexpr unsigned kIoTimeoutSeconds = 5;

// They bound each read, not the call: a server that trickles its greeting or its rows one byte at a time
// would hold a call (and its thread and socket) for ever. So a connection attempt as a whole (the server's
// greeting and the login included) and every statement as a whole (with all its rows) end at these limits;
// the socket is given up there, whatever the server still sends.
inline constexpr std::chrono::milliseconds kConnectLimit{5000};
inline constexpr std::chrono::milliseconds kStatementLimit{5000};

// The limits in force: the constants, or at most the cap that tests of hung servers set (none lifts it).
std::chrono::milliseconds connect_limit();
std::chrono::milliseconds statement_limit();
void set_time_limit_cap(std::optional<std::chrono::milliseconds> cap);
// A limit as the error texts name it: "5 s", "7,5 s", "600 ms".
std::string limit_text(std::chrono::milliseconds limit);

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

    // Runs one statement; its "?" are filled from params in order. A failure is the client's text, or, when
    // the statement's limit ran out, ours (the connection is closed then).
    Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params);
    // Runs a statement without a result set; gives the insert id the server reports (0 for none).
    Result<uint64_t> execute(std::string_view sql, const std::vector<Param>& params);

    // Hands the connection back and closes it. Connector/C reports nothing here, so this cannot fail.
    void close();

    struct Impl; // the Connector/C handle, in client.cpp

private:
    friend class Pool;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What connect_knowledge_pool builds: the settings, and connections made from them on request. Building it
// opens nothing; no connection outlives the command that asked for it.
class Pool {
public:
    explicit Pool(KnowledgeConfig config) : config_(std::move(config)) {}
    const KnowledgeConfig& config() const { return config_; }

    // Opens a connection over TCP (also for "localhost", so the port counts) within connect_limit(). A
    // failure is the client's text followed by " ({host}:{port})", or ours when the limit ran out.
    Result<Connection> get();

    struct Timeout {};
    // The same within `limit` when that is the shorter: Timeout when it ran out.
    std::variant<Connection, Timeout, Error> get_within(std::chrono::milliseconds limit);

private:
    // An attempt within `limit`; `ran_out` tells whether the limit ended it.
    Result<Connection> connect(std::chrono::milliseconds limit, bool& ran_out);
    KnowledgeConfig config_;
};

// The pool for the current environment (RIROVA_MYSQL_* read anew at every call).
Pool connect_knowledge_pool();

} // namespace velmora::kb
