// Knowledge-hint benchmarks against a real MariaDB server with a 10,000-entry knowledge table (run through
// bench/knowledge_bench.sh, which starts a private server and passes its server.env in VELMORA_KB_SERVER).
//
//   - message hints when due and when not: the time build_message_hints adds to send_message, beside the same
//     FULLTEXT statement run alone through Connector/C on an open connection (the floor), and beside
//     connect + statement + close through Connector/C (the floor with the per-command connection that every
//     knowledge-base command makes);
//   - session hints: a hint-cache hit against a miss (a search on the server).
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "knowledge/internal.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, std::string> server_env() {
    const char* path = std::getenv("VELMORA_KB_SERVER");
    if (!path) {
        std::fprintf(stderr, "VELMORA_KB_SERVER fehlt (bench/knowledge_bench.sh startet den Server)\n");
        std::exit(2);
    }
    std::ifstream in(path);
    std::map<std::string, std::string> env;
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

struct Stats {
    double p50, p99;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

template <class F> Stats measure(int reps, F&& f) {
    std::vector<double> v;
    v.reserve(reps);
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        f(i);
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return stats_of(std::move(v));
}

// A vocabulary of made-up words, drawn with a skew so that some are common and most are rare, as in notes.
struct Words {
    std::vector<std::string> list;
    std::mt19937 rng{42};
    std::discrete_distribution<size_t> pick;
    Words() {
        std::vector<double> w;
        for (int i = 0; i < 3000; ++i) {
            list.push_back("wort" + std::to_string(1000 + i));
            w.push_back(1.0 / (1 + i));
        }
        pick = std::discrete_distribution<size_t>(w.begin(), w.end());
    }
    std::string text(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? " " : "") + list[pick(rng)];
        return out;
    }
};

void fill_table(kb::Connection& c) {
    std::ifstream schema(std::string(VELMORA_SOURCE_DIR) + "/config/knowledge.sql");
    std::stringstream ss;
    ss << schema.rdbuf();
    std::string ddl = ss.str();
    ddl = ddl.substr(0, ddl.find(";\n"));
    if (auto r = c.query("DROP TABLE IF EXISTS knowledge", {}); !r) fail(r.error());
    if (auto r = c.query(ddl, {}); !r) fail(r.error());
    Words w;
    if (auto r = c.query("START TRANSACTION", {}); !r) fail(r.error());
    for (int i = 0; i < 10000; ++i) {
        auto r = c.execute("INSERT INTO knowledge (category, title, content, tags, priority, status, created_at, "
                           "updated_at) VALUES (?, ?, ?, ?, ?, 'active', NOW(), NOW())",
                           {std::string(i % 3 ? "pattern" : "setup"), w.text(5), w.text(60), w.text(3),
                            static_cast<int32_t>(1 + i % 4)});
        if (!r) fail(r.error());
    }
    if (auto r = c.query("COMMIT", {}); !r) fail(r.error());
    if (auto r = c.query("OPTIMIZE TABLE knowledge", {}); !r) fail(r.error());
}

// The message-hints statement without a topic, as build_message_hints sends it.
const char* kHintSql = "SELECT\nid, category, title,\nSUBSTRING(content, 1, 300) as content_preview,\ntags, priority,\n"
                       "MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance\n"
                       "FROM knowledge\nWHERE status = 'active'\n"
                       "AND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n"
                       "ORDER BY priority DESC, relevance DESC\nLIMIT ?";

// The floor: the statement through Connector/C's prepared-statement API, every row fetched.
size_t raw_statement(MYSQL* m, const std::string& search) {
    MYSQL_STMT* st = mysql_stmt_init(m);
    if (mysql_stmt_prepare(st, kHintSql, std::strlen(kHintSql))) fail(mysql_stmt_error(st));
    MYSQL_BIND b[3];
    std::memset(b, 0, sizeof b);
    unsigned long len = search.size();
    int limit = 13;
    for (int i = 0; i < 2; ++i) {
        b[i].buffer_type = MYSQL_TYPE_STRING;
        b[i].buffer = const_cast<char*>(search.data());
        b[i].buffer_length = len;
        b[i].length = &len;
    }
    b[2].buffer_type = MYSQL_TYPE_LONG;
    b[2].buffer = &limit;
    mysql_stmt_bind_param(st, b);
    if (mysql_stmt_execute(st)) fail(mysql_stmt_error(st));
    long long id = 0, prio = 0;
    double rel = 0;
    char text[4][512];
    unsigned long lens[4];
    MYSQL_BIND r[7];
    std::memset(r, 0, sizeof r);
    r[0].buffer_type = MYSQL_TYPE_LONGLONG;
    r[0].buffer = &id;
    for (int i = 0; i < 4; ++i) {
        r[1 + i].buffer_type = MYSQL_TYPE_STRING;
        r[1 + i].buffer = text[i];
        r[1 + i].buffer_length = sizeof text[i];
        r[1 + i].length = &lens[i];
    }
    r[5].buffer_type = MYSQL_TYPE_LONGLONG;
    r[5].buffer = &prio;
    r[6].buffer_type = MYSQL_TYPE_DOUBLE;
    r[6].buffer = &rel;
    mysql_stmt_bind_result(st, r);
    size_t rows = 0;
    while (mysql_stmt_fetch(st) != MYSQL_NO_DATA) ++rows;
    mysql_stmt_close(st);
    return rows;
}

MYSQL* raw_connect(const KnowledgeConfig& c) {
    MYSQL* m = mysql_init(nullptr);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, c.host.c_str(), c.user.c_str(), c.password.c_str(), c.database.c_str(),
                            static_cast<unsigned>(c.port), nullptr, 0))
        fail(mysql_error(m));
    return m;
}

} // namespace

int main() {
    auto env = server_env();
    ::setenv("RIROVA_MYSQL_HOST", env["KB_HOST"].c_str(), 1);
    ::setenv("RIROVA_MYSQL_PORT", env["KB_PORT"].c_str(), 1);
    ::setenv("RIROVA_MYSQL_USER", env["KB_USER"].c_str(), 1);
    ::setenv("RIROVA_MYSQL_PASS", env["KB_PASS"].c_str(), 1);
    ::setenv("RIROVA_MYSQL_DB", "velmora_bench", 1);
    {
        ::setenv("RIROVA_MYSQL_DB", env["KB_DB"].c_str(), 1);
        auto c = kb::connect_knowledge_pool().get();
        if (!c) fail(c.error());
        if (auto r = c->query("CREATE DATABASE IF NOT EXISTS velmora_bench", {}); !r) fail(r.error());
        ::setenv("RIROVA_MYSQL_DB", "velmora_bench", 1);
    }
    auto conn = kb::connect_knowledge_pool().get();
    if (!conn) fail(conn.error());
    std::fprintf(stderr, "Tabelle mit 10.000 Einträgen füllen...\n");
    fill_table(*conn);
    conn->close();

    // The app's log lines go to stdout; keep them out of the figures.
    std::fflush(stdout);
    int saved = dup(1);
    FILE* out = fdopen(saved, "w");
    if (!freopen("/dev/null", "w", stdout)) fail("stdout");

    const KnowledgeConfig cfg = knowledge_config_from_env();
    const kb::KnowledgeTables& tables = kb::knowledge_tables();
    // Three keywords of middling frequency: the search finds a few hundred entries and keeps 13.
    const std::vector<std::string> messages = {"wie geht wort1040 mit wort1200 und wort1500", "wort1033 wort1333 wort1777",
                                               "frage zu wort1050 wort1090 wort1900"};
    const int reps = 300;

    // The three are measured in turns, so that a busy machine slows each of them alike.
    MYSQL* open = raw_connect(cfg);
    size_t rows = 0, blocks = 0;
    for (int i = 0; i < 20; ++i) rows = raw_statement(open, messages[i % 3]); // warm the server's caches
    std::vector<double> t_stmt, t_conn, t_due, t_raw_connect, t_hint_connect;
    auto timed = [](std::vector<double>& into, auto&& f) {
        auto t0 = Clock::now();
        f();
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (int i = 0; i < reps; ++i) {
        const std::string& m = messages[i % 3];
        timed(t_stmt, [&] { rows += raw_statement(open, m); });
        timed(t_conn, [&] {
            MYSQL* c = raw_connect(cfg);
            rows += raw_statement(c, m);
            mysql_close(c);
        });
        timed(t_due, [&] {
            Managed<kb::KbSessionState> session; // a new knowledge session: every message is its first
            blocks += kb::message_hints(m, tables, session).has_value();
        });
        // where the time beside the statement goes: the connection alone, raw and as the hints make it
        timed(t_raw_connect, [&] { mysql_close(raw_connect(cfg)); });
        timed(t_hint_connect, [&] {
            auto c = kb::connect_knowledge_pool().get_within(kb::kHintConnectLimit);
            if (!std::holds_alternative<kb::Connection>(c)) fail("keine Verbindung");
        });
    }
    mysql_close(open);
    const Stats floor_stmt = stats_of(t_stmt), floor_conn = stats_of(t_conn), due = stats_of(t_due);
    const Stats raw_connect_s = stats_of(t_raw_connect), hint_connect_s = stats_of(t_hint_connect);
    const Stats not_due = measure(reps * 10, [&](int i) {
        Managed<kb::KbSessionState> session;
        session.lock()->message_count = 1; // the next message is the 2nd: no look-up
        blocks += kb::message_hints(messages[i % 3], tables, session).has_value();
    });
    const Stats session_floor = measure(reps * 10, [&](int) { Managed<kb::KbSessionState> session; (void)session; });

    kb::HintCache cache;
    const Stats miss = measure(reps, [&](int) {
        cache.invalidate();
        (void)kb::session_hints(std::string("wort1040 wort1200"), tables, cache);
    });
    const Stats hit = measure(reps * 10, [&](int) { (void)kb::session_hints(std::string("wort1040 wort1200"), tables, cache); });

    std::fprintf(out, "Wissensbasis: 10.000 Einträge, %d Wiederholungen (Zeilen gelesen: %zu, Blöcke: %zu)\n", reps, rows,
                 blocks);
    std::fprintf(out, "Message-Hints fällig:      p50 %7.3f ms  p99 %7.3f ms\n", due.p50, due.p99);
    std::fprintf(out, "  Boden Anweisung allein:  p50 %7.3f ms  p99 %7.3f ms   (fällig / Boden: %.2fx)\n", floor_stmt.p50,
                 floor_stmt.p99, due.p50 / floor_stmt.p50);
    std::fprintf(out, "  Boden mit Verbindung:    p50 %7.3f ms  p99 %7.3f ms   (fällig / Boden: %.2fx)\n", floor_conn.p50,
                 floor_conn.p99, due.p50 / floor_conn.p50);
    std::fprintf(out, "  Verbindung allein: Connector/C p50 %.3f ms, wie die Hints (Worker, Frist) p50 %.3f ms\n",
                 raw_connect_s.p50, hint_connect_s.p50);
    std::fprintf(out, "Message-Hints nicht fällig: p50 %7.4f ms  p99 %7.4f ms  (Boden leere Sitzung p50 %.4f ms)\n",
                 not_due.p50, not_due.p99, session_floor.p50);
    std::fprintf(out, "Session-Hints Cache-Miss:  p50 %7.3f ms  p99 %7.3f ms\n", miss.p50, miss.p99);
    std::fprintf(out, "Session-Hints Cache-Hit:   p50 %7.4f ms  p99 %7.4f ms\n", hit.p50, hit.p99);
    std::fclose(out);
    return 0;
}
