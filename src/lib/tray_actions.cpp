/*
 * Turns tray menu ids and icon clicks into calls on the window "main" or an exit request, and
 * decides page permission requests. Unknown ids and clicks other than LeftUp do nothing.
 */
#include "lib/tray_actions.hpp"

namespace velmora {

namespace {
void show_main(App& app) {
    if (!app.window_exists("main")) return;
    (void)app.window_show("main");
    (void)app.window_focus("main");
}
} // namespace

void on_tray_menu_item(App& app, std::string_view id) {
    if (id == "show") {
        show_main(app);
    } else if (id == "hide") {
        if (app.window_exists("main")) (void)app.window_hide("main");
    } else if (id == "quit") {
        app.request_exit(0);
    }
}

void on_tray_icon_event(App& app, TrayClick click) {
    if (click == TrayClick::LeftUp) show_main(app);
}

// A request for microphone and camera together is refused whole.
bool grant_permission(PermissionKind kind, bool audio, bool video, bool own_page) {
    return kind == PermissionKind::UserMedia && audio && !video && own_page;
}

} // namespace velmora
