#pragma once
// Entry and assembly: what runs before the event loop. The only code besides the command list and the set-up
// step that knows every module.
#include <functional>

#include "lib/app.hpp"
#include "lib/shell_config.hpp"

namespace velmora {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" when absent (a present
// value, even "" or "0", is kept). Call while the process has one thread.
void prepare_webkit_environment();

// Ignores SIGPIPE, so a write to a child that died gives an error instead of ending the app.
void ignore_sigpipe();

// SIGINT, SIGTERM and SIGHUP (unless ignored at start): the first one ends the app the orderly way, from the
// main loop (see watch_ending_signals), as the "Beenden" of the menu does; a second one while that end runs
// ends it at once, after killing the process groups of the helper programs still running (they lead groups of
// their own, so the signal no longer reaches them with the app's group).
void end_helpers_on_ending_signals();
// Runs `end` in the main loop (GLib's default context) when the first ending signal has come.
void watch_ending_signals(std::function<void()> end);

// Registers the managed state objects in their order: RirovaState, GuardRails, HookManager, IdeConnector,
// KnowledgePool (which prints the first log line).
void register_managed_states(App& app);

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
// On failure writes the reason to stderr and exits with 101.
ShellConfiguration build_configuration_on_thread();

// The run-event callback's action on the exit event: stops the running answer and keeps what arrived of it,
// ends the helper programs still running, removes the lock file and says goodbye.
void on_exit_event(App& app);

} // namespace velmora
