#include "chat_window/chat_window.hpp"

namespace velmora {

namespace {

constexpr const char* kLabel = "chat-detached";

Result<json> chat_window_open(App& app, const Args&) {
    if (app.window_exists(kLabel)) {
        if (auto r = app.window_show(kLabel); !r) return err(r.error());
        if (auto r = app.window_focus(kLabel); !r) return err(r.error());
        (void)app.emit("chat-detached", nullptr);
        return json(nullptr);
    }
    WindowSpec spec;
    spec.label = kLabel;
    spec.route = "/chat-window";
    spec.title = "Rirova — Chat";
    spec.width = 800;
    spec.height = 900;
    spec.min_width = 500;
    spec.min_height = 400;
    spec.center = true;
    if (auto r = app.window_create(spec); !r) return err(r.error());
    (void)app.emit("chat-detached", nullptr);
    app.on_window_destroyed(kLabel, [&app] { (void)app.emit("chat-reattached", nullptr); });
    return json(nullptr);
}

Result<json> chat_window_close(App& app, const Args&) {
    if (app.window_exists(kLabel)) {
        if (auto r = app.window_close(kLabel); !r) return err(r.error());
    }
    (void)app.emit("chat-reattached", nullptr);
    return json(nullptr);
}

} // namespace

void register_chat_window_commands(Registry& reg) {
    reg.add("chat_window_open", {}, chat_window_open);
    reg.add("chat_window_close", {}, chat_window_close);
}

} // namespace velmora
