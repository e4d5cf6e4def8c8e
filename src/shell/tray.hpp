#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus: its Activate method (a left click
// in the tray host) and its ToolTip property are what the indicator library we used before did not offer.
// The menu is exported with libdbusmenu. No GTK type shows here.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace velmora::shell {

struct TrayOptions {
    std::string id;      // the item's Id, also part of its bus name
    std::string title;   // Title and the tooltip's title
    std::vector<std::pair<std::string, std::string>> menu; // (id, label) in menu order
    // The icon: RGBA rows, width × height × 4 bytes.
    const unsigned char* rgba = nullptr;
    int width = 0;
    int height = 0;
    // an icon of the user's icon theme (the installed app's): hosts that read names take it instead of a file
    std::string theme_icon;
    std::function<void(const std::string& id)> on_menu;
    std::function<void()> on_activate;
};

class Tray {
  public:
    // Exports the item and its menu and registers it with a watcher whenever one is on the bus. Without a
    // session bus there is no tray, and that is no error. Runs on the GTK thread.
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);
    virtual ~Tray() = default;

    // Leaves the bus and removes the icon file (at exit; the destructor does the same).
    virtual void close() = 0;
};

// Removes tray folders of ours that processes no longer running left in the runtime directory.
void remove_stale_tray_folders();

} // namespace velmora::shell
