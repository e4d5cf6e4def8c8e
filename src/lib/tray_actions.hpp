#pragma once
// What the tray menu and the tray icon do, and which page permission requests are granted. The GTK side
// only translates its signals into these calls.
#include <string_view>

#include "lib/app.hpp"

namespace velmora {

struct TrayItem {
    const char* id;
    const char* label;
};
// The tray menu, in its order.
inline constexpr TrayItem kTrayItems[] = {
    {"show", "Fenster zeigen"}, {"hide", "Minimieren"}, {"quit", "Beenden"}};
inline constexpr const char* kTrayTooltip = "Velmora";

void on_tray_menu_item(App& app, std::string_view id);

enum class TrayClick { LeftUp, LeftDown, Other };
void on_tray_icon_event(App& app, TrayClick click);

// A page's request for capture devices (or anything else): granted only for the microphone alone, and only
// to the app's own pages.
enum class PermissionKind { UserMedia, Other };
bool grant_permission(PermissionKind kind, bool audio, bool video, bool own_page);

} // namespace velmora
