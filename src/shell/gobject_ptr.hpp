/*
 * Deleters and aliases that let std::unique_ptr release GLib handles with the call each kind
 * needs.
 */
#pragma once
// One owning wrapper per GLib handle kind.
#include <glib-object.h>

#include <memory>

namespace velmora::shell {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
// Takes over a reference the caller already owns and adds none; a borrowed pointer needs
// g_object_ref first.
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

} // namespace velmora::shell
