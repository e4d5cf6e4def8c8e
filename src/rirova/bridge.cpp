// The bridge process: finding and starting the script, the command writer and the two reader threads.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "db/database.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "rirova/bridge_message.hpp"
#include "rirova/bridge_writer.hpp"
#include "rirova/rirova.hpp"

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

// Counted from before the thread exists until its body has returned, so a waiter never misses one.
struct ReaderCount {
    ReaderCount() { g_readers.fetch_add(1); }
    ~ReaderCount() { g_readers.fetch_sub(1); }
    ReaderCount(const ReaderCount&) = delete;
};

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
    std::thread([&app, fd = std::move(child->stdout_fd), count = std::move(count), pid]() mutable {
        read_bridge_output(app, std::move(fd), pid);
    }).detach();
    return {};
}

void start_bridge_warm(App& app) {
    runtime::post([&app] {
        auto r = start_bridge(app);
        if (r)
            log_line("🔌 Bridge beim Start initialisiert (warm)");
        else
            logf("⚠️ Bridge-Start beim App-Start fehlgeschlagen: {} (wird bei erster Nachricht erneut versucht)",
                 r.error());
    });
}

void read_bridge_errors(proc::Fd fd) {
    proc::LineReader reader(fd.get());
    std::string line;
    while (reader.next(line)) {
        if (!valid_utf8(line)) break;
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
    else if (command != "set-context")
        o["message"] = data;
    if (is_message && resume_id && !resume_id->empty()) o["resumeSessionId"] = *resume_id;
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Takes the next request id and queues the line, under the state's lock; `done` (when given) gets the id
// once the line is written, or the write's error. Without a bridge the id is used up all the same, the answer
// is "Bridge nicht gestartet" and `done` is not called.
using Queued = std::function<void(Result<std::string>)>;
Result<std::string> queue_bridge_command(App& app, const std::string& command, const std::string& data,
                                         const std::optional<std::string>& context,
                                         const std::optional<std::string>& resume_id, Queued done) {
    auto st = app.state<RirovaState>();
    if (!st) return err("Bridge nicht gestartet");
    const auto timeout = bridge_launch().write_timeout;
    auto g = st->lock();
    g->request_counter += 1;
    std::string id = "req-" + std::to_string(g->request_counter);
    if (!g->stdin) return err("Bridge nicht gestartet");
    std::string line = bridge_command_line(command, id, data, context, resume_id);
    line.push_back('\n');
    BridgeWriter::Done written;
    if (done)
        written = [done = std::move(done), id](Result<void> w) {
            done(w ? Result<std::string>(id) : Result<std::string>(err(w.error())));
        };
    g->stdin->write(std::move(line), timeout, std::move(written));
    return id;
}

} // namespace

runtime::Task<Result<std::string>> send_bridge_command_async(App& app, std::string command, std::string data,
                                                             std::optional<std::string> context,
                                                             std::optional<std::string> resume_id) {
    co_return co_await until_called<Result<std::string>>([&](std::function<void(Result<std::string>)> deliver) {
        // The write's outcome can come from the writer's thread before the queueing returns, and resume this
        // command on another thread at once: the id travels with it, and nothing here touches the command's
        // own state once the line is queued.
        auto queued = queue_bridge_command(app, command, data, context, resume_id, deliver);
        if (!queued) deliver(std::move(queued));
    });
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

void add_result_to_session(App& app, const json& payload) {
    if (!payload.is_object()) return;
    auto sid = payload.find("session_id");
    if (sid == payload.end() || !sid->is_string()) return;
    auto db = app.state<Database>();
    if (!db) return;
    auto g = db->lock();
    try {
        auto active = g->get_setting("active_session_id");
        if (!active || active->empty()) return;
        auto s = g->get_session(*active);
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

void clear_agent_session_id(App& app) {
    auto db = app.state<Database>();
    if (!db) return;
    auto g = db->lock();
    try {
        auto active = g->get_setting("active_session_id");
        if (!active) return;
        auto s = g->get_session(*active);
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

void handle_event(App& app, const std::string& name, const json& payload) {
    if (name == "text") {
        emit_quiet(app, "rirova-text", payload);
    } else if (name == "ready") {
        log_line("✅ Rirova Bridge bereit");
        emit_quiet(app, "bridge-ready", nullptr);
        restore_agent_mode(app);
    } else if (name == "agent-started" || name == "subagent-start") {
        auto a = read_agent_event(payload);
        if (!a) return;
        logf("🤖 Agent gestartet: {}", shown(a->id));
        emit_quiet(app, "agent-started", payload);
        if (auto st = app.state<RirovaState>()) {
            auto g = st->lock();
            g->agents.push_back({a->id, a->type.value_or("Main"), "active", a->task.value_or(""), 0});
        }
    } else if (name == "agent-stopped" || name == "subagent-stop") {
        auto a = read_agent_event(payload);
        if (!a) return;
        logf("⏹️ Agent gestoppt: {}", shown(a->id));
        emit_quiet(app, "agent-stopped", payload);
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
        add_result_to_session(app, payload);
        emit_quiet(app, "rirova-result", payload);
    } else if (name == "session-reset") {
        clear_agent_session_id(app);
        emit_quiet(app, "session-reset", payload);
    } else if (name == "all-stopped") {
        log_line("⏹️ Alle Agents gestoppt");
        emit_quiet(app, "all-stopped", nullptr);
        if (auto st = app.state<RirovaState>()) st->lock()->agents.clear();
    } else if (is_valid_event_name(name)) {
        emit_quiet(app, name, payload);
    }
}

} // namespace

void handle_bridge_line(App& app, std::string_view line) {
    auto msg = parse_bridge_message(line);
    if (!msg) return;
    if (msg->type == "response") {
        if (msg->id) logf("📬 Response für {}: {}", shown(*msg->id), shown(debug_json(msg->result), kShownLineBytes));
    } else if (msg->type == "event") {
        if (msg->event && msg->payload) handle_event(app, *msg->event, *msg->payload);
    }
}

namespace {

// How long a bridge whose output has ended gets to exit by itself before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(2);

// Waits for the bridge's end on its reader thread (a plain thread, no worker of the runtime).
int reap_bridge(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    int ws = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid) return ws;
        if (r < 0 && errno != EINTR) return 0; // already reaped elsewhere: nothing left to wait for
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Its output is gone, so it can no longer answer: it is not left running.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return ws;
}

void bridge_ended(App& app, pid_t pid) {
    const std::string status = proc::status_text(reap_bridge(pid));
    std::shared_ptr<BridgeWriter> writer;
    bool current = false;
    if (auto st = app.state<RirovaState>()) {
        auto g = st->lock();
        if (g->process == pid) {
            current = true;
            g->process.reset();
            writer = std::move(g->stdin);
            g->agents.clear();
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
    emit_quiet(app, "bridge-exited", payload);
}

} // namespace

void read_bridge_output(App& app, proc::Fd fd, std::optional<pid_t> pid) {
    proc::LineReader reader(fd.get());
    std::string line;
    while (reader.next(line)) {
        if (!valid_utf8(line)) break;
        handle_bridge_line(app, line);
    }
    fd.reset();
    log_line("⚠️ Bridge stdout geschlossen");
    if (pid) bridge_ended(app, *pid);
}

} // namespace velmora
