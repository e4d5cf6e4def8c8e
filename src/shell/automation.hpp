#pragma once
// Being driven by WebKitWebDriver (the end-to-end tests): the session's first browsing context is the main
// window, each further one a window of its own; the app ends when the driver lets go of the session.
#include <webkit2/webkit2.h>

#include <functional>

#include "lib/shell_config.hpp"

namespace velmora::shell {

class Windows;

class Automation {
  public:
    // `config` is read when a session starts; `on_session_end` ends the app.
    Automation(const ShellConfiguration& config, Windows& windows, std::function<void()> on_session_end)
        : config_(config), windows_(windows), on_session_end_(std::move(on_session_end)) {}

    void allow_on(WebKitWebContext* context);

  private:
    static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data);

    const ShellConfiguration& config_;
    Windows& windows_;
    std::function<void()> on_session_end_;
    bool handed_main_ = false;
    int windows_made_ = 0;
};

} // namespace velmora::shell
