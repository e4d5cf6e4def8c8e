// The event reader's table, line by line, against a FakeApp (and a real SQLite file for the session rows).
#include "bridge_fixture.hpp"
#include "named_rows.hpp"
#include "rirova/bridge_message.hpp"

namespace velmora::testing {
namespace {

// Single bridge lines go into handle_bridge_line, and the checks look at what they leave behind:
// the events recorded by the app, the log, the agent list, and the rows in sessions and messages.
// The table cases send one line each without calling use_database. BridgeSessionTest adds a
// database with two sessions and the setting that names the active one, and BridgeTurnTest puts
// open turns into RirovaState on top of that. Inside a test the state carries over from line to
// line, so the order of the handle_bridge_line calls is part of what is checked.
struct ReaderRow : NamedRow {
    std::string line;
    std::vector<std::string> events;   // front-end events in order
    std::vector<std::string> log;      // exact log lines in order
    // Discarded means that the payload is not compared. Null could not serve as that mark, because
    // it is a real expectation: the rows ready and all_stopped pass json(nullptr) and require a
    // null payload.
    json first_payload = json::value_t::discarded;
};

class BridgeReaderTable : public BridgeTest, public ::testing::WithParamInterface<ReaderRow> {};

// Both lists are compared whole, so an extra event or log line fails the row as much as a missing
// one. A row with two empty lists says that the line is dropped and leaves neither event nor log
// line.
TEST_P(BridgeReaderTable, HandlesLine) {
    const auto& row = GetParam();
    handle_bridge_line(app_, row.line);
    EXPECT_EQ(event_names(), row.events);
    EXPECT_EQ(lines_of(log()), row.log);
    if (!row.first_payload.is_discarded()) {
        // ASSERT and not EXPECT, because the next line reads element 0, which does not exist when
        // the line produced no event.
        ASSERT_FALSE(app_.events().empty());
        EXPECT_EQ(app_.events()[0].payload, row.first_payload);
    }
}

// The first text fills the NamedRow base, then come line, events, log and payload. Neighbouring
// rows mark the two sides of a rule: a repeated "event" key drops the line while a repeated
// unknown "x" does not, and the array form needs six elements, so three are too few. The code
// 2147483648 is one more than a signed 32-bit integer holds and drops the line. An absent
// "success" logs OK, and only false logs FEHLER. A response emits no event and is just logged; a
// null result reads None, and its "error" text does not appear.
const ReaderRow kRows[] = {
    {"empty_line", "", {}, {}},
    {"plain_text", "hello bridge", {}, {}},
    {"array_of_numbers", "[1,2,3]", {}, {}},
    {"type_missing", R"({"event":"text","payload":{}})", {}, {}},
    {"type_not_text", R"({"type":1,"event":"text","payload":{}})", {}, {}},
    {"id_wrong_type", R"({"type":"response","id":7,"result":1})", {}, {}},
    {"duplicate_key", R"({"type":"event","event":"text","event":"text","payload":{"text":"a"}})", {}, {}},
    {"duplicate_unknown_key_ok", R"({"type":"event","x":1,"x":2,"event":"text","payload":{"text":"a"}})",
     {"rirova-text"}, {}},
    {"trailing_garbage", R"({"type":"event","event":"text","payload":{"text":"a"}} x)", {}, {}},
    {"trailing_blank_ok", "{\"type\":\"event\",\"event\":\"text\",\"payload\":{\"text\":\"a\"}}  \t",
     {"rirova-text"}, {}},
    {"array_form", R"(["event","text",{"text":"a"},null,null,null])", {"rirova-text"}, {},
     json::parse(R"({"text":"a"})")},
    {"array_form_too_short", R"(["event","text",{"text":"a"}])", {}, {}},
    {"text", R"({"type":"event","event":"text","payload":{"text":"Hallo","extra":[1]}})", {"rirova-text"}, {},
     json::parse(R"({"text":"Hallo","extra":[1]})")},
    {"payload_missing", R"({"type":"event","event":"text"})", {}, {}},
    {"payload_null", R"({"type":"event","event":"ready","payload":null})", {}, {}},
    {"event_missing", R"({"type":"event","payload":{}})", {}, {}},
    {"other_type", R"({"type":"status","event":"text","payload":{}})", {}, {}},
    {"ready", R"({"type":"event","event":"ready","payload":{}})", {"bridge-ready"}, {"✅ Rirova Bridge bereit"},
     json(nullptr)},
    {"agent_started", R"({"type":"event","event":"agent-started","payload":{"id":"a1","type":"main","model":"orion"}})",
     {"agent-started"}, {"🤖 Agent gestartet: a1"}, json::parse(R"({"id":"a1","type":"main","model":"orion"})")},
    {"agent_started_without_id", R"({"type":"event","event":"agent-started","payload":{"type":"main"}})", {}, {}},
    {"agent_code_fraction", R"({"type":"event","event":"agent-started","payload":{"id":"a1","code":1.5}})", {}, {}},
    {"agent_code_too_big", R"({"type":"event","event":"agent-started","payload":{"id":"a1","code":2147483648}})", {}, {}},
    {"agent_array_payload", R"({"type":"event","event":"agent-started","payload":["a1","main","t",3]})",
     {"agent-started"}, {"🤖 Agent gestartet: a1"}},
    {"subagent_stop", R"({"type":"event","event":"subagent-stop","payload":{"id":"s1"}})", {"agent-stopped"},
     {"⏹️ Agent gestoppt: s1"}},
    {"tool_start", R"({"type":"event","event":"tool-start","payload":{"id":"t1","tool":"Bash","input":{"command":"ls"}}})",
     {"tool-start"}, {R"(🔧 Tool Start: t1 - Some("Bash"))"}},
    {"tool_start_no_tool", R"({"type":"event","event":"tool-start","payload":{"id":"t1"}})", {"tool-start"},
     {"🔧 Tool Start: t1 - None"}},
    {"tool_end_success_absent", R"({"type":"event","event":"tool-end","payload":{"id":"t1","tool":"Bash"}})",
     {"tool-end"}, {"✅ Tool Ende: t1 - OK"}},
    {"tool_end_failed", R"({"type":"event","event":"tool-end","payload":{"id":"t1","success":false,"output":"x"}})",
     {"tool-end"}, {"✅ Tool Ende: t1 - FEHLER"}},
    {"tool_end_output_object", R"({"type":"event","event":"tool-end","payload":{"id":"t1","success":true,"output":{"a":1}}})",
     {}, {}},
    {"tool_end_success_text", R"({"type":"event","event":"tool-end","payload":{"id":"t1","success":"yes"}})", {}, {}},
    {"all_stopped", R"({"type":"event","event":"all-stopped","payload":{"why":"done"}})", {"all-stopped"},
     {"⏹️ Alle Agents gestoppt"}, json(nullptr)},
    {"result_without_db", R"({"type":"event","event":"result","payload":{"session_id":"s","cost":1}})",
     {"rirova-result"}, {}},
    {"session_reset_without_db", R"({"type":"event","event":"session-reset","payload":{}})", {"session-reset"}, {}},
    {"pass_through", R"({"type":"event","event":"mode-changed","payload":{"mode":"experten"}})", {"mode-changed"},
     {}, json::parse(R"({"mode":"experten"})")},
    {"pass_through_allowed_chars", R"({"type":"event","event":"a/b:c_d-1","payload":{}})", {"a/b:c_d-1"}, {}},
    {"name_with_blank", R"({"type":"event","event":"mode changed","payload":{}})", {}, {}},
    {"name_with_dot", R"({"type":"event","event":"mode.changed","payload":{}})", {}, {}},
    {"names_are_case_sensitive", R"({"type":"event","event":"Text","payload":{"text":"a"}})", {"Text"}, {}},
    {"response", R"({"type":"response","id":"req-1","result":{"ok":true}})", {},
     {R"(📬 Response für req-1: Some({"ok":true}))"}},
    {"response_null_result", R"({"type":"response","id":"req-2","result":null})", {}, {"📬 Response für req-2: None"}},
    {"response_with_error", R"({"type":"response","id":"req-3","result":1,"error":"kaputt"})", {},
     {"📬 Response für req-3: Some(1)"}},
    {"response_without_id", R"({"type":"response","result":1})", {}, {}},
};

// RowName{} supplies the last part of each test's name. GoogleTest wants these parts unique and
// made of letters, digits and underscores, so a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Lines, BridgeReaderTable, ::testing::ValuesIn(kRows), RowName{});

std::string event_line(const std::string& name, const std::string& payload) {
    return R"({"type":"event","event":")" + name + R"(","payload":)" + payload + "}";
}

// Each started event appends an entry, whichever of the two event names it uses, and an id already
// in the list is not merged: a1 started twice gives two entries.
TEST_F(BridgeTest, AgentListFollowsStartedAndStoppedEvents) {
    handle_bridge_line(app_, event_line("subagent-start", R"({"id":"a1","task":"suchen"})"));
    handle_bridge_line(app_, event_line("agent-started", R"({"id":"a1","type":"Explore"})"));
    handle_bridge_line(app_, event_line("agent-started", R"({"id":"a2"})"));
    auto status = invoke(reg_, app_, "get_agent_status");
    ASSERT_TRUE(status.ok);
    // Comparing the dumped text pins the order of entries and keys as well as the values. It also
    // shows the defaults: without a type the agent is "Main", and without a task the text is
    // empty.
    EXPECT_EQ(status.value.dump(),
              R"([{"id":"a1","agent_type":"Main","status":"active","task":"suchen","tool_calls":0},)"
              R"({"id":"a1","agent_type":"Explore","status":"active","task":"","tool_calls":0},)"
              R"({"id":"a2","agent_type":"Main","status":"active","task":"","tool_calls":0}])");
    // The emitted payload is the bridge's, unchanged.
    EXPECT_EQ(app_.events()[0].payload.dump(), R"({"id":"a1","task":"suchen"})");

    handle_bridge_line(app_, event_line("agent-stopped", R"({"id":"a1"})"));
    // One stop for a1 removes both of its entries, so three become one and a2 is left.
    EXPECT_EQ(invoke(reg_, app_, "get_agent_status").value.size(), 1u);
    handle_bridge_line(app_, event_line("all-stopped", "{}"));
    EXPECT_EQ(invoke(reg_, app_, "get_agent_status").value, json::array());
}

// s1 is the active session and has no agent session id yet, while s2 already holds 'alt'. Tests
// need both starting points, since a result fills an empty id and a reset clears a stored one.
class BridgeSessionTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        // The database has to be open before the INSERT below. The counters are left out of that
        // INSERT, so they start from the table's defaults, and the old fixed updated_at makes a
        // later change visible.
        use_database();
        exec("INSERT INTO sessions (id, rirova_session_id, title, created_at, updated_at) VALUES "
             "('s1', NULL, 'Eins', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'),"
             "('s2', 'alt', 'Zwei', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO settings (key, value, updated_at) VALUES ('active_session_id', 's1', 'x');");
    }
    // Reads the columns that a result or reset may change, so that two calls can be compared as
    // whole objects. An unknown id fails the EXPECT on step().
    json session(const std::string& id) {
        auto st = db_unlocked().prepare(
            "SELECT rirova_session_id, message_count, token_input, token_output, cost_usd, updated_at FROM sessions "
            "WHERE id = ?1");
        st.bind(1, id);
        EXPECT_TRUE(st.step());
        json o = json::object();
        // NULL becomes JSON null and not an empty text, so a cleared id can be told from one
        // stored as "".
        o["rirova_session_id"] = st.is_null(0) ? json(nullptr) : json(st.text(0));
        o["message_count"] = st.i64(1);
        o["token_input"] = st.i64(2);
        o["token_output"] = st.i64(3);
        o["cost_usd"] = st.real(4);
        o["updated_at"] = st.text(5);
        return o;
    }
    // An UPDATE is enough because SetUp has inserted the setting's row. The id is not checked
    // against sessions, which lets tests set "" or "missing".
    void set_active(const std::string& id) {
        auto st = db_unlocked().prepare("UPDATE settings SET value = ?1 WHERE key = 'active_session_id'");
        st.bind(1, id);
        st.run();
    }
};

// With no requestId and no open turn, a result is booked on the session that the active_session_id
// setting names, here s1.
TEST_F(BridgeSessionTest, ResultIsAddedToTheActiveSession) {
    handle_bridge_line(app_, event_line("result", R"({"session_id":"agent-9","cost":0.5,"tokens":{"input":100,"output":20}})"));
    auto s = session("s1");
    EXPECT_EQ(s["rirova_session_id"], "agent-9");
    EXPECT_EQ(s["message_count"], 1);
    EXPECT_EQ(s["token_input"], 100);
    EXPECT_EQ(s["token_output"], 20);
    EXPECT_DOUBLE_EQ(s["cost_usd"].get<double>(), 0.5);
    // The timestamp itself depends on the clock, so the test asks just that it is no longer the
    // seeded one.
    EXPECT_NE(s["updated_at"], "2026-01-01T00:00:00+00:00");

    // A second result keeps the stored id; only integer token counts in the i64 range are added.
    handle_bridge_line(app_, event_line("result",
        R"({"session_id":"other","cost":2,"tokens":{"input":1.5,"output":18446744073709551615}})"));
    // The cost is a text here and adds nothing, but the negative token count is an integer and is
    // added like any other.
    handle_bridge_line(app_, event_line("result", R"({"session_id":"other","cost":"1","tokens":{"input":-10}})"));
    s = session("s1");
    EXPECT_EQ(s["rirova_session_id"], "agent-9");
    // Each of the three results counts as a message, even where its cost or some of its tokens
    // could not be used.
    EXPECT_EQ(s["message_count"], 3);
    // 100 from the first result, nothing for 1.5, then -10, which makes 90.
    EXPECT_EQ(s["token_input"], 90);
    // The second result's output is 18446744073709551615, above the largest i64, so the 20 from
    // the first stays.
    EXPECT_EQ(s["token_output"], 20);
    // 0.5 plus 2; the text "1" is not converted.
    EXPECT_DOUBLE_EQ(s["cost_usd"].get<double>(), 2.5);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"rirova-result", "rirova-result", "rirova-result"}));
    EXPECT_EQ(app_.events()[0].payload.dump(), R"({"session_id":"agent-9","cost":0.5,"tokens":{"input":100,"output":20}})");
}

// Four results that must not be booked: no session_id, a session_id that is a number, an empty
// active session, and an active id without a row. The first two run while s1 is still active, so
// it is their own payload that keeps them out.
TEST_F(BridgeSessionTest, ResultWithoutSessionIdOrActiveSessionChangesNothing) {
    auto before = session("s1");
    handle_bridge_line(app_, event_line("result", R"({"cost":1,"tokens":{"input":5,"output":5}})"));
    handle_bridge_line(app_, event_line("result", R"({"session_id":7,"cost":1})"));
    set_active("");
    handle_bridge_line(app_, event_line("result", R"({"session_id":"x","cost":1})"));
    set_active("missing");
    handle_bridge_line(app_, event_line("result", R"({"session_id":"x","cost":1})"));
    // The snapshot includes updated_at, so merely touching the row would fail here too.
    EXPECT_EQ(session("s1"), before);
    // Booking and emitting are separate: all four results still go to the front end.
    EXPECT_EQ(app_.events().size(), 4u);
}

// The reset clears just the stored agent session id and logs the value it removed. For the active
// id "missing" there is no row to clear, so nothing is logged, yet the event still goes out.
TEST_F(BridgeSessionTest, SessionResetClearsTheAgentSessionId) {
    set_active("s2");
    handle_bridge_line(app_, event_line("session-reset", R"({"reason":"stale"})"));
    EXPECT_EQ(session("s2")["rirova_session_id"], nullptr);
    EXPECT_EQ(session("s2")["message_count"], 0);
    set_active("missing");
    handle_bridge_line(app_, event_line("session-reset", "{}"));
    EXPECT_EQ(lines_of(log()), (std::vector<std::string>{R"(🧹 Stale rirova_session_id geloescht: Some("alt"))"}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"session-reset", "session-reset"}));
    EXPECT_EQ(app_.events()[0].payload.dump(), R"({"reason":"stale"})");
}

// The answer's events name the message they answer; its turn remembers the session it was asked in.
class BridgeTurnTest : public BridgeSessionTest {
protected:
    // The turn is pushed straight into the state, with its other fields at their defaults. Push
    // order is age: the first element is the oldest open turn. The lock is a temporary that ends
    // with the statement, so it is not held when handle_bridge_line runs next.
    void open_turn(const std::string& id, std::optional<std::string> session) {
        app_.state<RirovaState>()->lock()->turns.push_back(Turn{.request_id = id, .session_id = std::move(session)});
    }
    size_t open_turns() { return app_.state<RirovaState>()->lock()->turns.size(); }
    // Reads the oldest turn's collected text. With no turn open, at(0) throws and the test fails
    // there.
    std::string get_turn_text() { return app_.state<RirovaState>()->lock()->turns.at(0).text; }
    // Later matches overwrite earlier ones, so the newest event of that name wins, and the result
    // is null when there was none. It is a copy, so tests may erase keys from it without changing
    // the recorded event.
    json last(const std::string& name) {
        json out;
        for (const auto& e : app_.events())
            if (e.name == name) out = e.payload;
        return out;
    }
};

// The requestId leads to the turn, and the turn to s2, although the active session is s1
// throughout. The checks on s1 prove that nothing is booked by the active setting.
TEST_F(BridgeTurnTest, ResultAndResetGoToTheSessionAskedInAfterASwitch) {
    // asked in s2 (whose old conversation the agent no longer knows); the user then went to s1
    open_turn("req-1", "s2");
    handle_bridge_line(app_, event_line("session-reset", R"({"requestId":"req-1"})"));
    EXPECT_EQ(session("s2")["rirova_session_id"], nullptr);
    handle_bridge_line(app_, event_line("agent-started", R"({"id":"a1","requestId":"req-1"})"));
    // the answer's start time travels with its note, so every window stores it at the same place
    json started = last("agent-started");
    EXPECT_TRUE(started["turn"]["started_at"].is_string());
    // The start time differs from run to run, so it goes before the exact text comparison, once
    // its type has been checked.
    started["turn"].erase("started_at");
    EXPECT_EQ(started.dump(), R"({"id":"a1","requestId":"req-1","turn":{"id":"req-1","session_id":"s2"}})");
    // The reset above has to come first: it removed 'alt' from s2, which is why "agent-neu" is
    // stored now. A result does not replace an id that is already there.
    handle_bridge_line(app_, event_line("result", R"({"session_id":"agent-neu","cost":0.5,"tokens":{"input":10,"output":2},"requestId":"req-1"})"));
    auto s2 = session("s2");
    EXPECT_EQ(s2["rirova_session_id"], "agent-neu");
    EXPECT_EQ(s2["message_count"], 1);
    EXPECT_EQ(s2["token_input"], 10);
    EXPECT_DOUBLE_EQ(s2["cost_usd"].get<double>(), 0.5);
    EXPECT_EQ(session("s1")["message_count"], 0);
    EXPECT_EQ(session("s1")["rirova_session_id"], nullptr);
    // Both events carry the same start time, so it belongs to the turn and is not taken afresh for
    // each event.
    EXPECT_EQ(last("rirova-result")["turn"]["started_at"], last("agent-started")["turn"]["started_at"]);
    json result_turn = last("rirova-result")["turn"];
    result_turn.erase("started_at");
    EXPECT_EQ(result_turn.dump(), R"({"id":"req-1","session_id":"s2"})");
    handle_bridge_line(app_, event_line("all-stopped", R"({"requestId":"req-1"})"));
    EXPECT_EQ(open_turns(), 0u);
}

TEST_F(BridgeTurnTest, AFinishedAnswerIsStoredWhenItsResultComes) {
    // before any window's own save (same id), so an app that quits right then keeps it
    auto stored = [&] {
        std::vector<std::string> out;
        auto st = db_unlocked().prepare("SELECT id, session_id, role, content, model, agent_id, timestamp FROM messages "
                                        "ORDER BY id");
        // Each message becomes one line of text. NULL in model or agent_id shows as "-", and a
        // filled timestamp as the word "Zeit", because its value depends on the clock.
        while (st.step())
            out.push_back(fmt::format("{} {} {} [{}] {} {} {}", st.text(0), st.text(1), st.text(2), st.text(3),
                                      st.is_null(4) ? "-" : st.text(4), st.is_null(5) ? "-" : st.text(5),
                                      st.text(6).empty() ? "" : "Zeit"));
        return out;
    };
    auto turns = [&] { return app_.state<RirovaState>()->lock(); };
    // The message takes its id from answer_id, not from request_id, and its session from the turn,
    // here s2 while s1 is active.
    turns()->turns.push_back(Turn{.request_id = "req-1", .answer_id = "antwort-1", .session_id = "s2"});
    handle_bridge_line(app_, event_line("agent-started", R"({"id":"a1","requestId":"req-1"})"));
    handle_bridge_line(app_, event_line("text", R"({"requestId":"req-1","text":"Teil 1, "})"));
    handle_bridge_line(app_, event_line("text", R"({"requestId":"req-1","text":"Teil 2"})"));
    // The text "anders" must not be stored: once text has been streamed, the joined pieces count.
    // The model comes from this result and the agent id a1 from agent-started.
    handle_bridge_line(app_, event_line("result", R"({"requestId":"req-1","model":"m-1","text":"anders"})"));
    EXPECT_EQ(stored(), std::vector<std::string>{"antwort-1 s2 assistant [Teil 1, Teil 2] m-1 a1 Zeit"});
    // nothing streamed: the result's own text; a stopped answer is kept by the stop, one of a deleted session
    // not at all, and an answer without any text is no message
    turns()->turns.push_back(Turn{.request_id = "req-2", .answer_id = "antwort-2", .session_id = "s1"});
    turns()->turns.push_back(Turn{.request_id = "req-3", .answer_id = "antwort-3", .session_id = "s1", .stopped = true});
    turns()->turns.push_back(Turn{.request_id = "req-4", .answer_id = "antwort-4", .session_id = std::nullopt, .dropped = true});
    turns()->turns.push_back(Turn{.request_id = "req-5", .answer_id = "antwort-5", .session_id = "s1"});
    // The results come in the order in which the turns were opened, because an event of a later
    // request ends the turns before it.
    handle_bridge_line(app_, event_line("result", R"({"requestId":"req-2","text":"Nur im Ergebnis"})"));
    handle_bridge_line(app_, event_line("text", R"({"requestId":"req-3","text":"gestoppt"})"));
    handle_bridge_line(app_, event_line("result", R"({"requestId":"req-3","text":"gestoppt"})"));
    handle_bridge_line(app_, event_line("result", R"({"requestId":"req-4","text":"weg"})"));
    // A blank and a line break count as no text, so req-5 stores no message.
    handle_bridge_line(app_, event_line("result", R"({"requestId":"req-5","text":" \n"})"));
    // Of the four later answers just req-2 adds a row. It shows "-" twice, since no agent-started
    // came for it and its result names no model.
    EXPECT_EQ(stored(), (std::vector<std::string>{"antwort-1 s2 assistant [Teil 1, Teil 2] m-1 a1 Zeit",
                                                  "antwort-2 s1 assistant [Nur im Ergebnis] - - Zeit"}));
    EXPECT_EQ(event_names().back(), "rirova-result");
}

// What matters here is where an answer goes when its session is gone or its request is unknown: to
// no session at all, even though s1 is active.
TEST_F(BridgeTurnTest, AnswersOfADeletedSessionOrOfNoOpenTurnChangeNoSession) {
    const auto s1 = session("s1");
    const auto s2 = session("s2");
    open_turn("req-1", "s1");
    open_turn("req-2", "s2");
    drop_turns_of_session(app_, "s1"); // no bridge runs here, so no stop can go out
    handle_bridge_line(app_, event_line("session-reset", R"({"requestId":"req-1"})"));
    handle_bridge_line(app_, event_line("result", R"({"session_id":"x","cost":1,"requestId":"req-1"})"));
    // The dropped turn is still found by its id but has lost its session, so its result carries a
    // null session_id and is booked nowhere.
    EXPECT_EQ(last("rirova-result")["turn"].dump(), R"({"id":"req-1","session_id":null})");
    // an answer the bridge names but that is no open turn falls to no session, not to the active one
    handle_bridge_line(app_, event_line("result", R"({"session_id":"x","cost":1,"requestId":"req-9"})"));
    EXPECT_FALSE(last("rirova-result").contains("turn"));
    EXPECT_EQ(session("s1"), s1);
    EXPECT_EQ(session("s2"), s2);
    // a line without a name belongs to the oldest open turn; an event of req-2 ends the turns before it
    handle_bridge_line(app_, event_line("agent-started", R"({"id":"a2","requestId":"req-2"})"));
    // Two turns were open. The event of req-2 has ended the dropped req-1, so one is left.
    EXPECT_EQ(open_turns(), 1u);
    // With no requestId this falls to req-2, now the oldest open turn, and so to s2. The active
    // setting would have led to s1.
    handle_bridge_line(app_, event_line("result", R"({"session_id":"y","cost":2})"));
    EXPECT_EQ(session("s2")["message_count"], 1);
    EXPECT_EQ(session("s1"), s1);
}

TEST_F(BridgeTurnTest, AHalfCharacterAtTheEndOfATextIsJoinedWithTheNextText) {
    open_turn("req-1", "s1");
    // a task cut inside a character keeps its line: the half reads as U+FFFD
    handle_bridge_line(app_, event_line("agent-started", R"({"id":"a1","requestId":"req-1","task":"abc\ud83d"})"));
    ASSERT_EQ(event_names(), std::vector<std::string>{"agent-started"});
    EXPECT_EQ(last("agent-started")["task"], "abc\uFFFD");
    const char* texts[] = {
        R"(a\ud83d)",       // held back
        R"(\ude00b\uD83D)", // joined; the next half held back
        R"(\uDE00 Ende)",   // joined
        R"(x\ud83d)",       // held back, and no second half follows
        R"(y)",
        R"(\ude00z)",       // a second half without a first
        R"(\ud83d)",        // only a first half: held back until the result
    };
    // The pieces are joined as text, so the escapes stay undecoded until the reader sees them.
    for (const char* t : texts)
        handle_bridge_line(app_, event_line("text", std::string(R"({"requestId":"req-1","text":")") + t + "\"}"));
    // an answer without a name keeps its own half
    handle_bridge_line(app_, event_line("text", R"({"text":"ohne\ud83d"})"));
    // Joins the half left by "ohne", not the one that req-1 has held back since its last text. The
    // two wait separately, although both texts are added to the same open turn.
    handle_bridge_line(app_, event_line("text", R"({"text":"\udE00"})"));
    // Taken before the result arrives, so it does not contain the U+FFFD that the result brings
    // out for the half still waiting.
    const std::string answer = get_turn_text();
    handle_bridge_line(app_, event_line("result", R"({"session_id":"x","requestId":"req-1"})"));
    std::vector<std::string> shown;
    for (const auto& e : app_.events())
        if (e.name == "rirova-text") shown.push_back(e.payload["text"].get<std::string>());
    // Nine text lines give ten events. A text that is just a first half still emits an empty one,
    // and the tenth is the half that the result released.
    EXPECT_EQ(shown, (std::vector<std::string>{"a", "😀b", "😀 Ende", "x", "\uFFFDy", "\uFFFDz", "", "ohne", "😀",
                                               "\uFFFD"}));
    // The released half goes out before the result, so the front end has the whole text when the
    // answer ends.
    EXPECT_EQ(event_names().back(), "rirova-result");
    // the texts without a name belong to the oldest open answer
    EXPECT_EQ(answer, "a😀b😀 Endex\uFFFDy\uFFFDzohne😀");
}

TEST_F(BridgeTurnTest, AnUnreadableRecordStopsTheRunningAnswerAndSaysSo) {
    open_turn("req-1", "s1");
    handle_bridge_line(app_, "kein json"); // not a record: skipped as before, with no answer running
    handle_bridge_line(app_, R"({"type":"event","event":"text","payload":{"text":"a"},})");
    // The turn is open, but no agent has started for it, so even the damaged record with its
    // trailing comma stops nothing.
    EXPECT_EQ(event_names(), std::vector<std::string>{});
    handle_bridge_line(app_, event_line("agent-started", R"({"id":"a1","requestId":"req-1"})"));
    handle_bridge_line(app_, "kein json");
    // The second "type" key makes this record unreadable, and it is this line that stops the
    // answer.
    handle_bridge_line(app_, R"({"type":"event","event":"result","payload":{"requestId":"req-1"},"type":"x"})");
    // Also a damaged record, but the answer has already been stopped, so no second notice follows.
    handle_bridge_line(app_, R"(  ["event","result"])");
    EXPECT_EQ(event_names(), (std::vector<std::string>{"agent-started", "bridge-line-unreadable"}));
    EXPECT_EQ(last("bridge-line-unreadable").dump(),
              R"({"message":"Eine Zeile des Agenten war nicht lesbar; die Antwort wurde gestoppt.",)"
              R"("turn":{"id":"req-1","session_id":"s1"}})");
    // The log quotes the unreadable line in full and names the request whose answer it stops.
    EXPECT_TRUE(contains_line(log(), R"(⚠️ Bridge-Zeile nicht lesbar, die laufende Antwort wird gestoppt (req-1): )"
                                     R"({"type":"event","event":"result","payload":{"requestId":"req-1"},"type":"x"})"));
}

TEST_F(BridgeTurnTest, OnlyALineMeantAsARecordStopsTheAnswer) {
    // what an agent's libraries may print (text, their own JSON) is skipped; a damaged record of the bridge stops
    const std::pair<const char*, bool> lines[] = {
        {"[info] Agent bereit", false},
        {"[1, 2, 3]", false},
        {R"({"level":"info","msg":"verbunden"})", false},
        {R"("type")", false},
        {"42", false},
        {R"({"type":"event","event":"result","payload":{"requestId":"req-1"})", true}, // cut off
        {R"({ "type": "event", "event": "text", "payload": {} } x)", true},            // more after the value
        {R"({"type":"event","event":"result","payload":{},"event":"text"})", true},    // given twice
        {R"({"type":7,"event":"result","payload":{}})", true},                         // of the wrong type
        {R"({"type":"event","event":["result"],"payload":{}})", true},
        {R"(["event",1,{},null,null,null])", true},
    };
    // The skipped lines are plain text, or JSON without the shape of a record. The stopping ones
    // name a type and an event, or are an array that starts with "event".
    for (const auto& [line, stops] : lines) {
        SCOPED_TRACE(line);
        // A fresh turn for each line is needed, since an answer that has been stopped does not
        // report a second unreadable line.
        app_.state<RirovaState>()->lock()->turns.clear();
        open_turn("req-1", "s1");
        handle_bridge_line(app_, event_line("agent-started", R"({"id":"a1","requestId":"req-1"})"));
        const size_t before = app_.events().size();
        handle_bridge_line(app_, line);
        // Events pile up over the rows, so the size check ties the last event to this very line.
        EXPECT_EQ(app_.events().size() > before && app_.events().back().name == "bridge-line-unreadable", stops);
    }
}

} // namespace
} // namespace velmora::testing
