#include "shell/page_calls.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "lib/capability.hpp"
#include "lib/json_text.hpp"
#include "lib/links.hpp"
#include "lib/strict_json.hpp"
#include "shell/events.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/navigation.hpp"
#include "shell/page_script.hpp"
#include "shell/scheme.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {
constexpr const char* kHandlerName = "velmora";
// The pages the script goes into. WebKit's patterns know no port: that of the development server is checked
// with every call (is_own_page), and a window never shows a page of another one (navigation.cpp).
constexpr const char* kOwnPagesPattern = kDevServerBuild ? "http://127.0.0.1/*" : "velmora://localhost/*";
// Replies from this size on are fetched by the page through the scheme instead of handed over as a value.
constexpr size_t kFetchedReplyMin = 64 * 1024;

std::string random_key() {
    // 128 random bits from GLib's generator, which is seeded from the system's entropy source.
    GRand* r = g_rand_new();
    std::string key;
    for (int i = 0; i < 4; ++i)
        key += fmt::format("{:08x}", g_rand_int(r));
    g_rand_free(r);
    return key;
}
} // namespace

PageCalls::PageCalls(const Registry& registry, App& app, const GtkThread& gtk, Windows& windows,
                     EventChannel& events, PageScheme& scheme)
    : registry_(registry), app_(app), gtk_(gtk), windows_(windows), events_(events), scheme_(scheme),
      key_(random_key()) {}

void PageCalls::attach(ShellWindow& w) {
    w.calls = this;
    const gchar* allow[] = {kOwnPagesPattern, nullptr};
    std::string script = page_script(key_, w.label);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w.ucm.get(), us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm.get(), kHandlerName, nullptr);
    g_signal_connect(w.ucm.get(), "script-message-with-reply-received::velmora", G_CALLBACK(on_script_message),
                     &w);
}

void PageCalls::detach(ShellWindow& w) {
    webkit_user_content_manager_unregister_script_message_handler(w.ucm.get(), kHandlerName);
}

// A command's answer: a large one waits to be fetched by its page (see the page script), which then reads
// bytes instead of receiving a script value of megabytes.
void PageCalls::reply_text(PendingReply p, std::string text) {
    // Pages of the development server may fetch from their own origin only, not from the app's scheme.
    if (!kDevServerBuild && text.size() >= kFetchedReplyMin) {
        if (auto name = scheme_.hold_reply(std::move(text), p.window)) {
            reply_ok(p, "#" + *name);
            return;
        }
        // full: the text was left here and goes directly
    }
    reply_ok(p, text);
}

void PageCalls::reply_ok(PendingReply p, const std::string& text) {
    // The page parses the text itself (see the page script): keys stay in the handler's order.
    JSCValue* v = jsc_value_new_string(p.ctx, text.c_str());
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.ctx);
}

// A command's or an operation's error: as a value, "!" and the text as JSON, so that the page script rejects
// with exactly this text (a NUL included, which a C string would cut).
void PageCalls::reply_err(PendingReply p, const std::string& message) {
    std::string text = "!" + json(message).dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(p.ctx, text.c_str()); // JSON text holds no raw NUL
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.ctx);
}

// A refused call (not our page, not this run's key, no readable message): the page's promise rejects.
void PageCalls::reply_refused(PendingReply p, const std::string& message) {
    webkit_script_message_reply_return_error_message(p.reply, message.c_str());
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.ctx);
}

gboolean PageCalls::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    PageCalls* self = w->calls;
    PendingReply p{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                   w->serial};

    const gchar* uri = webkit_web_view_get_uri(w->view);
    bool own = uri && is_own_page(uri);
    if (!own) {
        reply_refused(p, "Aufruf abgelehnt");
        return TRUE;
    }
    GCharPtr text(jsc_value_to_json(value, 0));
    if (!text) {
        reply_refused(p, "Aufruf abgelehnt: Nachricht lässt sich nicht als JSON lesen");
        return TRUE;
    }
    // A call may carry megabytes: it is read on a worker, so the window keeps painting meanwhile.
    boost::asio::post(w->reader, [self, label = w->label, serial = w->serial, p,
                                  body = std::string(text.get())]() mutable {
        self->read_call(label, serial, p, std::move(body));
    });
    return TRUE;
}

// On the window's reader (a worker): the call's text is read and checked, then dispatched; shell operations
// go back to the GTK thread, to the window only if it is still the one that sent them.
void PageCalls::read_call(const std::string& label, uint64_t serial, PendingReply p, std::string body) {
    auto refuse = [p](std::string message) {
        GtkThread::post_later([p, message = std::move(message)] { reply_refused(p, message); });
    };
    json msg = json::parse(body, nullptr, false);
    body = std::string();
    if (msg.is_discarded()) {
        refuse("Aufruf abgelehnt: Nachricht ist kein gültiges JSON (etwa ein einzelnes Surrogat)");
        return;
    }
    // The page script refuses deeper values itself; this bounds what the code below copies and prints.
    if (strict_json::nested_deeper_than(msg, 2 * strict_json::kMaxDepth)) {
        refuse(fmt::format("Aufruf abgelehnt: Nachricht zu tief verschachtelt (mehr als {} Ebenen)",
                           2 * strict_json::kMaxDepth));
        return;
    }
    // Only our own pages, and only with this run's key, get anything at all.
    if (!msg.is_object() || !msg.contains("key") || msg["key"] != key_) {
        refuse("Aufruf abgelehnt");
        return;
    }
    std::string kind = msg.value("kind", "");
    if (kind == "invoke") {
        std::string cmd = msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
        json args = msg.contains("args") ? std::move(msg["args"]) : json::object();
        registry_.dispatch(app_, cmd, args, [this, p](bool ok, JsonReply result) {
            // The text is made here, on the handler's thread: the main thread only hands it over.
            std::string out;
            if (ok) {
                out = std::move(result).into_text();
            } else {
                json v = result.value();
                out = v.is_string() ? v.get<std::string>() : v.dump();
            }
            gtk_.post([this, p, ok, out = std::move(out)]() mutable {
                if (ok)
                    reply_text(p, std::move(out));
                else
                    reply_err(p, out);
            });
        });
        return;
    }
    GtkThread::post_later([this, label, serial, p, kind = std::move(kind), msg = std::move(msg)] {
        ShellWindow* w = windows_.find(label);
        if (!w || w->serial != serial) {
            reply_refused(p, "Aufruf abgelehnt: Fenster geschlossen");
            return;
        }
        // Only the window's own page reaches here (checked when the call came).
        shell_operation(*w, kind, msg, p, true);
    });
}

void PageCalls::shell_operation(ShellWindow& w, const std::string& kind, const json& msg, PendingReply p,
                                bool own) {
    // "ready" (the page's listeners are in place) belongs to listening and is granted with it.
    std::string_view op = kind == "listen" || kind == "ready" ? kOpListen
                          : kind == "unlisten"                ? kOpUnlisten
                          : kind == "emit"                    ? kOpEmit
                          : kind == "open"                    ? kOpOpen
                                                              : std::string_view(kind);
    if (auto gate = check_shell_operation(op, w.label, own); !gate) {
        reply_err(p, gate.error());
        return;
    }
    auto text_of = [&](const char* k) {
        return msg.contains(k) && msg[k].is_string() ? msg[k].get<std::string>() : std::string();
    };
    if (kind == "ready") {
        EventChannel::release_held(w);
        reply_ok(p, "null");
    } else if (op == kOpListen) {
        uint64_t id = events_.listen(w, text_of("event"));
        reply_ok(p, json_text(json(id)));
    } else if (op == kOpUnlisten) {
        if (msg.contains("id") && msg["id"].is_number_unsigned())
            EventChannel::unlisten(w, msg["id"].get<uint64_t>());
        reply_ok(p, "null");
    } else if (op == kOpEmit) {
        json payload = msg.contains("payload") ? msg["payload"] : json(nullptr);
        // the call returns after the script that hands the event to the pages
        events_.send(std::nullopt, text_of("event"), std::move(payload), [p] { reply_ok(p, "null"); });
    } else { // open
        auto r = open_external(text_of("url"));
        if (r)
            reply_ok(p, "null");
        else
            reply_err(p, r.error());
    }
}

} // namespace velmora::shell
