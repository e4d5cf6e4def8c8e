#include "teaching/teaching.hpp"

#include <chrono>

#include "lib/main_thread.hpp"
#include "lib/record.hpp"

namespace velmora {

namespace {

constexpr const char* kLabel = "presentation";
// Time given to a window that a slide had to open. The window holds the slide until its page listens, so
// the wait only spaces the first slide from the window's appearance.
constexpr std::chrono::milliseconds kOpenWait{400};

WindowSpec presentation_window() {
    WindowSpec spec;
    spec.label = kLabel;
    spec.route = "/presentation";
    spec.title = "Rirova — Schulungsmodus";
    spec.width = 1200;
    spec.height = 800;
    spec.center = true;
    // Slides sent while the page is still loading would otherwise reach no listener.
    spec.hold_events_until_ready = true;
    return spec;
}

// Shows and focuses the window when it exists, otherwise creates it.
Result<void> open_presentation_window(App& app) {
    if (app.window_exists(kLabel)) {
        (void)app.window_show(kLabel);
        (void)app.window_focus(kLabel);
        return {};
    }
    return app.window_create(presentation_window());
}

runtime::Task<Result<JsonReply>> presentation_open(App& app, Args) {
    if (auto r = co_await on_main(app, [&] { return open_presentation_window(app); }); !r) co_return err(r.error());
    co_return json(nullptr);
}

runtime::Task<Result<JsonReply>> presentation_close(App& app, Args) {
    co_await on_main(app, [&] {
        if (app.window_exists(kLabel)) (void)app.window_close(kLabel);
    });
    co_return json(nullptr);
}

runtime::Task<Result<JsonReply>> presentation_send_slide(App& app, Args a) {
    const auto slide = a.get<Slide>("slide");
    if (!app.window_exists(kLabel)) {
        auto opened = co_await on_main(app, [&] { return open_presentation_window(app); });
        // A second slide racing this one may have created the window first; only a window that still does
        // not exist is a failure worth reporting.
        if (!opened && !app.window_exists(kLabel)) co_return err(opened.error());
        co_await runtime::sleep(kOpenWait);
    }
    if (app.window_exists(kLabel)) {
        if (auto r = app.emit("presentation-slide", slide.to_json()); !r) co_return err(r.error());
    }
    co_return json(nullptr);
}

Result<json> presentation_clear(App& app, const Args&) {
    if (app.window_exists(kLabel)) {
        if (auto r = app.emit("presentation-clear", nullptr); !r) return err(r.error());
    }
    return json(nullptr);
}

} // namespace

Slide Slide::from_json(const json& v) {
    RecordReader r(v, "Slide", {"type", "content", "language", "title"});
    Slide s;
    s.type = r.text("type");
    s.content = r.text("content");
    s.language = r.opt_text("language");
    s.title = r.opt_text("title");
    return s;
}

json Slide::to_json() const {
    json j = json::object();
    j["type"] = type;
    j["content"] = content;
    if (language) j["language"] = *language;
    if (title) j["title"] = *title;
    return j;
}

void register_teaching_commands(Registry& reg) {
    reg.add_async("presentation_open", {}, presentation_open);
    reg.add_async("presentation_close", {}, presentation_close);
    reg.add_async("presentation_send_slide", {arg::record<Slide>("slide")}, presentation_send_slide);
    reg.add("presentation_clear", {}, presentation_clear);
}

} // namespace velmora
