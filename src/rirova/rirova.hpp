#pragma once
// The agent bridge: the Node.js bridge process, the command writer, the event reader, and the commands
// for messages, models, modes, stopping agents and the sticky-context initialisation.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/process.hpp"
#include "lib/registry.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"

namespace velmora {

// One agent the bridge reported as running.
struct AgentInfo {
    std::string id;
    std::string agent_type; // "Main" when the report had none
    std::string status;     // "active"
    std::string task;
    uint32_t tool_calls = 0;
};

class BridgeWriter;

// One turn: a "message" line until its answer ends. It keeps the session it was asked in, so the answer's
// totals, its agent conversation and a reset go there whatever the user shows meanwhile.
struct Turn {
    std::string request_id;                // the "req-N" of its line; the bridge names it in the answer's events
    std::string answer_id;                 // the id its answer is stored under, whichever window (or the exit) saves it
    std::optional<std::string> session_id; // none: asked in no session, or that session was deleted since
    bool dropped = false;                  // its session was deleted: nothing of the answer is kept
    bool stopped = false;                  // a stop went out while it was open
    bool stop_sent = false;                // (dropped turns) the stop for it went out
    bool started = false;                  // its agent started
    bool answering = false;                // started, and neither its result nor its agent's end came yet
    std::string agent_id;
    std::string text; // what it streamed so far (kept when the app quits before the answer ends)
    uint64_t pieces = 0; // how many of its texts `text` holds: a window that takes `text` skips those pieces
    std::chrono::system_clock::time_point started_at{};
};

// A text typed while an answer ran: it waits here, in the session it was typed in, until the agent is free.
// Kept in the back end so that both windows and a reloaded page show (and empty) the same queue.
struct QueuedText {
    std::string id; // the id its user message is stored under once it is sent
    std::string session_id;
    std::string text;
    // The sticky project entry ("project:current") when it was typed, none without one: the text goes out
    // with the project of its session, not with one chosen while it waited.
    std::optional<std::string> project;
    // Kept by the last quit: it waits for the user to send or discard it, never goes out by itself.
    bool held = false;
};

// The managed state of the bridge. `process` and `stdin` are set together by start_bridge, and cleared
// together when that bridge has ended, so the next command starts a new one.
struct RirovaState {
    std::vector<AgentInfo> agents;
    uint64_t request_counter = 0;
    std::optional<pid_t> process;
    std::shared_ptr<BridgeWriter> stdin; // the write end of the bridge's standard input
    std::deque<Turn> turns;              // open turns, in the order of their lines
    // Per answer ("requestId", empty for none): the first half of a surrogate pair its last text ended in,
    // held back until the next text brings the second half.
    std::map<std::string, char16_t> split_halves;
    // Stops the user asked for: a message still on its way to the bridge when one comes is not sent after it.
    uint64_t user_stops = 0;
    // Texts waiting for the agent, of every session, in the order they were typed; one is sent at a time
    // (see queue.hpp). Every change of it counts up `queue_version`, which the windows are told with it.
    std::deque<QueuedText> queue;
    uint64_t queue_version = 0;
    std::optional<QueuedText> in_flight; // taken from the queue and on its way, until its line opens its turn
    int sending = 0;                     // send_message calls still in their waits: a queued text goes after them
    bool closing = false;                // the app quits: nothing more is sent, what waits is kept
    // The latest time given to a row of the chat here (an answer's start, a queued question): the next one gets
    // a later time, so the stored order is the order of events however quickly an answer ended (the rows of
    // answers are stored by the windows, often after the next question).
    std::chrono::system_clock::time_point latest_stamp{};
    // Sessions deleted while this bridge state lives: a message of one of them still on its way is not sent.
    std::vector<std::string> deleted_sessions;
    // One start at a time: whoever finds a start under way waits for its outcome here.
    bool starting = false;
    std::vector<std::function<void(Result<void>)>> start_waiters;
};

// Where start_bridge looks for the script and what it runs. The defaults are the running executable,
// the source tree recorded at build time, the working directory and "node"; tests point them elsewhere.
struct BridgeLaunch {
    std::optional<std::string> exe_path; // none: the running executable
    std::string source_dir;              // the recorded source directory (its ../scripts holds the script)
    std::optional<std::string> cwd;      // none: the process's working directory
    std::string program = "node";
    std::chrono::milliseconds write_timeout{5000};
};
BridgeLaunch bridge_launch();
void set_bridge_launch(BridgeLaunch l);

// The four candidate paths of rirova-bridge.js, in search order.
std::vector<std::string> bridge_script_candidates(const std::string& exe_path, const std::string& source_dir,
                                                  const std::optional<std::string>& cwd);

// Finds the script, starts node with it and registers the process; starts both reader threads.
Result<void> start_bridge(App& app);

// Starts the bridge unless one is registered; a call that finds a start under way waits for it (without a
// thread) and shares its outcome. True when a bridge was started for it, by this call or the one it waited for.
runtime::Task<Result<bool>> ensure_bridge(App& app);

// Set-up: starts the bridge once in the background (the warm start), through ensure_bridge.
void start_bridge_warm(App& app);

// Writes one command line to the bridge; gives the request id ("req-N") or the error text. The line is
// queued under the state's lock (ids follow the order of the lines) and written without it.
runtime::Task<Result<std::string>> send_bridge_command_async(App& app, std::string command, std::string data,
                                                             std::optional<std::string> context = std::nullopt,
                                                             std::optional<std::string> resume_id = std::nullopt);
// Writes the "message" line of a turn asked in `session_id` and registers the turn under the line's id. When the
// user stopped the agents since `user_stops` was read (the message's start), nothing is written.
// `queued_id` names the queued text it sends (empty for none).
runtime::Task<Result<std::string>> send_turn_message(App& app, std::string message, std::optional<std::string> context,
                                                     std::optional<std::string> resume_id,
                                                     std::optional<std::string> session_id, uint64_t user_stops,
                                                     std::string queued_id = {});
// The same for threads that may wait (the bridge's reader, tests).
Result<std::string> send_bridge_command(App& app, const std::string& command, const std::string& data,
                                        const std::optional<std::string>& context = std::nullopt,
                                        const std::optional<std::string>& resume_id = std::nullopt);

// The command line as written (compact JSON, keys in byte order, no line end).
std::string bridge_command_line(const std::string& command, const std::string& id, const std::string& data,
                                const std::optional<std::string>& context,
                                const std::optional<std::string>& resume_id);

// The event reader: handles one line of the bridge's standard output (also used by tests and benches).
void handle_bridge_line(App& app, std::string_view line);
// Reads a bridge's output until it ends, then closes it and logs the end (the body of the output thread;
// start_bridge also watches the process, see bridge.cpp).
void read_bridge_output(App& app, proc::Fd out);
// The body of the error thread.
void read_bridge_errors(proc::Fd err);

// How many reader threads (output and error) are still running.
int bridge_readers_running();

// A session was deleted: its open turns keep nothing more, and the one being answered is stopped.
void drop_turns_of_session(App& app, const std::string& session_id);

// The app quits: the running answer is stopped, and what it streamed so far is kept in its session, marked as
// stopped as the chat marks it. Waits at most about a second.
void stop_turns_at_exit(App& app);

// At start: the texts still waiting when the app last quit come back into their sessions' queues, held until
// the user sends or discards them (see queue.hpp).
void restore_kept_queue(App& app);

void register_rirova_commands(Registry& reg);

} // namespace velmora
