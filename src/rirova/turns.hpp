#pragma once
// The turns of the bridge (see Turn in rirova.hpp): how the event reader finds the turn of an event, and the
// writer's queue that opens and stops them. Internal to the agent bridge.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"
#include "rirova/rirova.hpp"

namespace velmora {

// A "message" line that opens a turn asked in this session.
struct TurnStart {
    std::optional<std::string> session_id;
    uint64_t user_stops = 0; // RirovaState::user_stops when the message came
    std::string queued_id;   // the queued text it sends, if any: its line ends that text's being on its way
};

// Takes the next request id and queues the line, under the state's lock; `done` (when given) gets the id once
// the line is written, or the write's error. Without a bridge the id is used up all the same, the answer is
// "Bridge nicht gestartet" and `done` is not called. With `turn` the line opens a turn under its id (let go
// again when the write fails), unless the user stopped the agents since the message came; a "stop" marks every
// open turn as stopped.
using Queued = std::function<void(Result<std::string>)>;
Result<std::string> queue_bridge_command(App& app, const std::string& command, const std::string& data,
                                         const std::optional<std::string>& context,
                                         const std::optional<std::string>& resume_id, Queued done,
                                         const TurnStart* turn = nullptr);

// Sends one message as a turn of its session: the session is decided at the start (the named one, else the one
// the user is in), so a switch during the waits does not move it. A stop since `user_stops` was read, the
// deletion of the session during those waits or the app's end ends it before it is sent. `own_project`: the
// sticky context carries `project` (the text's own, from when it was typed) instead of the current one.
runtime::Task<Result<std::string>> send_in_session(App& app, std::string message, std::optional<std::string> named,
                                                   uint64_t user_stops, bool own_project,
                                                   std::optional<std::string> project, std::string queued_id);

// The turn of an event, as copied out under the state's lock.
struct TurnView {
    std::string id;
    std::string answer_id;
    std::string started_at; // when its agent started, in the chat's time form; empty before
    std::optional<std::string> session_id; // none: nothing of the answer is kept in any session
};
TurnView view_of(const Turn& t);

// The turn an event belongs to: the one its "requestId" names (the turns before it have ended, since the
// bridge answers in order, and are let go), else the oldest open one. Null when there is none; a named turn
// that is not open is none as well.
Turn* turn_of(RirovaState& s, const json& payload);

// The payload as the front end gets it: with "turn": {"id", "answer_id", "session_id"} when the event's turn is known.
json with_turn(const json& payload, const std::optional<TurnView>& turn);

// Closes what an "all-stopped" ends: the turn it names (and those before it), the stopped ones, and without
// a name the oldest one once its agent has started.
void end_turns(RirovaState& s, const json& payload);

// The chat's own time form for what it stores ("2026-01-01T12:00:00.000Z").
std::string chat_timestamp(std::chrono::system_clock::time_point t);

// Whether an answer's text shows anything (more than white space).
bool has_visible_text(const std::string& s);

// The mark the chat puts under an answer that ended without its result.
inline constexpr const char* kStoppedMark = "\n\n⏹️ _Antwort gestoppt_";

} // namespace velmora
