#pragma once
// The page's calls and their replies: the native side of window.__VELMORA__ (see page_script.cpp). A call is
// read off the GTK thread, checked (our own page, this run's key), then either dispatched as one of the
// app's commands or run as a shell operation behind the capability gate.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/registry.hpp"

namespace velmora::shell {

class EventChannel;
class GtkThread;
class PageScheme;
class Windows;
struct ShellWindow;

class PageCalls {
  public:
    PageCalls(const Registry& registry, App& app, const GtkThread& gtk, Windows& windows, EventChannel& events,
              PageScheme& scheme);

    // Puts the page script (with this run's key) and the message handler on a new window's content manager.
    void attach(ShellWindow& w);
    // The window goes: its pages' calls end here.
    void detach(ShellWindow& w);

  private:
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* ctx;
        uint64_t window = 0; // serial of the window that asked
    };

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);
    void read_call(const std::string& label, uint64_t serial, PendingReply p, std::string body);
    void shell_operation(ShellWindow& w, const std::string& kind, const json& msg, PendingReply p, bool own);

    void reply_text(PendingReply p, std::string text);
    static void reply_ok(PendingReply p, const std::string& text);
    static void reply_err(PendingReply p, const std::string& message);
    static void reply_refused(PendingReply p, const std::string& message);

    const Registry& registry_;
    App& app_;
    const GtkThread& gtk_;
    Windows& windows_;
    EventChannel& events_;
    PageScheme& scheme_;
    const std::string key_; // this run's key: only pages that carry it get anything
};

} // namespace velmora::shell
