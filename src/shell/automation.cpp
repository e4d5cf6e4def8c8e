#include "shell/automation.hpp"

#include <fmt/format.h>

#include "shell/windows.hpp"

namespace velmora::shell {

void Automation::allow_on(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), this);
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_.package_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), self);
    // When the driver lets go of the session the app ends, as if its last window had been closed.
    g_object_weak_ref(
        G_OBJECT(session), [](gpointer d, GObject*) { static_cast<Automation*>(d)->on_session_end_(); }, self);
}

WebKitWebView* Automation::on_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    // The session's first browsing context is the main window as the app made it.
    ShellWindow* main = self->windows_.find(self->config_.main_window.label);
    if (!self->handed_main_ && main) {
        self->handed_main_ = true;
        return main->view;
    }
    WindowSpec spec;
    spec.label = fmt::format("automation-{}", ++self->windows_made_);
    spec.title = self->config_.product_name;
    if (!self->windows_.create(spec)) return nullptr;
    ShellWindow& w = *self->windows_.find(spec.label);
    Windows::load(w);
    return w.view;
}

} // namespace velmora::shell
