// The floor for the shell benchmarks: a bare WebKitGTK window that serves the same embedded front end from a
// custom scheme, with an empty reply handler ("floor") and a native event burst, and nothing else: no
// registry, no set-up step, no tray. Accepts --automation like the app so the same driver can measure it.
//
//   window.webkit.messageHandlers.floor.postMessage({ kind: 'ping' })        -> null at once
//   window.webkit.messageHandlers.floor.postMessage({ kind: 'burst', n })    -> n calls of
//   window.__floorEvent(i)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/assets.hpp"

namespace {

// Set once in main before the page loads. The signal handlers read it from here because they are
// connected without user data.
WebKitWebView* g_view = nullptr;
bool g_handed = false;

// Answers each request for the custom scheme from the embedded assets by path alone. A path
// without an asset ends the request with a not-found error, so the page sees a failed load rather
// than an empty body.
void serve(WebKitURISchemeRequest* request, gpointer) {
    auto asset = velmora::shell::serve_asset(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. The GBytes borrows the string's memory and deletes the string when its last
    // reference goes, so nothing here may free it.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     asset->content_type.c_str());
    g_object_unref(s);
    g_bytes_unref(bytes);
}

// Any kind other than burst, ping included, falls straight through to the null reply, so a ping
// measures little more than the message round trip.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* kind = jsc_value_object_get_property(value, "kind");
    gchar* k = jsc_value_to_string(kind);
    if (std::strcmp(k, "burst") == 0) {
        JSCValue* n = jsc_value_object_get_property(value, "n");
        int count = jsc_value_to_int32(n);
        g_object_unref(n);
        // A missing n converts to 0, so the loop sends nothing and the page still gets its reply.
        for (int i = 0; i < count; ++i) {
            // The guard turns the call into a no-op while the page has not defined the hook. With
            // n = 3 the page gets the indices 0, 1 and 2.
            std::string js = "window.__floorEvent&&window.__floorEvent(" + std::to_string(i) + ")";
            // Evaluation is asynchronous and has no callback here, so the reply below does not
            // wait for the events to run.
            webkit_web_view_evaluate_javascript(g_view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    }
    g_free(k);
    g_object_unref(kind);
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    // TRUE tells WebKit that this handler takes care of the reply.
    return TRUE;
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) {
    // There is a single view, so only the first request gets it and later ones get null.
    if (g_handed) return nullptr;
    g_handed = true;
    return g_view;
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velmora");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
    // The final 0 keeps a value already set in the environment, so a caller can override both
    // settings.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    gtk_init(nullptr, nullptr);
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "velmora", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                          "velmora");
    if (automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation), nullptr);
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
    // These properties can only be set at construction, hence g_object_new. Automation accepts the
    // view only if it was created as controlled by automation.
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                          ucm, "is-controlled-by-automation", automation, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Velmora");
    gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Swapped, so the handler receives the window instead of the view. A close from the page
    // destroys the window, which in turn ends the main loop.
    g_signal_connect_swapped(g_view, "close", G_CALLBACK(gtk_widget_destroy), win);
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(g_view, "velmora://localhost/");
    gtk_main();
    return 0;
}
