// Store benchmarks: each figure through the command layer beside a floor measured in the same run with the
// same statements on the SQLite C API directly.
//
//   store_bench [DIR]   DIR holds the scratch databases (default: /dev/shm when present, else /tmp)
//   store_bench --floor DB SESSION   only the listings' floors on an existing database (the app's, while the
//                                    front-end bench dispatches the same listings from the page)
//
// "dispatch" is the whole command path the shell uses (argument reading, handler, worker-thread hop and back,
// the reply made into the text the page receives); "handler" is the same without the thread hop
// (the handler on the calling thread). For the listings the floor is the raw statement plus writing the
// same JSON text straight from the columns (checked to be the same bytes); "as value" is the listing built as
// a JSON value and then written, as replies were made before. For the inserts the floor binds every field
// with a statement prepared once.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/records.hpp"
#include "db/store.hpp"
#include "fake_app.hpp"
#include "lib/json_text.hpp"
#include "lib/runtime.hpp"
#include "session/session.hpp"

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

// The floor for a listing: the prepared statement stepped, every column written as JSON text straight from
// SQLite's own buffers, under the column's name.
std::string floor_text(sqlite3_stmt* st) {
    sqlite3_reset(st);
    JsonWriter w;
    w.begin_array();
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
        w.begin_object();
        for (int i = 0; i < n; ++i) {
            w.key(sqlite3_column_name(st, i));
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL: w.null(); break;
            case SQLITE_INTEGER: w.value(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
            case SQLITE_FLOAT: w.value(sqlite3_column_double(st, i)); break;
            default:
                w.value(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                         static_cast<size_t>(sqlite3_column_bytes(st, i))));
            }
        }
        w.end_object();
    }
    w.end_array();
    return std::move(w).take();
}

// The listing as it was replied before: every row read into its record, the records built into a JSON array
// value, the value written as text.
template <class R> std::string as_value_text(const Database& db, const char* sql, const std::string& param) {
    auto st = db.prepare(sql);
    if (!param.empty()) st.bind(1, param);
    json out = json::array();
    while (st.step()) out.push_back(R::from_row(st).to_json());
    return json_text(out);
}

// The shell's path: dispatch posts the command to a worker, whose responder makes the reply's text (as the
// shell's responder does) and hands it back to the waiting caller.
std::string dispatch_wait(const Registry& reg, App& app, const std::string& name, const json& args) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string text;
    reg.dispatch(app, name, args, [&](bool, JsonReply r) {
        std::string t = std::move(r).into_text();
        std::lock_guard l(m);
        text = std::move(t);
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    return text;
}

std::string run_here(const Command& cmd, App& app, const json& args) {
    std::string text;
    auto parsed = Registry::read_args(cmd, args);
    if (!parsed) return parsed.error();
    Registry::run_handler(cmd, app, *parsed, [&](bool, JsonReply r) { text = std::move(r).into_text(); });
    return text;
}

void report(const char* what, double dispatch, double handler, double value, double floor, bool same) {
    std::printf("%-36s dispatch %8.2f ms (%.2fx)   handler %8.2f ms (%.2fx)   as value %8.2f ms (%.2fx)   "
                "floor %8.2f ms%s\n",
                what, dispatch, dispatch / floor, handler, handler / floor, value, value / floor, floor,
                same ? "" : "   WARNING: the reply differs from the floor's text");
}

void report(const char* what, double dispatch, double handler, double floor) {
    std::printf("%-36s dispatch %8.2f ms (%.2fx)   handler %8.2f ms (%.2fx)   floor %8.2f ms\n", what, dispatch,
                dispatch / floor, handler, handler / floor, floor);
}

const char* kListSessionsSql =
    "SELECT id, rirova_session_id, title, working_dir, message_count, token_input, token_output, cost_usd, "
    "status, created_at, updated_at, last_message FROM sessions ORDER BY updated_at DESC LIMIT 10000";
const char* kLoadMessagesSql = "SELECT id, session_id, role, content, model, agent_id, timestamp FROM messages "
                               "WHERE session_id = ?1 ORDER BY timestamp ASC";

int floors_only(const char* path, const char* session) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(raw));
        return 1;
    }
    sqlite3_busy_timeout(raw, 5000);
    auto one = [&](const char* sql, const char* param) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), raw);
        if (param) sqlite3_bind_text(st, 1, param, -1, SQLITE_TRANSIENT);
        size_t bytes = 0;
        double ms = median_ms(15, [&] { bytes = floor_text(st).size(); });
        sqlite3_finalize(st);
        return std::pair(ms, bytes);
    };
    auto [list_ms, list_bytes] = one(kListSessionsSql, nullptr);
    auto [load_ms, load_bytes] = one(kLoadMessagesSql, session);
    std::printf("{\"list_sessions\":%.3f,\"list_bytes\":%zu,\"load_messages\":%.3f,\"load_bytes\":%zu}\n", list_ms,
                list_bytes, load_ms, load_bytes);
    sqlite3_close_v2(raw);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // as the app does (VELMORA_BENCH_MALLOC=default leaves glibc's own settings, for comparison)
    const char* tuning = std::getenv("VELMORA_BENCH_MALLOC");
    if (!tuning || std::string(tuning) != "default") runtime::tune_malloc();
    if (argc == 4 && std::string(argv[1]) == "--floor") return floors_only(argv[2], argv[3]);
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
    register_session_commands(reg);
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
        // text that needs escaping here and there, as answers do
        std::string content;
        while (content.size() < 400) content += "Eine Zeile der Antwort mit \"Zitat\", Umlauten (äöü) und Code.\n";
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

    const int reps = 15;

    struct Listing {
        const char* what;
        const Command* cmd;
        json args;
        const char* sql; // the same statement as the command's, for the floor
        std::string param;
        std::string (*value)(const Database&, const char*, const std::string&);
    };
    const Listing listings[] = {
        {"list_sessions, 10,000 sessions", list_cmd, {{"limit", 10000}},
         kListSessionsSql, "", as_value_text<Session>},
        {"load_messages, 5,000 messages", load_cmd, {{"sessionId", "session-0"}},
         kLoadMessagesSql, "session-0", as_value_text<ChatMessage>},
    };
    for (const auto& l : listings) {
        const std::string name = l.cmd->name;
        std::string reply;
        double dispatch = median_ms(reps, [&] { reply = dispatch_wait(reg, app, name, l.args); });
        double handler = median_ms(reps, [&] { run_here(*l.cmd, app, l.args); });
        double value = median_ms(reps, [&] {
            auto g = app.state<Database>()->lock();
            l.value(*g, l.sql, l.param);
        });
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, l.sql, -1, &st, nullptr);
        if (!l.param.empty()) sqlite3_bind_text(st, 1, l.param.c_str(), -1, SQLITE_TRANSIENT);
        std::string floor_reply;
        double floor = median_ms(reps, [&] { floor_reply = floor_text(st); });
        sqlite3_finalize(st);
        report(l.what, dispatch, handler, value, floor, reply == floor_reply);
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
        for (const auto& a : batch_b) run_here(*save_cmd, app, a);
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
