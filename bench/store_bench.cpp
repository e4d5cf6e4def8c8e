// Store benchmarks: each figure through the command layer beside a floor measured in the same run with the
// same statements on the SQLite C API directly.
//
//   store_bench [DIR]   DIR holds the scratch databases (default: /dev/shm when present, else /tmp)
//
// "dispatch" is the whole command path the shell uses (argument reading, handler, reply JSON, worker-thread
// hop and back); "handler" is the same without the thread hop (Registry::run on the calling thread). The floor reads every column into memory
// (rows) or binds every field (inserts) with statements prepared once.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/store.hpp"
#include "fake_app.hpp"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <class F> double median_ms(int reps, F&& f) {
    std::vector<double> v;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        f();
        v.push_back(ms_since(t0));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

struct Row12 {
    std::string c[12];
    int64_t n[3];
    double cost;
};

// The floor for a listing: prepare once, step, copy every column out.
size_t floor_rows(sqlite3* db, sqlite3_stmt* st, int ncols, std::vector<std::vector<std::string>>& out) {
    out.clear();
    sqlite3_reset(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row(static_cast<size_t>(ncols));
        for (int i = 0; i < ncols; ++i) {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            if (p) row[static_cast<size_t>(i)].assign(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
        out.push_back(std::move(row));
    }
    (void)db;
    return out.size();
}

// The shell's path: dispatch posts the command to a worker, whose responder hands the reply back to the
// waiting caller. (Serialising the reply to text is the shell's work and left out on both sides.)
size_t dispatch_wait(const Registry& reg, App& app, const std::string& name, const json& args) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    size_t bytes = 0;
    reg.dispatch(app, name, args, [&](bool, const json& v) {
        std::lock_guard l(m);
        bytes = v.size();
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    return bytes;
}

void report(const char* what, double dispatch, double handler, double floor) {
    std::printf("%-44s dispatch %9.2f ms (%.2fx)   handler %9.2f ms (%.2fx)   floor %9.2f ms\n", what, dispatch,
                dispatch / floor, handler, handler / floor, floor);
}

} // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::path("/tmp"));
    fs::path dir = base / ("velmora-store-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "velmora.db").string();
    std::printf("store bench on %s\n", path.c_str());

    auto opened = Database::open(path);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    velmora::testing::FakeApp app;
    app.states().emplace<Database>(std::move(opened).value());
    Registry reg;
    register_store_commands(reg);
    const Command* list_cmd = reg.find("list_sessions");
    const Command* load_cmd = reg.find("load_messages");
    const Command* save_cmd = reg.find("save_message");

    // A second connection for the floor, with the same settings as the store's own.
    sqlite3* raw = nullptr;
    check(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), raw);
    sqlite3_busy_timeout(raw, 5000);
    check(sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr), raw);

    // 10,000 sessions, and one session with 5,000 messages.
    {
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO sessions (id, rirova_session_id, title, working_dir, message_count, "
                           "token_input, token_output, cost_usd, status, created_at, updated_at, last_message) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'active', ?9, ?9, ?10)",
                           -1, &ins, nullptr);
        for (int i = 0; i < 10000; ++i) {
            std::string id = "session-" + std::to_string(i);
            std::string ts = "2026-01-01T00:00:00." + std::to_string(100000 + i) + "+01:00";
            sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, "rirova-abc", -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 3, "Eine Sitzung über etwas", -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 4, "/home/user/projekte/velmora", -1, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 5, i);
            sqlite3_bind_int64(ins, 6, 1000 + i);
            sqlite3_bind_int64(ins, 7, 2000 + i);
            sqlite3_bind_double(ins, 8, 0.0123 * i);
            sqlite3_bind_text(ins, 9, ts.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 10, "Die letzte Nachricht der Sitzung", -1, SQLITE_STATIC);
            check(sqlite3_step(ins), raw);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_prepare_v2(raw,
                           "INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) "
                           "VALUES (?1, 'session-0', ?2, ?3, 'orion', NULL, ?4)",
                           -1, &ins, nullptr);
        const std::string content(400, 'n');
        for (int i = 0; i < 5000; ++i) {
            std::string id = "msg-" + std::to_string(i);
            std::string ts = "2026-01-01T10:00:00." + std::to_string(100000 + i) + "Z";
            sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, i % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 3, content.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 4, ts.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(ins), raw);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
    }

    std::vector<std::vector<std::string>> rows;
    const int reps = 15;

    // list_sessions over 10,000 sessions.
    {
        const json args = {{"limit", 10000}};
        size_t n = 0;
        double dispatch = median_ms(reps, [&] { (void)n; dispatch_wait(reg, app, "list_sessions", args); });
        double handler = median_ms(reps, [&] { Registry::run(*list_cmd, app, args, [&](bool, const json& v) { n = v.size(); }); });
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT id, rirova_session_id, title, working_dir, message_count, token_input, "
                           "token_output, cost_usd, status, created_at, updated_at, last_message FROM sessions "
                           "ORDER BY updated_at DESC LIMIT 10000",
                           -1, &st, nullptr);
        double floor = median_ms(reps, [&] { floor_rows(raw, st, 12, rows); });
        sqlite3_finalize(st);
        if (rows.size() != 10000) std::fprintf(stderr, "unexpected row count %zu\n", n);
        report("list_sessions, 10,000 sessions", dispatch, handler, floor);
    }

    // load_messages of a 5,000-message session.
    {
        const json args = {{"sessionId", "session-0"}};
        size_t n = 0;
        double dispatch = median_ms(reps, [&] { (void)n; dispatch_wait(reg, app, "load_messages", args); });
        double handler = median_ms(reps, [&] { Registry::run(*load_cmd, app, args, [&](bool, const json& v) { n = v.size(); }); });
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT id, session_id, role, content, model, agent_id, timestamp FROM messages "
                           "WHERE session_id = 'session-0' ORDER BY timestamp ASC",
                           -1, &st, nullptr);
        double floor = median_ms(reps, [&] { floor_rows(raw, st, 7, rows); });
        sqlite3_finalize(st);
        if (rows.size() != 5000) std::fprintf(stderr, "unexpected row count %zu\n", n);
        report("load_messages, 5,000 messages", dispatch, handler, floor);
    }

    // 10,000 save_message calls, each its own autocommit statement, into another session.
    {
        sqlite3_exec(raw, "DELETE FROM messages WHERE session_id = 'session-1'", nullptr, nullptr, nullptr);
        const std::string content(300, 'c');
        auto msg = [&](const std::string& id) {
            return json{{"message",
                         {{"id", id}, {"session_id", "session-1"}, {"role", "user"}, {"content", content},
                          {"model", nullptr}, {"agent_id", nullptr}, {"timestamp", "2026-01-02T00:00:00.000Z"}}}};
        };
        std::vector<json> batch_a, batch_b;
        for (int i = 0; i < 10000; ++i) {
            batch_a.push_back(msg("a-" + std::to_string(i)));
            batch_b.push_back(msg("b-" + std::to_string(i)));
        }
        auto t0 = Clock::now();
        for (const auto& a : batch_a) dispatch_wait(reg, app, "save_message", a);
        double dispatch = ms_since(t0);
        t0 = Clock::now();
        for (const auto& a : batch_b) Registry::run(*save_cmd, app, a, [](bool, const json&) {});
        double handler = ms_since(t0);

        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT OR REPLACE INTO messages (id, session_id, role, content, model, agent_id, "
                           "timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           -1, &st, nullptr);
        t0 = Clock::now();
        for (int i = 0; i < 10000; ++i) {
            std::string id = "c-" + std::to_string(i);
            sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, "session-1", -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, "user", -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
            sqlite3_bind_null(st, 5);
            sqlite3_bind_null(st, 6);
            sqlite3_bind_text(st, 7, "2026-01-02T00:00:00.000Z", -1, SQLITE_TRANSIENT);
            check(sqlite3_step(st), raw);
            sqlite3_reset(st);
        }
        double floor = ms_since(t0);
        sqlite3_finalize(st);
        report("save_message x 10,000 (autocommit each)", dispatch, handler, floor);
    }

    sqlite3_close_v2(raw);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
