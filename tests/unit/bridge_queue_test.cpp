// The queue of texts typed while the agent works, through the real dispatcher: every text goes out once, in
// order, in its own session, whatever order the end of an answer and the end of a send come in; the quit
// sends nothing and keeps what waits for the next start.
#include "bridge_fixture.hpp"

#include <fmt/format.h>

namespace velmora::testing {
namespace {

class BridgeQueueTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        ::setenv("RIROVA_STANDIN_DELAY_MS", "0", 1);
        use_database();
        for (const char* id : {"A", "B"}) add_session(id, nullptr, "2026-01-01T00:00:00+00:00");
    }
    std::vector<std::string> messages_sent() {
        std::vector<std::string> out;
        for (const auto& l : received())
            if (l["command"] == "message") out.push_back(l["message"]);
        return out;
    }
    std::vector<json> message_lines() {
        std::vector<json> out;
        for (const auto& l : received())
            if (l["command"] == "message") out.push_back(l);
        return out;
    }
    json queue(const std::optional<std::string>& session = std::nullopt) {
        json args = json::object();
        if (session) args["sessionId"] = *session;
        return invoke(reg_, app_, "get_message_queue", args).value;
    }
    void queue_text(const std::string& session, const std::string& text) {
        auto r = invoke(reg_, app_, "queue_message", {{"sessionId", session}, {"message", text}});
        ASSERT_TRUE(r.ok) << r.value;
    }
    // The user messages stored in a session, in their order.
    std::vector<std::string> questions(const std::string& session) {
        return column("SELECT content FROM messages WHERE role = 'user' AND session_id = '" + session +
                      "' ORDER BY timestamp, rowid");
    }
};

// With a stand-in that answers at once, an answer often ends before the coroutine that sent its text has
// returned: the next text must go out all the same, and each one only after the answer before it.
TEST_F(BridgeQueueTest, FortyTextsBehindAnInstantAnswerAreAllAnsweredInOrder) {
    use_real_bridge();
    constexpr int kTexts = 40;
    std::vector<std::string> expected = {"los"};
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "los"}, {"sessionId", "A"}}).ok);
    remember_pid();
    for (int i = 1; i <= kTexts; ++i) {
        const std::string text = fmt::format("Text {:02}", i);
        queue_text(i % 5 == 0 ? "B" : "A", text);
        expected.push_back(text);
    }
    ASSERT_TRUE(app_.wait_for_event("rirova-result", std::chrono::seconds(60), kTexts + 1))
        << messages_sent().size() << " gesendet, " << queue()["texts"].size() << " warten noch";
    ASSERT_TRUE(wait_until([&] { return app_.state<RirovaState>()->lock()->turns.empty(); }));
    EXPECT_EQ(messages_sent(), expected);
    EXPECT_EQ(queue()["texts"], json::array());
    std::vector<std::string> in_a, in_b;
    for (size_t i = 1; i < expected.size(); ++i) (i % 5 == 0 ? in_b : in_a).push_back(expected[i]);
    EXPECT_EQ(questions("A"), in_a);
    EXPECT_EQ(questions("B"), in_b);
    // the answers went to the session of their text: one result per message
    size_t results_in_b = 0;
    for (const auto& e : app_.events())
        if (e.name == "rirova-result") results_in_b += e.payload["turn"]["session_id"] == "B";
    EXPECT_EQ(results_in_b, in_b.size());
}

// The bridge is played by the test: each message is answered the moment its turn opens, before the line has
// reached the bridge and the send that wrote it has returned, with the end of the answer in each of the orders
// a bridge may send it.
TEST_F(BridgeQueueTest, NoOrderOfAnswerEndAndSendEndStallsTheQueue) {
    use_fake_bridge(R"({"stay": true, "steps": []})");
    const std::vector<std::vector<std::string>> orders = {
        {"agent-started", "text", "result", "agent-stopped", "all-stopped"},
        {"agent-started", "text", "all-stopped", "result"},
        {"all-stopped"},     // the bridge's error path: the answer ends before it began
        {"message-dropped"}, // stopped by name while it waited
    };
    constexpr int kPerOrder = 8;
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "erste"}, {"sessionId", "A"}}).ok);
    remember_pid();
    std::vector<std::string> expected = {"erste"};
    for (size_t o = 0; o < orders.size(); ++o)
        for (int i = 0; i < kPerOrder; ++i) {
            expected.push_back(fmt::format("Reihenfolge {} Text {}", o, i));
            queue_text("A", expected.back());
        }
    auto st = app_.state<RirovaState>();
    // the id of the turn open now, as soon as there is one (no pause: the send's own end must not come first)
    auto open_turn = [&]() -> std::optional<std::string> {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            {
                auto g = st->lock();
                if (!g->turns.empty()) return g->turns.front().request_id;
            }
            std::this_thread::yield();
        }
        return std::nullopt;
    };
    for (size_t n = 0; n < expected.size(); ++n) {
        const auto id = open_turn();
        ASSERT_TRUE(id) << n << " von " << expected.size() << " gesendet; " << queue()["texts"].size() << " warten";
        // the text before the first queued one ends with the first order
        const auto& order = orders[n == 0 ? 0 : (n - 1) / kPerOrder];
        for (const auto& event : order) {
            json payload = {{"requestId", *id}};
            if (event == "agent-started") payload["id"] = "agent-" + *id;
            if (event == "agent-stopped") payload["id"] = "agent-" + *id;
            if (event == "text") payload["text"] = "Antwort auf " + *id;
            if (event == "result") payload["session_id"] = "agent-session";
            handle_bridge_line(app_, json({{"type", "event"}, {"event", event}, {"payload", payload}}).dump());
        }
    }
    ASSERT_TRUE(wait_until([&] { return message_lines().size() == expected.size(); }));
    EXPECT_EQ(messages_sent(), expected);
    EXPECT_EQ(queue()["texts"], json::array());
    EXPECT_EQ(questions("A"), std::vector<std::string>(expected.begin() + 1, expected.end()));
    // every change of the queue was told with a newer version than the one before
    uint64_t last = 0;
    for (const auto& e : app_.events())
        if (e.name == "queue-changed") {
            EXPECT_GT(e.payload["version"].get<uint64_t>(), last);
            last = e.payload["version"].get<uint64_t>();
        }
}

// Quitting while texts wait in two sessions: the quit's stop releases none of them, nothing is stored as a
// question, and after the next start they are back in their sessions, held until the user sends or discards
// them.
TEST_F(BridgeQueueTest, TheQuitSendsNothingAndTheNextStartHasTheTextsBackHeld) {
    use_real_bridge();
    ::setenv("RIROVA_STANDIN_DELAY_MS", "150", 1);
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "lange Frage"}, {"sessionId", "A"}}).ok);
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("rirova-text", std::chrono::seconds(10)));
    queue_text("A", "A wartet eins");
    queue_text("B", "B wartet");
    queue_text("A", "A wartet zwei");
    stop_turns_at_exit(app_);
    // The quit's stop ends the answer. The bridge's reply to a later line comes after that end: once it is
    // read, the end has been handled, and a text it released would have left the queue by then.
    ASSERT_TRUE(app_.wait_for_event("all-stopped", std::chrono::seconds(10)));
    ASSERT_TRUE(send_bridge_command(app_, "set-mode", "solo").ok());
    ASSERT_TRUE(app_.wait_for_event("mode-changed", std::chrono::seconds(10)));
    EXPECT_FALSE(app_.state<RirovaState>()->lock()->in_flight);
    EXPECT_EQ(messages_sent(), (std::vector<std::string>{"lange Frage"}));
    EXPECT_EQ(questions("A"), std::vector<std::string>{});
    EXPECT_EQ(questions("B"), std::vector<std::string>{});
    EXPECT_EQ(column("SELECT session_id || ':' || content FROM waiting_texts ORDER BY position"),
              (std::vector<std::string>{"A:A wartet eins", "B:B wartet", "A:A wartet zwei"}));
    // nothing typed meanwhile is taken any more
    EXPECT_FALSE(invoke(reg_, app_, "queue_message", {{"sessionId", "A"}, {"message", "zu spät"}}).ok);

    // the next start: the old bridge is gone, the bridge's state begins anew
    ::kill(*bridge_pid(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !bridge_registered(); }));
    *app_.state<RirovaState>()->lock() = RirovaState{};
    restore_kept_queue(app_);
    json a = queue("A")["texts"];
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["content"], "A wartet eins");
    EXPECT_EQ(a[0]["held"], true);
    EXPECT_EQ(a[1]["content"], "A wartet zwei");
    EXPECT_EQ(queue("B")["texts"].size(), 1u);
    // a stop does not discard what waits for the user's own decision, and a new text does not release it
    ASSERT_TRUE(invoke(reg_, app_, "stop_all_agents").ok);
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "neue Frage"}, {"sessionId", "B"}}).ok);
    remember_pid();
    ASSERT_TRUE(wait_until([&] { return app_.state<RirovaState>()->lock()->turns.empty(); }));
    EXPECT_EQ(queue()["texts"].size(), 3u);
    // B's is discarded, A's are sent, in their order, in A
    ASSERT_TRUE(invoke(reg_, app_, "discard_message_queue", {{"sessionId", "B"}}).ok);
    ASSERT_EQ(invoke(reg_, app_, "send_held_messages", {{"sessionId", "A"}}).value, 2);
    ASSERT_TRUE(wait_until([&] { return questions("A").size() == 2 && queue()["texts"].empty(); },
                           std::chrono::seconds(20)));
    ASSERT_TRUE(wait_until([&] { return messages_sent().size() == 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(messages_sent(), (std::vector<std::string>{"lange Frage", "neue Frage", "A wartet eins", "A wartet zwei"}));
    EXPECT_EQ(questions("A"), (std::vector<std::string>{"A wartet eins", "A wartet zwei"}));
    EXPECT_EQ(column("SELECT id FROM waiting_texts"), std::vector<std::string>{});
}

// A text already taken from the queue whose line has not gone out when the app quits: its stored question
// is taken back and the text is kept first.
TEST_F(BridgeQueueTest, ATextOnItsWayAtTheQuitIsKeptAndItsQuestionTakenBack) {
    auto st = app_.state<RirovaState>();
    ASSERT_TRUE(db_unlocked().save_message(
        ChatMessage{"q1", "A", "user", "unterwegs", std::nullopt, std::nullopt, "2026-01-01T00:00:00.000Z"}));
    {
        auto g = st->lock();
        g->in_flight = QueuedText{"q1", "A", "unterwegs", std::nullopt, false};
        g->queue.push_back(QueuedText{"q2", "B", "dahinter", std::string(R"({"id":"p","name":"P"})"), false});
    }
    stop_turns_at_exit(app_);
    EXPECT_EQ(questions("A"), std::vector<std::string>{});
    EXPECT_EQ(column("SELECT id || ':' || session_id || ':' || content || ':' || COALESCE(project, '-') "
                     "FROM waiting_texts ORDER BY position"),
              (std::vector<std::string>{"q1:A:unterwegs:-", R"(q2:B:dahinter:{"id":"p","name":"P"})"}));
    EXPECT_FALSE(st->lock()->in_flight);
    EXPECT_TRUE(st->lock()->closing);
}


// The project is the one the text was typed under: a project chosen while it waited is not its project.
TEST_F(BridgeQueueTest, AWaitingTextGoesOutWithTheProjectItWasTypedUnder) {
    use_real_bridge();
    ::setenv("RIROVA_STANDIN_DELAY_MS", "100", 1);
    exec("CREATE TABLE IF NOT EXISTS sticky_context (key TEXT PRIMARY KEY, value TEXT NOT NULL, priority INTEGER DEFAULT 2, updated_at TEXT NOT NULL);"
         "INSERT INTO sticky_context VALUES ('project:current', '{\"id\":\"p1\",\"name\":\"Erstes\"}', 10, 'x');");
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "erste"}, {"sessionId", "A"}}).ok);
    remember_pid();
    ASSERT_TRUE(app_.wait_for_event("rirova-text", std::chrono::seconds(10)));
    queue_text("A", "wartet");
    exec("UPDATE sticky_context SET value = '{\"id\":\"p2\",\"name\":\"Zweites\"}' WHERE key = 'project:current';");
    ASSERT_TRUE(wait_until([&] { return message_lines().size() == 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "danach"}, {"sessionId", "A"}}).ok);
    ASSERT_TRUE(wait_until([&] { return message_lines().size() == 3; }));
    const auto lines = message_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1]["context"].get<std::string>().find("**Projekt:** Erstes"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1]["context"].get<std::string>().find("Zweites"), std::string::npos) << lines[1];
    // what is sent now goes with the project chosen now
    EXPECT_NE(lines[2]["context"].get<std::string>().find("**Projekt:** Zweites"), std::string::npos) << lines[2];
}


// A stop in one window at the moment a text is sent or queued in the other: the text was typed before the
// sending window heard of the stop (it names the count of stops it knew), and the stop counts for it.
TEST_F(BridgeQueueTest, AStopTheSendingWindowHadNotHeardOfStopsItsText) {
    use_real_bridge();
    ASSERT_TRUE(invoke(reg_, app_, "stop_all_agents").ok);
    json told;
    for (const auto& e : app_.events())
        if (e.name == "agents-stopped") told = e.payload;
    EXPECT_EQ(told["stops"], 1);
    auto late = invoke(reg_, app_, "send_message", {{"message", "vor dem Stopp getippt"}, {"sessionId", "A"}, {"stopsSeen", 0}});
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.value, "Gestoppt, bevor die Nachricht an den Agenten ging");
    auto queued = invoke(reg_, app_, "queue_message", {{"sessionId", "A"}, {"message", "auch"}, {"stopsSeen", 0}});
    EXPECT_FALSE(queued.ok);
    EXPECT_EQ(queue()["texts"], json::array());
    ASSERT_TRUE(invoke(reg_, app_, "send_message", {{"message", "nach dem Stopp"}, {"sessionId", "A"}, {"stopsSeen", 1}}).ok);
    remember_pid();
    ASSERT_TRUE(wait_until([&] { return !messages_sent().empty(); }));
    EXPECT_EQ(messages_sent(), std::vector<std::string>{"nach dem Stopp"});
}

} // namespace
} // namespace velmora::testing
