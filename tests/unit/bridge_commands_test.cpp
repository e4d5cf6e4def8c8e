// The bridge's commands through the real dispatcher, with the real bridge script and its stand-in agent.
#include "bridge_fixture.hpp"
#include <fmt/format.h>

#include "context/context.hpp"

namespace velmora::testing {
namespace {

class BridgeCommandTest : public BridgeTest {
protected:
    // The base set-up comes first because the later steps build on it. The delay is put into the
    // environment before any bridge exists, since a child process gets its environment when it is
    // started.
    void SetUp() override {
        BridgeTest::SetUp();
        ::setenv("RIROVA_STANDIN_DELAY_MS", "0", 1);
        use_database();
        use_real_bridge();
    }
    // A missing row gives nullopt and an empty stored value gives an empty string, so a test can
    // tell a setting that was never written from one that was cleared.
    std::optional<std::string> setting(const std::string& k) {
        auto st = db_unlocked().prepare("SELECT value FROM settings WHERE key = ?1");
        st.bind(1, k);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    }
};

TEST_F(BridgeCommandTest, MessageStreamsBackAsEventsInOrderAndUpdatesTheActiveSession) {
    add_session("s1", nullptr, "2026-01-01T00:00:00+00:00");
    // The message below names no session, so this setting decides which row receives the answer's
    // totals.
    set_setting("active_session_id", "s1");
    auto r = invoke(reg_, app_, "send_message", {{"message", "Bitte nutze ein tool und einen subagent"}});
    remember_pid();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "Nachricht gesendet. Antwort folgt über Events.");
    ASSERT_TRUE(app_.wait_for_event("all-stopped", std::chrono::seconds(10)));

    // The front end's names, in the bridge's order.
    std::vector<std::string> names;
    // Folds neighbouring text events into one, because the number of pieces an answer arrives in
    // is not fixed. Other repeats stay visible: text, text, tool-start, tool-start becomes text,
    // tool-start, tool-start.
    for (const auto& n : event_names())
        if (names.empty() || names.back() != n || n != "rirova-text") names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"bridge-ready", "agent-started", "rirova-text", "subagent-started",
                                               "rirova-text", "subagent-stopped", "tool-start", "tool-end",
                                               "rirova-text", "rirova-result", "monitor", "agent-stopped",
                                               "all-stopped"}));
    // Counted on the unfolded events. The expected order has text at three separate places, so
    // fewer than three would contradict it.
    size_t texts = 0;
    json result;
    for (const auto& e : app_.events()) {
        if (e.name == "rirova-text") ++texts;
        if (e.name == "rirova-result") result = e.payload;
        if (e.name == "tool-end") {
            EXPECT_TRUE(e.payload["success"].is_boolean());
            EXPECT_TRUE(e.payload["output"].is_string());
        }
    }
    EXPECT_GE(texts, 3u);
    ASSERT_TRUE(result["session_id"].is_string());
    ASSERT_TRUE(result["tokens"]["input"].is_number_integer());

    // The session row must repeat what the result event said: the agent's conversation id, both
    // token counts and the cost. The count is 1 for one question with its answer, however many
    // text pieces it had.
    auto st = db_unlocked().prepare("SELECT rirova_session_id, message_count, token_input, token_output, cost_usd FROM sessions WHERE id = 's1'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), result["session_id"].get<std::string>());
    EXPECT_EQ(st.i64(1), 1);
    EXPECT_EQ(st.i64(2), result["tokens"]["input"].get<int64_t>());
    EXPECT_EQ(st.i64(3), result["tokens"]["output"].get<int64_t>());
    EXPECT_DOUBLE_EQ(st.real(4), result["cost"].get<double>());

    // The log is taken once into a variable and all checks use that copy. The first four lines are
    // fixed in order: the message is noted and the topic reset before the bridge is started.
    auto l = lines_of(log());
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "📨 Nachricht empfangen: Bitte nutze ein tool und einen subagent");
    EXPECT_EQ(l[1], "🔄 Session-Topic zurückgesetzt (Smart Hints v2)");
    EXPECT_TRUE(l[2].starts_with("🔌 Starte Rirova Bridge: "));
    EXPECT_TRUE(l[3].starts_with("📂 Bridge Arbeitsverzeichnis: "));
}

TEST_F(BridgeCommandTest, ResumeIdComesFromTheSessionTheUserIsIn) {
    // the user went back to "old" (resume_session writes no time): its conversation goes on, not that of the
    // session touched last
    add_session("old", "agent-old", "2026-01-01T00:00:00+00:00");
    // A decoy: it has the latest time but is archived and has no agent conversation. Choosing by
    // time would pick this one or the session below instead of the one the user returned to.
    add_session("newer", nullptr, "2026-02-01T00:00:00+00:00", "archived");
    add_session("latest", "agent-latest", "2026-01-15T00:00:00+00:00");
    set_setting("active_session_id", "latest");
    ASSERT_TRUE(invoke(reg_, app_, "resume_session", {{"id", "old"}}).ok);
    const std::string msg = std::string(48, 'a') + "äöü"; // byte 50 falls inside "ö"
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", msg}}).ok);
    remember_pid();
    ASSERT_TRUE(wait_until([&] { return !read_file(record_path()).empty(); }));
    // The record file holds one JSON command per line as it reached the other side. Comparing the
    // whole line also proves that the message is sent uncut, although the log shortens it.
    auto line = json::parse(lines_of(read_file(record_path()))[0]);
    EXPECT_EQ(line.dump(), json({{"command", "message"}, {"id", "req-1"}, {"message", msg},
                                 {"resumeSessionId", "agent-old"}}).dump());
    auto l = log();
    // 48 letters and the two bytes of ä make exactly 50, so the logged text ends there and no half
    // character is written.
    EXPECT_TRUE(contains_line(l, "📨 Nachricht empfangen: " + std::string(48, 'a') + "ä"));
    EXPECT_TRUE(contains_line(l, R"(🔗 Session fortsetzen mit Rirova-ID: Some("agent-old"))"));
    // The stand-in does not know this id: it asks for a reset.
    EXPECT_TRUE(app_.wait_for_event("session-reset", std::chrono::seconds(10)));
}

// Covers two ways of having no active session: an empty setting and an id without a row. The
// sessions added are s- and s-gone, so the id gone matches neither of them.
TEST_F(BridgeCommandTest, NoResumeIdWithoutAnActiveSession) {
    // a session with an agent conversation exists, but none is the user's: a new conversation starts
    for (const char* active : {"", "gone"}) {
        SCOPED_TRACE(active);
        add_session(std::string("s-") + active, "agent-s", "2026-01-01T00:00:00+00:00");
        set_setting("active_session_id", active);
        ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "hi"}}).ok);
        remember_pid();
    }
    // Both messages go over the same bridge, so the file has to hold two lines before the check
    // below says anything about the second case.
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(record_path())).size() >= 2; }));
    for (const auto& line : lines_of(read_file(record_path()))) EXPECT_FALSE(json::parse(line).contains("resumeSessionId")) << line;
    EXPECT_FALSE(contains_line(log(), R"(🔗 Session fortsetzen mit Rirova-ID: Some("agent-s"))"));
}

// An empty agent id differs from NULL: it counts as present for the log line but is left out of
// the command. The exact line comparison would show a resumeSessionId key of any value.
TEST_F(BridgeCommandTest, EmptyResumeIdIsLoggedButNotSent) {
    add_session("s", "", "2026-01-01T00:00:00+00:00");
    set_setting("active_session_id", "s");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "hi"}}).ok);
    remember_pid();
    ASSERT_TRUE(wait_until([&] { return !read_file(record_path()).empty(); }));
    EXPECT_EQ(lines_of(read_file(record_path()))[0], R"({"command":"message","id":"req-1","message":"hi"})");
    EXPECT_TRUE(contains_line(log(), R"(🔗 Session fortsetzen mit Rirova-ID: Some(""))"));
}

TEST_F(BridgeCommandTest, KnownAgentSessionIsResumed) {
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "eins"}}).ok);
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("rirova-result", std::chrono::seconds(10)));
    std::string sid;
    for (const auto& e : app_.events())
        if (e.name == "rirova-result") sid = e.payload["session_id"];
    add_session("s", sid.c_str(), "2026-01-01T00:00:00+00:00");
    set_setting("active_session_id", "s");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "zwei"}}).ok);
    // Events are kept from the start of the test, so waiting for the second result is needed;
    // asking for one would return at once on the first answer.
    ASSERT_TRUE(app_.wait_for_event("rirova-result", std::chrono::seconds(10), 2));
    std::vector<std::string> ids;
    for (const auto& e : app_.events())
        if (e.name == "rirova-result") ids.push_back(e.payload["session_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{sid, sid}));
    for (const auto& n : event_names()) EXPECT_NE(n, "session-reset");
}

TEST_F(BridgeCommandTest, ModelsAndModes) {
    EXPECT_EQ(invoke(reg_, app_, "get_current_model").value, "orion");
    EXPECT_EQ(invoke(reg_, app_, "get_agent_mode").value, "solo");
    EXPECT_EQ(invoke(reg_, app_, "get_available_models").value.dump(),
              R"([{"id":"lyra","name":"Rirova Lyra","description":"Schnell & günstig"},)"
              R"({"id":"vega","name":"Rirova Vega","description":"Ausgewogen"},)"
              R"({"id":"orion","name":"Rirova Orion","description":"Leistungsstark"}])");

    // The mode must match exactly: a capital letter, a leading space and an empty text are
    // refused, and the error repeats the input as it was given.
    for (const char* bad : {"Experten", " solo", ""}) {
        auto r = invoke(reg_, app_, "set_agent_mode", {{"mode", bad}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, std::string("Ungültiger Modus: ") + bad + ". Verfügbar: solo, handlanger, experten, auto");
    }
    // A refused mode has no side effects: nothing is stored and no bridge is started for it.
    EXPECT_FALSE(setting("agent_mode"));
    EXPECT_FALSE(bridge_registered());

    auto r = invoke(reg_, app_, "set_agent_mode", {{"mode", "experten"}});
    remember_pid();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "experten");
    EXPECT_EQ(setting("agent_mode"), "experten");
    EXPECT_TRUE(app_.wait_for_event("mode-changed", std::chrono::seconds(10)));
    // The model is not checked against the list of available ones. An unknown name is accepted,
    // stored as the current model and passed on to the bridge.
    r = invoke(reg_, app_, "set_model", {{"model", "nicht-in-der-liste"}});
    EXPECT_EQ(r.value, "nicht-in-der-liste");
    EXPECT_EQ(invoke(reg_, app_, "get_current_model").value, "nicht-in-der-liste");
    EXPECT_EQ(invoke(reg_, app_, "get_agent_mode").value, "experten");
    // The new bridge's "ready" also brings back the stored mode (it comes within the 200 ms wait).
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(record_path())).size() == 3; }));
    // Two commands lead to three lines, because the mode is sent by set_agent_mode and again when
    // the new bridge reports ready. Both lines have the same content, so it does not matter which
    // of them gets req-1.
    EXPECT_EQ(lines_of(read_file(record_path())),
              (std::vector<std::string>{R"({"command":"set-mode","id":"req-1","mode":"experten"})",
                                        R"({"command":"set-mode","id":"req-2","mode":"experten"})",
                                        R"({"command":"set-model","id":"req-3","model":"nicht-in-der-liste"})"}));
    auto l = log();
    EXPECT_TRUE(contains_line(l, "🔄 Agent-Modus wechseln zu: experten"));
    EXPECT_TRUE(contains_line(l, "🔄 Modell wechseln zu: nicht-in-der-liste"));
}

// The arguments are checked before the command's own code runs, so a faulty call must not leave a
// bridge behind.
TEST_F(BridgeCommandTest, MissingArgumentIsTheDispatchersError) {
    auto r = invoke(reg_, app_, "send_message", json::object());
    EXPECT_EQ(r.value, "invalid args `message` for command `send_message`: command send_message missing required key message");
    EXPECT_FALSE(bridge_registered());
}

// A stop with no bridge must not start one just to stop it. The front end is told all the same, so
// its display can settle.
TEST_F(BridgeCommandTest, StopWithoutBridgeStillTellsTheFrontEnd) {
    auto r = invoke(reg_, app_, "stop_all_agents");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, nullptr);
    // every window's queue is emptied first, then the stop is told
    EXPECT_EQ(event_names(), (std::vector<std::string>{"queue-changed", "agents-stopped"}));
    EXPECT_FALSE(bridge_registered());
    EXPECT_EQ(lines_of(log()), (std::vector<std::string>{"⏹️ STOPP: Alle Agents werden gestoppt"}));
}

TEST_F(BridgeCommandTest, StopEndsARunningAnswer) {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "200", 1);
    // The delay set above keeps the answer streaming long enough for the stop to hit it in the
    // middle; with the fixture's zero delay it could be over first.
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "lange Antwort bitte"}}).ok);
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("rirova-text", std::chrono::seconds(10)));
    ASSERT_TRUE(invoke(reg_, app_, "stop_all_agents").ok);
    ASSERT_TRUE(app_.wait_for_event("all-stopped", std::chrono::seconds(10)));
    auto names = event_names();
    // A stopped answer ends without a result event, but the agent is still reported as stopped and
    // the status list becomes empty, so nothing is left shown as running.
    EXPECT_EQ(std::count(names.begin(), names.end(), "rirova-result"), 0);
    EXPECT_NE(std::find(names.begin(), names.end(), "agents-stopped"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "agent-stopped"), names.end());
    EXPECT_EQ(invoke(reg_, app_, "get_agent_status").value, json::array());
}

// The sessions the answers went to, from the results' notes, in the order they came.
std::vector<std::string> result_sessions(FakeApp& app) {
    // Results without a turn note, or whose session id is not a string, are skipped. Answers to
    // messages sent outside a session therefore do not appear in the list.
    std::vector<std::string> out;
    for (const auto& e : app.events())
        if (e.name == "rirova-result" && e.payload.contains("turn") && e.payload["turn"]["session_id"].is_string())
            out.push_back(e.payload["turn"]["session_id"].get<std::string>());
    return out;
}

TEST_F(BridgeCommandTest, DeletingOneSessionStopsOnlyItsMessage) {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "60", 1);
    for (const char* id : {"X", "Y", "Z"}) add_session(id, nullptr, "2026-01-01T00:00:00+00:00");
    for (const char* id : {"X", "Y", "Z"})
        ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", std::string("Frage ") + id}, {"sessionId", id}}).ok);
    remember_pid();
    // The first text proves that X is being answered. Only then is it certain that Y is waiting
    // behind it when its turns are dropped.
    ASSERT_TRUE(app_.wait_for_event("rirova-text", std::chrono::seconds(10)));
    // Y waits in the bridge behind X: only it goes, X streams on and Z is answered after it
    drop_turns_of_session(app_, "Y");
    // Two results are the most that can come from three messages when Y is dropped. The wait for
    // empty turns afterwards shows that Y's turn was closed too, not just left without an answer.
    ASSERT_TRUE(wait_until([&] { return result_sessions(app_).size() >= 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_until([&] { return app_.state<RirovaState>()->lock()->turns.empty(); }));
    EXPECT_EQ(result_sessions(app_), (std::vector<std::string>{"X", "Z"}));
    std::vector<json> stops;
    for (const auto& l : received())
        if (l["command"] == "stop") stops.push_back(l);
    // One stop with a requestId is expected. The id limits it to a single message, whereas a stop
    // for everything would also have ended X and Z.
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops[0]["requestId"].is_string());
    // a message of it still on its way (in send_message's waits) is not sent once they end
    auto late = invoke(reg_, app_, "send_message", {{"message", "zu spät"}, {"sessionId", "Y"}});
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.value, "Session gelöscht, bevor die Nachricht an den Agenten ging");
}

TEST_F(BridgeCommandTest, QueuedTextsAreSentOneByOneInTheirSessionAndAStopEmptiesEveryQueue) {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "60", 1);
    for (const char* id : {"A", "B"}) add_session(id, nullptr, "2026-01-01T00:00:00+00:00");
    set_setting("active_session_id", "B");
    // This direct message keeps the agent busy, so the texts queued next have something to wait
    // for. B is the active session although the first three messages belong to A.
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "erste"}, {"sessionId", "A"}}).ok);
    remember_pid();
    ASSERT_TRUE(invoke(reg_, app_, "queue_message", {{"sessionId", "A"}, {"message", "A zwei"}}).ok);
    ASSERT_TRUE(invoke(reg_, app_, "queue_message", {{"sessionId", "A"}, {"message", "A drei"}}).ok);
    auto q = invoke(reg_, app_, "queue_message", {{"sessionId", "B"}, {"message", "B eins"}});
    ASSERT_TRUE(q.ok) << q.value;
    ASSERT_EQ(q.value["texts"].size(), 1u);
    EXPECT_EQ(q.value["texts"][0]["content"], "B eins");
    // Each queue is seen per session: the reply for B holds its one text, while A still has both
    // of its texts waiting.
    EXPECT_EQ(invoke(reg_, app_, "get_message_queue", {{"sessionId", "A"}}).value["texts"].size(), 2u);
    // each waits for the answer before it, and goes to the session it was typed in, whatever the user shows
    ASSERT_TRUE(wait_until([&] { return result_sessions(app_).size() >= 4; }, std::chrono::seconds(30)));
    // A comes three times and then B, which is the order the texts were handed in. The active
    // session B gains no precedence.
    EXPECT_EQ(result_sessions(app_), (std::vector<std::string>{"A", "A", "A", "B"}));
    std::vector<std::string> sent;
    for (const auto& l : received())
        if (l["command"] == "message") sent.push_back(l["message"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"erste", "A zwei", "A drei", "B eins"}));
    auto rows = db_unlocked().prepare("SELECT session_id, content FROM messages WHERE role = 'user' ORDER BY timestamp");
    std::vector<std::string> stored;
    while (rows.step()) stored.push_back(rows.text(0) + ":" + rows.text(1));
    // The text erste is missing here because send_message does not store the user's message
    // itself. Texts sent from the queue are stored when they go out, under the session they were
    // typed in.
    EXPECT_EQ(stored, (std::vector<std::string>{"A:A zwei", "A:A drei", "B:B eins"}));
    EXPECT_EQ(invoke(reg_, app_, "get_message_queue").value["texts"], json::array());

    // ⏹ (from either window: the command is the same) empties every session's queue before the stop
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "noch eine"}, {"sessionId", "A"}}).ok);
    ASSERT_TRUE(invoke(reg_, app_, "queue_message", {{"sessionId", "A"}, {"message", "nie gesendet"}}).ok);
    ASSERT_TRUE(invoke(reg_, app_, "queue_message", {{"sessionId", "B"}, {"message", "auch nicht"}}).ok);
    ASSERT_TRUE(invoke(reg_, app_, "stop_all_agents").ok);
    // The turns must be empty before the marker is queued, so that the stopped message is fully
    // closed and cannot mix with what follows.
    ASSERT_TRUE(wait_until([&] { return app_.state<RirovaState>()->lock()->turns.empty(); }));
    EXPECT_EQ(invoke(reg_, app_, "get_message_queue").value["texts"], json::array());
    // A text queued after the stop goes out after whatever still waited: once the bridge has it, nothing
    // that waited before the stop can come any more.
    ASSERT_TRUE(invoke(reg_, app_, "queue_message", {{"sessionId", "B"}, {"message", "Marke danach"}}).ok);
    ASSERT_TRUE(wait_until([&] {
        for (const auto& l : received())
            if (l["command"] == "message" && l["message"] == "Marke danach") return true;
        return false;
    }));
    std::vector<std::string> after;
    for (const auto& l : received())
        if (l["command"] == "message") after.push_back(l["message"]);
    // Compares the full list since the start of the test. The two texts queued just before the
    // stop must be absent, while the message that was already sent stays in it.
    EXPECT_EQ(after, (std::vector<std::string>{"erste", "A zwei", "A drei", "B eins", "noch eine", "Marke danach"}));
}

TEST_F(BridgeCommandTest, ABridgeThatDiesMidAnswerLeavesItsNoticeBeforeTheTextThatWaitedAndANewBridgeAnswersThatText) {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "100", 1);
    add_session("A", nullptr, "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "bitte ausführlich"}, {"sessionId", "A"}}).ok);
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("rirova-text", std::chrono::seconds(10)));
    ASSERT_TRUE(invoke(reg_, app_, "queue_message", {{"sessionId", "A"}, {"message", "danach"}}).ok);
    // The pid is kept as the value to kill and, further down, to compare with: a different pid
    // afterwards proves that the queued text was answered by a new process.
    const auto first = bridge_pid();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    ASSERT_TRUE(app_.wait_for_event("bridge-exited", std::chrono::seconds(10)));
    // Only the queued text produces a result, because the answer cut off by the kill never reaches
    // one. The longer limit leaves room for starting the second bridge.
    ASSERT_TRUE(wait_until([&] { return result_sessions(app_).size() == 1; }, std::chrono::seconds(20)));
    remember_pid();
    EXPECT_NE(bridge_pid(), first);
    auto rows = db_unlocked().prepare("SELECT role, content FROM messages WHERE session_id = 'A' ORDER BY timestamp");
    std::vector<std::string> stored;
    while (rows.step()) stored.push_back(rows.text(0) + ":" + rows.text(1));
    // Three rows in time order: the notice about the lost connection, the queued text and its
    // answer. If the notice came later, the conversation would show the interruption after a
    // question it did not affect.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored[0].starts_with("system:⚠️ Die Verbindung zum Agenten ist abgebrochen")) << stored[0];
    EXPECT_EQ(stored[1], "user:danach");
    EXPECT_TRUE(stored[2].starts_with("assistant:Stand-in-Agent")) << stored[2]; // its answer, kept at its result
}

// The command succeeds although the lookup for hints fails: that failure is just a warning in the
// log. With no entries there is nothing to send, so no bridge is started either.
TEST_F(BridgeCommandTest, StickyContextWithNothingToSendStartsNoBridge) {
    auto r = invoke(reg_, app_, "init_sticky_context");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(), R"({"loaded":false,"entries":0,"estimated_tokens":0,"has_user_info":false,)"
                              R"("has_project":false,"credentials_count":0,"rules_count":0})");
    EXPECT_FALSE(bridge_registered());
    auto l = lines_of(log());
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "📌 Initialisiere Sticky Context...");
    EXPECT_EQ(l[1], "📋 Proaktive KB-Abfrage: 'fehler workaround aktiv'");
    EXPECT_TRUE(l[2].starts_with("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: Can't connect to server on '127.0.0.1'")) << l[2];
    EXPECT_EQ(l[3], "ℹ️ Kein Sticky Context konfiguriert");
}

TEST_F(BridgeCommandTest, StickyContextIsCountedSentAndTravelsWithEveryMessage) {
    exec("CREATE TABLE IF NOT EXISTS sticky_context (key TEXT PRIMARY KEY, value TEXT NOT NULL, priority INTEGER DEFAULT 2, updated_at TEXT NOT NULL);"
         "INSERT INTO sticky_context VALUES ('user_info','Ich arbeite an Velmora',1,'x'),"
         "('cred:a','{\"name\":\"db\",\"host\":\"h\",\"db_or_path\":\"d\",\"inject_pattern\":\"p\"}',2,'x'),"
         "('cred:b','kein json',2,'x'),('project:','{\"id\":\"p1\",\"name\":\"Velmora\"}',2,'x'),"
         "('rule:1','Keine Force-Pushes',3,'x'),('user_infox','o',4,'x');");
    // Taken from the same function the application uses, before the commands run. The test
    // compares what is counted and sent with this text and leaves its wording open.
    const auto expected = build_sticky_context(app_);
    ASSERT_TRUE(expected);
    auto r = invoke(reg_, app_, "init_sticky_context");
    remember_pid();
    ASSERT_TRUE(r.ok) << r.value;
    // The entries count all six rows. Both cred: rows count, even the one whose value is not JSON,
    // and so does the project row with nothing after its colon. The token estimate is the byte
    // length divided by four, rounded down: 403 bytes would give 100.
    EXPECT_EQ(r.value.dump(), json({{"loaded", true}, {"entries", 6}, {"estimated_tokens", expected->size() / 4},
                                    {"has_user_info", true}, {"has_project", true}, {"credentials_count", 2},
                                    {"rules_count", 1}}).dump());
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "mit Kontext"}}).ok);
    ASSERT_TRUE(wait_until([&] { return received().size() == 2; }));
    auto lines = received();
    // The context goes out once on its own through set-context, and the message after it carries
    // the same text again in its context field.
    EXPECT_EQ(lines[0].dump(), json({{"command", "set-context"}, {"context", *expected}, {"id", "req-1"}}).dump());
    EXPECT_EQ(lines[1]["context"], *expected);
    auto l = log();
    EXPECT_TRUE(contains_line(l, fmt::format("✅ Sticky Context geladen: 6 Einträge, ~{} Token (inkl. proaktive Hints)",
                                             expected->size() / 4)));
    EXPECT_TRUE(contains_line(l, fmt::format("📌 Sticky Context geladen (~{} Token)", expected->size() / 4)));
}

TEST_F(BridgeCommandTest, StartFailureIsTheCommandsError) {
    // Without the script no bridge can be started, and the reason reaches the caller as the error
    // of whichever command needed it. The place list in the text varies, so just its beginning is
    // compared.
    fs::remove(root_ / "scripts" / "rirova-bridge.js");
    auto r = invoke(reg_, app_, "send_message", {{"message", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("rirova-bridge.js nicht gefunden. Gesucht in: [")) << r.value;
    r = invoke(reg_, app_, "set_model", {{"model", "vega"}});
    EXPECT_TRUE(r.value.get<std::string>().starts_with("rirova-bridge.js nicht gefunden"));
    EXPECT_EQ(setting("rirova_model"), "vega"); // stored before the start was tried
}

TEST_F(BridgeCommandTest, WarmStartLogsItsOutcome) {
    start_bridge_warm(app_);
    ASSERT_TRUE(wait_until([&] { return bridge_registered(); }));
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("bridge-ready", std::chrono::seconds(10)));
    // The log line may be written shortly after the event. The log can be read just once, so the
    // test pauses here instead of polling for the line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(contains_line(log(), "🔌 Bridge beim Start initialisiert (warm)"));
}

TEST_F(BridgeCommandTest, FailedWarmStartLogsTheReason) {
    fs::remove(root_ / "scripts" / "rirova-bridge.js");
    start_bridge_warm(app_);
    std::string l;
    ASSERT_TRUE(wait_until([&] {
        // The capture can only be read once: poll the state, then read it.
        return app_.state<RirovaState>()->lock()->request_counter == 0 && bridge_readers_running() == 0;
    }));
    // A failed start sends no event the test could wait for, so this pause gives the background
    // start time to write its line before the single read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    l = log();
    bool found = false;
    // The middle of the line lists the places searched and differs between machines, so the
    // beginning and the end are compared. The end matters to users: the start is tried again with
    // the first message.
    for (const auto& line : lines_of(l))
        found = found || (line.starts_with("⚠️ Bridge-Start beim App-Start fehlgeschlagen: rirova-bridge.js nicht gefunden") &&
                          line.ends_with("(wird bei erster Nachricht erneut versucht)"));
    EXPECT_TRUE(found) << l;
}

// A session's totals and agent conversation as stored.
struct Stored {
    // Empty when the column is NULL, meaning the session has no agent conversation yet. An empty
    // text in the column would show up as a value.
    std::optional<std::string> rirova;
    int64_t count;
    double cost;
};

class BridgeTurnCommandTest : public BridgeCommandTest {
protected:
    Stored stored(const std::string& id) {
        auto st = db_unlocked().prepare("SELECT rirova_session_id, message_count, cost_usd FROM sessions WHERE id = ?1");
        st.bind(1, id);
        EXPECT_TRUE(st.step()) << id;
        return {st.is_null(0) ? std::nullopt : std::optional<std::string>(st.text(0)), st.i64(1), st.real(2)};
    }
    // Leaves out the other commands on the record, such as stop, so that positions in the list
    // match the order of the messages.
    std::vector<json> messages_sent() {
        std::vector<json> out;
        for (auto& l : received())
            if (l["command"] == "message") out.push_back(l);
        return out;
    }
};

TEST_F(BridgeTurnCommandTest, AnAnswerStaysWithTheSessionItWasAskedInWhenTheUserMovesOn) {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "60", 1);
    add_session("A", nullptr, "2026-01-01T00:00:00+00:00");
    add_session("B", nullptr, "2026-01-02T00:00:00+00:00");
    set_setting("active_session_id", "A");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "Frage eins in A"}}).ok);
    remember_pid();
    // the user opens B while the answer streams
    ASSERT_TRUE(invoke(reg_, app_, "resume_session", {{"id", "B"}}).ok);
    ASSERT_TRUE(app_.wait_for_event("all-stopped", std::chrono::seconds(10)));
    // The totals and the agent's conversation id belong to A, where the question was asked, even
    // though B was active when the answer ended. B must stay completely untouched.
    const auto a = stored("A");
    ASSERT_TRUE(a.rirova);
    EXPECT_EQ(a.count, 1);
    EXPECT_GT(a.cost, 0);
    const auto b = stored("B");
    EXPECT_FALSE(b.rirova);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.cost, 0);

    // each session's next message continues its own conversation; the window names the session it asks in
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "B eins"}, {"sessionId", "B"}}).ok);
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "A zwei"}, {"sessionId", "A"}}).ok);
    // Counts from the start of the test: one all-stopped for the first answer and one for each of
    // the two messages just sent.
    ASSERT_TRUE(app_.wait_for_event("all-stopped", std::chrono::seconds(10), 3));
    auto lines = messages_sent();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[1].contains("resumeSessionId")) << lines[1];
    EXPECT_EQ(lines[2]["resumeSessionId"], *a.rirova);
    EXPECT_EQ(stored("A").count, 2);
    EXPECT_EQ(stored("B").count, 1);
    EXPECT_NE(stored("B").rirova, a.rirova);
}

TEST_F(BridgeTurnCommandTest, DeletingTheSessionOfARunningAnswerStopsItAndKeepsNothing) {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "150", 1);
    add_session("A", nullptr, "2026-01-01T00:00:00+00:00");
    set_setting("active_session_id", "A");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "lange Frage"}}).ok);
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("rirova-text", std::chrono::seconds(10)));
    // Goes through the command the user triggers, so it also covers that deleting a session stops
    // its running answer without a separate stop.
    ASSERT_TRUE(invoke(reg_, app_, "delete_session", {{"id", "A"}}).ok);
    ASSERT_TRUE(app_.wait_for_event("all-stopped", std::chrono::seconds(10)));
    auto names = event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "rirova-result"), 0);
    bool stop = false;
    for (auto& l : received()) stop = stop || l["command"] == "stop";
    EXPECT_TRUE(stop);
    // (the turn closes right after the event)
    EXPECT_TRUE(wait_until([&] { return app_.state<RirovaState>()->lock()->turns.empty(); }));
}

TEST_F(BridgeTurnCommandTest, ConcurrentCommandsAndTheWarmStartStartOneBridge) {
    // Atomic because the replies may arrive on other threads. The callbacks hold it by reference,
    // so the test waits for all six replies before it can go out of scope.
    std::atomic<int> answered{0};
    start_bridge_warm(app_);
    // Uses dispatch, which returns before the reply is there, so that six messages and the warm
    // start are under way together. Calling them one after another would not put them in
    // competition.
    for (int i = 0; i < 6; ++i)
        reg_.dispatch(app_, "send_message", {{"message", "gleichzeitig " + std::to_string(i)}},
                      [&](bool ok, const json& v) {
                          EXPECT_TRUE(ok) << v;
                          ++answered;
                      });
    ASSERT_TRUE(wait_until([&] { return answered == 6; }));
    remember_pid();
    ASSERT_TRUE(wait_until([&] { return messages_sent().size() == 6; }));
    const auto l = log();
    size_t starts = 0, resets = 0;
    for (const auto& line : lines_of(l)) {
        starts += line.starts_with("🔌 Starte Rirova Bridge: ");
        resets += line == "🔄 Session-Topic zurückgesetzt (Smart Hints v2)";
    }
    // Seven callers may each find no bridge, but one start must serve them all. The topic reset
    // belongs to that start and so also happens once, not once for each message.
    EXPECT_EQ(starts, 1u) << l;
    EXPECT_EQ(resets, 1u);
}

TEST_F(BridgeTurnCommandTest, AStopWhileAMessageIsStillOnItsWayKeepsItFromTheAgent) {
    // the first message waits for the new bridge to come up; the user stops meanwhile
    std::promise<Reply> reply;
    // Dispatched without waiting, because the stop has to arrive while this call is still open.
    // The reply is collected through the promise.
    reg_.dispatch(app_, "send_message", {{"message", "noch unterwegs"}},
                  [&](bool ok, const json& v) { reply.set_value({ok, v}); });
    // A registered bridge marks the moment wanted here: the process exists, but the message is
    // still waiting for it to come up.
    ASSERT_TRUE(wait_until([&] { return bridge_registered(); }));
    remember_pid();
    ASSERT_TRUE(invoke(reg_, app_, "stop_all_agents").ok);
    auto r = reply.get_future().get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Gestoppt, bevor die Nachricht an den Agenten ging");
    // the next message goes out as usual
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "danach"}}).ok);
    ASSERT_TRUE(wait_until([&] { return !messages_sent().empty(); }));
    auto lines = messages_sent();
    // One line proves that the refused message never reached the agent, and that the stop does not
    // hold back messages sent after it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["message"], "danach");
}

TEST_F(BridgeTurnCommandTest, QuittingDuringAnAnswerStopsItAndKeepsWhatArrivedMarked) {
    ::setenv("RIROVA_STANDIN_DELAY_MS", "150", 1);
    add_session("A", nullptr, "2026-01-01T00:00:00+00:00");
    set_setting("active_session_id", "A");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "wird beim Beenden gestoppt"}}).ok);
    remember_pid();
    // Waits for the second piece of text, so that a partial answer certainly exists when the
    // application quits.
    ASSERT_TRUE(app_.wait_for_event("rirova-text", std::chrono::seconds(10), 2));
    const auto t0 = std::chrono::steady_clock::now();
    stop_turns_at_exit(app_);
    // Quitting may take a moment to stop the answer and store it, but it must not wait for the
    // answer to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    auto st = db_unlocked().prepare("SELECT session_id, role, content, agent_id, timestamp FROM messages");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "A");
    EXPECT_EQ(st.text(1), "assistant");
    EXPECT_TRUE(st.text(2).starts_with("Stand-in-Agent")) << st.text(2);
    // The text that had arrived is kept from its beginning, and the note at its end tells the
    // reader that the answer is incomplete.
    EXPECT_TRUE(st.text(2).ends_with("\n\n⏹️ _Antwort gestoppt_")) << st.text(2);
    EXPECT_EQ(st.text(3), "agent-1");
    EXPECT_TRUE(st.text(4).ends_with("Z")) << st.text(4);
    // There is one row and no more: the partial answer is stored once, and send_message did not
    // store the question.
    EXPECT_FALSE(st.step());
    // Polled because the bridge is a separate process and may record the command a little after
    // the exit step has returned.
    ASSERT_TRUE(wait_until([&] {
        for (auto& l : received())
            if (l["command"] == "stop") return true;
        return false;
    }));
}

} // namespace
} // namespace velmora::testing
