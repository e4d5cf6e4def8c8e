/*
 * Puts an icon with a menu into the desktop's tray by answering D-Bus calls on the session bus.
 * Start-up prepares the icon, exports the item object, builds the menu, takes a bus name and then
 * watches for the tray host's watcher, which is told that name whenever it appears. From then on
 * the host drives things: it reads properties, and its clicks arrive as callbacks that are passed
 * to the functions in the options. Closing undoes these steps and may run after a start that
 * stopped halfway. A separate sweep removes icon folders whose process is gone.
 */
#include "shell/tray.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/own_folder.hpp"
#include "shell/gobject_ptr.hpp"

namespace velmora::shell {

namespace {

// Registration hands the watcher only a bus name, so hosts look for the item at this fixed path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Shared by folder_for and remove_stale_tray_folders: if it changes, folders left under the old
// prefix are no longer found by the sweep.
constexpr const char* kFolderPrefix = "velmora-tray-";

// GDBus takes the types and the access of each member from this text. A property added here also
// needs a branch in on_get_property that returns exactly the declared type.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The process id keeps running instances apart and lets the sweep tell whose folder it is: pid
// 4242 gives velmora-tray-4242 in the runtime directory.
std::string folder_for(long pid) { return fmt::format("{}/{}{}", g_get_user_runtime_dir(), kFolderPrefix, pid); }

// Best effort: a folder that is already gone or cannot be deleted is passed over silently, so
// closing goes on.
void remove_folder(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

class SniTray final : public Tray {
  public:
    // Converts the pixels once into a buffer of its own, which later property reads use. The
    // caller's rgba must still be valid during start(), where write_icon_file reads it again.
    explicit SniTray(TrayOptions o) : opts_(std::move(o)) {
        // The host wants ARGB32 in network byte order.
        pixmap_.reserve(opts_.rgba ? static_cast<size_t>(opts_.width * opts_.height * 4) : 0);
        // Alpha moves from last to first: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
        // Without rgba the loop does not run and pixmap_ stays empty.
        for (int i = 0; opts_.rgba && i < opts_.width * opts_.height; ++i) {
            const unsigned char* px = opts_.rgba + i * 4;
            pixmap_.insert(pixmap_.end(), {px[3], px[0], px[1], px[2]});
        }
    }
    ~SniTray() override { close(); }

    Result<void> start() {
        // Comes first so that the icon name and folder are settled before the item is exported and
        // a host can ask for them.
        write_icon_file();
        GError* raw = nullptr;
        bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        GErrorPtr e(raw);
        if (!bus_) return {}; // no session bus: no tray, as with any indicator library

        // GLib wants the error pointer to be null before each call. The previous error, if there
        // was one, belongs to e by now, so clearing raw loses nothing.
        raw = nullptr;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, &raw);
        e.reset(raw);
        if (!info) return err(fmt::format("Tray-Icon konnte nicht erstellt werden: {}", e ? e->message : ""));
        // The setter slot is null because every property in the XML is read-only.
        static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
        raw = nullptr;
        // GDBus keeps the plain this pointer for its callbacks, so the object must stay at its
        // address until close() has unregistered it.
        object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, info->interfaces[0], &vtable, this,
                                                       nullptr, &raw);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go whether or not registering worked.
        g_dbus_node_info_unref(info);
        e.reset(raw);
        if (object_id_ == 0)
            return err(fmt::format("Tray-Icon konnte nicht erstellt werden: {}", e ? e->message : ""));

        root_.reset(dbusmenu_menuitem_new());
        if (!root_) return err("Tray-Menü konnte nicht erstellt werden");
        for (const auto& [id, label] : opts_.menu) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (!item) return err(fmt::format("Menüeintrag {} konnte nicht erstellt werden", id));
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
            // The item owns this copy of the id and frees it with g_free when it dies;
            // on_item_activated reads it back to tell which entry was clicked.
            g_object_set_data_full(G_OBJECT(item), "velmora-id", g_strdup(id.c_str()), g_free);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
            dbusmenu_menuitem_child_append(root_.get(), item);
            g_object_unref(item); // the root holds it
        }
        menu_.reset(dbusmenu_server_new(kMenuPath));
        if (!menu_) return err("Tray-Menü konnte nicht erstellt werden");
        dbusmenu_server_set_root(menu_.get(), root_.get());

        // Must be set before the watch below starts, since on_watcher_appeared sends it. Process
        // 4242 gets org.kde.StatusNotifierItem-4242-1.
        bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", static_cast<long>(::getpid()));
        name_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                nullptr, nullptr, nullptr, nullptr);
        // Registered with every watcher that appears (a tray host that starts later or restarts).
        watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   on_watcher_appeared, nullptr, this, nullptr);
        return {};
    }

    void close() override {
        // The process ends with _exit right after this: replies still queued (the menu's answer to the
        // click on "Beenden" among them) go out first, or the host sees the item vanish without one.
        if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
        // The watch ends first, so a watcher that turns up during the shutdown does not get the
        // item registered again.
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        if (name_id_) g_bus_unown_name(name_id_);
        if (object_id_ && bus_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
        // Zero means "not held" for all three ids. This lets the destructor call close() again
        // after an explicit call without releasing anything twice.
        watch_id_ = name_id_ = object_id_ = 0;
        menu_.reset();
        root_.reset();
        if (!icon_dir_.empty()) remove_folder(icon_dir_);
        icon_dir_.clear();
    }

  private:
    // Hosts that read only icon names find the icon as a file in a private folder of the runtime directory
    // (one that another user owns, can write into or leads to through a link is not used: they could have
    // put a link where the file goes).
    void write_icon_file() {
        // A theme icon needs no file: icon_dir_ stays empty and the host looks the name up in its
        // own theme.
        if (!opts_.theme_icon.empty()) {
            icon_name_ = opts_.theme_icon;
            return;
        }
        if (!opts_.rgba) return;
        std::string dir = folder_for(static_cast<long>(::getpid()));
        if (auto own = make_own_folder(dir); !own) {
            logf("⚠️ Tray-Icon-Ordner abgelehnt: {}", own.error());
            return;
        }
        // Remembered before anything is written, so close() removes the folder even if a later
        // step fails.
        icon_dir_ = dir;
        // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy, hence
        // the unref right after.
        GBytes* bytes = g_bytes_new(opts_.rgba, static_cast<gsize>(opts_.width * opts_.height * 4));
        GObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, opts_.width,
                                                           opts_.height, opts_.width * 4));
        g_bytes_unref(bytes);
        gchar* png = nullptr;
        gsize size = 0;
        // Every early return from here on leaves icon_name_ empty, and hosts are left with
        // IconPixmap.
        if (!pb || !gdk_pixbuf_save_to_buffer(pb.get(), &png, &size, "png", nullptr, nullptr)) return;
        GCharPtr owned(png);
        const std::string file = dir + "/" + opts_.id + ".png";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // The mode given to open counts only for a newly created file; this sets it on one that
        // already existed too.
        bool written = ::fchmod(fd, 0600) == 0;
        // write may take only part of the data: of 1000 bytes it might accept 600, and the next
        // round sends the remaining 400 from offset 600. An interrupted call is repeated, while
        // any other error or a zero result ends the loop as a failure.
        for (gsize at = 0; written && at < size;) {
            const ssize_t n = ::write(fd, png + at, size - at);
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) at += static_cast<gsize>(n);
        }
        // close stands on the left so that it runs even after a failed write; its own error also
        // counts, as data may not have reached the file.
        written = ::close(fd) == 0 && written;
        if (written) icon_name_ = opts_.id;
    }

    // Returns an array with one (width, height, bytes) entry, or an empty array when no pixels
    // were given. The bytes are copied into the variant, so it does not depend on pixmap_
    // afterwards.
    GVariant* pixmaps() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        if (!pixmap_.empty()) {
            GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(), 1);
            g_variant_builder_add(&b, "(ii@ay)", opts_.width, opts_.height, data);
        }
        return g_variant_builder_end(&b);
    }

    static GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

    // The returned variants are floating and GDBus takes them over. Returning null is allowed only
    // with error set, as the last branch does.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        const std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(self->opts_.id.c_str());
        if (p == "Title") return g_variant_new_string(self->opts_.title.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName") return g_variant_new_string(self->icon_name_.c_str());
        // The folder is announced only together with a name: if writing the PNG failed, icon_dir_
        // is set but there is no file to find in it.
        if (p == "IconThemePath") return g_variant_new_string(self->icon_name_.empty() ? "" : self->icon_dir_.c_str());
        if (p == "IconPixmap") return self->pixmaps();
        if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        // The fields are icon name, icon pixmaps, title and text. The @ inserts a finished variant
        // instead of building one from arguments.
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->opts_.title.c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unbekannte Eigenschaft %s", name);
        return nullptr;
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        // Activate is the host's primary (left) click; the menu is the host's to show on the other button.
        if (std::string_view(method) == "Activate" && self->opts_.on_activate) self->opts_.on_activate();
        // Every call gets an empty reply, including ContextMenu, SecondaryActivate and Scroll,
        // which do nothing else here; without it the caller would wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmora-id"));
        if (id && self->opts_.on_menu) self->opts_.on_menu(id);
    }

    // Also runs when the watcher was on the bus before the watch began. The call is sent without
    // waiting for an answer, so a slow watcher does not hold up the GTK thread.
    static void on_watcher_appeared(GDBusConnection* conn, const gchar* name, const gchar*, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        g_dbus_connection_call(conn, name, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               -1, nullptr, nullptr, nullptr);
    }

    TrayOptions opts_;
    std::vector<unsigned char> pixmap_;
    GObjectPtr<GDBusConnection> bus_;
    GObjectPtr<DbusmenuMenuitem> root_;
    GObjectPtr<DbusmenuServer> menu_;
    std::string bus_name_;
    std::string icon_dir_;
    std::string icon_name_;
    guint object_id_ = 0;
    guint name_id_ = 0;
    guint watch_id_ = 0;
};

} // namespace

// If start() fails, the half-built tray is destroyed on return and its destructor releases
// whatever was already set up. Without a session bus the result is still a valid object, on which
// close() only has the icon folder to remove.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    auto tray = std::make_unique<SniTray>(std::move(options));
    if (auto r = tray->start(); !r) return err(r.error());
    return std::unique_ptr<Tray>(std::move(tray));
}

// A folder goes only if its name is the prefix plus digits and no such process exists:
// velmora-tray-4242 is removed once /proc/4242 is missing, while velmora-tray-42a is skipped. A
// number that now belongs to another running process keeps its folder. If the runtime directory
// cannot be opened, the loop has no entries.
void remove_stale_tray_folders() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(g_get_user_runtime_dir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kFolderPrefix, 0) != 0) continue;
        const std::string digits = name.substr(std::string_view(kFolderPrefix).size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::filesystem::exists("/proc/" + digits, ec)) continue;
        // only folders of our own, never through a link
        struct stat st {};
        // lstat describes the entry itself, so a link fails the directory test even when it points
        // to a directory.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        remove_folder(entry.path().string());
    }
}

} // namespace velmora::shell
