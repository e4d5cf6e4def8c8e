#pragma once
// The app's own scheme: the embedded pages from memory, and the large command replies that wait there to be
// fetched once by the window they were made for.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/reply_slots.hpp"

namespace velmora::shell {

class Windows;

// GTK thread only.
class PageScheme {
  public:
    explicit PageScheme(Windows& windows);
    ~PageScheme();
    PageScheme(const PageScheme&) = delete;
    PageScheme& operator=(const PageScheme&) = delete;

    // Serves the scheme to the context's views, as a secure origin (getUserMedia needs one).
    void register_on(WebKitWebContext* context);

    // Keeps a reply for the window with this serial and gives the name it is fetched by; none when the
    // slots are full (the body is then left to the caller).
    std::optional<std::string> hold_reply(std::string&& body, uint64_t window);
    // A closed window's replies go with it.
    void drop_replies_of(uint64_t window) { replies_.drop_owner(window); }

  private:
    static void on_request(WebKitURISchemeRequest* request, gpointer data);
    void serve_reply(WebKitURISchemeRequest* request, std::string_view name);
    static void finish(WebKitURISchemeRequest* request, std::string body_text, const char* content_type,
                       const char* cache, int status);
    void keep_sweeping();

    Windows& windows_;
    ReplySlots replies_;
    guint sweeper_ = 0;
};

} // namespace velmora::shell
