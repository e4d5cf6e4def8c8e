// Hooks, the detached chat window and the slash-command catalogue through the real dispatcher.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "bridge_fixture.hpp"
#include "slash_commands/slash_commands.hpp"

namespace velmora::testing {
namespace {

// Each test gets a fresh fixture object from GoogleTest, so hook switches, execution records and
// emitted events never carry over from one test to the next. The tests go through invoke() by
// command name, which checks argument parsing and error texts along with the hook logic.
class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default hooks have to be in the app's state before a test invokes a hook command;
        // the tests below count on exactly this set.
        app_.states().emplace<HookManager>(HookManager::with_defaults());
        register_all_commands(reg_);
    }
    FakeApp app_;
    Registry reg_;
};

// The size check and the set work together: five entries that collapse to the five expected names
// leave no room for a duplicate, while the order of the list stays open.
TEST_F(HookTest, DefaultsAreListedEnabled) {
    auto r = invoke(reg_, app_, "list_hooks");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.size(), 5u);
    std::set<std::string> names;
    for (const auto& h : r.value) {
        EXPECT_EQ(h.size(), 4u);
        // This holds only if the JSON type keeps insertion order; with sorted keys, "enabled"
        // would come before "name".
        EXPECT_EQ(h.begin().key(), "name");
        EXPECT_TRUE(h["enabled"].get<bool>());
        names.insert(h["name"]);
    }
    EXPECT_EQ(names, (std::set<std::string>{"load-sticky-context", "inject-knowledge-hints", "save-failure-pattern",
                                            "extract-critical-context", "reinject-context"}));
}

// One firing with an enabled hook leaves three traces: the general hook-fired event, then an event
// named after the hook event, then one execution record.
TEST_F(HookTest, FiringRecordsAndEmits) {
    // The summary is a string that happens to contain JSON. It is passed on as text and not
    // parsed, which is why the dumps below show its quotes escaped.
    auto r = invoke(reg_, app_, "fire_hook", {{"event", "PreToolUse"}, {"summary", R"({"tool":"Bash"})"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, json::array({"inject-knowledge-hints"}));
    auto ev = app_.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].name, "hook-fired");
    EXPECT_EQ(ev[0].payload.dump(), R"({"event":"PreToolUse","hooks":["inject-knowledge-hints"],"summary":"{\"tool\":\"Bash\"}"})");
    EXPECT_EQ(ev[1].name, "hook-pre-tool-use");
    // The specific event carries the same text as hook-fired, but under "payload" instead of
    // "summary", and leaves out the event name.
    EXPECT_EQ(ev[1].payload.dump(), R"({"hooks":["inject-knowledge-hints"],"payload":"{\"tool\":\"Bash\"}"})");
    auto ex = invoke(reg_, app_, "get_hook_executions").value;
    ASSERT_EQ(ex.size(), 1u);
    // The keys are collected by iteration because their order is part of the check, which
    // comparing two objects would not make visible.
    std::vector<std::string> keys;
    for (auto it = ex[0].begin(); it != ex[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "event", "hook_name", "duration_ms", "success", "summary"}));
    // The time is written in UTC with a numeric offset, not with a trailing "Z".
    EXPECT_TRUE(ex[0]["timestamp"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(ex[0]["duration_ms"], 0);
    EXPECT_EQ(ex[0]["success"], true);
}

TEST_F(HookTest, EventsWithoutHooksAndDisabledHooks) {
    // Both names are known events with no hook attached, so firing them succeeds with an empty
    // list and sends no event of their own.
    for (const char* e : {"ContextFailure", "AgentStarted"}) {
        auto r = invoke(reg_, app_, "fire_hook", {{"event", e}, {"summary", ""}});
        EXPECT_EQ(r.value, json::array());
    }
    EXPECT_EQ(app_.events().size(), 2u); // only "hook-fired", twice
    EXPECT_EQ(invoke(reg_, app_, "set_hook_enabled", {{"event", "SessionStart"}, {"hookName", "load-sticky-context"}, {"enabled", false}}).value, true);
    // Repeating the call still gives true: the result says whether the event and hook name were
    // found together, not whether the switch changed. The two calls after it give false because no
    // such pair exists.
    EXPECT_EQ(invoke(reg_, app_, "set_hook_enabled", {{"event", "SessionStart"}, {"hookName", "load-sticky-context"}, {"enabled", false}}).value, true);
    EXPECT_EQ(invoke(reg_, app_, "set_hook_enabled", {{"event", "ContextFailure"}, {"hookName", "x"}, {"enabled", true}}).value, false);
    EXPECT_EQ(invoke(reg_, app_, "set_hook_enabled", {{"event", "SessionStart"}, {"hookName", "nope"}, {"enabled", true}}).value, false);
    auto r = invoke(reg_, app_, "fire_hook", {{"event", "SessionStart"}, {"summary", "{}"}});
    EXPECT_EQ(r.value, json::array());
    auto ev = app_.events();
    // An event whose only hook is disabled still sends its specific event, with an empty hook
    // list. That differs from the events above, which have no hook at all and send only
    // hook-fired.
    EXPECT_EQ(ev.back().name, "hook-session-start");
    EXPECT_EQ(ev.back().payload["hooks"], json::array());
    // Three firings have succeeded by now, yet none ran a hook, and records are kept per hook run,
    // not per firing.
    EXPECT_EQ(invoke(reg_, app_, "get_hook_executions").value, json::array());
}

TEST_F(HookTest, UnknownEventAndArgumentErrors) {
    // Event names must match exactly, including upper and lower case. The empty name is refused in
    // the same way, so its message ends right after the colon and space.
    for (const char* e : {"pretooluse", ""}) {
        auto r = invoke(reg_, app_, "fire_hook", {{"event", e}, {"summary", "s"}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, std::string("Unbekanntes Hook-Event: ") + e);
    }
    // The name is checked before anything is emitted, so a refused firing leaves no hook-fired
    // event behind.
    EXPECT_TRUE(app_.events().empty());
    auto r = invoke(reg_, app_, "set_hook_enabled", {{"hookName", "x"}, {"enabled", true}});
    EXPECT_EQ(r.value, "invalid args `event` for command `set_hook_enabled`: command set_hook_enabled missing required key event");
    // A negative limit is an error; it is not clamped to zero or taken as "no limit".
    r = invoke(reg_, app_, "get_hook_executions", {{"limit", -1}});
    EXPECT_FALSE(r.ok);
}

TEST_F(HookTest, ExecutionsAreBoundedAndLimited) {
    // Each firing runs one hook and so adds one record. With summaries "0" to "500" that makes 501
    // records, one more than is kept, so "0" is dropped and "1" becomes the oldest.
    for (int i = 0; i < 501; ++i)
        ASSERT_TRUE(invoke(reg_, app_, "fire_hook", {{"event", "PostToolUse"}, {"summary", std::to_string(i)}}).ok);
    auto all = invoke(reg_, app_, "get_hook_executions", {{"limit", 1000}}).value;
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all[0]["summary"], "1");
    EXPECT_EQ(all[499]["summary"], "500");
    // A null limit counts as the default of 100. The limit picks the newest records but returns
    // them oldest first: of "1" to "500" that leaves "401" to "500".
    auto def = invoke(reg_, app_, "get_hook_executions", {{"limit", nullptr}}).value;
    ASSERT_EQ(def.size(), 100u);
    EXPECT_EQ(def[0]["summary"], "401");
    // Zero is taken literally and gives no records, unlike null.
    EXPECT_EQ(invoke(reg_, app_, "get_hook_executions", {{"limit", 0}}).value, json::array());
}

// A burst's firings in one call: the same records and events as one fire_hook each, in the order given.
TEST_F(HookTest, SeveralFiringsInOneCallAreFiredEachInOrder) {
    json firings = json::array({json{{"event", "PreToolUse"}, {"summary", "a"}},
                                json{{"event", "AgentStarted"}, {"summary", "b"}},
                                json{{"event", "PostToolUse"}, {"summary", "c"}}});
    // The list travels as one JSON text inside the "firings" argument, not as a nested array,
    // hence the dump().
    auto r = invoke(reg_, app_, "fire_hooks", {{"firings", firings.dump()}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    // There is one inner list per firing, in the same position. The empty one for AgentStarted has
    // to stay, or later results would shift to the wrong firing.
    EXPECT_EQ(r.value.dump(), R"([["inject-knowledge-hints"],[],["save-failure-pattern"]])");
    std::vector<std::string> events;
    for (const auto& e : app_.events()) events.push_back(e.name + " " + e.payload.dump());
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(hook-fired {"event":"PreToolUse","hooks":["inject-knowledge-hints"],"summary":"a"})",
                          R"(hook-pre-tool-use {"hooks":["inject-knowledge-hints"],"payload":"a"})",
                          R"(hook-fired {"event":"AgentStarted","hooks":[],"summary":"b"})",
                          R"(hook-fired {"event":"PostToolUse","hooks":["save-failure-pattern"],"summary":"c"})",
                          R"(hook-post-tool-use {"hooks":["save-failure-pattern"],"payload":"c"})"}));
    auto ex = invoke(reg_, app_, "get_hook_executions").value;
    // Three firings give two records, since AgentStarted ran no hook.
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(ex[0]["hook_name"], "inject-knowledge-hints");
    EXPECT_EQ(ex[1]["summary"], "c");

    // an unknown event or a malformed entry anywhere refuses the whole call: nothing recorded, nothing sent
    const size_t before = app_.events().size();
    // In two of the cases a valid firing stands before the faulty one. That shows the whole list
    // is checked before the first firing takes effect. The index in the message counts from zero.
    struct Case {
        json firings;
        const char* error;
    } cases[] = {
        {json::array({json{{"event", "PreToolUse"}, {"summary", "x"}}, json{{"event", "pretooluse"}, {"summary", "y"}}}),
         "Unbekanntes Hook-Event: pretooluse"},
        {json::array({json{{"event", "PreToolUse"}, {"summary", 1}}}),
         "firings[0] ist kein Objekt mit den Texten event und summary"},
        {json::array({json{{"event", "PreToolUse"}, {"summary", "x"}}, "PostToolUse"}),
         "firings[1] ist kein Objekt mit den Texten event und summary"},
        {json::object(), "firings ist keine Liste"},
        {json("[{"), "firings ist kein JSON-Text: EOF while parsing an object at line 1 column 2"},
    };
    for (const auto& c : cases) {
        // A string case is sent as raw text. Dumping it would add quotes and turn "[{" into a
        // valid JSON string, so the parse error would never be reached.
        auto bad = invoke(reg_, app_, "fire_hooks", {{"firings", c.firings.is_string() ? c.firings.get<std::string>() : c.firings.dump()}});
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.value, c.error);
    }
    EXPECT_EQ(app_.events().size(), before);
    EXPECT_EQ(invoke(reg_, app_, "get_hook_executions").value.size(), 2u);
    EXPECT_EQ(invoke(reg_, app_, "fire_hooks", {{"firings", "[]"}}).value, json::array());
}

// Follows the window through open, open again, close, close again and open. The event counts build
// on each other, so the order of the steps matters.
TEST_F(HookTest, ChatWindowOpensOnceAndReattaches) {
    ASSERT_TRUE(invoke(reg_, app_, "chat_window_open").ok);
    auto created = app_.created();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].label, "chat-detached");
    EXPECT_EQ(created[0].route, "/chat-window");
    EXPECT_EQ(created[0].title, "Rirova — Chat");
    EXPECT_EQ(created[0].width, 800);
    EXPECT_EQ(created[0].height, 900);
    EXPECT_EQ(created[0].min_width, 500);
    EXPECT_EQ(created[0].min_height, 400);
    EXPECT_TRUE(created[0].center);
    ASSERT_TRUE(invoke(reg_, app_, "chat_window_open").ok);
    // The second open finds the window by its label and only shows and focuses it, but still emits
    // chat-detached again.
    EXPECT_EQ(app_.created().size(), 1u);
    EXPECT_EQ(app_.ops(), (std::vector<std::string>{"show chat-detached", "focus chat-detached"}));
    ASSERT_TRUE(invoke(reg_, app_, "chat_window_close").ok);
    std::vector<std::string> names;
    for (const auto& e : app_.events()) names.push_back(e.name);
    // Closing emits once from the destroyed handler and once from the command.
    EXPECT_EQ(names, (std::vector<std::string>{"chat-detached", "chat-detached", "chat-reattached", "chat-reattached"}));
    // With no window left there is no destroyed handler to run, so only the command itself emits:
    // four events become five.
    ASSERT_TRUE(invoke(reg_, app_, "chat_window_close").ok);
    EXPECT_EQ(app_.events().size(), 5u);
    ASSERT_TRUE(invoke(reg_, app_, "chat_window_open").ok);
    // Closing frees the label, so this open creates a new window instead of focusing an old one.
    EXPECT_EQ(app_.created().size(), 2u);
}

// HOME points to a temporary folder during each test, so the user's own commands and skills cannot
// show up in the lists. The app needs no managed state for this command.
class SlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("velmora-slash-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        const char* h = std::getenv("HOME");
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // once setenv changes the variable.
        old_home_ = h ? std::optional<std::string>(h) : std::nullopt;
        ::setenv("HOME", home_.c_str(), 1);
        register_all_commands(reg_);
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        fs::remove_all(home_);
    }
    // Gives "category:name" in the order the command returned, so callers can check the sorting
    // too.
    std::vector<std::string> names() {
        auto r = invoke(reg_, app_, "get_slash_commands");
        std::vector<std::string> out;
        for (const auto& c : r.value) out.push_back(c["category"].get<std::string>() + ":" + c["name"].get<std::string>());
        return out;
    }
    fs::path home_;
    std::optional<std::string> old_home_;
    FakeApp app_;
    Registry reg_;
};

TEST_F(SlashTest, BuiltinsSortedWhenNoFolders) {
    EXPECT_EQ(names(), (std::vector<std::string>{"builtin:clear", "builtin:compact", "builtin:cost", "builtin:doctor",
                                                 "builtin:help", "builtin:model", "builtin:review"}));
}

TEST_F(SlashTest, WithoutHomeTheBuiltinsInTheirOwnOrder) {
    ::unsetenv("HOME");
    ::testing::internal::CaptureStderr();
    auto n = names();
    auto err = ::testing::internal::GetCapturedStderr();
    // "help" comes first only in the unsorted list; sorted, "clear" would lead, as in the test
    // above.
    EXPECT_EQ(n.front(), "builtin:help");
    EXPECT_EQ(n.size(), 7u);
    EXPECT_EQ(err, "⚠️ HOME-Umgebungsvariable nicht gesetzt\n");
}

// Each file stands for one rule about names or descriptions. The description is the first
// non-blank line, trimmed and without its leading "#" signs: "   ## Ausrollen auf Prod  " becomes
// "Ausrollen auf Prod".
TEST_F(SlashTest, UserCommandsAndSkills) {
    const auto cmds = home_ / ".rirova" / "commands";
    const auto skills = home_ / ".rirova" / "skills";
    write_file(cmds / "deploy.md", "\n  \n   ## Ausrollen auf Prod  \nmehr\n");
    // A line of "#" signs alone counts as found and leaves an empty description, whereas the blank
    // file below gets "Keine Beschreibung".
    write_file(cmds / "hashes.md", "####\n");
    write_file(cmds / "empty.md", " \n\t\n");
    // Only the last ".md" is cut from the name, giving "a.b". A front matter block gets no special
    // treatment, so its "---" is the description.
    write_file(cmds / "a.b.md", "---\ntitle: x\n");
    // A custom command may share its name with a builtin; both stay in the list under their own
    // category.
    write_file(cmds / "help.md", "# Eigene Hilfe");
    // These bytes are not valid UTF-8. The file is still listed, with the "not readable" text in
    // place of a description.
    write_file(cmds / "bad.md", std::string("\xff\xfe", 2));
    // This file and the next two must not appear: the ending is case-sensitive, a bare ".md" has
    // no name, and ".txt" is no command.
    write_file(cmds / "UPPER.MD", "x");
    write_file(cmds / ".md", "x");
    write_file(cmds / "note.txt", "x");
    // A folder with a matching name is listed as unreadable, not skipped.
    fs::create_directories(cmds / "folder.md");
    write_file(skills / "review-pr" / "SKILL.md", "# PR prüfen\n");
    // A skill needs a folder with a SKILL.md in it, so neither this folder nor the plain file
    // after it is listed.
    fs::create_directories(skills / "no-skill-file");
    write_file(skills / "plain-file", "x");

    auto r = invoke(reg_, app_, "get_slash_commands");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> got;
    for (const auto& c : r.value)
        if (c["category"] != "builtin") got.push_back(c["category"].get<std::string>() + ":" + c["name"].get<std::string>() + "=" + c["description"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{"custom:a.b=---", "custom:bad=Datei nicht lesbar", "custom:deploy=Ausrollen auf Prod",
                                             "custom:empty=Keine Beschreibung", "custom:folder=Datei nicht lesbar",
                                             "custom:hashes=", "custom:help=Eigene Hilfe", "skill:review-pr=PR prüfen"}));
    for (const auto& c : r.value) {
        if (c["name"] == "deploy") {
            EXPECT_EQ(c["source"], (cmds / "deploy.md").string());
        }
        if (c["name"] == "review-pr") {
            // A skill's source is the SKILL.md itself, not the folder that gives the skill its
            // name.
            EXPECT_EQ(c["source"], (skills / "review-pr" / "SKILL.md").string());
        }
    }
    EXPECT_EQ(r.value[0]["source"], "builtin");
}

// The folders are the agent's to write: what it can put there is read without stalling the window (the
// command runs on the GTK thread) and without filling the memory.
TEST_F(SlashTest, SpecialAndOversizedFilesAreNotReadAndNeverBlock) {
    const auto cmds = home_ / ".rirova" / "commands";
    const auto skills = home_ / ".rirova" / "skills";
    // mkfifo does not create parent folders, so both must exist first.
    fs::create_directories(cmds);
    fs::create_directories(skills / "fifo-skill");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the command.
    ASSERT_EQ(::mkfifo((cmds / "fifo.md").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((skills / "fifo-skill" / "SKILL.md").c_str(), 0644), 0);
    // /dev/zero never reaches an end, so reading until end of file would go on filling memory.
    fs::create_symlink("/dev/zero", cmds / "zero.md");
    // The file type has to be judged on the link's target; the link itself looks harmless by name.
    fs::create_symlink(cmds / "fifo.md", cmds / "to-fifo.md");
    write_file(cmds / "huge.md", "# Groß\n" + std::string(kMaxDescribedFileBytes, 'x'));
    // The heading line is 14 bytes with its newline, so the file is exactly kMaxDescribedFileBytes
    // long and still read. The huge file has the full limit in "x" plus its heading and is over.
    write_file(cmds / "at-limit.md", "# Gerade noch\n" + std::string(kMaxDescribedFileBytes - 14, 'x'));
    write_file(cmds / "target.txt", "# Über einen Link\n");
    fs::create_symlink(cmds / "target.txt", cmds / "linked.md"); // links to files are still followed

    // A steady clock keeps changes to the system time out of the measurement.
    auto started = std::chrono::steady_clock::now();
    auto r = invoke(reg_, app_, "get_slash_commands");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok);
    std::vector<std::string> got;
    for (const auto& c : r.value)
        if (c["category"] != "builtin")
            got.push_back(c["category"].get<std::string>() + ":" + c["name"].get<std::string>() + "=" +
                          c["description"].get<std::string>());
    // Entries that cannot be read stay in the list and in sorted order. The linked file goes by
    // the link's name, and target.txt itself is missing because of its ending.
    EXPECT_EQ(got,
              (std::vector<std::string>{"custom:at-limit=Gerade noch", "custom:fifo=Datei nicht lesbar",
                                        "custom:huge=Datei nicht lesbar", "custom:linked=Über einen Link",
                                        "custom:to-fifo=Datei nicht lesbar", "custom:zero=Datei nicht lesbar",
                                        "skill:fifo-skill=Datei nicht lesbar"}));
}

} // namespace
} // namespace velmora::testing
