/*
 * Answers a view's permission requests at once, without asking the user: the handler sorts the
 * request into a kind with audio and video flags, and grant_permission decides from these and the
 * page shown.
 */
#include "shell/permissions.hpp"

#include "lib/links.hpp"
#include "lib/log.hpp"
#include "lib/tray_actions.hpp"

namespace velmora::shell {

namespace {
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    PermissionKind kind = PermissionKind::Other;
    bool audio = false, video = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        kind = PermissionKind::UserMedia;
        audio = webkit_user_media_permission_is_for_audio_device(um);
        // Screen sharing counts as video: only the microphone alone is granted.
        video = webkit_user_media_permission_is_for_video_device(um) ||
                webkit_user_media_permission_is_for_display_device(um);
    }
    // The address can be null before anything is loaded; that counts as not our page.
    const gchar* uri = webkit_web_view_get_uri(view);
    if (grant_permission(kind, audio, video, uri && is_own_page(uri))) {
        webkit_permission_request_allow(request);
        log_line("🎤 WebKit Permission-Request → erlaubt");
    } else {
        webkit_permission_request_deny(request);
    }
    // Handled in both cases: TRUE stops the signal, so WebKit's default handler does not answer
    // too.
    return TRUE;
}
} // namespace

void connect_permission_handler(WebKitWebView* view) {
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

} // namespace velmora::shell
