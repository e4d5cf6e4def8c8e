#include "shell/shell.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/capability.hpp"
#include "lib/json_text.hpp"
#include "lib/links.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/reply_slots.hpp"
#include "lib/runtime.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "lib/tray_actions.hpp"
#include "shell/assets.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/page_script.hpp"
#include "shell/permissions.hpp"
#include "shell/tray.hpp"

namespace velmora::shell {

namespace {

constexpr const char* kHandlerName = "velmora";
// Events a window holds for a page that has not said it listens; beyond that the oldest go.
constexpr size_t kMaxHeldEvents = 4096;
// Replies from this size on are fetched by the page through the scheme instead of handed over as a value.
constexpr size_t kFetchedReplyMin = 64 * 1024;
// How long such a reply waits for its page, and how much may wait at once.
constexpr auto kFetchedReplyLifetime = std::chrono::seconds(15);
constexpr size_t kFetchedReplyMaxBytes = size_t(512) << 20;

std::string random_key() {
    // 128 random bits from GLib's generator, which is seeded from the system's entropy source.
    GRand* r = g_rand_new();
    std::string key;
    for (int i = 0; i < 4; ++i)
        key += fmt::format("{:08x}", g_rand_int(r));
    g_rand_free(r);
    return key;
}

// WebKit keeps what the pages store and its caches in folders named after the program under the user's data
// and cache folders. They are the user's alone, like the app's data folder, also when an earlier version
// left them open; made so before WebKit creates anything in them.
void make_webkit_folders_private() {
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
        GCharPtr dir(g_build_filename(base, g_get_prgname(), nullptr));
        (void)g_mkdir_with_parents(dir.get(), 0700);
        (void)g_chmod(dir.get(), 0700);
    }
}

std::string page_url(const std::string& route) {
    std::string r = route.empty() ? "/" : route;
    if (r.front() != '/') r.insert(r.begin(), '/');
    return std::string(kAppOrigin) + r;
}

// Shared between the GTK thread and workers: which labels exist, so emit_to can answer at once.
class LabelSet {
  public:
    void add(const std::string& l) {
        std::lock_guard g(m_);
        labels_.insert(l);
    }
    void remove(const std::string& l) {
        std::lock_guard g(m_);
        labels_.erase(l);
    }
    bool has(const std::string& l) const {
        std::lock_guard g(m_);
        return labels_.count(l) > 0;
    }

  private:
    mutable std::mutex m_;
    std::set<std::string> labels_;
};

class GtkShell;

struct ShellWindow {
    GtkShell* shell = nullptr;
    std::string label;
    uint64_t serial = 0; // tells this window from a later one with the same label
    // Page calls are read here, off the GTK thread, one after the other in the order they came.
    boost::asio::strand<boost::asio::thread_pool::executor_type> reader{
        boost::asio::make_strand(runtime::pool())};
    std::string route;
    GtkWidget* window = nullptr;   // owned by GTK as a toplevel
    WebKitWebView* view = nullptr; // owned by the window
    GObjectPtr<WebKitUserContentManager> ucm;
    // Listener ids of the current document, by id; delivery goes to documents that listen to the event.
    std::map<uint64_t, std::string> listeners;
    std::vector<std::function<void()>> on_destroyed;
    gint64 crash_reloaded_at = 0; // monotonic time of the last reload after a crashed web process
    // Windows made with hold_events_until_ready keep events from each new document until it calls ready.
    bool hold_until_ready = false;
    bool holding = false;
    bool dropped_held = false;
    std::deque<std::pair<std::string, json>> held;
};

class GtkShell final : public Shell, public SetupServices {
  public:
    GtkShell(const Registry& registry, ShellOptions options)
        : registry_(registry), options_(options), key_(random_key()) {}

    ~GtkShell() override {
        if (reply_sweeper_) g_source_remove(reply_sweeper_);
        if (tray_) tray_->close();
    }

    // ---- build and run ----

    Result<void> build(ShellConfiguration config) override {
        config_ = std::move(config);
        main_thread_ = std::this_thread::get_id();
        g_set_prgname(config_.package_name.c_str());
        g_set_application_name(config_.product_name.c_str());
        if (!gtk_init_check(nullptr, nullptr))
            return err("GTK konnte nicht initialisiert werden (keine Anzeige?)");

        GBytes* bytes = g_bytes_new_static(kWindowIconRgba, kWindowIconRgbaSize);
        icon_.reset(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        g_bytes_unref(bytes);

        make_webkit_folders_private();
        context_.reset(webkit_web_context_new());
        webkit_web_context_register_uri_scheme(context_.get(), std::string(kAppScheme).c_str(),
                                               on_scheme_request, this, nullptr);
        WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_.get());
        // getUserMedia needs a secure context.
        webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
        if (options_.automation) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
        }

        settings_.reset(webkit_settings_new());
        webkit_settings_set_enable_media_stream(settings_.get(), TRUE);
        webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
        if (options_.automation) {
            webkit_settings_set_enable_write_console_messages_to_stdout(settings_.get(), TRUE);
            webkit_settings_set_enable_mock_capture_devices(settings_.get(), TRUE);
        }
        // The voice panel speaks answers seconds after the click that started the conversation.
        policies_.reset(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
        return {};
    }

    int run(SetupStep setup, RunEventCallback on_event) override {
        on_event_ = std::move(on_event);
        setup_ = std::move(setup);
        // Ready comes first in the loop, before any automation request is looked at.
        g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
        gtk_main();
        // The process ends with _exit after this: what must not outlive it goes now.
        if (tray_) tray_->close();
        if (on_event_) on_event_(RunEvent::Exit);
        if (!restart_target_.empty()) {
            std::string failed = proc::replace_process(restart_target_, {});
            logf_err("⚠️ Neustart fehlgeschlagen ({}): {}", restart_target_, failed);
            return 1;
        }
        return exit_code_.load();
    }

    // ---- App ----

    Result<void> emit(const std::string& event, const json& payload) override {
        post([this, event, payload] { deliver(nullptr, event, payload); });
        return {};
    }

    Result<void> emit_to(const std::string& label, const std::string& event, const json& payload) override {
        if (!labels_.has(label)) return err(fmt::format("Fenster {} nicht gefunden", shown(label)));
        post([this, label, event, payload] { deliver(&label, event, payload); });
        return {};
    }

    bool window_exists(const std::string& label) override { return labels_.has(label); }

    Result<void> window_create(const WindowSpec& spec) override {
        return on_gtk<Result<void>>([this, spec]() -> Result<void> {
            auto r = create_window(spec);
            if (!r) return r;
            load(*windows_.at(spec.label));
            return {};
        });
    }

    Result<void> window_show(const std::string& label) override {
        return with_window(label, [](ShellWindow& w) {
            gtk_widget_show(w.window);
            gtk_window_deiconify(GTK_WINDOW(w.window));
        });
    }
    Result<void> window_hide(const std::string& label) override {
        return with_window(label, [](ShellWindow& w) { gtk_widget_hide(w.window); });
    }
    Result<void> window_focus(const std::string& label) override {
        return with_window(label, [](ShellWindow& w) {
            gtk_window_present(GTK_WINDOW(w.window));
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
        });
    }
    Result<void> window_close(const std::string& label) override {
        return with_window(label, [](ShellWindow& w) { gtk_widget_destroy(w.window); });
    }
    void on_window_destroyed(const std::string& label, std::function<void()> fn) override {
        post([this, label, fn = std::move(fn)]() mutable {
            auto it = windows_.find(label);
            if (it != windows_.end()) it->second->on_destroyed.push_back(std::move(fn));
        });
    }

    void run_on_main(std::function<void()> fn) override { post(std::move(fn)); }

    void request_exit(int code) override {
        exit_code_ = code;
        post([this] {
            if (on_event_) on_event_(RunEvent::ExitRequested);
            if (!quitting_) {
                quitting_ = true;
                gtk_main_quit();
            }
        });
    }

    void restart(const std::string& executable) override {
        // End-to-end runs record the restart instead of replacing the process under the driver.
        if (const char* dry = std::getenv("VELMORA_RESTART_DRY_RUN"); dry && std::string_view(dry) == "1") {
            logf("🔄 Neustart übersprungen (VELMORA_RESTART_DRY_RUN): {}", executable);
            return;
        }
        post([this, executable] {
            restart_target_ = executable;
            request_exit(0);
        });
    }

    // ---- SetupServices ----

    bool has_default_icon() const override { return icon_ != nullptr; }

    Result<void> build_tray(App& app) override {
        remove_stale_tray_folders();
        TrayOptions o;
        o.id = config_.package_name;
        o.title = kTrayTooltip;
        for (const auto& item : kTrayItems)
            o.menu.emplace_back(item.id, item.label);
        o.rgba = kWindowIconRgba;
        o.width = o.height = 32;
        o.on_menu = [&app](const std::string& id) { on_tray_menu_item(app, id); };
        // The host's primary click on the icon: what a released left button does.
        o.on_activate = [&app] { on_tray_icon_event(app, TrayClick::LeftUp); };
        auto tray = Tray::create(std::move(o));
        if (!tray) return err(tray.error());
        tray_ = std::move(tray).value();
        return {};
    }

    bool install_permission_handler(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->view) return false;
        connect_permission_handler(it->second->view);
        return true;
    }

  private:
    // ---- the two ways back to the GTK thread ----

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Fire and forget; runs at once when already on the GTK thread.
    void post(std::function<void()> fn) {
        if (on_main_thread()) {
            fn();
            return;
        }
        post_later(std::move(fn));
    }

    // Queued on the GTK loop even when called on the GTK thread (to leave a signal handler first).
    void post_later(std::function<void()> fn) {
        auto* f = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    // Runs on the GTK thread and gives the result to the waiting worker. The GTK thread never waits.
    template <class T> T on_gtk(std::function<T()> fn) {
        if (on_main_thread()) return fn();
        auto done = std::make_shared<std::promise<T>>();
        auto fut = done->get_future();
        post([fn = std::move(fn), done] { done->set_value(fn()); });
        return fut.get();
    }

    Result<void> with_window(const std::string& label, std::function<void(ShellWindow&)> fn) {
        return on_gtk<Result<void>>([this, label, fn = std::move(fn)]() -> Result<void> {
            auto it = windows_.find(label);
            if (it == windows_.end()) return err(fmt::format("Fenster {} nicht gefunden", shown(label)));
            fn(*it->second);
            return {};
        });
    }

    // ---- windows ----

    Result<void> create_window(const WindowSpec& spec) {
        if (windows_.count(spec.label))
            return err(fmt::format("Ein Fenster mit dem Label {} existiert bereits", shown(spec.label)));
        auto w = std::make_unique<ShellWindow>();
        w->shell = this;
        w->label = spec.label;
        w->serial = ++next_window_serial_;
        w->route = spec.route;
        w->hold_until_ready = w->holding = spec.hold_events_until_ready;

        w->ucm.reset(webkit_user_content_manager_new());
        const gchar* allow[] = {"velmora://localhost/*", nullptr};
        std::string script = page_script(key_, spec.label);
        WebKitUserScript* us =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(w->ucm.get(), us);
        webkit_user_script_unref(us);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm.get(), kHandlerName,
                                                                               nullptr);
        g_signal_connect(w->ucm.get(), "script-message-with-reply-received::velmora",
                         G_CALLBACK(on_script_message), w.get());

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                               "user-content-manager", w->ucm.get(), "settings",
                                               settings_.get(), "is-controlled-by-automation",
                                               options_.automation ? TRUE : FALSE, "website-policies",
                                               policies_.get(), nullptr));
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(w->view, "create", G_CALLBACK(on_create), nullptr);
        g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w->window = win;
        gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
        if (spec.min_width || spec.min_height) {
            GdkGeometry g{};
            g.min_width = spec.min_width.value_or(1);
            g.min_height = spec.min_height.value_or(1);
            gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable ? TRUE : FALSE);
        if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
        if (icon_) gtk_window_set_icon(GTK_WINDOW(win), icon_.get());
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
        g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w.get());
        gtk_widget_show_all(win);

        labels_.add(spec.label);
        windows_.emplace(spec.label, std::move(w));
        return {};
    }

    void load(ShellWindow& w) { webkit_web_view_load_uri(w.view, page_url(w.route).c_str()); }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        GtkShell* self = w->shell;
        std::string label = w->label;
        // Nothing may reach this window's record once it is gone.
        g_signal_handlers_disconnect_by_data(w->ucm.get(), w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        webkit_user_content_manager_unregister_script_message_handler(w->ucm.get(), kHandlerName);
        auto node = self->windows_.extract(label);
        self->labels_.remove(label);
        self->replies_.drop_owner(node.mapped()->serial);
        for (auto& fn : node.mapped()->on_destroyed)
            if (fn) fn();
        // The window is gone once its node goes out of scope; the view went with the GtkWindow.
        if (self->windows_.empty() && !self->quitting_) {
            self->quitting_ = true;
            gtk_main_quit();
        }
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        gtk_widget_destroy(w->window);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
        // A new document starts with no listeners (and, where the window asks for it, holds events again).
        if (ev != WEBKIT_LOAD_COMMITTED) return;
        auto* w = static_cast<ShellWindow*>(data);
        w->listeners.clear();
        if (w->hold_until_ready) w->holding = true;
    }

    // A crashed web process leaves a blank window: the page loads once more. A second end soon after is
    // only logged, so a page that crashes at every start does not loop.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "Speichergrenze überschritten"
                                                                              : "abgestürzt";
        const gint64 now = g_get_monotonic_time();
        constexpr gint64 kQuietTime = 30 * G_USEC_PER_SEC;
        if (w->crash_reloaded_at != 0 && now - w->crash_reloaded_at < kQuietTime) {
            logf("⚠️ Web-Prozess des Fensters {} erneut beendet ({}) — kein weiteres Neuladen", w->label, why);
            return;
        }
        w->crash_reloaded_at = now;
        logf("⚠️ Web-Prozess des Fensters {} beendet ({}) — Seite wird neu geladen", w->label, why);
        w->listeners.clear();
        // Out of the signal, and only if the window is still there by then.
        GtkShell* self = w->shell;
        std::string label = w->label;
        self->post_later([self, label] {
            auto it = self->windows_.find(label);
            if (it != self->windows_.end()) webkit_web_view_reload(it->second->view);
        });
    }

    static gboolean on_ready(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto r = self->create_window(self->config_.main_window);
        if (!r) {
            logf_err("Fehler beim Erstellen der App: {}", r.error());
            std::fflush(nullptr);
            std::_Exit(101);
        }
        if (self->setup_) {
            auto s = self->setup_(*self, *self);
            if (!s) {
                logf_err("Fehler beim Einrichten der App: {}", s.error());
                std::fflush(nullptr);
                std::_Exit(1);
            }
        }
        if (self->on_event_) self->on_event_(RunEvent::Ready);
        auto it = self->windows_.find(self->config_.main_window.label);
        if (it != self->windows_.end()) self->load(*it->second);
        return G_SOURCE_REMOVE;
    }

    // ---- events into pages ----

    void deliver(const std::string* only, const std::string& event, const json& payload) {
        std::string script;
        for (auto& [label, w] : windows_) {
            if (only && label != *only) continue;
            if (w->holding)
                hold(*w, event, payload);
            else
                deliver_to(*w, event, payload, script);
        }
    }

    // script: the dispatch call, built on first use and reused for the other windows of one event.
    static void deliver_to(ShellWindow& w, const std::string& event, const json& payload,
                           std::string& script) {
        bool listening = false;
        for (const auto& [id, ev] : w.listeners)
            if (ev == event) {
                listening = true;
                break;
            }
        if (!listening) return;
        if (script.empty())
            script = "window.__VELMORA_EVENT__&&window.__VELMORA_EVENT__(" + json_text(json(event)) + "," +
                     json_text(payload) + ")";
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    static void hold(ShellWindow& w, const std::string& event, const json& payload) {
        if (w.held.size() >= kMaxHeldEvents) {
            w.held.pop_front();
            if (!w.dropped_held)
                logf("⚠️ Fenster {}: Seite hört noch nicht zu, ältere Events verworfen", w.label);
            w.dropped_held = true;
        }
        w.held.emplace_back(event, payload);
    }

    // The page listens now: what was held goes to it in order, and later events go straight through.
    static void release_held(ShellWindow& w) {
        w.holding = false;
        w.dropped_held = false;
        auto held = std::move(w.held);
        w.held.clear();
        for (const auto& [event, payload] : held) {
            std::string script;
            deliver_to(w, event, payload, script);
        }
    }

    // ---- the command bridge ----

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* ctx;
        uint64_t window = 0; // serial of the window that asked
    };

    // A command's answer: a large one waits to be fetched by its page (see the page script), which then
    // reads bytes instead of receiving a script value of megabytes.
    void reply_text(PendingReply p, std::string text) {
        if (text.size() >= kFetchedReplyMin) {
            if (auto name = replies_.put(std::move(text), p.window, ReplySlots::Clock::now())) {
                keep_sweeping_replies();
                reply_ok(p, "#" + *name);
                return;
            }
            // full: the text was left here and goes directly
        }
        reply_ok(p, text);
    }

    // While replies wait, expired ones are dropped every few seconds.
    void keep_sweeping_replies() {
        if (reply_sweeper_) return;
        reply_sweeper_ = g_timeout_add_seconds(
            5,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkShell*>(data);
                if (self->replies_.sweep(ReplySlots::Clock::now())) return G_SOURCE_CONTINUE;
                self->reply_sweeper_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }

    static void reply_ok(PendingReply p, const std::string& text) {
        // The page parses the text itself (see the page script): keys stay in the handler's order.
        JSCValue* v = jsc_value_new_string(p.ctx, text.c_str());
        webkit_script_message_reply_return_value(p.reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.ctx);
    }

    // A command's or an operation's error: as a value, "!" and the text as JSON, so that the page script
    // rejects with exactly this text (a NUL included, which a C string would cut).
    static void reply_err(PendingReply p, const std::string& message) {
        std::string text = "!" + json(message).dump(-1, ' ', false, json::error_handler_t::replace);
        JSCValue* v = jsc_value_new_string(p.ctx, text.c_str()); // JSON text holds no raw NUL
        webkit_script_message_reply_return_value(p.reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.ctx);
    }

    // A refused call (not our page, not this run's key, no readable message): the page's promise rejects.
    static void reply_refused(PendingReply p, const std::string& message) {
        webkit_script_message_reply_return_error_message(p.reply, message.c_str());
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.ctx);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        GtkShell* self = w->shell;
        PendingReply p{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), w->serial};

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
        boost::asio::post(w->reader, [self, label = w->label, serial = w->serial, p, body = std::string(text.get())]() mutable {
            self->read_call(label, serial, p, std::move(body));
        });
        return TRUE;
    }

    // On the window's reader (a worker): the call's text is read and checked, then dispatched; shell
    // operations go back to the GTK thread, to the window only if it is still the one that sent them.
    void read_call(const std::string& label, uint64_t serial, PendingReply p, std::string body) {
        auto refuse = [this, p](std::string message) {
            post_later([p, message = std::move(message)] { reply_refused(p, message); });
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
            std::string cmd =
                msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
            json args = msg.contains("args") ? std::move(msg["args"]) : json::object();
            registry_.dispatch(*this, cmd, args, [this, p](bool ok, JsonReply result) {
                // The text is made here, on the handler's thread: the main thread only hands it over.
                std::string out;
                if (ok) {
                    out = std::move(result).into_text();
                } else {
                    json v = result.value();
                    out = v.is_string() ? v.get<std::string>() : v.dump();
                }
                post([this, p, ok, out = std::move(out)]() mutable {
                    if (ok)
                        reply_text(p, std::move(out));
                    else
                        reply_err(p, out);
                });
            });
            return;
        }
        post_later([this, label, serial, p, kind = std::move(kind), msg = std::move(msg)] {
            auto it = windows_.find(label);
            if (it == windows_.end() || it->second->serial != serial) {
                reply_refused(p, "Aufruf abgelehnt: Fenster geschlossen");
                return;
            }
            // Only the window's own page reaches here (checked when the call came).
            shell_operation(*it->second, kind, msg, p, true);
        });
    }

    void shell_operation(ShellWindow& w, const std::string& kind, const json& msg, PendingReply p, bool own) {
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
            release_held(w);
            reply_ok(p, "null");
        } else if (op == kOpListen) {
            uint64_t id = ++next_listener_;
            w.listeners.emplace(id, text_of("event"));
            reply_ok(p, json_text(json(id)));
        } else if (op == kOpUnlisten) {
            if (msg.contains("id") && msg["id"].is_number_unsigned())
                w.listeners.erase(msg["id"].get<uint64_t>());
            reply_ok(p, "null");
        } else if (op == kOpEmit) {
            json payload = msg.contains("payload") ? msg["payload"] : json(nullptr);
            deliver(nullptr, text_of("event"), payload);
            reply_ok(p, "null");
        } else { // open
            auto r = open_external(text_of("url"));
            if (r)
                reply_ok(p, "null");
            else
                reply_err(p, r.error());
        }
    }

    static Result<void> open_external(const std::string& url) {
        if (!is_openable_link(url)) return err(fmt::format("Adresse wird nicht geöffnet: {}", shown(url)));
        GError* e = nullptr;
        // The program that opens the link gets the app's environment without the app's secrets.
        GObjectPtr<GAppLaunchContext> launch(g_app_launch_context_new());
        for (const auto& secret : proc::app_secret_variables())
            g_app_launch_context_unsetenv(launch.get(), secret.c_str());
        if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), &e)) {
            GErrorPtr guard(e);
            return err(fmt::format("Adresse konnte nicht geöffnet werden: {}", shown(e ? e->message : url)));
        }
        return {};
    }

    // ---- what the views may do ----

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        switch (decide_navigation(target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
        case NavigationVerdict::Allow:
            webkit_policy_decision_use(decision);
            return TRUE;
        case NavigationVerdict::OpenExternal:
            webkit_policy_decision_ignore(decision);
            if (auto r = open_external(target); !r) log_err_line(r.error());
            return TRUE;
        case NavigationVerdict::Refuse:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // ---- the scheme ----

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const gchar* uri = webkit_uri_scheme_request_get_uri(request);
        if (!uri || !is_own_page(uri)) {
            GError* e =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unbekannte Adresse: %s", uri ? uri : "");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        if (auto name = reply_name_of(path ? path : "")) {
            self->serve_reply(request, *name);
            return;
        }
        auto asset = serve_asset(path ? path : "/");
        if (!asset) {
            GError* e =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Datei nicht gefunden: %s", path ? path : "");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        finish_scheme_request(request, std::move(asset->body), asset->content_type.c_str(), "no-cache",
                              asset->status);
    }

    static void finish_scheme_request(WebKitURISchemeRequest* request, std::string body_text,
                                      const char* content_type, const char* cache, int status) {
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
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // A waiting reply goes only to the view of the window it was made for, while that view shows our own
    // page; any other request for it ends it.
    void serve_reply(WebKitURISchemeRequest* request, std::string_view name) {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        uint64_t window = 0;
        for (const auto& [label, w] : windows_)
            if (view && w->view == view) window = w->serial;
        const gchar* shown = view ? webkit_web_view_get_uri(view) : nullptr;
        // serials start at 1, so a view that is not ours (or not on our page) asks as no owner
        const uint64_t asker = shown && is_own_page(shown) ? window : 0;
        std::optional<std::string> body = replies_.take(name, asker, ReplySlots::Clock::now());
        if (!body) {
            GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Antwort nicht (mehr) vorhanden");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        finish_scheme_request(request, std::move(*body), "application/json; charset=utf-8", "no-store", 200);
    }

    // ---- automation ----

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->config_.package_name.c_str());
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
        // When the driver lets go of the session the app ends, as if its last window had been closed.
        g_object_weak_ref(
            G_OBJECT(session), [](gpointer d, GObject*) { static_cast<GtkShell*>(d)->request_exit(0); },
            self);
    }

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        // The session's first browsing context is the main window as the app made it.
        auto it = self->windows_.find(self->config_.main_window.label);
        if (!self->handed_main_ && it != self->windows_.end()) {
            self->handed_main_ = true;
            return it->second->view;
        }
        WindowSpec spec;
        spec.label = fmt::format("automation-{}", ++self->automation_windows_);
        spec.title = self->config_.product_name;
        if (!self->create_window(spec)) return nullptr;
        ShellWindow& w = *self->windows_.at(spec.label);
        self->load(w);
        return w.view;
    }

    ShellConfiguration config_;
    const Registry& registry_;
    ShellOptions options_;
    std::string key_;
    std::thread::id main_thread_;

    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitSettings> settings_;
    GObjectPtr<WebKitWebsitePolicies> policies_;
    GObjectPtr<GdkPixbuf> icon_;
    std::unique_ptr<Tray> tray_;

    std::map<std::string, std::unique_ptr<ShellWindow>> windows_; // GTK thread only
    LabelSet labels_;
    uint64_t next_listener_ = 0;
    uint64_t next_window_serial_ = 0;
    ReplySlots replies_{kFetchedReplyLifetime, kFetchedReplyMaxBytes};
    guint reply_sweeper_ = 0;
    bool handed_main_ = false;
    int automation_windows_ = 0;
    bool quitting_ = false;
    std::atomic<int> exit_code_{0};
    std::string restart_target_; // GTK thread only; set when the loop ends for a restart

    SetupStep setup_;
    RunEventCallback on_event_;
};

} // namespace

std::unique_ptr<Shell> Shell::create(const Registry& registry, ShellOptions options) {
    return std::make_unique<GtkShell>(registry, options);
}

} // namespace velmora::shell
