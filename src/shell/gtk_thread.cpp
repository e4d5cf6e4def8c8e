/*
 * Queues a function on GLib's default main loop, where it runs once; the destroy callback frees
 * the heap copy, even if the source is removed unrun.
 */
#include "shell/gtk_thread.hpp"

#include <glib.h>

namespace velmora::shell {

void GtkThread::post_later(std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

} // namespace velmora::shell
