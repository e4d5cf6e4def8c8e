// Messages and compaction through the real dispatcher on a real database file.
#include "store_fixture.hpp"

using namespace velmora;
using velmora::testing::StdoutCapture;
using velmora::testing::StoreTest;

namespace {

// Sends the message commands by name through the inherited ok and fails and checks both the
// replies and the rows behind them. SetUp adds two sessions, because a message row must name an
// existing one. The tests build a message with msg or store a numbered run with save_n, act on it,
// and read the result back with load. Where a reply cannot show the effect, they look into the
// table with scalar or change it with exec. Every test has its own database file, so nothing
// carries over from one test to the next.
class MessagesTest : public StoreTest {
protected:
    // The base SetUp must come first: it opens the database that exec needs and registers the
    // commands.
    void SetUp() override {
        StoreTest::SetUp();
        exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 'c', 'u'),"
             "('s2', 't', 'c', 'u')");
    }
    // The second is an offset from 10:00:00 that also picks the role: 65 gives 10:01:05.000Z and,
    // being odd, "assistant". Zero padding makes text order equal time order; keep offsets below
    // 3600, or the minute field passes 59.
    json msg(const std::string& id, const std::string& content, int second, const std::string& session = "s1") {
        return {{"id", id},           {"session_id", session}, {"role", second % 2 ? "assistant" : "user"},
                {"content", content}, {"model", nullptr},      {"agent_id", nullptr},
                {"timestamp", fmt::format("2026-03-01T10:{:02}:{:02}.000Z", second / 60, second % 60)}};
    }
    // Ids run from s1-000 upwards, and the index is also the time offset. A second call starts at
    // 0 again and replaces rows of the same id, so save_n(10) followed by save_n(35) leaves 35
    // messages, not 45.
    void save_n(int n, const std::string& session = "s1") {
        for (int i = 0; i < n; ++i) ok("save_message", {{"message", msg(fmt::format("{}-{:03}", session, i),
                                                                         fmt::format("Nachricht {}", i), i, session)}});
    }
    json load(const std::string& session = "s1") { return ok("load_messages", {{"sessionId", session}}); }
};

} // namespace

TEST_F(MessagesTest, SaveReplacesByIdAndLoadReturnsTimeOrder) {
    json later = msg("b", "zweite", 5);
    json earlier = msg("a", "erste", 1);
    earlier.erase("model"); // missing optional
    later["model"] = "orion";
    later["agent_id"] = "agent-7";
    // The later message is stored first, so the order checked below cannot come from the order of
    // saving.
    ok("save_message", {{"message", later}});
    ok("save_message", {{"message", earlier}});
    json got = load();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], "a");
    EXPECT_EQ(got[0]["model"], nullptr);
    EXPECT_EQ(got[1], later);
    std::vector<std::string> keys;
    for (auto& [k, v] : got[0].items()) keys.push_back(k);
    // The expected list is not alphabetical, so it holds only while the reply writes its fields in
    // this order and the json type keeps it.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "role", "content", "model", "agent_id", "timestamp"}));

    later["content"] = "geändert";
    ok("save_message", {{"message", later}});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "2");
    EXPECT_EQ(load()[1]["content"], "geändert");

    // A session without messages and an unknown session both load as an empty list, not as an
    // error.
    EXPECT_EQ(load("s2"), json::array());
    EXPECT_EQ(load("no-such-session"), json::array());
    EXPECT_EQ(ok("clear_messages", {{"sessionId", "no-such-session"}}), nullptr);
    EXPECT_EQ(ok("clear_messages", {{"sessionId", "s1"}}), nullptr);
    EXPECT_EQ(load(), json::array());
}

TEST_F(MessagesTest, SaveMessageArgumentErrorsAndForeignKey) {
    const std::string prefix = "invalid args `message` for command `save_message`: ";
    json no_ts = msg("a", "x", 0);
    no_ts.erase("timestamp");
    json num_content = msg("a", "x", 0);
    num_content["content"] = 5;
    // The positional form: values in field order, with the two nulls standing for model and
    // agent_id.
    json arr = json::array({"a", "s1", "user", "hi", nullptr, nullptr, "2026-03-01T10:00:00.000Z"});
    json short_arr = json::array({"a", "s1"});

    EXPECT_EQ(fails("save_message", {{"message", no_ts}}), prefix + "missing field `timestamp`");
    EXPECT_EQ(fails("save_message", {{"message", num_content}}),
              prefix + "invalid type: integer `5`, expected a string");
    EXPECT_EQ(fails("save_message", {{"message", short_arr}}),
              prefix + "invalid length 2, expected struct ChatMessage with 7 elements");
    EXPECT_EQ(fails("save_message", {{"message", 1}}), prefix + "invalid type: integer `1`, expected struct ChatMessage");
    // Sent as text because call_text parses with KeepBoth, which leaves both content keys for the
    // command to refuse.
    auto dup = call_text("save_message", R"({"message": {"id":"a","session_id":"s1","role":"user","content":"x",
                                              "content":"y","timestamp":"t"}})");
    EXPECT_FALSE(dup.ok);
    EXPECT_EQ(dup.value, prefix + "duplicate field `content`");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    // The command's own argument is camelCase while the fields inside a message are snake_case;
    // the reply reports the missing key, not the stray one.
    EXPECT_EQ(fails("load_messages", {{"session_id", "s1"}}),
              "invalid args `sessionId` for command `load_messages`: command load_messages missing required key "
              "sessionId");

    EXPECT_EQ(ok("save_message", {{"message", arr}}), nullptr);
    EXPECT_EQ(load()[0]["content"], "hi");

    // The arguments are well formed, so the refusal comes from SQLite and carries its bare text
    // without the argument prefix.
    EXPECT_EQ(fails("save_message", {{"message", msg("z", "x", 0, "no-such-session")}}), "FOREIGN KEY constraint failed");

    // Removing a session row by any means takes its messages with it.
    save_n(2, "s2");
    // Plain SQL with no command involved, so the messages can only be removed by the database
    // itself.
    exec("DELETE FROM sessions WHERE id = 's2'");
    EXPECT_EQ(load("s2"), json::array());
}

TEST_F(MessagesTest, LoadWithALimitGivesTheLastMessagesAndTheTotal) {
    save_n(5);
    // three messages of one time: the last ones of the whole list are the last ones of the limited list too
    for (const char* id : {"t1", "t2", "t3"}) {
        // Offset 9 puts all three after the five numbered messages, which end at offset 4.
        json m = msg(id, id, 9);
        ok("save_message", {{"message", m}});
    }
    // Messages of another session must not enter the total, which stays 5 + 3 = 8.
    save_n(2, "s2");
    const json all = load();
    ASSERT_EQ(all.size(), 8u);
    // Expected values are cut from the unlimited reply, so both forms must break ties alike. A
    // limit of 2 falls inside the three equal times; 4 takes all three and s1-004.
    const auto tail = [&](size_t n) { return json(std::vector<json>(all.end() - static_cast<long>(n), all.end())); };
    struct Case {
        const char* name;
        json limit;
        json messages;
        uint64_t total;
    };
    const Case cases[] = {
        {"fewer than stored", 2, tail(2), 8},
        {"across equal times", 4, tail(4), 8},
        {"more than stored", 50, all, 8},
        {"none", 0, json::array(), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json got = ok("load_messages", {{"sessionId", "s1"}, {"limit", c.limit}});
        // With a limit the reply is an object, and its total counts the whole session, not the
        // messages returned.
        EXPECT_EQ(got, (json{{"messages", c.messages}, {"total", c.total}}));
    }
    EXPECT_EQ(ok("load_messages", {{"sessionId", "no-such-session"}, {"limit", 5}}),
              (json{{"messages", json::array()}, {"total", 0}}));
    // a null limit is no limit: the reply is the plain list
    EXPECT_EQ(ok("load_messages", {{"sessionId", "s1"}, {"limit", nullptr}}), all);
    // rfind from position 0 can match only at the start, so only the beginning of the message is
    // fixed here.
    EXPECT_EQ(fails("load_messages", {{"sessionId", "s1"}, {"limit", -1}}).rfind("invalid args `limit` for command `load_messages`: invalid ", 0), 0u);
}

TEST_F(MessagesTest, CompactionKeepsTheNewestAndFoldsTheRestIntoOneSummary) {
    save_n(10);
    {
        // Ten messages are within the default for a missing or null keepLast, and keepLast equal
        // to the count folds nothing either. The block ends the capture, since gtest allows only
        // one stdout capture at a time.
        StdoutCapture cap;
        EXPECT_EQ(ok("compact_session", {{"sessionId", "s1"}}), 0);
        EXPECT_EQ(ok("compact_session", {{"sessionId", "s1"}, {"keepLast", nullptr}}), 0);
        EXPECT_EQ(ok("compact_session", {{"sessionId", "s1"}, {"keepLast", 10}}), 0);
        EXPECT_EQ(cap.text(), "");
    }
    save_n(35);
    std::string out;
    {
        StdoutCapture cap;
        // The reply is the number of messages folded: 35 stored less 30 kept.
        EXPECT_EQ(ok("compact_session", {{"sessionId", "s1"}, {"keepLast", 30}}), 5);
        out = cap.text();
    }
    EXPECT_EQ(out, "📦 Session s1 kompaktiert: 5 Nachrichten zusammengefasst\n");
    json got = load();
    ASSERT_EQ(got.size(), 31u);
    const json& summary = got[0];
    EXPECT_EQ(summary["role"], "system");
    EXPECT_EQ(summary["model"], nullptr);
    EXPECT_EQ(summary["agent_id"], nullptr);
    // The epoch sorts before the messages' own times, which keeps the summary at the head of the
    // list.
    EXPECT_EQ(summary["timestamp"], "1970-01-01T00:00:00Z");
    EXPECT_EQ(summary["id"].get<std::string>().size(), 36u);
    // Each entry is the role in brackets and the content, oldest first, with a rule between
    // entries but none after the last.
    EXPECT_EQ(summary["content"],
              "📦 **Kompaktierter Kontext** (5 Nachrichten)\n\n"
              "[user] Nachricht 0\n\n---\n\n[assistant] Nachricht 1\n\n---\n\n[user] Nachricht 2\n\n---\n\n"
              "[assistant] Nachricht 3\n\n---\n\n[user] Nachricht 4");
    EXPECT_EQ(got[1]["id"], "s1-005");

    // The next compaction folds the earlier summary first, like any other message (it is under 200 bytes,
    // so it stands whole).
    EXPECT_EQ(ok("compact_session", {{"sessionId", "s1"}, {"keepLast", 29}}), 2);
    // There were 31 rows, so keeping 29 folded two: the first summary and s1-005.
    std::string second = load()[0]["content"];
    const std::string head = "📦 **Kompaktierter Kontext** (2 Nachrichten)\n\n[system] 📦 **Kompaktierter Kontext** (5 Nachrichten)";
    EXPECT_EQ(second.rfind(head, 0), 0u) << second;
    EXPECT_NE(second.find("[user] Nachricht 4\n\n---\n\n[assistant] Nachricht 5"), std::string::npos) << second;

    // keepLast 0 folds everything, the other session stays untouched.
    save_n(3, "s2");
    // The new summary and the 29 kept messages make 30 rows, and all of them go into one.
    EXPECT_EQ(ok("compact_session", {{"sessionId", "s1"}, {"keepLast", 0}}), 30);
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(load("s2").size(), 3u);

    // A negative whole number is the right type with a wrong value, a fraction is the wrong type,
    // so the two wordings differ.
    EXPECT_EQ(fails("compact_session", {{"sessionId", "s1"}, {"keepLast", -1}}),
              "invalid args `keepLast` for command `compact_session`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(fails("compact_session", {{"sessionId", "s1"}, {"keepLast", 2.5}}),
              "invalid args `keepLast` for command `compact_session`: invalid type: floating point `2.5`, expected u64");
}

TEST_F(MessagesTest, CompactionCutsLongContentAtACharacterBoundary) {
    struct Row {
        const char* name;
        std::string content;
        std::string entry;
    };
    // In UTF-8 "ä" takes bytes 200 and 201 here, so a cut at 200 would split it and the text ends
    // at 199. The euro sign takes bytes 199 to 201 after 198 letters, so that cut falls back to
    // 198.
    const std::string a199(199, 'a');
    const Row rows[] = {
        {"exactly 200 bytes", std::string(200, 'x'), std::string(200, 'x')},
        {"201 bytes", std::string(201, 'y'), std::string(200, 'y') + "..."},
        {"umlaut across the cut", a199 + "ä", a199 + "..."},
        {"euro sign across the cut", std::string(198, 'b') + "€z", std::string(198, 'b') + "..."},
    };
    int i = 0;
    for (const auto& r : rows) {
        // Also removes the summary left by the previous row, so load()[0] is this row's own.
        ok("clear_messages", {{"sessionId", "s1"}});
        ok("save_message", {{"message", msg(fmt::format("m{}", i++), r.content, 0)}});
        ok("save_message", {{"message", msg(fmt::format("m{}", i++), "neu", 1)}});
        ASSERT_EQ(ok("compact_session", {{"sessionId", "s1"}, {"keepLast", 1}}), 1) << r.name;
        EXPECT_EQ(load()[0]["content"], "📦 **Kompaktierter Kontext** (1 Nachrichten)\n\n[user] " + r.entry) << r.name;
    }
}

TEST_F(MessagesTest, FailedSummaryInsertLeavesTheFoldedMessagesInPlace) {
    save_n(5);
    // Only the summary has the role "system", so the trigger breaks compaction at that insert and
    // lets ordinary messages through.
    exec("CREATE TRIGGER refuse_summaries BEFORE INSERT ON messages WHEN NEW.role = 'system' "
         "BEGIN SELECT RAISE(ABORT, 'Zusammenfassung verweigert'); END;");
    {
        StdoutCapture cap;
        EXPECT_EQ(fails("compact_session", {{"sessionId", "s1"}, {"keepLast", 2}}), "Zusammenfassung verweigert");
        EXPECT_EQ(cap.text(), "");
    }
    json got = load();
    // All five are still there, so a failed compaction must leave no deletion behind, whatever the
    // order of its steps.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]["id"], "s1-000");
    // The connection is usable afterwards and not left inside a transaction.
    exec("DROP TRIGGER refuse_summaries");
    EXPECT_EQ(ok("compact_session", {{"sessionId", "s1"}, {"keepLast", 2}}), 3);
    // The summary and the two kept messages.
    EXPECT_EQ(load().size(), 3u);
}
