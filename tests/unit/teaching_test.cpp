// The presentation window's commands through the real dispatcher, against the recording fake shell.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_app.hpp"
#include "lib/strict_json.hpp"
#include "named_rows.hpp"
#include "teaching/teaching.hpp"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Sends the presentation commands through invoke and then reads what FakeApp recorded: windows
// made, events emitted and window operations. Each test gets a new app and a new registry, and
// SetUp must register the commands before the first invoke. A slide is checked first; a bad one is
// refused before anything happens. A good one goes out as a presentation-slide event, at once if
// the window labelled presentation exists, otherwise after that window has been made and a wait
// has passed. Opening, clearing and closing depend on the same window.
class PresentationTest : public ::testing::Test {
  protected:
    void SetUp() override { register_teaching_commands(reg_); }

    Reply send(const json& slide) {
        return invoke(reg_, app_, "presentation_send_slide", {{"slide", slide}});
    }
    // Picks by name and keeps the recorded order, so that the nth slide sent can be compared with
    // the nth event.
    std::vector<EmittedEvent> slides() const {
        std::vector<EmittedEvent> out;
        for (auto& e : app_.events())
            if (e.name == "presentation-slide") out.push_back(e);
        return out;
    }

    FakeApp app_;
    Registry reg_;
};

// An aggregate with a base: the first string of a row fills the NamedRow part, then args and
// reason follow in this order.
struct BadSlide : NamedRow {
    const char* args; // the invocation's arguments as JSON text (keeps a repeated key)
    const char* reason;
};

// The array form needs all four values, null for an absent one: two are too few and five too many,
// each with its own message. A null content is a wrong type, not a missing field.
const BadSlide kBadSlides[] = {
    {"missing", R"({})", "command presentation_send_slide missing required key slide"},
    {"text", R"({"slide":"Folie"})", R"(invalid type: string "Folie", expected struct Slide)"},
    {"number", R"({"slide":3})", "invalid type: integer `3`, expected struct Slide"},
    {"null", R"({"slide":null})", "invalid type: null, expected struct Slide"},
    {"no_type", R"({"slide":{"content":"x"}})", "missing field `type`"},
    {"no_content", R"({"slide":{"type":"text","title":"T"}})", "missing field `content`"},
    {"content_null", R"({"slide":{"type":"text","content":null}})", "invalid type: null, expected a string"},
    {"type_twice", R"({"slide":{"type":"text","content":"x","type":"code"}})", "duplicate field `type`"},
    {"title_twice", R"({"slide":{"type":"text","content":"x","title":"a","title":"b"}})",
     "duplicate field `title`"},
    {"title_number", R"({"slide":{"type":"text","content":"x","title":1}})",
     "invalid type: integer `1`, expected a string"},
    {"short_array", R"({"slide":["text","x"]})", "invalid length 2, expected struct Slide with 4 elements"},
    {"long_array", R"({"slide":["text","x",null,null,"y"]})",
     "invalid length 5, expected fewer elements in array"},
};

// Joins the fixture to the table, so each row runs as a test of its own with nothing recorded
// before it.
class PresentationBadSlide : public PresentationTest, public ::testing::WithParamInterface<BadSlide> {};

TEST_P(PresentationBadSlide, IsRefusedWithTheReadersReasonAndNothingHappens) {
    // KeepBoth lets the repeated key reach the command. With the default reading, type_twice would
    // arrive as a valid code slide and title_twice with the title b, and neither would be refused.
    auto args = strict_json::parse(GetParam().args, strict_json::RepeatedKeys::KeepBoth);
    ASSERT_TRUE(args.ok()) << args.error();
    auto r = invoke(reg_, app_, "presentation_send_slide", args->value);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("invalid args `slide` for command `presentation_send_slide`: ") +
                           GetParam().reason);
    // No window exists here, so a slide that got past the check would have made one. The refusal
    // has to come before the creation.
    EXPECT_TRUE(app_.created().empty());
    EXPECT_TRUE(app_.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PresentationBadSlide, ::testing::ValuesIn(kBadSlides), RowName{});

TEST_F(PresentationTest, PayloadKeepsFieldOrderAndLeavesOutAbsentMembers) {
    // With the window already there, no row triggers a creation or its wait; the last check of the
    // test relies on this.
    app_.add_window("presentation");
    struct Row {
        json slide;
        json payload;
    } rows[] = {
        // extra members are not passed on; null optional members count as absent
        {{{"title", nullptr}, {"content", "Hallo"}, {"extra", 1}, {"type", "text"}, {"language", nullptr}},
         {{"type", "text"}, {"content", "Hallo"}}},
        {{{"title", "Ablauf"}, {"language", "rust"}, {"content", "fn main() {}"}, {"type", "code"}},
         {{"type", "code"}, {"content", "fn main() {}"}, {"language", "rust"}, {"title", "Ablauf"}}},
        {{{"type", "mermaid"}, {"content", "graph TD; A-->B"}, {"title", "Fluss"}},
         {{"type", "mermaid"}, {"content", "graph TD; A-->B"}, {"title", "Fluss"}}},
        // the array form reads the four values in field order
        {json::array({"code", "x = 1", "python", nullptr}),
         {{"type", "code"}, {"content", "x = 1"}, {"language", "python"}}},
    };
    for (const auto& row : rows)
        ASSERT_TRUE(send(row.slide).ok) << row.slide.dump();
    auto got = slides();
    // Stops here if the counts differ, since the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].target, "") << "to every window";
        // Comparing the dumped text makes the member order part of the check: type, content,
        // language, title, whatever order the slide came in.
        EXPECT_EQ(got[i].payload.dump(), rows[i].payload.dump());
    }
    EXPECT_TRUE(app_.created().empty());
}

TEST_F(PresentationTest, SlideWithoutWindowOpensItWaitsAndArrives) {
    auto t0 = steady_clock::now();
    auto r = send({{"type", "text"}, {"content", "Erste Folie"}});
    auto waited = steady_clock::now() - t0;
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nullptr);
    // Only a lower bound, so a slow machine cannot fail it. It shows that the reply comes after
    // the wait, not before.
    EXPECT_GE(waited, milliseconds(400));

    auto made = app_.created();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].label, "presentation");
    EXPECT_EQ(made[0].route, "/presentation");
    EXPECT_EQ(made[0].title, "Rirova — Schulungsmodus");
    EXPECT_EQ(made[0].width, 1200);
    EXPECT_EQ(made[0].height, 800);
    EXPECT_TRUE(made[0].center);
    EXPECT_FALSE(made[0].min_width.has_value());
    EXPECT_TRUE(made[0].hold_events_until_ready) << "the page may not listen yet";
    ASSERT_EQ(slides().size(), 1u);

    // With the window open the next slide goes at once.
    t0 = steady_clock::now();
    ASSERT_TRUE(send({{"type", "text"}, {"content", "Zweite"}}).ok);
    // The limit lies below the 400 ms of the first slide, so waiting a second time would fail
    // here.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(300));
    EXPECT_EQ(app_.created().size(), 1u);
    EXPECT_EQ(slides().size(), 2u);
}

TEST_F(PresentationTest, FailedCreationIsRepliedAndNothingIsSent) {
    // The hook stands in for the window creation and makes it fail. Its text must come back
    // unchanged from both commands that can make the window.
    app_.set_create_hook([](const WindowSpec&) -> Result<void> { return err("Anzeige nicht verfügbar"); });
    auto r = send({{"type", "text"}, {"content", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Anzeige nicht verfügbar");
    auto o = invoke(reg_, app_, "presentation_open");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "Anzeige nicht verfügbar");
    // The failed slide must not be emitted either, as there is no window to show it.
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(PresentationTest, SlideRacingAnotherCreationIsStillSent) {
    // Another slide's task made the window between the look-up and this creation, which is refused.
    app_.set_create_hook([this](const WindowSpec& spec) -> Result<void> {
        // The window has to exist before the error is returned. This is the one difference from a
        // plain failed creation, where the error ends the command; here the command must find the
        // window and go on.
        app_.add_window(spec.label);
        return err("Ein Fenster mit dem Label presentation existiert bereits");
    });
    auto r = send({{"type", "text"}, {"content", "x"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(slides().size(), 1u);
}

TEST_F(PresentationTest, OpenShowsAndFocusesAnExistingWindowInsteadOfMakingOne) {
    // The first call makes the window and the second finds it, so the operations checked below
    // come from the second call alone.
    ASSERT_TRUE(invoke(reg_, app_, "presentation_open").ok);
    ASSERT_EQ(app_.created().size(), 1u);
    auto r = invoke(reg_, app_, "presentation_open");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(app_.created().size(), 1u);
    // The whole list is compared, so show must come before focus and the creation itself must
    // record no operation.
    EXPECT_EQ(app_.ops(), (std::vector<std::string>{"show presentation", "focus presentation"}));
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(PresentationTest, ClearAndCloseActOnlyOnAnExistingWindow) {
    // Without a window both commands succeed with null and do nothing; in particular they must not
    // make one.
    for (const char* cmd : {"presentation_clear", "presentation_close"}) {
        auto r = invoke(reg_, app_, cmd);
        ASSERT_TRUE(r.ok) << cmd;
        EXPECT_EQ(r.value, nullptr);
    }
    EXPECT_TRUE(app_.events().empty());
    EXPECT_TRUE(app_.ops().empty());
    EXPECT_TRUE(app_.created().empty());

    app_.add_window("presentation");
    ASSERT_TRUE(invoke(reg_, app_, "presentation_clear").ok);
    auto ev = app_.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "presentation-clear");
    EXPECT_EQ(ev[0].target, "");
    EXPECT_TRUE(ev[0].payload.is_null());

    ASSERT_TRUE(invoke(reg_, app_, "presentation_close").ok);
    // The list holds the close alone, so the clear before it worked only through its event and
    // left the window untouched.
    EXPECT_EQ(app_.ops(), (std::vector<std::string>{"close presentation"}));
    EXPECT_FALSE(app_.window_exists("presentation"));
}

} // namespace
} // namespace velmora::testing
