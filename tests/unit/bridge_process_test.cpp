// The bridge process with real children: the script search, the start, both readers on real pipes, the
// command writer with its request ids, key order, time-out and the behaviour of a dead bridge.
#include "bridge_fixture.hpp"

#include <fmt/format.h>

#include "named_rows.hpp"

namespace velmora::testing {
namespace {

// Calls the path builder alone, with no process or file. From "/opt/app/bin/velmora" it takes the
// folder above the executable's own first, giving "/opt/app/scripts", then the executable's folder
// "/opt/app/bin/scripts", then the source folder with "/../scripts" appended unresolved, and last
// the working directory.
TEST(BridgeSearch, CandidatesInSearchOrder) {
    auto c = bridge_script_candidates("/opt/app/bin/velmora", "/src/tree/src", std::string("/home/u/work"));
    EXPECT_EQ(c, (std::vector<std::string>{"/opt/app/scripts/rirova-bridge.js", "/opt/app/bin/scripts/rirova-bridge.js",
                                           "/src/tree/src/../scripts/rirova-bridge.js",
                                           "/home/u/work/scripts/rirova-bridge.js"}));
    // An executable in "/" has no folder above its own; a missing working directory gives the relative path.
    c = bridge_script_candidates("/velmora", "s", std::nullopt);
    EXPECT_EQ(c[0], "/scripts/rirova-bridge.js");
    // The duplicate stays in the list, so the positions are fixed and the working directory is
    // still found at index 3.
    EXPECT_EQ(c[1], "/scripts/rirova-bridge.js");
    EXPECT_EQ(c[3], "scripts/rirova-bridge.js");
}

// None of the four places holds a script here, so the start fails before any process exists. The
// error lists the places in search order, with ".." left as written.
TEST_F(BridgeTest, MissingScriptNamesAllFourPlaces) {
    auto r = start_bridge(app_);
    ASSERT_FALSE(r.ok());
    const std::string r0 = root_.string();
    EXPECT_EQ(r.error(), "rirova-bridge.js nicht gefunden. Gesucht in: [\"" + r0 + "/scripts/rirova-bridge.js\", \"" +
                             r0 + "/bin/scripts/rirova-bridge.js\", \"" + r0 +
                             "/no-source/../scripts/rirova-bridge.js\", \"" + r0 + "/no-cwd/scripts/rirova-bridge.js\"]");
    EXPECT_FALSE(bridge_registered());
    // The comparison covers the whole log: the topic reset is logged before the search, and a
    // failed search adds no "Starte" line.
    EXPECT_EQ(lines_of(log()), (std::vector<std::string>{"🔄 Session-Topic zurückgesetzt (Smart Hints v2)"}));
}

// Both files exist, so only the order decides: the scripts folder beside "bin" is tried before the
// one inside it.
TEST_F(BridgeTest, ScriptOneLevelUpWinsOverTheExecutablesFolder) {
    use_fake_bridge(R"({"steps":[]})");
    write_file(root_ / "bin" / "scripts" / "rirova-bridge.js", "// not this one\n");
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    auto l = log();
    EXPECT_TRUE(contains_line(l, "🔌 Starte Rirova Bridge: " + (root_ / "scripts" / "rirova-bridge.js").string())) << l;
    EXPECT_TRUE(contains_line(l, "📂 Bridge Arbeitsverzeichnis: " + root_.string())) << l;
}

TEST_F(BridgeTest, ScriptInTheWorkingDirectoryIsTheLastPlace) {
    const auto cwd = root_ / "work";
    // The timer keeps node's event loop busy, so the child does not end by itself while the test
    // looks at it.
    write_file(cwd / "scripts" / "rirova-bridge.js", "setInterval(() => {}, 1000);\n");
    // This is a copy of the launch settings. A change to it has no effect until set_bridge_launch
    // stores it, which has to happen before the start that should use it.
    auto l = bridge_launch();
    l.cwd = cwd.string();
    set_bridge_launch(l);
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    auto text = log();
    EXPECT_TRUE(contains_line(text, "🔌 Starte Rirova Bridge: " + (cwd / "scripts" / "rirova-bridge.js").string()));
    EXPECT_TRUE(contains_line(text, "📂 Bridge Arbeitsverzeichnis: " + cwd.string()));
}

TEST_F(BridgeTest, ScriptInTheRecordedSourceTreeIsTheThirdPlace) {
    const auto src = root_ / "tree" / "src";
    write_file(root_ / "tree" / "scripts" / "rirova-bridge.js", "setInterval(() => {}, 1000);\n");
    // The script's path runs through "src/..", and the system resolves ".." only through a folder
    // that exists. Without this empty folder the third place would not be found.
    fs::create_directories(src);
    // A script in the fourth place as well, so the test fails if the working directory is tried
    // before the source tree.
    write_file(root_ / "no-cwd" / "scripts" / "rirova-bridge.js", "// later in the order\n");
    auto l = bridge_launch();
    l.source_dir = src.string();
    set_bridge_launch(l);
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    auto text = log();
    EXPECT_TRUE(contains_line(text, "🔌 Starte Rirova Bridge: " + src.string() + "/../scripts/rirova-bridge.js")) << text;
    // Paths are not normalised: the working directory is two folders up from the script's path as written.
    EXPECT_TRUE(contains_line(text, "📂 Bridge Arbeitsverzeichnis: " + src.string() + "/..")) << text;
}

// The script is present, so the search succeeds and the failure comes from starting the program
// itself. The system's own error text is passed on in the message.
TEST_F(BridgeTest, MissingNodeIsReportedAndNothingRegistered) {
    use_fake_bridge(R"({"steps":[]})");
    auto l = bridge_launch();
    l.program = "node-does-not-exist-velmora";
    set_bridge_launch(l);
    auto r = start_bridge(app_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Bridge konnte nicht gestartet werden: No such file or directory (os error 2)");
    EXPECT_FALSE(bridge_registered());
}

// Two hex digits per byte. The scenario is JSON text, which cannot carry bytes that are not UTF-8,
// so such lines travel as hex. Reading through unsigned char keeps 0xff as "ff" instead of a
// negative number.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// One scenario mixes faulty and good lines on both pipes. The empty line, the blank one, "kein
// json" and the unclosed object yield no event; the six well-formed event lines around and after
// them each have to yield one, in order.
TEST_F(BridgeTest, FaultyOutputLinesAreSkippedAndInvalidUtf8IsReadAsReplacement) {
    const std::string big(1 << 20, 'y'); // one text event line of more than 1 MiB
    json steps = json::array({
        json{{"err", "erste Zeile\r\nzweite Zeile\n"}},
        json{{"errhex", hex_of("kaputt \xff\n")}}, // the error output goes on after a bad byte as well
        json{{"err", "dritte Zeile\n"}},
        json{{"out", "\n   \nkein json\n{\"type\":\"event\"\n"}},
        json{{"out", "{\"type\":\"event\",\"event\":\"text\",\"payload\":{\"text\":\"crlf\"}}\r\n"}},
        json{{"big", big.size() + 10}},
        json{{"out", "{\"type\":\"event\",\"event\":\"text\",\"payload\":{\"text\":\"nach gross\"}}\n"}},
        // bytes that are not UTF-8: a stray byte, a cut sequence and an encoded surrogate
        json{{"hex", hex_of("{\"type\":\"event\",\"event\":\"text\",\"payload\":{\"text\":\"a\xff" "b\xc3\"}}\n")}},
        json{{"hex", hex_of("{\"type\":\"event\",\"event\":\"text\",\"payload\":{\"text\":\"\xed\xa0\xbd!\"}}\n")}},
        json{{"out", "{\"type\":\"event\",\"event\":\"text\",\"payload\":{\"text\":\"danach\"}}\n"}},
    });
    use_fake_bridge(json{{"steps", steps}, {"stay", true}}.dump());
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    // One bad byte costs neither the line nor the agent: the reader goes on and the bridge stays registered.
    ASSERT_TRUE(wait_until([&] { return app_.events().size() >= 6; }));
    auto events = app_.events();
    // The wait above accepts more than six, so the exact count is checked here: an extra event
    // would mean a faulty line got through. It is also what makes the fixed indexes below valid.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].payload["text"], "crlf");
    // 1048576 + 10 = 1048586 characters arrive in one piece, so the line was neither cut at 1 MiB
    // nor split into two.
    EXPECT_EQ(events[1].payload["text"].get<std::string>().size(), big.size() + 10);
    EXPECT_EQ(events[2].payload["text"], "nach gross");
    // The stray 0xff becomes one replacement character. 0xc3 announces a second byte, but the
    // closing quote follows; only 0xc3 is replaced and the quote survives, otherwise the JSON
    // would no longer parse.
    EXPECT_EQ(events[3].payload["text"], "a\uFFFDb\uFFFD");
    // After 0xed a valid sequence needs a byte from 0x80 to 0x9f. 0xa0 is outside that range, so
    // the three bytes are replaced one by one, giving three characters rather than one.
    EXPECT_EQ(events[4].payload["text"], "\uFFFD\uFFFD\uFFFD!");
    EXPECT_EQ(events[5].payload["text"], "danach");
    EXPECT_TRUE(bridge_registered());
    auto l = log();
    EXPECT_EQ(count_lines(l, "⚠️ Bridge stdout geschlossen"), 0u);
    EXPECT_TRUE(contains_line(l, "🔌 Bridge stderr: erste Zeile"));
    EXPECT_TRUE(contains_line(l, "🔌 Bridge stderr: zweite Zeile"));
    // The error output has its own pipe, and nothing orders its lines against the events on the
    // other one. The six events say nothing about this line, hence the wait.
    EXPECT_TRUE(wait_until([&] { return contains_line(log(), "🔌 Bridge stderr: dritte Zeile"); }));
}

TEST_F(BridgeTest, RequestIdsAndKeyOrderOfTheLines) {
    // No bridge: the call fails but still uses up a number.
    auto none = send_bridge_command(app_, "stop", "");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Bridge nicht gestartet");

    use_fake_bridge(R"({"steps":[]})");
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    EXPECT_EQ(*send_bridge_command(app_, "message", "Zeile 1\nZeile \"2\" — äö", std::string("ctx"), std::string("r-1")), "req-2");
    // Empty strings count as absent: the recorded line has neither a "context" nor a
    // "resumeSessionId" key.
    EXPECT_EQ(*send_bridge_command(app_, "message", "m", std::string(), std::string()), "req-3");
    // The key for the text depends on the command: "mode" here, "model" and "context" in the next
    // two. Context and session are dropped for anything but "message".
    EXPECT_EQ(*send_bridge_command(app_, "set-mode", "experten", std::string("ctx"), std::string("r")), "req-4");
    EXPECT_EQ(*send_bridge_command(app_, "set-model", "vega"), "req-5");
    EXPECT_EQ(*send_bridge_command(app_, "set-context", "der Kontext"), "req-6");
    EXPECT_EQ(*send_bridge_command(app_, "stop", ""), "req-7");
    // An unknown command falls back to the "message" key and loses its context.
    EXPECT_EQ(*send_bridge_command(app_, "other", "daten", std::string("ctx")), "req-8");
    // Seven lines, req-2 to req-8: the failed first call took req-1 but wrote nothing.
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(record_path())).size() == 7; }));
    // Keys come out in alphabetical order whatever order they were set in. The line break inside
    // the first message is written as an escape, which keeps one command on one line.
    EXPECT_EQ(lines_of(read_file(record_path())),
              (std::vector<std::string>{
                  R"({"command":"message","context":"ctx","id":"req-2","message":"Zeile 1\nZeile \"2\" — äö","resumeSessionId":"r-1"})",
                  R"({"command":"message","id":"req-3","message":"m"})",
                  R"({"command":"set-mode","id":"req-4","mode":"experten"})",
                  R"({"command":"set-model","id":"req-5","model":"vega"})",
                  R"({"command":"set-context","context":"der Kontext","id":"req-6"})",
                  R"({"command":"stop","id":"req-7","message":""})",
                  R"({"command":"other","id":"req-8","message":"daten"})",
              }));
}

TEST_F(BridgeTest, WriteToABridgeThatStopsReadingTimesOut) {
    use_fake_bridge(R"({"read":false,"stay":true,"steps":[]})");
    auto l = bridge_launch();
    l.write_timeout = std::chrono::milliseconds(300);
    set_bridge_launch(l);
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    const std::string chunk(256 * 1024, 'z'); // more than the pipe holds
    auto t0 = std::chrono::steady_clock::now();
    auto r = send_bridge_command(app_, "message", chunk);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Zeitüberschreitung beim Schreiben an die Bridge (300 ms): die Bridge liest ihre Eingabe nicht");
    // The lower bound shows that the call really waited for room in the pipe instead of failing at
    // once; the upper one shows that it did not wait for the bridge to end.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    // RirovaState is free again: other commands go on.
    auto status = invoke(reg_, app_, "get_agent_status");
    EXPECT_TRUE(status.ok);
}

// The first write gives up after 300 ms with part of its line already in the pipe, while the
// bridge starts reading only after 1200 ms. The next command must not be glued to that remainder,
// or both would be lost as one unreadable line.
TEST_F(BridgeTest, AfterATimedOutWriteTheNextCommandStillArrivesWhole) {
    use_fake_bridge(R"({"read_after":1200,"stay":true,"steps":[]})");
    auto l = bridge_launch();
    l.write_timeout = std::chrono::milliseconds(300);
    set_bridge_launch(l);
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    ASSERT_FALSE(send_bridge_command(app_, "message", std::string(256 * 1024, 'z')).ok()); // cut mid-line
    // The time-out is taken from the settings at the time of the write, so the running bridge
    // needs no restart. 5000 ms easily covers the roughly 900 ms left until it reads.
    l.write_timeout = std::chrono::milliseconds(5000);
    set_bridge_launch(l);
    ASSERT_EQ(*send_bridge_command(app_, "set-model", "vega"), "req-2"); // waits until the bridge reads again
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(record_path())).size() == 2; }));
    auto lines = lines_of(read_file(record_path()));
    EXPECT_TRUE(lines[0].starts_with(R"({"command":"message","id":"req-1","message":"zzz)"));
    // The missing brace proves that the first line was really cut, so the whole second line shows
    // the recovery and not an untouched pipe.
    EXPECT_FALSE(lines[0].ends_with("}"));
    EXPECT_EQ(lines[1], R"({"command":"set-model","id":"req-2","model":"vega"})");
}

// The bridge ends in the middle of an answer: by itself, or killed.
struct BridgeEndRow : NamedRow {
    // A JSON step placed at the end of the scenario; it decides how the process ends.
    const char* last_step;
    // The wording expected for that end, both in the event told to the window and in the log.
    const char* status;
};
const BridgeEndRow kBridgeEnds[] = {
    {"exits", R"({"exit":3})", "exit status: 3"},
    {"is_killed", R"({"kill":"SIGKILL"})", "signal: 9 (SIGKILL)"},
};
class BridgeEndsMidAnswer : public BridgeTest, public ::testing::WithParamInterface<BridgeEndRow> {};

TEST_P(BridgeEndsMidAnswer, IsReapedAndTheNextMessageStartsANewOne) {
    const auto& row = GetParam();
    // In the format string doubled braces stand for single ones; the lone pair takes the row's
    // last step.
    use_fake_bridge(fmt::format(R"({{"steps":[
        {{"out":"{{\"type\":\"event\",\"event\":\"agent-started\",\"payload\":{{\"id\":\"a1\"}}}}\n"}},
        {{"out":"{{\"type\":\"event\",\"event\":\"text\",\"payload\":{{\"text\":\"halb\"}}}}\n"}},
        {}]}})",
                                row.last_step));
    ASSERT_TRUE(start_bridge(app_).ok());
    const pid_t first = *bridge_pid();
    ASSERT_TRUE(app_.wait_for_event("bridge-exited", std::chrono::seconds(10)));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"agent-started", "rirova-text", "bridge-exited"}));
    const json told = app_.events().back().payload;
    EXPECT_EQ(told["status"], row.status);
    EXPECT_EQ(told["message"], fmt::format("Die Verbindung zum Agenten ist abgebrochen (Bridge beendet: {}). Die nächste "
                                           "Nachricht startet sie neu.",
                                           row.status));
    // Collected (no zombie), no longer registered, its agents gone.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);
    EXPECT_FALSE(bridge_registered());
    EXPECT_EQ(invoke(reg_, app_, "get_agent_status").value.size(), 0u);
    // A plain command does not start a bridge. Only send_message below does so, which is why this
    // one fails although the next message succeeds.
    EXPECT_EQ(send_bridge_command(app_, "stop", "").error(), "Bridge nicht gestartet");

    // The next message starts a fresh bridge and reaches it.
    write_file(root_ / "scenario.json", R"({"stay":true,"steps":[]})");
    auto r = invoke(reg_, app_, "send_message", {{"message", "noch da?"}});
    EXPECT_TRUE(r.ok) << r.value;
    remember_pid();
    ASSERT_TRUE(bridge_pid().has_value());
    EXPECT_NE(*bridge_pid(), first);
    ASSERT_TRUE(wait_until([&] { return received().size() == 1; }));
    EXPECT_EQ(received()[0]["message"], "noch da?");
    auto l = log();
    // Still one: the closing line belongs to the first bridge, and the second is running.
    EXPECT_EQ(count_lines(l, "⚠️ Bridge stdout geschlossen"), 1u);
    EXPECT_TRUE(contains_line(l, fmt::format("⚠️ Bridge beendet ({}) — die nächste Nachricht startet eine neue", row.status)));
}
INSTANTIATE_TEST_SUITE_P(Table, BridgeEndsMidAnswer, ::testing::ValuesIn(kBridgeEnds), RowName{});

// The orphan inherits the output pipe, so the reader gets no end of file when the bridge exits.
// The end has to be noticed from the process itself, or the dead bridge would stay registered.
TEST_F(BridgeTest, ABridgeWhoseChildKeepsItsOutputOpenIsStillSeenToEnd) {
    const auto pidfile = root_ / "orphan.pid";
    use_fake_bridge(fmt::format(R"({{"steps":[
        {{"out":"{{\"type\":\"event\",\"event\":\"agent-started\",\"payload\":{{\"id\":\"a1\"}}}}\n"}},
        {{"orphan":"{}"}}, {{"sleep":50}}, {{"exit":0}}]}})",
                                pidfile.string()));
    ASSERT_TRUE(start_bridge(app_).ok());
    const pid_t first = *bridge_pid();
    // The file can exist before its content is written, and std::stoi throws on an empty string.
    ASSERT_TRUE(wait_until([&] { return fs::exists(pidfile) && !read_file(pidfile).empty(); }));
    const pid_t orphan = std::stoi(read_file(pidfile));
    pids_.push_back(orphan);
    ASSERT_TRUE(app_.wait_for_event("bridge-exited", std::chrono::seconds(5)));
    EXPECT_EQ(app_.events().back().payload["status"], "exit status: 0");
    // Signal 0 sends nothing and only tests that the process exists.
    EXPECT_EQ(::kill(orphan, 0), 0) << "the child still holds the output";
    EXPECT_FALSE(bridge_registered());
    EXPECT_EQ(invoke(reg_, app_, "get_agent_status").value.size(), 0u);
    // WNOHANG would return 0 for a running child and the pid for an uncollected one; -1 means it
    // has already been reaped.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);

    // the next message starts a bridge that answers
    write_file(root_ / "scenario.json", R"({"stay":true,"steps":[]})");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "noch da?"}}).ok);
    remember_pid();
    EXPECT_NE(*bridge_pid(), first);
    ASSERT_TRUE(wait_until([&] { return received().size() == 1; }));
    ::kill(orphan, SIGKILL);
}

// Two full pipes could block each other: the bridge waits for its output to be drained, the writer
// waits for the bridge to read 500000 bytes. Only a reader that goes on during the write gets both
// moving.
TEST_F(BridgeTest, ABigMessageWhileTheBridgeWritesABurstArrivesWhole) {
    // While the bridge writes a burst it reads nothing; the writer must not hold up the reader meanwhile.
    use_fake_bridge(R"({"stay":true,"steps":[{"burst":4000}]})");
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    const std::string message(500000, 'm');
    const auto t0 = std::chrono::steady_clock::now();
    auto r = invoke(reg_, app_, "send_message", {{"message", message}});
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    ASSERT_TRUE(wait_until([&] { return received().size() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(received()[0]["message"], message);
    ASSERT_TRUE(app_.wait_for_event("agent-stopped", std::chrono::seconds(20), 4000));
}

TEST_F(BridgeTest, TwoOverlappingStartsLeaveTwoProcessesAndOnlyTheSecondGetsCommands) {
    use_fake_bridge(R"({"stay":true,"steps":[{"out":"{\"type\":\"event\",\"event\":\"ready\",\"payload\":{}}\n"}]})");
    ASSERT_TRUE(start_bridge(app_).ok());
    const pid_t first = *bridge_pid();
    // Taken before the second start, after which bridge_pid() names the new process.
    pids_.push_back(first);
    ASSERT_TRUE(start_bridge(app_).ok());
    const pid_t second = *bridge_pid();
    pids_.push_back(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(::kill(first, 0), 0); // the first one keeps running, without input
    ASSERT_TRUE(app_.wait_for_event("bridge-ready", std::chrono::seconds(10), 2)); // both readers relay
    ASSERT_TRUE(send_bridge_command(app_, "set-model", "lyra").ok());
    ASSERT_TRUE(wait_until([&] { return !read_file(record_path()).empty(); }));
    // That something does not arrive cannot be waited for, so a stray second line gets a short
    // time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lines_of(read_file(record_path())).size(), 1u);
    ::kill(first, SIGKILL);
    ::kill(second, SIGKILL);
    // Each reader logs its closing line as it ends, so the count is taken only after both are
    // gone.
    ASSERT_TRUE(wait_until([] { return bridge_readers_running() == 0; }));
    EXPECT_EQ(count_lines(log(), "⚠️ Bridge stdout geschlossen"), 2u);
}

TEST_F(BridgeTest, ReadyRestoresTheStoredModeUnlessSolo) {
    use_database();
    // Stored before the start, because the mode is looked up when the "ready" line is handled.
    exec("INSERT INTO settings (key, value, updated_at) VALUES ('agent_mode', 'experten', 'x')");
    use_fake_bridge(R"({"steps":[{"out":"{\"type\":\"event\",\"event\":\"ready\",\"payload\":{}}\n"}]})");
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    ASSERT_TRUE(wait_until([&] { return !read_file(record_path()).empty(); }));
    EXPECT_EQ(read_file(record_path()), "{\"command\":\"set-mode\",\"id\":\"req-1\",\"mode\":\"experten\"}\n");
    EXPECT_EQ(app_.events()[0].name, "bridge-ready");
    // The event is passed on with a null payload, although the bridge sent an empty object.
    EXPECT_EQ(app_.events()[0].payload, nullptr);
    EXPECT_TRUE(contains_line(log(), "🔄 Restore Agent-Modus: experten"));
}

TEST_F(BridgeTest, ReadyWithSoloSendsNothing) {
    use_database();
    exec("INSERT INTO settings (key, value, updated_at) VALUES ('agent_mode', 'solo', 'x')");
    use_fake_bridge(R"({"steps":[{"out":"{\"type\":\"event\",\"event\":\"ready\",\"payload\":{}}\n"}]})");
    ASSERT_TRUE(start_bridge(app_).ok());
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("bridge-ready", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_file(record_path()), "");
    // Even a failed command uses up a number, so a counter of 0 shows that no send was attempted,
    // not merely that none arrived.
    EXPECT_EQ(app_.state<RirovaState>()->lock()->request_counter, 0u);
}

} // namespace
} // namespace velmora::testing
