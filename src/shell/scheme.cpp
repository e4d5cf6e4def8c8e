/*
 * Answers requests for the app's scheme from memory. on_request turns away addresses that are not
 * ours, then tries the path as the name of a waiting reply and only after that as an embedded
 * file; both successes end in finish, the failures in finish_not_found. Replies enter through
 * hold_reply, which also starts a timer that runs until no reply waits.
 */
#include "shell/scheme.hpp"

#include <string>

#include "lib/links.hpp"
#include "shell/assets.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {
// How long a fetched reply waits for its page, and how much may wait at once.
constexpr auto kFetchedReplyLifetime = std::chrono::seconds(15);
constexpr size_t kFetchedReplyMaxBytes = size_t(512) << 20;

// Takes over e: WebKit does not free the error it is given, so it is freed here and callers must
// not use it again.
void finish_not_found(WebKitURISchemeRequest* request, GError* e) {
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
}
} // namespace

PageScheme::PageScheme(Windows& windows)
    : windows_(windows), replies_(kFetchedReplyLifetime, kFetchedReplyMaxBytes) {}

PageScheme::~PageScheme() {
    // The timer holds a bare pointer to this object and would otherwise fire after it is gone.
    if (sweeper_) g_source_remove(sweeper_);
}

void PageScheme::register_on(WebKitWebContext* context) {
    // The context keeps `this` without owning it, so the object must outlive the requests the
    // context can still send.
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    // getUserMedia needs a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
}

std::optional<std::string> PageScheme::hold_reply(std::string&& body, uint64_t window) {
    auto name = replies_.put(std::move(body), window, ReplySlots::Clock::now());
    // Without a name nothing was stored, so no timer is needed.
    if (name) keep_sweeping();
    return name;
}

// While replies wait, expired ones are dropped every few seconds.
void PageScheme::keep_sweeping() {
    if (sweeper_) return;
    sweeper_ = g_timeout_add_seconds(
        5,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<PageScheme*>(data);
            if (self->replies_.sweep(ReplySlots::Clock::now())) return G_SOURCE_CONTINUE;
            // Returning G_SOURCE_REMOVE ends the source. Its id is cleared first, or keep_sweeping
            // would take the timer for running and the destructor would remove a source that no
            // longer exists.
            self->sweeper_ = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

void PageScheme::on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<PageScheme*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_own_page(uri)) {
        finish_not_found(request,
                         g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unbekannte Adresse: %s", uri ? uri : ""));
        return;
    }
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    if (auto name = reply_name_of(path ? path : "")) {
        self->serve_reply(request, *name);
        return;
    }
    auto asset = serve_asset(path ? path : "/");
    if (!asset) {
        finish_not_found(request, g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Datei nicht gefunden: %s",
                                              path ? path : ""));
        return;
    }
    finish(request, std::move(asset->body), asset->content_type.c_str(), "no-cache", asset->status);
}

void PageScheme::finish(WebKitURISchemeRequest* request, std::string body_text, const char* content_type,
                        const char* cache, int status) {
    // The text moves to the heap because WebKit may read the stream after this function returns.
    // The GBytes owns it, and its free function deletes the string with the last reference, so the
    // body is not copied into the GBytes.
    auto* body = new std::string(std::move(body_text));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "Cache-Control", cache);
    webkit_uri_scheme_response_set_http_headers(resp, headers); // takes the headers
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // These drop only our own references; the request and the stream hold theirs for as long as
    // they still read.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A waiting reply goes only to the view of the window it was made for, while that view shows our own page;
// any other request for it ends it.
void PageScheme::serve_reply(WebKitURISchemeRequest* request, std::string_view name) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // 0 stands for no owner. A view of the window with serial 3 asks as 3 while it shows our page,
    // and as 0 once it shows another.
    uint64_t window = 0;
    for (const auto& [label, w] : windows_)
        if (view && w->view == view) window = w->serial;
    const gchar* shown = view ? webkit_web_view_get_uri(view) : nullptr;
    // serials start at 1, so a view that is not ours (or not on our page) asks as no owner
    const uint64_t asker = shown && is_own_page(shown) ? window : 0;
    std::optional<std::string> body = replies_.take(name, asker, ReplySlots::Clock::now());
    if (!body) {
        finish_not_found(request, g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Antwort nicht (mehr) vorhanden"));
        return;
    }
    finish(request, std::move(*body), "application/json; charset=utf-8", "no-store", 200);
}

} // namespace velmora::shell
