#pragma once
// The agent bridge: the Node.js bridge process, the command writer, the event reader, and the commands
// for messages, models, modes, stopping agents and the sticky-context initialisation.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/process.hpp"
#include "lib/registry.hpp"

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

// The managed state of the bridge. `process` and `stdin` are set together by start_bridge, and cleared
// together when that bridge's output ends (its reader reaps it), so the next command starts a new one.
struct RirovaState {
    std::vector<AgentInfo> agents;
    uint64_t request_counter = 0;
    std::optional<pid_t> process;
    std::shared_ptr<BridgeWriter> stdin; // the write end of the bridge's standard input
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

// Set-up: starts the bridge once in the background (the warm start).
void start_bridge_warm(App& app);

// Writes one command line to the bridge; gives the request id ("req-N") or the error text. The line is
// queued under the state's lock (ids follow the order of the lines) and written without it.
runtime::Task<Result<std::string>> send_bridge_command_async(App& app, std::string command, std::string data,
                                                             std::optional<std::string> context = std::nullopt,
                                                             std::optional<std::string> resume_id = std::nullopt);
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
// The body of the output thread: reads the stream until it ends, then closes it and logs the end. With the
// bridge's process id it then reaps the process, clears its registration and tells the front end
// ("bridge-exited").
void read_bridge_output(App& app, proc::Fd out, std::optional<pid_t> pid = std::nullopt);
// The body of the error thread.
void read_bridge_errors(proc::Fd err);

// How many reader threads (output and error) are still running.
int bridge_readers_running();

void register_rirova_commands(Registry& reg);

} // namespace velmora
