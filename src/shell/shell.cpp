// The shell as one assembly: it builds GTK and WebKit, owns the parts below and wires them together, and
// answers the App and SetupServices seams. Each part has its own file:
//   windows.cpp      windows by label and their signals
//   events.cpp       events into pages (a turn's events in a few scripts, or held until the page listens)
//   page_calls.cpp   the page's calls and their replies; page_script.cpp is the page's side of them
//   scheme.cpp       the app's scheme: the embedded pages (assets.cpp) and the one-time large replies
//   navigation.cpp   what views may load, and links handed to the system
//   automation.cpp   sessions of WebKitWebDriver
//   gtk_thread.hpp   the two ways back to the GTK thread
//   permissions.cpp  the pages' permission requests; tray.cpp the tray icon and its menu
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "lib/links.hpp"
#include "lib/log.hpp"
#include "lib/own_folder.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "lib/tray_actions.hpp"
#include "shell/assets.hpp"
#include "shell/automation.hpp"
#include "shell/events.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/page_calls.hpp"
#include "shell/permissions.hpp"
#include "shell/scheme.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {

constexpr guint32 kMinimumFontSize = 9;

// WebKit keeps what the pages store and its caches in folders named after the program under the user's data
// and cache folders. They are the user's alone, like the app's data folder (also when an earlier version left
// them open), made so before WebKit creates anything in them; when one cannot be (another user owns it, can
// write into it or leads to it through a link), the pages keep nothing beyond the run.
GObjectPtr<WebKitWebsiteDataManager> website_data() {
    GCharPtr data(g_build_filename(g_get_user_data_dir(), g_get_prgname(), nullptr));
    GCharPtr cache(g_build_filename(g_get_user_cache_dir(), g_get_prgname(), nullptr));
    for (const char* dir : {data.get(), cache.get()}) {
        if (auto own = make_own_folder(dir); !own) {
            logf("⚠️ WebKit-Ordner abgelehnt: {}; die Seiten behalten nichts über diesen Lauf hinaus", own.error());
            return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
        }
    }
    return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
        "base-data-directory", data.get(), "base-cache-directory", cache.get(), nullptr));
}

class GtkShell final : public Shell, public SetupServices {
  public:
    GtkShell(const Registry& registry, ShellOptions options)
        : options_(options), windows_(gtk_), events_(windows_), scheme_(windows_),
          calls_(registry, *this, gtk_, windows_, events_, scheme_),
          automation_(config_, windows_, [this] { request_exit(0); }) {
        windows_.set_hooks({
            .attach_page = [this](ShellWindow& w) { calls_.attach(w); },
            .detach_page = [this](ShellWindow& w) { calls_.detach(w); },
            .closed = [this](uint64_t serial) { scheme_.drop_replies_of(serial); },
            .last_closed = [this] { quit_loop(); },
        });
    }

    ~GtkShell() override {
        if (tray_) tray_->close();
    }

    // ---- build and run ----

    Result<void> build(ShellConfiguration config) override {
        config_ = std::move(config);
        gtk_.bind_to_this_thread();
        g_set_prgname(config_.package_name.c_str());
        g_set_application_name(config_.product_name.c_str());
        if (!gtk_init_check(nullptr, nullptr)) return err("GTK konnte nicht initialisiert werden (keine Anzeige?)");

        GBytes* bytes = g_bytes_new_static(kWindowIconRgba, kWindowIconRgbaSize);
        icon_.reset(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        g_bytes_unref(bytes);

        if constexpr (kDevServerBuild)
            logf("🛠️ Entwicklungs-Build: die Fenster laden ihre Seiten vom Entwicklungsserver {}", kDevServerOrigin);
        context_.reset(webkit_web_context_new_with_website_data_manager(website_data().get()));
        scheme_.register_on(context_.get());
        if (options_.automation) automation_.allow_on(context_.get());

        settings_.reset(webkit_settings_new());
        webkit_settings_set_enable_media_stream(settings_.get(), TRUE);
        webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
        // HTML in an answer can shrink its text step by step (small in small, sub in sub) until the eye no
        // longer sees it, while a selection still copies it: no text is drawn smaller than this (the pages'
        // own smallest is 10 px).
        webkit_settings_set_minimum_font_size(settings_.get(), kMinimumFontSize);
        if (options_.automation) {
            webkit_settings_set_enable_write_console_messages_to_stdout(settings_.get(), TRUE);
            webkit_settings_set_enable_mock_capture_devices(settings_.get(), TRUE);
        }
        // The voice panel speaks answers seconds after the click that started the conversation.
        policies_.reset(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
        windows_.set_environment({context_.get(), settings_.get(), policies_.get(), icon_.get(), installed_icon(),
                                  options_.automation});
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
        events_.send(std::nullopt, event, payload);
        return {};
    }

    Result<void> emit_to(const std::string& label, const std::string& event, const json& payload) override {
        if (!windows_.exists(label)) return err(fmt::format("Fenster {} nicht gefunden", shown(label)));
        events_.send(label, event, payload);
        return {};
    }

    bool window_exists(const std::string& label) override { return windows_.exists(label); }

    Result<void> window_create(const WindowSpec& spec) override {
        return gtk_.on_gtk<Result<void>>([this, spec]() -> Result<void> {
            auto r = windows_.create(spec);
            if (!r) return r;
            Windows::load(*windows_.find(spec.label));
            return {};
        });
    }

    Result<void> window_show(const std::string& label) override {
        return windows_.with_window(label, [](ShellWindow& w) {
            gtk_widget_show(w.window);
            gtk_window_deiconify(GTK_WINDOW(w.window));
        });
    }
    Result<void> window_hide(const std::string& label) override {
        return windows_.with_window(label, [](ShellWindow& w) { gtk_widget_hide(w.window); });
    }
    Result<void> window_focus(const std::string& label) override {
        return windows_.with_window(label, [](ShellWindow& w) {
            gtk_window_present(GTK_WINDOW(w.window));
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
        });
    }
    Result<void> window_close(const std::string& label) override {
        return windows_.with_window(label, [](ShellWindow& w) { gtk_widget_destroy(w.window); });
    }
    void on_window_destroyed(const std::string& label, std::function<void()> fn) override {
        gtk_.post([this, label, fn = std::move(fn)]() mutable {
            if (ShellWindow* w = windows_.find(label)) w->on_destroyed.push_back(std::move(fn));
        });
    }

    void run_on_main(std::function<void()> fn) override { gtk_.post(std::move(fn)); }

    void request_exit(int code) override {
        exit_code_ = code;
        gtk_.post([this] {
            if (on_event_) on_event_(RunEvent::ExitRequested);
            quit_loop();
        });
    }

    void restart(const std::string& executable) override {
        // End-to-end runs record the restart instead of replacing the process under the driver.
        if (const char* dry = std::getenv("VELMORA_RESTART_DRY_RUN"); dry && std::string_view(dry) == "1") {
            logf("🔄 Neustart übersprungen (VELMORA_RESTART_DRY_RUN): {}", executable);
            return;
        }
        gtk_.post([this, executable] {
            restart_target_ = executable;
            request_exit(0);
        });
    }

    // ---- SetupServices ----

    // The icon name `cmake --install` puts into the hicolor theme, when the user's icon theme has it.
    std::string installed_icon() const {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        return theme && gtk_icon_theme_has_icon(theme, config_.identifier.c_str()) ? config_.identifier : std::string();
    }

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
        o.theme_icon = installed_icon();
        o.on_menu = [&app](const std::string& id) { on_tray_menu_item(app, id); };
        // The host's primary click on the icon: what a released left button does.
        o.on_activate = [&app] { on_tray_icon_event(app, TrayClick::LeftUp); };
        auto tray = Tray::create(std::move(o));
        if (!tray) return err(tray.error());
        tray_ = std::move(tray).value();
        return {};
    }

    bool install_permission_handler(const std::string& label) override {
        ShellWindow* w = windows_.find(label);
        if (!w || !w->view) return false;
        connect_permission_handler(w->view);
        return true;
    }

  private:
    // GTK thread only.
    void quit_loop() {
        if (quitting_) return;
        quitting_ = true;
        gtk_main_quit();
    }

    static gboolean on_ready(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto r = self->windows_.create(self->config_.main_window);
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
        if (ShellWindow* main = self->windows_.find(self->config_.main_window.label)) Windows::load(*main);
        return G_SOURCE_REMOVE;
    }

    ShellConfiguration config_;
    ShellOptions options_;
    GtkThread gtk_;

    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitSettings> settings_;
    GObjectPtr<WebKitWebsitePolicies> policies_;
    GObjectPtr<GdkPixbuf> icon_;
    std::unique_ptr<Tray> tray_;

    // The rooms, in the order they need each other.
    Windows windows_;
    EventChannel events_;
    PageScheme scheme_;
    PageCalls calls_;
    Automation automation_;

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
