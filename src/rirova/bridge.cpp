// The bridge process: finding and starting the script, the command writer and the two reader threads.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/detached.hpp>

#include "db/database.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "rirova/bridge_message.hpp"
#include "rirova/bridge_writer.hpp"
#include "rirova/queue.hpp"
#include "rirova/rirova.hpp"
#include "rirova/turns.hpp"

#ifndef VELMORA_SOURCE_TREE
#define VELMORA_SOURCE_TREE "."
#endif

namespace velmora {

namespace {

std::mutex g_launch_mutex;
BridgeLaunch& launch_ref() {
    static BridgeLaunch l{std::nullopt, VELMORA_SOURCE_TREE, std::nullopt, "node", std::chrono::milliseconds(5000)};
    return l;
}

std::atomic<int> g_readers{0};

// Counted from before the thread (or the exit watch) exists until its body has returned, so a waiter never
// misses one.
struct ReaderCount {
    ReaderCount() { g_readers.fetch_add(1); }
    ~ReaderCount() { g_readers.fetch_sub(1); }
    ReaderCount(const ReaderCount&) = delete;
};

// One started bridge. Its end is handled once its process has exited and its output has been read to the end,
// or a moment after the exit when a child it left behind keeps that output open.
struct BridgeRun {
    explicit BridgeRun(pid_t p) : pid(p) {}
    const pid_t pid;
    std::mutex m;
    bool exited = false;
    bool drained = false;
    bool over = false;
    int wait_status = 0;
};
bool run_over(BridgeRun& run) {
    std::lock_guard l(run.m);
    return run.over;
}
void bridge_exited(App& app, const std::shared_ptr<BridgeRun>& run, int wait_status,
                   const std::shared_ptr<ReaderCount>& count);
void output_drained(App& app, const std::shared_ptr<BridgeRun>& run);
void read_run_output(App& app, proc::Fd fd, const std::shared_ptr<BridgeRun>& run);

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

// The parent folder as the path's text shows it (no normalisation): none for "/" or a bare name.
std::optional<std::string> parent_of(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto pos = s.rfind('/');
    if (pos == std::string::npos) return s.empty() || s == "/" ? std::nullopt : std::optional<std::string>("");
    if (s == "/") return std::nullopt;
    if (pos == 0) return std::string("/");
    return s.substr(0, pos);
}

Result<std::string> current_exe_path() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return err(proc::os_error_text(errno));
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> current_dir() {
    std::vector<char> buf(PATH_MAX);
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    return std::nullopt;
}

std::string debug_path_list(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += debug_str(paths[i]);
    }
    return out + "]";
}

std::string debug_json(const std::optional<json>& v) {
    if (!v) return "None";
    return "Some(" + v->dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

bool valid_utf8(std::string_view s) {
    // GLib refuses NUL bytes, which are valid UTF-8: check the pieces between them.
    while (!s.empty()) {
        size_t nul = s.find('\0');
        std::string_view piece = s.substr(0, nul);
        if (!piece.empty() && !g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
        if (nul == std::string_view::npos) break;
        s.remove_prefix(nul + 1);
    }
    return true;
}

// Bytes that are not UTF-8 read as U+FFFD and the reading goes on: one bad byte does not cost the agent.
void readable_line(std::string& line) {
    if (valid_utf8(line)) return;
    line = utf8_lossy(line);
    log_line("⚠️ Bridge-Zeile mit ungültigem UTF-8: die Bytes werden als U+FFFD gelesen");
}

} // namespace

BridgeLaunch bridge_launch() {
    std::lock_guard l(g_launch_mutex);
    return launch_ref();
}

void set_bridge_launch(BridgeLaunch l) {
    std::lock_guard g(g_launch_mutex);
    launch_ref() = std::move(l);
}

int bridge_readers_running() { return g_readers.load(); }

std::vector<std::string> bridge_script_candidates(const std::string& exe_path, const std::string& source_dir,
                                                  const std::optional<std::string>& cwd) {
    std::string exe_dir = parent_of(exe_path).value_or("");
    std::string up = parent_of(exe_dir).value_or(exe_dir);
    return {
        join(join(up, "scripts"), "rirova-bridge.js"),
        join(join(exe_dir, "scripts"), "rirova-bridge.js"),
        join(source_dir, "../scripts/rirova-bridge.js"),
        cwd ? join(*cwd, "scripts/rirova-bridge.js") : std::string("scripts/rirova-bridge.js"),
    };
}

Result<void> start_bridge(App& app) {
    reset_kb_session_state();
    const BridgeLaunch cfg = bridge_launch();

    std::string exe;
    if (cfg.exe_path) {
        exe = *cfg.exe_path;
    } else {
        auto e = current_exe_path();
        if (!e) return err(e.error());
        exe = *e;
    }
    auto exe_dir = parent_of(exe);
    if (!exe_dir) return err("Kein Parent-Verzeichnis");

    auto cwd = cfg.cwd ? cfg.cwd : current_dir();
    auto candidates = bridge_script_candidates(exe, cfg.source_dir, cwd);
    std::optional<std::string> script;
    for (const auto& c : candidates) {
        if (g_file_test(c.c_str(), G_FILE_TEST_EXISTS)) {
            script = c;
            break;
        }
    }
    if (!script) return err("rirova-bridge.js nicht gefunden. Gesucht in: " + debug_path_list(candidates));
    logf("🔌 Starte Rirova Bridge: {}", *script);

    std::string workdir = ".";
    if (auto folder = parent_of(*script); folder && !folder->empty()) {
        if (auto up = parent_of(*folder); up && !up->empty()) workdir = *up;
    }
    logf("📂 Bridge Arbeitsverzeichnis: {}", workdir);

    proc::SpawnOptions opts;
    opts.program = cfg.program;
    opts.args = {*script};
    opts.cwd = workdir;
    opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = true;
    auto child = proc::spawn(opts);
    if (!child) return err("Bridge konnte nicht gestartet werden: " + child.error());
    if (!child->stdin_fd.valid()) return err("Kein stdin verfügbar");
    if (!child->stdout_fd.valid()) return err("Kein stdout verfügbar");

    const pid_t pid = child->pid;
    auto run = std::make_shared<BridgeRun>(pid);
    // Its end is seen from the process itself: a child of it may keep its output open long after.
    proc::reap_on_exit(pid, [&app, run, count = std::make_shared<ReaderCount>()](int ws) {
        bridge_exited(app, run, ws, count);
    });
    if (auto st = app.state<RirovaState>()) {
        auto writer = BridgeWriter::create(std::move(child->stdin_fd));
        std::shared_ptr<BridgeWriter> previous;
        {
            auto g = st->lock();
            g->process = pid;
            previous = std::exchange(g->stdin, std::move(writer));
        }
        // The previous bridge sees the end of its input once its queued lines are out.
        if (previous) previous->close();
    }
    if (child->stderr_fd.valid()) {
        auto count = std::make_unique<ReaderCount>();
        std::thread([fd = std::move(child->stderr_fd), count = std::move(count)]() mutable {
            read_bridge_errors(std::move(fd));
        }).detach();
    }
    auto count = std::make_unique<ReaderCount>();
    std::thread([&app, fd = std::move(child->stdout_fd), count = std::move(count), run]() mutable {
        read_run_output(app, std::move(fd), run);
    }).detach();
    return {};
}

namespace {

// What a caller of ensure_bridge found: a bridge, a start under way (then the outcome of that start), or
// nothing (then it starts one itself).
struct BridgeFound {
    enum Kind { Registered, MustStart, Started } kind = Registered;
    std::optional<std::string> error; // the start failed
};

runtime::Task<Result<bool>> ensure_bridge_impl(App& app, bool* started_here) {
    auto st = app.state<RirovaState>();
    if (!st) {
        if (started_here) *started_here = true;
        auto r = start_bridge(app);
        if (!r) co_return err(r.error());
        co_return true;
    }
    BridgeFound found = co_await until_called<BridgeFound>([&](std::function<void(BridgeFound)> deliver) {
        auto g = st->lock();
        if (g->stdin) return deliver(BridgeFound{BridgeFound::Registered, std::nullopt});
        if (!g->starting) {
            g->starting = true;
            return deliver(BridgeFound{BridgeFound::MustStart, std::nullopt});
        }
        g->start_waiters.push_back([deliver](Result<void> r) {
            deliver(BridgeFound{BridgeFound::Started, r ? std::nullopt : std::optional<std::string>(r.error())});
        });
    });
    if (found.kind == BridgeFound::Registered) co_return false;
    if (found.kind == BridgeFound::Started) {
        if (found.error) co_return err(*found.error);
        co_return true;
    }
    if (started_here) *started_here = true;
    auto r = start_bridge(app);
    std::vector<std::function<void(Result<void>)>> waiters;
    {
        auto g = st->lock();
        g->starting = false;
        waiters = std::exchange(g->start_waiters, {});
    }
    for (auto& w : waiters) w(r);
    if (!r) co_return err(r.error());
    co_return true;
}

} // namespace

runtime::Task<Result<bool>> ensure_bridge(App& app) { co_return co_await ensure_bridge_impl(app, nullptr); }

void start_bridge_warm(App& app) {
    boost::asio::co_spawn(
        runtime::pool(),
        [&app]() -> runtime::Task<void> {
            bool mine = false;
            auto r = co_await ensure_bridge_impl(app, &mine);
            // A command that came first started it (or failed to) and says so itself.
            if (r && mine)
                log_line("🔌 Bridge beim Start initialisiert (warm)");
            else if (!r && mine)
                logf("⚠️ Bridge-Start beim App-Start fehlgeschlagen: {} (wird bei erster Nachricht erneut versucht)",
                     r.error());
        },
        boost::asio::detached);
}

void read_bridge_errors(proc::Fd fd) {
    proc::LineReader reader(fd.get());
    std::string line;
    while (reader.next(line)) {
        readable_line(line);
        logf("🔌 Bridge stderr: {}", shown(line, kShownLineBytes));
    }
}

// ---- command writer ----

std::string bridge_command_line(const std::string& command, const std::string& id, const std::string& data,
                                const std::optional<std::string>& context,
                                const std::optional<std::string>& resume_id) {
    // Keys in byte order: command, context, id, message, mode, model, resumeSessionId.
    json o = json::object();
    o["command"] = command;
    const bool is_message = command == "message";
    if (command == "set-context")
        o["context"] = data;
    else if (is_message && context && !context->empty())
        o["context"] = *context;
    o["id"] = id;
    if (command == "set-mode")
        o["mode"] = data;
    else if (command == "set-model")
        o["model"] = data;
    else if (command == "stop" && !data.empty())
        o["requestId"] = data; // a stop that names one message ends only that one
    else if (command != "set-context")
        o["message"] = data;
    if (is_message && resume_id && !resume_id->empty()) o["resumeSessionId"] = *resume_id;
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> queue_bridge_command(App& app, const std::string& command, const std::string& data,
                                         const std::optional<std::string>& context,
                                         const std::optional<std::string>& resume_id, Queued done,
                                         const TurnStart* turn) {
    auto st = app.state<RirovaState>();
    if (!st) return err("Bridge nicht gestartet");
    const auto timeout = bridge_launch().write_timeout;
    auto g = st->lock();
    g->request_counter += 1;
    std::string id = "req-" + std::to_string(g->request_counter);
    if (!g->stdin) return err("Bridge nicht gestartet");
    if (turn && turn->user_stops != g->user_stops) return err("Gestoppt, bevor die Nachricht an den Agenten ging");
    // At quit no message goes out any more: a text still on its way is kept for the next start.
    if (turn && g->closing) return err("Die App wird beendet, bevor die Nachricht an den Agenten ging");
    if (turn && turn->session_id &&
        std::find(g->deleted_sessions.begin(), g->deleted_sessions.end(), *turn->session_id) !=
            g->deleted_sessions.end())
        return err("Session gelöscht, bevor die Nachricht an den Agenten ging");
    std::string line = bridge_command_line(command, id, data, context, resume_id);
    line.push_back('\n');
    if (command == "stop")
        for (Turn& t : g->turns)
            if (data.empty() || t.request_id == data) t.stopped = true;
    if (turn) {
        g->turns.push_back(Turn{.request_id = id, .answer_id = new_uuid(), .session_id = turn->session_id});
        // the queued text it sends is no longer on its way: from here on its turn keeps the agent busy
        if (!turn->queued_id.empty() && g->in_flight && g->in_flight->id == turn->queued_id) g->in_flight.reset();
    }
    BridgeWriter::Done written;
    if (done || turn)
        written = [done = std::move(done), id, st, opened = turn != nullptr](Result<void> w) {
            // A line that never reached the bridge opens no turn.
            if (!w && opened) {
                auto state = st->lock();
                std::erase_if(state->turns, [&](const Turn& t) { return t.request_id == id; });
            }
            if (done) done(w ? Result<std::string>(id) : Result<std::string>(err(w.error())));
        };
    g->stdin->write(std::move(line), timeout, std::move(written));
    return id;
}

namespace {
// opens_turn: the line opens a turn asked in `session_id`. (Plain parameters: GCC 12 destroys a brace-initialised
// aggregate that is a temporary of a co_await's expression twice, and one of these would own strings.)
runtime::Task<Result<std::string>> write_line(App& app, std::string command, std::string data,
                                              std::optional<std::string> context, std::optional<std::string> resume_id,
                                              bool opens_turn, std::optional<std::string> session_id,
                                              uint64_t user_stops, std::string queued_id) {
    TurnStart turn;
    turn.session_id = std::move(session_id);
    turn.user_stops = user_stops;
    turn.queued_id = std::move(queued_id);
    co_return co_await until_called<Result<std::string>>([&](std::function<void(Result<std::string>)> deliver) {
        // The write's outcome can come from the writer's thread before the queueing returns, and resume this
        // command on another thread at once: the id travels with it, and nothing here touches the command's
        // own state once the line is queued.
        auto queued =
            queue_bridge_command(app, command, data, context, resume_id, deliver, opens_turn ? &turn : nullptr);
        if (!queued) deliver(std::move(queued));
    });
}
} // namespace

runtime::Task<Result<std::string>> send_bridge_command_async(App& app, std::string command, std::string data,
                                                             std::optional<std::string> context,
                                                             std::optional<std::string> resume_id) {
    co_return co_await write_line(app, std::move(command), std::move(data), std::move(context), std::move(resume_id),
                                  false, std::nullopt, 0, std::string());
}

runtime::Task<Result<std::string>> send_turn_message(App& app, std::string message, std::optional<std::string> context,
                                                     std::optional<std::string> resume_id,
                                                     std::optional<std::string> session_id, uint64_t user_stops,
                                                     std::string queued_id) {
    co_return co_await write_line(app, "message", std::move(message), std::move(context), std::move(resume_id),
                                  true, std::move(session_id), user_stops, std::move(queued_id));
}

Result<std::string> send_bridge_command(App& app, const std::string& command, const std::string& data,
                                        const std::optional<std::string>& context,
                                        const std::optional<std::string>& resume_id) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto written = done->get_future();
    auto queued = queue_bridge_command(app, command, data, context, resume_id,
                                       [done](Result<std::string> r) { done->set_value(std::move(r)); });
    if (!queued) return queued;
    return written.get();
}

// ---- event reader ----

namespace {

void emit_quiet(App& app, const std::string& name, const json& payload) { (void)app.emit(name, payload); }

void restore_agent_mode(App& app) {
    std::optional<std::string> mode;
    if (auto db = app.state<Database>()) {
        auto g = db->lock();
        try {
            mode = g->get_setting("agent_mode");
        } catch (const std::exception&) {
            mode.reset();
        }
    }
    if (!mode || *mode == "solo") return;
    logf("🔄 Restore Agent-Modus: {}", shown(*mode));
    // Not waited for: the reader goes on reading while the line is written.
    (void)queue_bridge_command(app, "set-mode", *mode, std::nullopt, std::nullopt, nullptr);
}

// The session an answer's result or reset goes to: that of its turn, or, for events that belong to no turn
// the app opened, the one the user is in.
struct SessionTarget {
    bool of_turn = false;
    std::optional<std::string> id; // of_turn: the turn's session (none: no session takes it)
};

std::optional<std::string> target_id(const Database& db, const SessionTarget& target) {
    if (target.of_turn) return target.id;
    auto active = db.get_setting("active_session_id");
    if (!active || active->empty()) return std::nullopt;
    return active;
}

void add_result_to_session(App& app, const json& payload, const SessionTarget& target) {
    if (!payload.is_object()) return;
    auto sid = payload.find("session_id");
    if (sid == payload.end() || !sid->is_string()) return;
    auto db = app.state<Database>();
    if (!db) return;
    auto g = db->lock();
    try {
        auto id = target_id(*g, target);
        if (!id) return;
        auto s = g->get_session(*id);
        if (!s) return;
        if (!s->rirova_session_id) s->rirova_session_id = sid->get<std::string>();
        s->message_count += 1;
        if (auto c = payload.find("cost"); c != payload.end() && c->is_number()) s->cost_usd += c->get<double>();
        if (auto t = payload.find("tokens"); t != payload.end() && t->is_object()) {
            auto add = [&](const char* key, int64_t& field) {
                auto v = t->find(key);
                if (v == t->end()) return;
                if (v->is_number_integer() && !v->is_number_unsigned()) field += v->get<int64_t>();
                else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
                    field += static_cast<int64_t>(v->get<uint64_t>());
            };
            add("input", s->token_input);
            add("output", s->token_output);
        }
        try {
            g->update_session(*s);
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
    }
}

// A finished answer of a turn, stored as the row a window saves for it too (the same id, so either write
// replaces the other): it is written before the windows hear of the result, so an app that quits before a
// window's save has arrived keeps it.
struct FinishedAnswer {
    std::string id, session_id, text, agent_id;
    std::optional<std::chrono::system_clock::time_point> started_at;
};

void keep_answer(App& app, const json& payload, const FinishedAnswer& a) {
    if (a.id.empty() || !payload.is_object()) return;
    std::string content = a.text;
    if (!has_visible_text(content)) {
        auto text = payload.find("text");
        if (text == payload.end() || !text->is_string() || !has_visible_text(text->get_ref<const std::string&>()))
            return;
        content = text->get<std::string>();
    }
    std::optional<std::string> model;
    if (auto m = payload.find("model"); m != payload.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
        model = m->get<std::string>();
    auto db = app.state<Database>();
    if (!db) return;
    ChatMessage row{a.id, a.session_id, "assistant", std::move(content), std::move(model),
                    a.agent_id.empty() ? std::nullopt : std::optional<std::string>(a.agent_id),
                    chat_timestamp(a.started_at.value_or(std::chrono::system_clock::now()))};
    auto g = db->lock();
    try {
        if (g->get_session(a.session_id)) g->save_message(row);
    } catch (const std::exception& e) {
        logf("⚠️ Antwort konnte nicht gespeichert werden: {}", shown(e.what(), kShownLineBytes));
    }
}

void clear_agent_session_id(App& app, const SessionTarget& target) {
    auto db = app.state<Database>();
    if (!db) return;
    auto g = db->lock();
    try {
        auto id = target_id(*g, target);
        if (!id) return;
        auto s = g->get_session(*id);
        if (!s) return;
        auto old = s->rirova_session_id;
        s->rirova_session_id.reset();
        try {
            g->update_session(*s);
        } catch (const std::exception&) {
        }
        logf("🧹 Stale rirova_session_id geloescht: {}", debug_opt(old));
    } catch (const std::exception&) {
    }
}

// Runs `change` on the event's turn under the state's lock and gives what the front end is told of it.
template <class F> std::optional<TurnView> with_turn_of(App& app, const json& payload, F&& change) {
    auto st = app.state<RirovaState>();
    if (!st) return std::nullopt;
    auto g = st->lock();
    Turn* t = turn_of(*g, payload);
    if (!t) return std::nullopt;
    if constexpr (std::is_invocable_v<F, Turn&, RirovaState&>) change(*t, *g);
    else change(*t);
    return view_of(*t);
}

SessionTarget target_of(const json& payload, const std::optional<TurnView>& turn) {
    if (turn) return SessionTarget{true, turn->session_id};
    // An answer the bridge names but that is not open (any more) belongs to no session the user is in.
    if (payload.is_object() && payload.contains("requestId")) return SessionTarget{true, std::nullopt};
    return SessionTarget{};
}

void handle_event(App& app, const std::string& name, const json& payload) {
    if (name == "text") {
        std::optional<uint64_t> piece;
        if (payload.is_object())
            if (auto text = payload.find("text"); text != payload.end() && text->is_string())
                (void)with_turn_of(app, payload, [&](Turn& t) {
                    if (!t.answering) return;
                    t.text += text->get_ref<const std::string&>();
                    piece = t.pieces++;
                });
        if (!piece) return emit_quiet(app, "rirova-text", payload);
        // numbered within its answer: a window that took the answer's text so far skips what that held
        json numbered = payload;
        numbered["piece"] = *piece;
        emit_quiet(app, "rirova-text", numbered);
    } else if (name == "ready") {
        log_line("✅ Rirova Bridge bereit");
        emit_quiet(app, "bridge-ready", nullptr);
        restore_agent_mode(app);
    } else if (name == "agent-started" || name == "subagent-start") {
        auto a = read_agent_event(payload);
        if (!a) return;
        logf("🤖 Agent gestartet: {}", shown(a->id));
        bool stop_it = false;
        auto turn = with_turn_of(app, payload, [&](Turn& t, RirovaState& s) {
            if (!t.started) {
                t.started = t.answering = true;
                t.agent_id = a->id;
                // after its question in the stored order, also when both fall in one millisecond
                t.started_at = std::max(std::chrono::system_clock::now(), s.latest_stamp + std::chrono::milliseconds(1));
                s.latest_stamp = t.started_at;
            }
            // The session it was asked in was deleted while it waited.
            if (t.dropped && !t.stop_sent && !t.stopped) stop_it = t.stop_sent = true;
        });
        emit_quiet(app, "agent-started", with_turn(payload, turn));
        if (auto st = app.state<RirovaState>()) {
            auto g = st->lock();
            g->agents.push_back({a->id, a->type.value_or("Main"), "active", a->task.value_or(""), 0});
        }
        if (stop_it) {
            logf("⏹️ Session gelöscht: ihre laufende Antwort wird gestoppt ({})", shown(turn->id));
            (void)queue_bridge_command(app, "stop", turn->id, std::nullopt, std::nullopt, nullptr);
        }
    } else if (name == "agent-stopped" || name == "subagent-stop") {
        auto a = read_agent_event(payload);
        if (!a) return;
        logf("⏹️ Agent gestoppt: {}", shown(a->id));
        emit_quiet(app, "agent-stopped", payload);
        (void)with_turn_of(app, payload, [&](Turn& t) {
            if (t.agent_id == a->id) t.answering = false;
        });
        if (auto st = app.state<RirovaState>()) {
            auto g = st->lock();
            std::erase_if(g->agents, [&](const AgentInfo& i) { return i.id == a->id; });
        }
    } else if (name == "tool-start") {
        auto t = read_tool_event(payload);
        if (!t) return;
        logf("🔧 Tool Start: {} - {}", shown(t->id), debug_opt(t->tool));
        emit_quiet(app, "tool-start", payload);
    } else if (name == "tool-end") {
        auto t = read_tool_event(payload);
        if (!t) return;
        logf("✅ Tool Ende: {} - {}", shown(t->id), t->success.value_or(true) ? "OK" : "FEHLER");
        emit_quiet(app, "tool-end", payload);
    } else if (name == "result") {
        std::optional<FinishedAnswer> answer;
        auto turn = with_turn_of(app, payload, [&](Turn& t) {
            t.answering = false;
            if (!t.dropped && !t.stopped && t.session_id)
                answer = FinishedAnswer{t.answer_id, *t.session_id, t.text, t.agent_id,
                                        t.started ? std::optional(t.started_at) : std::nullopt};
        });
        if (answer) keep_answer(app, payload, *answer);
        add_result_to_session(app, payload, target_of(payload, turn));
        emit_quiet(app, "rirova-result", with_turn(payload, turn));
    } else if (name == "session-reset") {
        auto turn = with_turn_of(app, payload, [](Turn&) {});
        clear_agent_session_id(app, target_of(payload, turn));
        emit_quiet(app, "session-reset", payload);
    } else if (name == "all-stopped") {
        log_line("⏹️ Alle Agents gestoppt");
        emit_quiet(app, "all-stopped", nullptr);
        if (auto st = app.state<RirovaState>()) {
            auto g = st->lock();
            g->agents.clear();
            end_turns(*g, payload);
        }
        dispatch_queued_text(app);
    } else if (name == "message-dropped") {
        // A stop named a message that was still waiting in the bridge: only that one is gone. Nothing of it
        // ever showed, so the windows are not told.
        if (payload.is_object())
            if (auto r = payload.find("requestId"); r != payload.end() && r->is_string())
                if (auto st = app.state<RirovaState>()) {
                    auto g = st->lock();
                    std::erase_if(g->turns, [&](const Turn& t) { return t.request_id == r->get_ref<const std::string&>(); });
                }
        dispatch_queued_text(app);
    } else if (is_valid_event_name(name)) {
        emit_quiet(app, name, payload);
    }
}

} // namespace

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::string answer_key(const json& payload) {
    if (payload.is_object())
        if (auto r = payload.find("requestId"); r != payload.end() && r->is_string()) return r->get<std::string>();
    return {};
}

std::string utf8_of_pair(char16_t high, char16_t low) {
    const char32_t c = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

// A bridge that cuts its texts by UTF-16 index may split a character between two texts of one answer: the
// first half is held back from its text and joined with the second half at the start of the next one. A half
// that finds no other reads as U+FFFD.
void join_split_text(App& app, BridgeMessage& msg) {
    json& p = *msg.payload;
    if (!p.is_object()) return;
    auto t = p.find("text");
    if (t == p.end() || !t->is_string()) return;
    auto st = app.state<RirovaState>();
    if (!st) return;
    std::string& s = t->get_ref<std::string&>();
    const std::string key = answer_key(p);
    auto g = st->lock();
    if (auto h = g->split_halves.find(key); h != g->split_halves.end()) {
        if (is_low(msg.text_first))
            s.replace(0, kReplacement.size(), utf8_of_pair(h->second, msg.text_first));
        else
            s.insert(0, kReplacement);
        g->split_halves.erase(h);
    }
    if (is_high(msg.text_last) && s.ends_with(kReplacement)) {
        s.resize(s.size() - kReplacement.size());
        g->split_halves[key] = msg.text_last;
    }
}

// The answer ends: a half still held back shows as U+FFFD at the end of its text.
void release_split_half(App& app, const json& payload) {
    auto st = app.state<RirovaState>();
    if (!st) return;
    const std::string key = answer_key(payload);
    {
        auto g = st->lock();
        if (g->split_halves.erase(key) == 0) return;
    }
    json text = json::object();
    text["text"] = std::string(kReplacement);
    if (!key.empty()) text["requestId"] = key;
    handle_event(app, "text", text);
}

// A line that looks like one of the bridge's records but cannot be read may have been any event of the
// answer, its end included: the running answer is stopped (so the chat does not wait for ever) and the
// chat says why. Other lines (plain text, JSON that carries no record) are skipped as before.
void unreadable_line(App& app, std::string_view line) {
    if (!looks_like_bridge_record(line)) return;
    bool stop_it = false;
    auto turn = with_turn_of(app, json::object(), [&](Turn& t) {
        if (t.started && !t.stop_sent && !t.stopped) stop_it = t.stop_sent = true;
    });
    if (!stop_it) return;
    logf("⚠️ Bridge-Zeile nicht lesbar, die laufende Antwort wird gestoppt ({}): {}", shown(turn->id),
         shown(line, kShownLineBytes));
    json payload = json::object();
    payload["message"] = "Eine Zeile des Agenten war nicht lesbar; die Antwort wurde gestoppt.";
    payload["turn"] = json::object({{"id", turn->id}, {"session_id", turn->session_id ? json(*turn->session_id) : json(nullptr)}});
    emit_quiet(app, "bridge-line-unreadable", payload);
    (void)queue_bridge_command(app, "stop", turn->id, std::nullopt, std::nullopt, nullptr);
}

} // namespace

void handle_bridge_line(App& app, std::string_view line) {
    auto msg = parse_bridge_message(line);
    if (!msg) return unreadable_line(app, line);
    if (msg->type == "response") {
        if (msg->id) logf("📬 Response für {}: {}", shown(*msg->id), shown(debug_json(msg->result), kShownLineBytes));
    } else if (msg->type == "event") {
        if (!msg->event || !msg->payload) return;
        if (*msg->event == "text") join_split_text(app, *msg);
        else if (*msg->event == "result" || *msg->event == "all-stopped") release_split_half(app, *msg->payload);
        handle_event(app, *msg->event, *msg->payload);
    }
}

namespace {

// How long a bridge whose output has ended gets to exit by itself before it is killed.
constexpr auto kExitGrace = std::chrono::milliseconds(2000);
// How long the output of a bridge that has exited is still read before its end is handled: what it wrote
// before it ended comes first, unless a child it left behind keeps the output open.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

void bridge_ended(App& app, pid_t pid, const std::string& status) {
    std::shared_ptr<BridgeWriter> writer;
    bool current = false;
    std::optional<std::string> broken_in; // the session whose answer the end broke off
    if (auto st = app.state<RirovaState>()) {
        auto g = st->lock();
        if (g->process == pid) {
            current = true;
            g->process.reset();
            writer = std::move(g->stdin);
            g->agents.clear();
            if (!g->turns.empty() && !g->turns.front().dropped) broken_in = g->turns.front().session_id;
            g->turns.clear();
        }
    }
    if (writer) writer->close();
    if (!current) return; // a bridge that a newer one had replaced
    logf("⚠️ Bridge beendet ({}) — die nächste Nachricht startet eine neue", status);
    json payload = json::object();
    payload["status"] = status;
    payload["message"] = fmt::format(
        "Die Verbindung zum Agenten ist abgebrochen (Bridge beendet: {}). Die nächste Nachricht startet sie neu.",
        status);
    // The notice is stored in the session of the broken answer before a waiting text goes out, so it stands
    // before that text; a window showing that session shows it under the same id.
    if (auto db = app.state<Database>(); db && broken_in) {
        ChatMessage m{new_uuid(), *broken_in, "system", "⚠️ " + payload["message"].get<std::string>(), std::nullopt,
                      std::nullopt, chat_timestamp(std::chrono::system_clock::now())};
        auto g = db->lock();
        try {
            if (g->get_session(*broken_in)) {
                g->save_message(m);
                json notice = json::object();
                notice["id"] = m.id;
                notice["session_id"] = m.session_id;
                notice["timestamp"] = m.timestamp;
                payload["notice"] = std::move(notice);
            }
        } catch (const std::exception& e) {
            logf("⚠️ Hinweis auf die abgebrochene Verbindung nicht gespeichert: {}", shown(e.what(), kShownLineBytes));
        }
    }
    emit_quiet(app, "bridge-exited", payload);
    // texts that waited for the broken answer go to a new bridge
    dispatch_queued_text(app);
}

void finish_run(App& app, BridgeRun& run) {
    int ws = 0;
    {
        std::lock_guard l(run.m);
        if (run.over) return;
        run.over = true;
        ws = run.wait_status;
    }
    bridge_ended(app, run.pid, proc::status_text(ws));
}

void bridge_exited(App& app, const std::shared_ptr<BridgeRun>& run, int wait_status,
                   const std::shared_ptr<ReaderCount>& count) {
    bool drained = false;
    {
        std::lock_guard l(run->m);
        run->exited = true;
        run->wait_status = wait_status;
        drained = run->drained;
    }
    if (drained) return finish_run(app, *run);
    runtime::post_after(kDrainGrace, [&app, run, count] { finish_run(app, *run); });
}

void output_drained(App& app, const std::shared_ptr<BridgeRun>& run) {
    bool exited = false;
    {
        std::lock_guard l(run->m);
        run->drained = true;
        exited = run->exited;
    }
    if (exited) return finish_run(app, *run);
    // Its output is gone, so it can no longer answer: it is not left running.
    runtime::post_after(kExitGrace, [run] {
        std::lock_guard l(run->m);
        if (!run->exited) ::kill(run->pid, SIGKILL);
    });
}

void read_run_output(App& app, proc::Fd fd, const std::shared_ptr<BridgeRun>& run) {
    proc::LineReader reader(fd.get());
    std::string line;
    while (reader.next(line)) {
        readable_line(line);
        // Once the bridge's end is handled, what still comes is a left-behind child's, not the bridge's.
        if (run_over(*run)) break;
        handle_bridge_line(app, line);
    }
    fd.reset();
    log_line("⚠️ Bridge stdout geschlossen");
    output_drained(app, run);
}

} // namespace

void read_bridge_output(App& app, proc::Fd fd) {
    proc::LineReader reader(fd.get());
    std::string line;
    while (reader.next(line)) {
        readable_line(line);
        handle_bridge_line(app, line);
    }
    fd.reset();
    log_line("⚠️ Bridge stdout geschlossen");
}

} // namespace velmora
