// A small status-notifier watcher for end-to-end tests: it owns org.kde.StatusNotifierWatcher on the
// (private) session bus, records the tray items that register, and clicks their menu entries on request.
// It starts the command after "--" as its child and ends when the child ends.
//
// Commands on stdin, one per line; answers on stdout, each beginning with "SNI: ":
//   props             -> "SNI: props (...)" with the item's Title, Status, Menu path, the ToolTip's title and
//                        the IconThemePath
//   activate          -> "SNI: activated" after calling the item's Activate (a left click in a real host)
//   click <label>     -> "SNI: clicked <label>" after sending the dbusmenu "clicked" event for that entry
//   labels            -> "SNI: labels a|b|c"
// When an item registers: "SNI: registered <bus name> <object path>".
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays the desktop's side of the tray protocol, so that a test can inspect and click an app's
// tray item without a real panel. One GLib main loop drives it: on_method notes the registering
// item in g_item_name and g_item_path, on_stdin passes each command line to handle, and handle
// calls that item over the bus and prints the outcome. Until an item has registered, commands are
// answered with an error. The end of stdin only asks the child to stop; the loop ends in
// on_child_done, which also sets the exit code.
const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GDBusConnection* g_bus = nullptr;
// Bus name and object path of the item that registered last; a new registration replaces both. An
// empty name means that there is none yet.
std::string g_item_name, g_item_path;
GMainLoop* g_loop = nullptr;
GSubprocess* g_child = nullptr;
int g_child_status = 1;

void say(const std::string& s) {
    std::printf("SNI: %s\n", s.c_str());
    // Into a pipe, stdout is buffered in blocks: without the flush a test would wait for an answer
    // still held here.
    std::fflush(stdout);
}

void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        // Items register in two ways. An argument like "/org/example/Item" is a path, and the bus
        // name is then the caller's own, such as ":1.42"; anything else is taken as a bus name,
        // with the item at the customary path.
        if (arg[0] == '/') {
            g_item_name = sender;
            g_item_path = arg;
        } else {
            g_item_name = arg;
            g_item_path = "/StatusNotifierItem";
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
        // Name and path in one string, as in ":1.42/org/example/Item"; on_get lists the item in
        // the same form.
        std::string full = g_item_name + g_item_path;
        g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", full.c_str()), nullptr);
        say("registered " + g_item_name + " " + g_item_path);
        return;
    }
    // A host that registers gets an empty reply and is not recorded; without a reply its call
    // would run into a timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                 gpointer) {
    // Claims that a host is there, since an app may otherwise decide that no tray would show its
    // icon.
    if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The only property left of the three in kXml is the list of items. The builder is given its
    // type, so the list is valid with no item in it too.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    if (!g_item_name.empty()) g_variant_builder_add(&b, "s", (g_item_name + g_item_path).c_str());
    return g_variant_builder_end(&b);
}

// Reads one property of the registered item, waiting up to 5 seconds. The caller owns the returned
// value and must unref it; a failed call gives nullptr and prints nothing.
GVariant* item_prop(const char* name) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        g_bus, g_item_name.c_str(), g_item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
        g_error_free(e);
        return nullptr;
    }
    GVariant* v = nullptr;
    // Get wraps its answer in a variant. This takes a reference of its own to the inner value,
    // which therefore survives the unref of the reply.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

// Asked anew each time, as the item may change its menu; empty when the property cannot be read.
std::string menu_path() {
    GVariant* v = item_prop("Menu");
    if (!v) return "";
    std::string p = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return p;
}

// (label, id) of the menu's top-level entries.
std::vector<std::pair<std::string, int>> entries() {
    std::vector<std::pair<std::string, int>> out;
    std::string path = menu_path();
    if (path.empty()) return out;
    const gchar* props[] = {"label", nullptr};
    GError* e = nullptr;
    // Starts at the root entry 0 with no limit on depth (-1) and asks for the labels only.
    GVariant* r = g_dbus_connection_call_sync(
        g_bus, g_item_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, props), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
        say(std::string("error ") + e->message);
        g_error_free(e);
        return out;
    }
    // Child 0 of the reply is the layout's revision; the root entry follows as id, properties and
    // children.
    GVariant* layout = g_variant_get_child_value(r, 1); // (ia{sv}av)
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child entry is packed in a variant of its own, which has to be opened before its
        // fields can be read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* cprops = nullptr;
        GVariant* sub = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &cprops, &sub);
        const gchar* label = nullptr;
        // Entries without a label, as separators usually are, are left out. "&s" borrows the text
        // from cprops, so it is copied into the list before cprops is released. What lies in sub,
        // the submenus, is not followed.
        if (g_variant_lookup(cprops, "label", "&s", &label)) out.emplace_back(label, id);
        g_variant_unref(cprops);
        g_variant_unref(sub);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

void handle(const std::string& line) {
    if (g_item_name.empty()) {
        say("error no item");
        return;
    }
    if (line == "props") {
        // Yields an empty string for a property that is missing or of another type, so props still
        // prints five fields. Menu is normally an object path rather than a string, hence the
        // second test.
        auto text = [](const char* n) {
            GVariant* v = item_prop(n);
            std::string s =
                v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
            if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
                s = g_variant_get_string(v, nullptr);
            if (v) g_variant_unref(v);
            return s;
        };
        std::string tooltip;
        if (GVariant* t = item_prop("ToolTip")) {
            // The tooltip holds icon name, pixmaps, title and description; the title is child 2.
            // With any other type the field stays empty.
            if (g_variant_is_of_type(t, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
                GVariant* title = g_variant_get_child_value(t, 2);
                tooltip = g_variant_get_string(title, nullptr);
                g_variant_unref(title);
            }
            g_variant_unref(t);
        }
        // The strings are copied into the tuple, so the temporaries may go after this statement.
        GVariant* j = g_variant_new("(sssss)", text("Title").c_str(), text("Status").c_str(), text("Menu").c_str(),
                                    tooltip.c_str(), text("IconThemePath").c_str());
        gchar* printed = g_variant_print(j, FALSE);
        say(std::string("props ") + printed);
        g_free(printed);
        // A fresh GVariant has only a floating reference; it is sunk first so that the unref frees
        // the tuple.
        g_variant_unref(g_variant_ref_sink(j));
        return;
    }
    if (line == "labels") {
        std::string s;
        for (auto& [label, id] : entries())
            s += (s.empty() ? "" : "|") + label;
        say("labels " + s);
        return;
    }
    if (line == "activate") {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(g_bus, g_item_name.c_str(), g_item_path.c_str(),
                                                  "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (!r) {
            say(std::string("error ") + e->message);
            g_error_free(e);
            return;
        }
        g_variant_unref(r);
        say("activated");
        return;
    }
    if (line.rfind("click ", 0) == 0) {
        // Everything after the six characters of "click " is the label, inner blanks included:
        // "click Fenster zeigen" looks for "Fenster zeigen".
        std::string want = line.substr(6);
        // The menu is fetched again for every click, so the id belongs to the current layout. The
        // match is exact, and of several entries with the same label the first is clicked.
        for (auto& [label, id] : entries()) {
            if (label != want) continue;
            GError* e = nullptr;
            GVariant* r = g_dbus_connection_call_sync(
                g_bus, g_item_name.c_str(), menu_path().c_str(), "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
            if (!r) {
                say(std::string("error ") + e->message);
                g_error_free(e);
                return;
            }
            g_variant_unref(r);
            say("clicked " + want);
            return;
        }
        say("error no entry " + want);
        return;
    }
    say("error unknown command");
}

// The end of stdin is the test's way to say it is done: stop the child, then end.
gboolean stop_child() {
    // Does not end the loop: that waits for on_child_done, so the child's end is still seen.
    // Returning G_SOURCE_REMOVE drops the stdin watch, as on_stdin hands this value on.
    if (g_child) g_subprocess_send_signal(g_child, SIGTERM);
    return G_SOURCE_REMOVE;
}

gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer) {
    gchar* line = nullptr;
    gsize len = 0;
    // Input is read before a hang-up counts: when both are signalled together, the commands still
    // waiting are handled first.
    GIOStatus st =
        (cond & G_IO_IN) ? g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) : G_IO_STATUS_EOF;
    if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) return stop_child();
    if (line) {
        std::string s(line);
        g_free(line);
        // The line comes with its terminator, which would otherwise keep handle from recognising
        // any command.
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (!s.empty()) handle(s);
    }
    return G_SOURCE_CONTINUE;
}

void on_child_done(GObject* src, GAsyncResult* res, gpointer) {
    g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
    // A child ended by a signal has no exit status and counts as 1, even if the signal was the
    // SIGTERM from stop_child; one that catches it and exits with 0 gives 0.
    g_child_status =
        g_subprocess_get_if_exited(G_SUBPROCESS(src)) ? g_subprocess_get_exit_status(G_SUBPROCESS(src)) : 1;
    g_main_loop_quit(g_loop);
}

} // namespace

int main(int argc, char** argv) {
    // With --no-watcher the name is not claimed and nothing can register here, so a test can see
    // how the app behaves without a tray.
    bool own_name = !(argc > 1 && std::strcmp(argv[1], "--no-watcher") == 0);
    int sep = 1;
    while (sep < argc && std::strcmp(argv[sep], "--") != 0)
        ++sep;
    // Demands at least one word after "--"; this also catches a missing "--", where sep has
    // reached argc.
    if (sep + 1 >= argc) {
        std::fprintf(stderr, "usage: fake_sni_watcher [--no-watcher] -- command [args]\n");
        return 2;
    }
    GError* e = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!g_bus) {
        std::fprintf(stderr, "no session bus: %s\n", e->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    if (own_name) {
        static const GDBusInterfaceVTable vt = {on_method, on_get, nullptr, {}};
        // Exported before the name is requested: whoever sees the name appear finds the object
        // already there.
        g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vt, nullptr,
                                          nullptr, nullptr);
        GVariant* r = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (!r) {
            std::fprintf(stderr, "cannot own the watcher name: %s\n", e->message);
            return 1;
        }
        g_variant_unref(r);
    }

    g_loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);

    // Started after the name is claimed, so the app meets the watcher at its first look. argv ends
    // with a null pointer, so its tail serves as the child's argument list. Without flags the
    // child shares stdout, where "SNI: " tells the answers apart, but does not inherit stdin, so
    // it cannot swallow commands.
    GSubprocess* child = g_child =
        g_subprocess_newv(const_cast<const gchar* const*>(argv + sep + 1), G_SUBPROCESS_FLAGS_NONE, &e);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[sep + 1], e->message);
        return 1;
    }
    g_subprocess_wait_async(child, nullptr, on_child_done, nullptr);
    g_main_loop_run(g_loop);
    return g_child_status;
}
