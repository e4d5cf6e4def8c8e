#pragma once
// What a command handler may ask of the application. The GTK/WebKit shell implements it; tests use a
// recording fake. Handlers never touch GTK themselves.
#include <functional>
#include <optional>
#include <string>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/state.hpp"

namespace velmora {

struct WindowSpec {
    std::string label;
    std::string route = "/"; // path inside the embedded front end
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = true;
    bool resizable = true;
    // Events for this window wait from its creation (and each reload) until its page says it listens, so
    // that nothing sent while the page loads is lost.
    bool hold_events_until_ready = false;
};

class App {
public:
    virtual ~App() = default;

    StateStore& states() { return states_; }
    template <class T> std::shared_ptr<Managed<T>> state() const { return states_.try_get<T>(); }

    // Events: to every window, or to the one window with this label. Failures are reported, rarely used.
    virtual Result<void> emit(const std::string& event, const json& payload) = 0;
    virtual Result<void> emit_to(const std::string& label, const std::string& event, const json& payload) = 0;

    // Window operations by label. They run on the GTK thread; callers on workers wait for the outcome, so a
    // handler calls them through on_main (lib/main_thread.hpp), which waits without holding a thread.
    virtual bool window_exists(const std::string& label) = 0;
    virtual Result<void> window_create(const WindowSpec& spec) = 0;
    virtual Result<void> window_show(const std::string& label) = 0;
    virtual Result<void> window_hide(const std::string& label) = 0;
    virtual Result<void> window_focus(const std::string& label) = 0;
    virtual Result<void> window_close(const std::string& label) = 0;
    // Called once on the GTK thread when the window is destroyed.
    virtual void on_window_destroyed(const std::string& label, std::function<void()> fn) = 0;

    // Runs fn on the GTK thread: at once when called there, else queued on its loop. Once the loop has
    // ended, fn is dropped unrun.
    virtual void run_on_main(std::function<void()> fn) = 0;

    // Ends the event loop; the exit event runs, then the process exits with the code.
    virtual void request_exit(int code) = 0;
    // Ends the event loop like request_exit(0), then starts `executable` in place of this process (no
    // arguments, the same environment) once the exit event has run.
    virtual void restart(const std::string& executable) = 0;

private:
    StateStore states_;
};

} // namespace velmora
