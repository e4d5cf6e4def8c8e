#pragma once
// The queue of texts typed while the agent works (QueuedText in rirova.hpp). Internal to the agent bridge.
//
// One text is on its way at a time. It leaves the queue when the agent is free: no turn is open, no
// send_message is in its waits, no other text is on its way, and the app does not quit. Whatever frees the
// agent (an answer's "all-stopped", a "message-dropped", the bridge's end, the end of a send) asks for the next
// one, and so does the end of a text's own send: whichever of them comes last finds the agent free, so the
// order in which they arrive does not matter.
//
// At quit nothing more goes out; the texts still waiting (and one taken but not yet sent) are kept in the
// store's table `waiting_texts` and come back at the next start as held: shown as waiting in their session
// until the user sends or discards them.
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/registry.hpp"

namespace velmora {

struct RirovaState;

// Sends the oldest waiting text that is not held, when the agent is free (see above); else does nothing.
void dispatch_queued_text(App& app);

// The user stopped every agent: every waiting text goes, except the held ones, which wait for the user's own
// decision. Tells the windows.
void clear_queue_for_stop(App& app);

// A session was deleted: its texts go (its kept ones with its row). Under the state's lock.
bool drop_queue_of_session(RirovaState& s, const std::string& session_id);
void emit_queue_of(App& app, const RirovaState& s, const std::optional<std::string>& session);

// The app quits: nothing more is sent, and what still waits is written to `waiting_texts`. A text taken from
// the queue whose line has not gone out yet is kept as well, and its stored question is taken back.
void keep_queue_at_exit(App& app);

// queue_message, get_message_queue, discard_message_queue, send_held_messages.
void register_queue_commands(Registry& reg);

} // namespace velmora
