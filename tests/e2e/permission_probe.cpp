// Puts the app's permission handler on a real WebKit view that WebDriver does not drive, with mock capture
// devices, and asks for the microphone, the camera and both: once from a page of the app's own origin and
// once from a page of another origin. Prints one line per answer ("PROBE own audio granted") next to the
// handler's own log lines, and exits when both pages have answered.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "shell/permissions.hpp"

namespace {

// The three asks run one after another, and each stops its tracks first, so an earlier grant holds
// no device when the next ask starts. Whatever exception comes up counts as "denied", not just a
// refusal. The answers leave as one JSON string, such as
// {"audio":"granted","video":"denied","both":"denied"}, which on_result takes apart.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const ask = async (c) => {
    try { const s = await navigator.mediaDevices.getUserMedia(c); s.getTracks().forEach((t) => t.stop()); return 'granted'; }
    catch (e) { return 'denied'; }
  };
  const r = { audio: await ask({ audio: true }), video: await ask({ video: true }), both: await ask({ audio: true, video: true }) };
  window.webkit.messageHandlers.probe.postMessage(JSON.stringify(r));
})();
</script></body></html>)";

// Views still to answer. on_result counts it down and main turns it into the exit status.
int g_pending = 2;

// Both schemes get the same page, so the origin is the only difference between the two views.
// kPage is static, so the stream needs no free function.
void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* s = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
    webkit_uri_scheme_request_finish(request, s, -1, "text/html");
    g_object_unref(s);
}

gboolean on_result(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
    const char* who = static_cast<const char*>(data);
    gchar* text = jsc_value_to_string(value);
    std::string r = text ? text : "";
    g_free(text);
    // JSON.stringify writes no blanks, so a plain text search is enough. In
    // {"audio":"granted",...} the key of 9 characters is found at 1, the value starts at 10 and
    // its closing quote is at 17, which leaves 17 - 1 - 9 = 7 characters.
    for (const char* kind : {"audio", "video", "both"}) {
        std::string key = std::string("\"") + kind + "\":\"";
        auto at = r.find(key);
        std::string verdict = at == std::string::npos
                                  ? "missing"
                                  : r.substr(at + key.size(), r.find('"', at + key.size()) - at - key.size());
        std::printf("PROBE %s %s %s\n", who, kind, verdict.c_str());
    }
    std::fflush(stdout);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (--g_pending == 0) gtk_main_quit();
    return TRUE;
}

// who is handed to the signal as a bare pointer, so it must outlive the view; main passes
// literals. The message handler and the permission handler are both in place before main loads a
// page, so neither a request nor an answer can come too early.
WebKitWebView* make_view(WebKitWebContext* ctx, WebKitSettings* settings, const char* who) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "probe", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::probe", G_CALLBACK(on_result),
                     const_cast<char*>(who));
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    velmora::shell::connect_permission_handler(view);
    return view;
}

} // namespace

int main() {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* ctx = webkit_web_context_new();
    for (const char* scheme : {"velmora", "elsewhere"}) {
        // getUserMedia exists only in secure contexts. Without the secure mark the asks would
        // throw and read as "denied" whatever the permission handler decided.
        webkit_web_context_register_uri_scheme(ctx, scheme, serve, nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                              scheme);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(win), box);
    WebKitWebView* own = make_view(ctx, settings, "own");
    WebKitWebView* other = make_view(ctx, settings, "other");
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(own), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(other), TRUE, TRUE, 0);
    gtk_window_set_default_size(GTK_WINDOW(win), 800, 400);
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(own, "velmora://localhost/");
    webkit_web_view_load_uri(other, "elsewhere://localhost/");

    // A permission request left undecided keeps its promise pending, and that page never posts.
    // This ends the loop with g_pending above 0.
    g_timeout_add_seconds(
        30,
        [](gpointer) -> gboolean {
            std::printf("PROBE timeout\n");
            std::fflush(stdout);
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    // The status tells only whether both pages answered; a run with every device denied also gives
    // 0.
    return g_pending == 0 ? 0 : 1;
}
