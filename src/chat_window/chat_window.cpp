#include "chat_window/chat_window.hpp"

#include "lib/main_thread.hpp"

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
    // Its page learns of a running answer after it listens; the events of that answer wait for it.
    spec.hold_events_until_ready = true;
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

// A page that loads (a reload of the main window) asks whether the chat is out in its own window.
Result<json> chat_window_state(App& app, const Args&) {
    json o = json::object();
    o["detached"] = app.window_exists(kLabel);
    return o;
}

} // namespace

void register_chat_window_commands(Registry& reg) {
    // Window work, done on the GTK thread while the command waits without a thread.
    reg.add_async("chat_window_open", {}, [](App& app, Args a) -> runtime::Task<Result<JsonReply>> {
        co_return co_await on_main(app, [&] { return Result<JsonReply>(chat_window_open(app, a)); });
    });
    reg.add_async("chat_window_close", {}, [](App& app, Args a) -> runtime::Task<Result<JsonReply>> {
        co_return co_await on_main(app, [&] { return Result<JsonReply>(chat_window_close(app, a)); });
    });
    reg.add_async("chat_window_state", {}, [](App& app, Args a) -> runtime::Task<Result<JsonReply>> {
        co_return co_await on_main(app, [&] { return Result<JsonReply>(chat_window_state(app, a)); });
    });
}

} // namespace velmora
