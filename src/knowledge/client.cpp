#include "knowledge/client.hpp"

#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace velmora::kb {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_limit_cap_ms{-1};

std::chrono::milliseconds capped(std::chrono::milliseconds limit) {
    const int64_t cap = g_limit_cap_ms.load();
    return cap >= 0 ? std::min(limit, std::chrono::milliseconds(cap)) : limit;
}

// The end of the connection attempt or statement that runs on this thread, and whether it was reached.
// Connector/C blocks on one thread per call, and it waits for its socket through io_wait below whenever a
// read or write would block, so the limit reaches every wait of the call.
struct CallDeadline {
    std::optional<Clock::time_point> at;
    bool reached = false;
};
thread_local CallDeadline t_deadline;

class DeadlineScope {
public:
    explicit DeadlineScope(Clock::time_point at) : saved_(t_deadline) { t_deadline = CallDeadline{at, false}; }
    ~DeadlineScope() { t_deadline = saved_; }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;
    bool reached() const { return t_deadline.reached; }

private:
    CallDeadline saved_;
};

// Connector/C's wait for its socket (MARIADB_OPT_IO_WAIT): its own time-out for this one read or write, cut
// to what is left of the call. 0 tells it that the time ran out, and it gives the connection up.
int io_wait(my_socket fd, my_bool is_read, int timeout_ms) {
    for (;;) {
        int wait = timeout_ms < 0 ? -1 : timeout_ms;
        if (t_deadline.at) {
            const auto left = *t_deadline.at - Clock::now();
            if (left <= Clock::duration::zero()) {
                t_deadline.reached = true;
                return 0;
            }
            // Rounded up, so that a wait that ends finds the deadline passed.
            const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            const int left_int = static_cast<int>(std::min<int64_t>(left_ms, std::numeric_limits<int>::max()));
            wait = wait < 0 ? left_int : std::min(wait, left_int);
        }
        pollfd p{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && t_deadline.at && Clock::now() >= *t_deadline.at) t_deadline.reached = true;
        return r;
    }
}

void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string where(const KnowledgeConfig& c) { return fmt::format("{}:{}", c.host, c.port); }

std::string connect_ran_out_text(const KnowledgeConfig& c, std::chrono::milliseconds limit) {
    return fmt::format("Verbindungsaufbau zu {} nicht innerhalb von {} abgeschlossen", where(c), limit_text(limit));
}

// One host-name look-up, shared by the waiting call and the resolver's notification: whichever of the two
// lets go last frees it (the look-up may outlive a call that gave up on it).
struct Lookup {
    std::string host;
    addrinfo hints{};
    gaicb cb{};
    std::atomic<int> state{0}; // 0 running, 1 notified, 2 let go by the call
};

void free_lookup(Lookup* l) {
    if (l->cb.ar_result) ::freeaddrinfo(l->cb.ar_result);
    delete l;
}

void lookup_notified(sigval v) {
    auto* l = static_cast<Lookup*>(v.sival_ptr);
    if (l->state.exchange(1) == 2) free_lookup(l);
}

// The host's addresses as numeric text, in the resolver's order, looked up within what is left of the call
// (Connector/C's own look-up blocks without a limit). A name that is an address already is used as it is.
// None with t_deadline.reached set when the time ran out; else none with the resolver's text in `error`.
std::optional<std::vector<std::string>> addresses_within_deadline(const std::string& host, std::string& error) {
    unsigned char probe[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host.c_str(), probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), probe) == 1)
        return std::vector<std::string>{host};
    auto* l = new Lookup;
    l->host = host;
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->cb.ar_name = l->host.c_str();
    l->cb.ar_request = &l->hints;
    sigevent done{};
    done.sigev_notify = SIGEV_THREAD;
    done.sigev_notify_function = lookup_notified;
    done.sigev_value.sival_ptr = l;
    gaicb* list[1] = {&l->cb};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &done); rc != 0) {
        error = ::gai_strerror(rc);
        delete l;
        return std::nullopt;
    }
    while (::gai_error(&l->cb) == EAI_INPROGRESS) {
        const auto left = t_deadline.at ? *t_deadline.at - Clock::now() : std::chrono::seconds(3600);
        if (left <= Clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::gai_suspend(list, 1, &ts);
    }
    std::optional<std::vector<std::string>> addresses;
    const int rc = ::gai_error(&l->cb);
    if (rc == EAI_INPROGRESS) {
        t_deadline.reached = true;
        if (::gai_cancel(&l->cb) == EAI_CANCELED) {
            free_lookup(l); // no notification comes for a cancelled look-up
            return std::nullopt;
        }
    } else if (rc != 0) {
        error = ::gai_strerror(rc);
    } else {
        addresses.emplace();
        for (const addrinfo* a = l->cb.ar_result; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                addresses->push_back(text);
        }
        if (addresses->empty()) {
            error = "keine Adresse";
            addresses.reset();
        }
    }
    if (l->state.exchange(2) == 1) free_lookup(l);
    return addresses;
}

// A connection with our options to one address of the host, or the client's text for why none was made,
// naming where it went.
MYSQL* open_connection_to(const KnowledgeConfig& c, const std::string& address, std::string& error) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
        error = "MySQL-Client konnte nicht initialisiert werden";
        return nullptr;
    }
    if (mysql_optionsv(m, MARIADB_OPT_IO_WAIT, io_wait) != 0) {
        // Without it a trickling server could hold the call for ever: no connection then.
        error = "MySQL-Client: Wartefunktion nicht einstellbar";
        mysql_close(m);
        return nullptr;
    }
    unsigned io = kIoTimeoutSeconds;
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
    unsigned connect_timeout = kConnectTimeoutSeconds;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    // TCP always: for "localhost" the client would otherwise take the local socket and ignore the port.
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The server must not be able to make us send local files (LOAD DATA LOCAL); no statement here needs it.
    unsigned no_local_files = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    if (!mysql_real_connect(m, address.c_str(), c.user.c_str(), c.password.c_str(), c.database.c_str(),
                            static_cast<unsigned>(c.port), nullptr, 0)) {
        // The client names the address it was given; the text names the host as configured.
        std::string text = mysql_error(m);
        if (address != c.host)
            if (auto at = text.find("'" + address + "'"); at != std::string::npos)
                text.replace(at, address.size() + 2, "'" + c.host + "'");
        // The server says the same for a wrong password and for an account that only TLS may use (the app
        // connects without TLS), and its text speaks of the password alone.
        if (mysql_errno(m) == ER_ACCESS_DENIED_ERROR)
            text = "Anmeldung abgelehnt (Benutzer oder Passwort falsch, oder das Konto verlangt TLS, ohne das die "
                   "App verbindet): " + text;
        error = fmt::format("{} ({})", text, where(c));
        mysql_close(m);
        return nullptr;
    }
    return m;
}

// A connection with our options, or the client's text for why none was made, naming where it went. Runs
// under the caller's DeadlineScope, which bounds the host-name look-up too.
MYSQL* open_connection(const KnowledgeConfig& c, std::string& error) {
    init_library_once();
    std::string lookup_error;
    const auto addresses = addresses_within_deadline(c.host, lookup_error);
    if (!addresses) {
        if (!t_deadline.reached) error = fmt::format("Host-Name nicht auflösbar: {} ({})", lookup_error, where(c));
        return nullptr;
    }
    // Each address in turn, as the client would with the name, until one takes the connection.
    for (const auto& address : *addresses) {
        if (MYSQL* m = open_connection_to(c, address, error)) return m;
        if (t_deadline.reached) break;
    }
    return nullptr;
}

struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Binding storage for the parameters; it points into params, which outlive the execution.
struct ParamBinds {
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
};

void bind_params(const std::vector<Param>& params, ParamBinds& pb) {
    pb.binds.assign(params.size(), MYSQL_BIND{});
    pb.lengths.assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = pb.binds[i];
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    b.buffer_type = MYSQL_TYPE_NULL;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(v.data());
                    b.buffer_length = v.size();
                    pb.lengths[i] = v.size();
                    b.length = &pb.lengths[i];
                } else if constexpr (std::is_same_v<T, int32_t>) {
                    b.buffer_type = MYSQL_TYPE_LONG;
                    b.buffer = const_cast<int32_t*>(&v);
                } else {
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = const_cast<T*>(&v);
                    b.is_unsigned = std::is_same_v<T, uint64_t>;
                }
            },
            params[i]);
    }
}

// Prepares and runs sql with params; the statement is then ready to be fetched from.
Result<StmtPtr> run_statement(MYSQL* m, std::string_view sql, const std::vector<Param>& params) {
    StmtPtr st(mysql_stmt_init(m));
    if (!st) return err(mysql_error(m));
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return err(mysql_stmt_error(st.get()));
    if (mysql_stmt_param_count(st.get()) != params.size())
        return err(fmt::format("Anweisung erwartet {} Parameter, {} gegeben", mysql_stmt_param_count(st.get()),
                               params.size()));
    ParamBinds pb;
    bind_params(params, pb);
    if (!params.empty() && mysql_stmt_bind_param(st.get(), pb.binds.data()) != 0)
        return err(mysql_stmt_error(st.get()));
    if (mysql_stmt_execute(st.get()) != 0) return err(mysql_stmt_error(st.get()));
    return st;
}

enum class ColKind { Int, Double, Time, Text };

struct ColBuf {
    ColKind kind = ColKind::Text;
    bool is_unsigned = false;
    long long i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> s = std::vector<char>(256);
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

ColKind kind_of(enum_field_types t) {
    switch (t) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
        return ColKind::Int;
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
        return ColKind::Double;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
        return ColKind::Time;
    default:
        return ColKind::Text;
    }
}

void bind_result_column(ColBuf& c, MYSQL_BIND& b) {
    b = MYSQL_BIND{};
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    switch (c.kind) {
    case ColKind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.is_unsigned;
        break;
    case ColKind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
    case ColKind::Time:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.t;
        break;
    case ColKind::Text:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.s.data();
        b.buffer_length = c.s.size();
        break;
    }
}

Cell cell_of(const ColBuf& c) {
    if (c.is_null) return std::monostate{};
    switch (c.kind) {
    case ColKind::Int:
        if (c.is_unsigned) return static_cast<uint64_t>(c.i);
        return static_cast<int64_t>(c.i);
    case ColKind::Double:
        return c.d;
    case ColKind::Time:
        return DateTime{c.t.year, c.t.month, c.t.day, c.t.hour, c.t.minute, c.t.second};
    case ColKind::Text:
        return std::string(c.s.data(), std::min<size_t>(c.length, c.s.size()));
    }
    return std::monostate{};
}

Result<std::vector<Row>> fetch_all(MYSQL_STMT* st) {
    std::vector<Row> rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) return rows;
    const unsigned n = mysql_num_fields(meta);
    std::vector<ColBuf> cols(n);
    for (unsigned i = 0; i < n; ++i) {
        const MYSQL_FIELD* f = mysql_fetch_field_direct(meta, i);
        cols[i].kind = kind_of(f->type);
        cols[i].is_unsigned = (f->flags & UNSIGNED_FLAG) != 0;
    }
    mysql_free_result(meta);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) bind_result_column(cols[i], binds[i]);
    if (mysql_stmt_bind_result(st, binds.data()) != 0) return err(mysql_stmt_error(st));

    for (;;) {
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return err(mysql_stmt_error(st));
        if (rc == MYSQL_DATA_TRUNCATED) {
            // Texts longer than their buffer: grow it and fetch that column again.
            bool rebind = false;
            for (unsigned i = 0; i < n; ++i) {
                ColBuf& c = cols[i];
                if (!c.error || c.kind != ColKind::Text || c.length <= c.s.size()) continue;
                c.s.resize(c.length);
                bind_result_column(c, binds[i]);
                if (mysql_stmt_fetch_column(st, &binds[i], i, 0) != 0) return err(mysql_stmt_error(st));
                rebind = true;
            }
            if (rebind && mysql_stmt_bind_result(st, binds.data()) != 0) return err(mysql_stmt_error(st));
        }
        Row row;
        row.reserve(n);
        for (const auto& c : cols) row.push_back(cell_of(c));
        rows.push_back(std::move(row));
    }
    return rows;
}

const Cell& cell_at(const Row& r, size_t i, const char* what) {
    if (i >= r.size()) throw RowError(fmt::format("Ungültige Zeile: Spalte {} fehlt", what));
    if (std::holds_alternative<std::monostate>(r[i])) throw RowError(fmt::format("Ungültige Zeile: {} ist NULL", what));
    return r[i];
}

[[noreturn]] void wrong_type(const char* what) {
    throw RowError(fmt::format("Ungültige Zeile: {} hat einen unerwarteten Typ", what));
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

} // namespace

int64_t cell_i64(const Row& r, size_t i, const char* what) {
    const Cell& c = cell_at(r, i, what);
    if (auto v = std::get_if<int64_t>(&c)) return *v;
    if (auto u = std::get_if<uint64_t>(&c)) {
        if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw RowError(fmt::format("Ungültige Zeile: {} außerhalb des Wertebereichs ({})", what, *u));
        return static_cast<int64_t>(*u);
    }
    wrong_type(what);
}

int32_t cell_i32(const Row& r, size_t i, const char* what) {
    const Cell& c = cell_at(r, i, what);
    if (const auto* u = std::get_if<uint64_t>(&c); u && *u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw RowError(fmt::format("Ungültige Zeile: {} außerhalb des Wertebereichs ({})", what, *u));
    const int64_t v = cell_i64(r, i, what);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw RowError(fmt::format("Ungültige Zeile: {} außerhalb des Wertebereichs ({})", what, v));
    return static_cast<int32_t>(v);
}

double cell_double(const Row& r, size_t i, const char* what) {
    const Cell& c = cell_at(r, i, what);
    if (auto d = std::get_if<double>(&c)) return *d;
    if (auto v = std::get_if<int64_t>(&c)) return static_cast<double>(*v);
    if (auto u = std::get_if<uint64_t>(&c)) return static_cast<double>(*u);
    wrong_type(what);
}

std::string cell_text(const Row& r, size_t i, const char* what) {
    const Cell& c = cell_at(r, i, what);
    if (auto s = std::get_if<std::string>(&c)) return *s;
    wrong_type(what);
}

std::optional<std::string> cell_opt_text(const Row& r, size_t i, const char* what) {
    if (i < r.size() && std::holds_alternative<std::monostate>(r[i])) return std::nullopt;
    return cell_text(r, i, what);
}

std::string cell_datetime(const Row& r, size_t i, const char* what) {
    const Cell& c = cell_at(r, i, what);
    const auto* t = std::get_if<DateTime>(&c);
    if (!t) wrong_type(what);
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool valid = t->year >= 1 && t->year <= 9999 && t->month >= 1 && t->month <= 12 && t->day >= 1 &&
                       t->day <= days[t->month - 1] + (t->month == 2 && is_leap(t->year) ? 1 : 0) &&
                       t->hour <= 23 && t->minute <= 59 && t->second <= 59;
    if (!valid) throw RowError(fmt::format("Ungültige Zeile: {} ist kein gültiges Datum", what));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute,
                       t->second);
}

struct Connection::Impl {
    MYSQL* m = nullptr;
    std::string where; // host:port, for the texts of our own limits
    ~Impl() {
        // The quit that mysql_close sends waits for nothing; the limit keeps it so.
        DeadlineScope limit(Clock::now() + statement_limit());
        if (m) mysql_close(m);
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

// Runs one statement within statement_limit(). When the limit ran out, the connection is closed (it is in
// the middle of a reply) and the text is ours.
template <class T, class F> Result<T> within_statement_limit(std::unique_ptr<Connection::Impl>& impl, F run) {
    if (!impl) return err("Verbindung bereits geschlossen");
    const auto limit = statement_limit();
    DeadlineScope scope(Clock::now() + limit);
    Result<T> r = run(impl->m);
    if (r.ok() || !scope.reached()) return r;
    const std::string text =
        fmt::format("keine vollständige Antwort von {} innerhalb von {}", impl->where, limit_text(limit));
    impl.reset();
    return err(text);
}

} // namespace

Result<std::vector<Row>> Connection::query(std::string_view sql, const std::vector<Param>& params) {
    return within_statement_limit<std::vector<Row>>(impl_, [&](MYSQL* m) -> Result<std::vector<Row>> {
        auto st = run_statement(m, sql, params);
        if (!st) return err(st.error());
        return fetch_all(st->get());
    });
}

Result<uint64_t> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
    return within_statement_limit<uint64_t>(impl_, [&](MYSQL* m) -> Result<uint64_t> {
        auto st = run_statement(m, sql, params);
        if (!st) return err(st.error());
        return static_cast<uint64_t>(mysql_stmt_insert_id(st->get()));
    });
}

void Connection::close() { impl_.reset(); }

Result<Connection> Pool::connect(std::chrono::milliseconds limit, bool& ran_out) {
    std::string error;
    MYSQL* m = nullptr;
    {
        DeadlineScope scope(Clock::now() + limit);
        m = open_connection(config_, error);
        ran_out = !m && scope.reached();
    }
    if (!m) return err(error);
    auto impl = std::make_unique<Connection::Impl>();
    impl->m = m;
    impl->where = where(config_);
    return Connection(std::move(impl));
}

Result<Connection> Pool::get() {
    const auto limit = connect_limit();
    bool ran_out = false;
    auto c = connect(limit, ran_out);
    if (!c && ran_out) return err(connect_ran_out_text(config_, limit));
    return c;
}

std::variant<Connection, Pool::Timeout, Error> Pool::get_within(std::chrono::milliseconds limit) {
    const auto own = connect_limit();
    bool ran_out = false;
    auto c = connect(std::min(limit, own), ran_out);
    if (c) return std::move(*c);
    if (ran_out && limit < own) return Timeout{};
    if (ran_out) return Error{connect_ran_out_text(config_, own)};
    return Error{c.error()};
}

Pool connect_knowledge_pool() { return Pool(knowledge_config_from_env()); }

std::chrono::milliseconds connect_limit() { return capped(kConnectLimit); }
std::chrono::milliseconds statement_limit() { return capped(kStatementLimit); }

void set_time_limit_cap(std::optional<std::chrono::milliseconds> cap) {
    g_limit_cap_ms.store(cap ? cap->count() : -1);
}

std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    if (ms % 100 == 0) return fmt::format("{},{} s", ms / 1000, ms / 100 % 10);
    return fmt::format("{} ms", ms);
}

boost::asio::thread_pool::executor_type knowledge_executor() {
    static boost::asio::thread_pool threads(kKnowledgeThreads);
    return threads.get_executor();
}

} // namespace velmora::kb
