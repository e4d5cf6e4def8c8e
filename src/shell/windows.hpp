#pragma once
// Windows by label: each a GTK window holding one web view, made from a WindowSpec, and what its signals do
// (closing, a new document, a crashed web process).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"
#include "shell/events.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_thread.hpp"

namespace velmora::shell {

class PageCalls;

struct ShellWindow {
    Windows* windows = nullptr; // the table it is in
    PageCalls* calls = nullptr; // the native side of its page's calls
    std::string label;
    uint64_t serial = 0; // tells this window from a later one with the same label
    // Page calls are read here, off the GTK thread, one after the other in the order they came.
    boost::asio::strand<boost::asio::thread_pool::executor_type> reader{
        boost::asio::make_strand(runtime::pool())};
    std::string route;
    GtkWidget* window = nullptr;   // owned by GTK as a toplevel
    WebKitWebView* view = nullptr; // owned by the window
    GObjectPtr<WebKitUserContentManager> ucm;
    PageEvents events;
    std::vector<std::function<void()>> on_destroyed;
    gint64 crash_reloaded_at = 0; // monotonic time of the last reload after a crashed web process
};

// What every view shares; owned by the shell and made before the first window.
struct ViewEnvironment {
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    WebKitWebsitePolicies* policies = nullptr;
    GdkPixbuf* icon = nullptr;
    // the app's icon in the user's icon theme, when an installed copy put it there (empty otherwise)
    std::string icon_name;
    bool automation = false;
};

// What the rest of the shell does when a window comes and goes.
struct WindowHooks {
    std::function<void(ShellWindow&)> attach_page; // before the view is made, on its content manager
    std::function<void(ShellWindow&)> detach_page; // when the window goes, before it leaves the table
    std::function<void(uint64_t serial)> closed;   // once it has left the table
    std::function<void()> last_closed;             // no window is left
};

class Windows {
  public:
    using Table = std::map<std::string, std::unique_ptr<ShellWindow>>;

    explicit Windows(const GtkThread& gtk) : gtk_(gtk) {}

    void set_hooks(WindowHooks hooks) { hooks_ = std::move(hooks); }
    void set_environment(ViewEnvironment env) { env_ = env; }

    // GTK thread only, as is everything below but exists().
    Result<void> create(const WindowSpec& spec);
    // Loads the window's route from the app's pages.
    static void load(ShellWindow& w);

    ShellWindow* find(const std::string& label);
    bool empty() const { return table_.empty(); }
    Table::iterator begin() { return table_.begin(); }
    Table::iterator end() { return table_.end(); }

    // Any thread: whether a window has this label, answered at once.
    bool exists(const std::string& label) const { return labels_.has(label); }

    // Runs fn on the GTK thread on the labelled window; the caller waits for the outcome.
    Result<void> with_window(const std::string& label, std::function<void(ShellWindow&)> fn);

  private:
    // Shared between the GTK thread and workers: which labels exist.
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

    static void on_window_destroy(GtkWidget*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data);

    const GtkThread& gtk_;
    ViewEnvironment env_;
    WindowHooks hooks_;
    Table table_; // GTK thread only
    LabelSet labels_;
    uint64_t next_serial_ = 0;
};

} // namespace velmora::shell
