#include "shell/windows.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "lib/links.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "shell/navigation.hpp"

namespace velmora::shell {

namespace {
std::string page_url(const std::string& route) {
    std::string r = route.empty() ? "/" : route;
    if (r.front() != '/') r.insert(r.begin(), '/');
    return std::string(kPageOrigin) + r;
}

// The work area (the monitor without panels and docks) a new window opens on: the pointer's monitor, where
// GTK also centres it, else the primary or the first one.
std::optional<GdkRectangle> workarea_for_new_window() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
}
} // namespace

Result<void> Windows::create(const WindowSpec& spec) {
    if (table_.count(spec.label))
        return err(fmt::format("Ein Fenster mit dem Label {} existiert bereits", shown(spec.label)));
    auto w = std::make_unique<ShellWindow>();
    w->windows = this;
    w->label = spec.label;
    w->serial = ++next_serial_;
    w->route = spec.route;
    w->events.hold_until_ready = w->events.holding = spec.hold_events_until_ready;

    w->ucm.reset(webkit_user_content_manager_new());
    if (hooks_.attach_page) hooks_.attach_page(*w);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", env_.context,
                                           "user-content-manager", w->ucm.get(), "settings", env_.settings,
                                           "is-controlled-by-automation", env_.automation ? TRUE : FALSE,
                                           "website-policies", env_.policies, nullptr));
    connect_navigation_policy(w->view, page_url(spec.route));
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    // The configured size where it fits; on a smaller screen the work area's, centred on it, so that no part
    // of the window (the chat's input and its footer) starts off-screen.
    int width = spec.width, height = spec.height;
    std::optional<int> min_width = spec.min_width, min_height = spec.min_height;
    bool center = spec.center;
    if (auto area = workarea_for_new_window()) {
        if (width > area->width || height > area->height) center = true;
        width = std::min(width, area->width);
        height = std::min(height, area->height);
        if (min_width) min_width = std::min(*min_width, area->width);
        if (min_height) min_height = std::min(*min_height, area->height);
    }
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    if (min_width || min_height) {
        GdkGeometry g{};
        g.min_width = min_width.value_or(1);
        g.min_height = min_height.value_or(1);
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable ? TRUE : FALSE);
    if (center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    // the installed icon comes in every size the theme has; the built-in one is 32×32
    if (!env_.icon_name.empty()) gtk_window_set_icon_name(GTK_WINDOW(win), env_.icon_name.c_str());
    else if (env_.icon) gtk_window_set_icon(GTK_WINDOW(win), env_.icon);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w.get());
    gtk_widget_show_all(win);

    labels_.add(spec.label);
    table_.emplace(spec.label, std::move(w));
    return {};
}

void Windows::load(ShellWindow& w) { webkit_web_view_load_uri(w.view, page_url(w.route).c_str()); }

ShellWindow* Windows::find(const std::string& label) {
    auto it = table_.find(label);
    return it == table_.end() ? nullptr : it->second.get();
}

Result<void> Windows::with_window(const std::string& label, std::function<void(ShellWindow&)> fn) {
    return gtk_.on_gtk<Result<void>>([this, label, fn = std::move(fn)]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w) return err(fmt::format("Fenster {} nicht gefunden", shown(label)));
        fn(*w);
        return {};
    });
}

void Windows::on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    Windows* self = w->windows;
    std::string label = w->label;
    // Nothing may reach this window's record once it is gone.
    g_signal_handlers_disconnect_by_data(w->ucm.get(), w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    if (self->hooks_.detach_page) self->hooks_.detach_page(*w);
    auto node = self->table_.extract(label);
    self->labels_.remove(label);
    if (self->hooks_.closed) self->hooks_.closed(node.mapped()->serial);
    for (auto& fn : node.mapped()->on_destroyed)
        if (fn) fn();
    // The window is gone once its node goes out of scope; the view went with the GtkWindow.
    if (self->table_.empty() && self->hooks_.last_closed) self->hooks_.last_closed();
}

void Windows::on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    gtk_widget_destroy(w->window);
}

void Windows::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    if (ev != WEBKIT_LOAD_COMMITTED) return;
    static_cast<ShellWindow*>(data)->events.new_document();
}

// A crashed web process leaves a blank window: the page loads once more. A second end soon after is only
// logged, so a page that crashes at every start does not loop.
void Windows::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "Speichergrenze überschritten" : "abgestürzt";
    const gint64 now = g_get_monotonic_time();
    constexpr gint64 kQuietTime = 30 * G_USEC_PER_SEC;
    if (w->crash_reloaded_at != 0 && now - w->crash_reloaded_at < kQuietTime) {
        logf("⚠️ Web-Prozess des Fensters {} erneut beendet ({}) — kein weiteres Neuladen", w->label, why);
        return;
    }
    w->crash_reloaded_at = now;
    logf("⚠️ Web-Prozess des Fensters {} beendet ({}) — Seite wird neu geladen", w->label, why);
    w->events.listeners.clear();
    // Out of the signal, and only if the window is still there by then.
    Windows* self = w->windows;
    std::string label = w->label;
    GtkThread::post_later([self, label] {
        if (ShellWindow* again = self->find(label)) webkit_web_view_reload(again->view);
    });
}

} // namespace velmora::shell
