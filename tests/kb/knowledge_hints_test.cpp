// Message, session and tool hints against the real server, with the test's own topic table, knowledge
// session and hint cache; and what a slow, closed or vanished server does to them.
#include "kb_fixture.hpp"

#include <fmt/format.h>

namespace velmora::testing {
namespace {

using kb::HintCache;
using kb::KbSessionState;
using kb::KnowledgeTables;

// A small table of its own keeps the tests independent of the app's real topics. The words
// "vogelhaus" and "nistkasten" point to the topic vogelhaus, and a project name containing
// "garten" adds "kolibri pelikan" to the session search.
KnowledgeTables tables() {
    KnowledgeTables t;
    t.topics = {{"vogelhaus", {"vogelhaus", "nistkasten"}}};
    t.session_phrases = {{"garten", "kolibri pelikan"}};
    return t;
}

// Only the fixed start of the client's message; the tests compare it with starts_with because
// further detail follows.
const std::string kRefused = "Can't connect to server on '127.0.0.1'";

std::vector<std::string> titles_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["title"]);
    return out;
}

// The block of the given fixture rows, as the server returns them (content of up to 300 characters).
std::string block_of(const std::vector<kb::HintRow>& rows) { return kb::render_knowledge_hints(rows); }

// These rows repeat the fixture's ids and texts word for word, because the expected blocks are
// rendered from them. A change to one of these rows in fixture.sql has to be made here as well.
const kb::HintRow kKolibriRow{1, "setup", "Kolibri-Server einrichten", "Der Kolibri-Server braucht Port 8443 und ein Zertifikat.",
                              "kolibri,server,zertifikat"};
const kb::HintRow kPelikanRow{2, "pattern", "Pelikan-Muster für Warteschlangen",
                              "Nachrichten sammeln, dann gebündelt verarbeiten: das Pelikan-Muster.", "pelikan,warteschlange"};
const kb::HintRow kZitronenfalterRow{3, "fehler", "Zitronenfalter-Fehler beim Start",
                                     "Fehler: zitronenfalter konnte die Konfiguration nicht lesen. Workaround: Datei neu anlegen.",
                                     "fehler,zitronenfalter,workaround"};

// The session state lives as long as one test: the calls of send() build on each other, and the
// next test starts from zero.
class MessageHints : public KbTest {
protected:
    // An empty optional covers several cases: the message was not due, nothing new was found, or
    // the server failed. The tests tell them apart by the log and the state.
    std::optional<std::string> send(const std::string& message) { return kb::message_hints(message, tables_, session_); }
    // Returns a copy made under the lock, so a test can look at it while send() goes on changing
    // the session.
    KbSessionState state() { return *session_.lock(); }

    KnowledgeTables tables_ = tables();
    Managed<KbSessionState> session_;
};

TEST_F(MessageHints, DueOnTheFirstAndEveryThirdMessage) {
    capture();
    std::vector<bool> got;
    for (const char* m : {"kolibri", "pelikan", "quarzuhr", "zitronenfalter", "lavendel", "pelikan", "quarzuhr"})
        got.push_back(send(m).has_value());
    // messages 1, 4 and 7 look; 7 finds the one entry of its keywords not shown before (lavendel)
    EXPECT_EQ(got, (std::vector<bool>{true, false, false, true, false, false, true}));
    auto s = state();
    EXPECT_EQ(s.message_count, 7u);
    // Keywords are collected from the messages that do not search as well, and repeated ones are
    // kept once. That is how message 4 finds the entries for messages 2 and 3.
    EXPECT_EQ(s.keywords, (std::vector<std::string>{"kolibri", "pelikan", "quarzuhr", "zitronenfalter", "lavendel"}));
    // One entry from message 1, three from message 4 and one from message 7.
    EXPECT_EQ(s.shown_ids.size(), 5u);
    auto l = log_lines(log());
    // Only the three messages that searched left a line.
    ASSERT_EQ(l.size(), 3u) << log();
    EXPECT_TRUE(l[0].starts_with("🔍 Smart Hints v2 für 'kolibri': 1 Treffer, ")) << l[0];
    // from four keywords on, the query is the last six of the session's keywords
    EXPECT_TRUE(l[1].starts_with("🔍 Smart Hints v2 für 'kolibri pelikan quarzuhr zitronenfa")) << l[1];
    EXPECT_TRUE(l[2].starts_with("🔍 Smart Hints v2 für ")) << l[2];
}

TEST_F(MessageHints, BlockHoldsUnseenRowsInTheServersOrder) {
    auto first = send("kolibri pelikan");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, block_of({kPelikanRow, kKolibriRow})); // priority 2 before 1
    // Fillers: they bring the count to 3, so that the next message is due again.
    send("zwei");
    send("drei");
    // message 4: the session's keywords find the two entries shown already and nothing else
    EXPECT_EQ(send("vier"), std::nullopt);
    EXPECT_EQ(state().shown_ids, (std::vector<int64_t>{2, 1}));
}

TEST_F(MessageHints, ProjectChangeStartsCountingAgainAndPrefersItsTags) {
    // The inserted row gets id 7, after the six fixture rows; the expected block and shown_ids
    // rely on that.
    use_own_database();
    ASSERT_TRUE(admin("INSERT INTO knowledge (category, title, content, tags, priority, status, created_at, updated_at) "
                      "VALUES ('projekt', 'Vogelhaus bauen', 'Nistkasten aus Lärchenholz, kolibri geeignet.', 'vogelhaus', 1, "
                      "'active', NOW(), NOW())")
                    .ok());
    capture();
    send("kolibri");
    send("noch was");
    // Would be message 3 and not due, but "Nistkasten" belongs to the topic vogelhaus. The change
    // of project starts the count again, so the message counts as the first and searches.
    auto third = send("Der Nistkasten mit Pelikan");
    ASSERT_TRUE(third); // the project change made this message 1 of the project
    // the entry tagged with the topic comes first although its priority is the lowest; entries shown before
    // the change may be shown again
    EXPECT_TRUE(third->starts_with("<knowledge-hints>\nRelevante KB-Einträge (3 Treffer):\n\n**#7** [projekt] Vogelhaus bauen"))
        << *third;
    auto s = state();
    EXPECT_EQ(s.project, "vogelhaus");
    EXPECT_EQ(s.message_count, 1u);
    // Entry 1 had been shown for the first message and appears again, so the list was emptied by
    // the change. The keywords were not: "kolibri" from before is still in front.
    EXPECT_EQ(s.shown_ids, (std::vector<int64_t>{7, 2, 1}));
    EXPECT_EQ(s.keywords, (std::vector<std::string>{"kolibri", "vogelhaus", "nistkasten", "pelikan"}));
    // The query "kolibri vogelhaus nistkasten pelikan" has 36 bytes. With a blank and the first
    // three letters of the added topic the logged text reaches its 40 bytes.
    auto l = log_lines(log());
    EXPECT_NE(std::find(l.begin(), l.end(), "🔀 Projekt-Wechsel erkannt: None → vogelhaus — Reset Hints"), l.end()) << log();
    // the search text is the query and the topic, logged cut to 40 bytes
    EXPECT_TRUE(l.back().starts_with("🔍 Smart Hints v2 für 'kolibri vogelhaus nistkasten pelikan vog': 3 Treffer, "))
        << l.back();
}

TEST_F(MessageHints, MessageWithoutKeywordsSearchesItsOwnText) {
    capture();
    EXPECT_EQ(send("ok"), std::nullopt); // searched "ok": nothing found, nothing written
    // A search without hits writes no line here, whereas the session hints log "keine Treffer".
    EXPECT_EQ(log(), "");
    EXPECT_EQ(state().message_count, 1u);
}

TEST_F(MessageHints, SlowClosedAndVanishedServers) {
    // Must stay in scope while the message is sent: the connection has to find a listener that
    // keeps silent, not a closed port.
    SilentListener silent;
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(silent.port()).c_str(), 1);
    capture();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send("kolibri"), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The wait has to come from the 3 s limit: the lower bound rules out an immediate refusal, the
    // upper one a longer time-out of the client.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::milliseconds(4500));
    // These two are not due, so they neither wait nor log. The fourth message is the next to
    // search, by then against the closed port.
    send("zwei");
    send("drei");
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(closed_port()).c_str(), 1);
    EXPECT_EQ(send("vier"), std::nullopt);
    auto l = log_lines(log());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "⚠️ KB-Hints: DB-Timeout (3s)");
    EXPECT_TRUE(l[1].starts_with("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: " + kRefused)) << l[1];
    EXPECT_EQ(state().message_count, 4u); // failed messages still count
}

TEST_F(MessageHints, FailingStatementIsIgnored) {
    use_own_database(true);
    ASSERT_TRUE(admin("DROP TABLE knowledge").ok());
    capture();
    // A failed statement costs the message its hints and leaves a warning, but no error reaches
    // the caller. The session hints below treat the same failure differently.
    EXPECT_EQ(send("kolibri"), std::nullopt);
    EXPECT_EQ(log(), fmt::format("⚠️ KB-Hints Fehler (ignoriert): Table '{}.knowledge' doesn't exist\n",
                                 std::getenv("RIROVA_MYSQL_DB")));
}

// The cache reads its time from now_, so a test can let entries expire by moving now_ forward.
// now_ is declared before cache_ and is therefore already set when the cache is built.
class SessionHints : public KbTest {
protected:
    Result<std::string> hints(const std::optional<std::string>& project) {
        return kb::session_hints(project, tables_, cache_);
    }
    KnowledgeTables tables_ = tables();
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    HintCache cache_{[this] { return now_; }};
};

TEST_F(SessionHints, FixedPhraseAloneThenFromTheCache) {
    capture();
    auto r = hints(std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, block_of({kZitronenfalterRow}));
    // The cache key is the complete search text followed by ":5".
    EXPECT_EQ(cache_.lookup("fehler workaround aktiv:5"), *r);
    // The second call returns the same block, but its log shows a cache hit in place of a query.
    auto again = hints(std::nullopt);
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(log_lines(log()),
              (std::vector<std::string>{"📋 Proaktive KB-Abfrage: 'fehler workaround aktiv'",
                                        fmt::format("🔍 KB-Hints für 'fehler workaround aktiv': 1 Treffer, {} Bytes (cached)",
                                                    r->size()),
                                        "📋 Proaktive KB-Abfrage: 'fehler workaround aktiv'",
                                        "⚡ KB-Cache HIT für 'fehler workaround aktiv'"}));
}

TEST_F(SessionHints, ProjectNameAndItsPhrases) {
    // "Garten" is recognised inside the longer name despite its capital letter. The search text is
    // the name, then the matching phrase, then the fixed phrase, as the key below shows.
    auto r = hints("Mein Garten");
    ASSERT_TRUE(r.ok()) << r.error();
    // by priority, then relevance (zitronenfalter holds "fehler" three times and "workaround" twice)
    EXPECT_EQ(*r, block_of({kZitronenfalterRow, kPelikanRow, kKolibriRow}));
    EXPECT_TRUE(cache_.lookup("Mein Garten kolibri pelikan fehler workaround aktiv:5").has_value());
    // An empty name is not the same as no name: it is joined like any other, so it gets a cache
    // entry separate from that of the fixed phrase alone.
    EXPECT_TRUE(hints("").ok());
    EXPECT_TRUE(cache_.lookup(" fehler workaround aktiv:5").has_value()); // an empty name leaves a leading blank
}

TEST_F(SessionHints, EmptyAnswerIsCachedFailuresAreNot) {
    use_own_database(true);
    capture();
    EXPECT_EQ(*hints(std::nullopt), "");
    // The lookup yields an empty text and not an empty optional, so "nothing found" counts as a
    // remembered answer.
    EXPECT_EQ(cache_.lookup("fehler workaround aktiv:5"), "");
    now_ += std::chrono::seconds(60); // expired: the next call asks the server again
    ASSERT_TRUE(admin("DROP TABLE knowledge").ok());
    // A failing statement is returned as an error, while the failed connection further down gives
    // an empty text and only logs.
    auto failed = hints(std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              fmt::format("Abfragefehler: Table '{}.knowledge' doesn't exist", std::getenv("RIROVA_MYSQL_DB")));
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(closed_port()).c_str(), 1);
    // The other name gives another key, so this call cannot be answered from the cache and has to
    // try the closed port.
    EXPECT_EQ(*hints("anders"), "");
    // The expired answer still counts towards the size, and neither failure added an entry.
    EXPECT_EQ(cache_.size(), 1u); // only the first answer
    auto l = log_lines(log());
    // Two lines from the first call, one from the failed statement, which reports only through its
    // result, and two from the refused connection.
    ASSERT_EQ(l.size(), 5u) << log();
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 4),
              (std::vector<std::string>{"📋 Proaktive KB-Abfrage: 'fehler workaround aktiv'",
                                        "🔍 KB-Hints für 'fehler workaround aktiv': keine Treffer",
                                        "📋 Proaktive KB-Abfrage: 'fehler workaround aktiv'",
                                        "📋 Proaktive KB-Abfrage: 'anders fehler workaround aktiv'"}));
    EXPECT_TRUE(l[4].starts_with("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: " + kRefused)) << l[4];
}

TEST_F(SessionHints, SilentServerTimesOutAndIsNotCached) {
    SilentListener silent;
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(silent.port()).c_str(), 1);
    capture();
    EXPECT_EQ(*hints(std::nullopt), "");
    // If the empty text were stored after a time-out, the hints would stay empty for a while even
    // once the server answers again.
    EXPECT_EQ(cache_.size(), 0u);
    EXPECT_EQ(log_lines(log()).back(), "⚠️ KB-Hints: DB-Timeout (3s)");
}

// The commands use the process-wide cache: the block is kept, and invalidating drops it.
TEST_F(SessionHints, CommandsShareTheProcessCache) {
    // The process-wide cache outlives a single test, so it is emptied first; left-over entries
    // would spoil the count checked below.
    call("invalidate_kb_cache");
    auto r = call("get_session_hints", {{"projectName", nullptr}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, block_of({kZitronenfalterRow}));
    // A missing projectName and an explicit null lead to the same key, which is why only one entry
    // is deleted afterwards.
    EXPECT_EQ(call("get_session_hints").value, r.value);
    EXPECT_EQ(call("invalidate_kb_cache").value, "1 Cache-Eintraege geloescht");
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(closed_port()).c_str(), 1);
    // The server is out of reach now, so a block still in the cache would show up here. The empty
    // text proves that it was dropped.
    EXPECT_EQ(call("get_session_hints").value, ""); // a failed connection gives the empty text
}

class ToolHints : public KbTest {};

TEST_F(ToolHints, EntriesAndBlock) {
    use_own_database();
    // The three rows share priority 2 and differ in their change dates, 1 to 3 May, so the date
    // alone decides their order: the last one inserted comes first.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(admin("INSERT INTO knowledge (category, title, content, tags, priority, status, created_at, updated_at) "
                          "VALUES ('setup', ?, 'Git-Hooks einrichten', 'git', 2, 'active', NOW(), ?)",
                          {fmt::format("Git-Hinweis {}", i), fmt::format("2024-05-0{} 00:00:00", i + 1)})
                        .ok());
    capture();
    auto r = call("get_tool_hints", {{"tool", "Bash"}, {"command", "git status"}});
    ASSERT_TRUE(r.ok) << r.value;
    // priority first, then the latest change; at most three
    EXPECT_EQ(titles_of(r.value), (std::vector<std::string>{"Git-Hinweis 2", "Git-Hinweis 1", "Git-Hinweis 0"}));
    // The hints are whole entries with all 11 fields, from id to updated_at, not only the parts
    // shown in the block.
    EXPECT_EQ(r.value[0].size(), 11u);
    EXPECT_EQ(log(), R"(💡 3 Wissens-Hints geladen für Tool 'Bash': ["Git-Hinweis 2", "Git-Hinweis 1", "Git-Hinweis 0"])"
                     "\n");
    // The word "quarzuhr" occurs only in the context, so the hit shows that the context is
    // searched too. log() has ended the capture, so this call's output is not checked.
    auto f = call("format_tool_hints", {{"tool", "Read"}, {"command", "/a/b.txt"}, {"context", "quarzuhr einbauen"}});
    EXPECT_EQ(f.value, "<knowledge-hints>\nRelevante Informationen für Read:\n\n**Quarzuhr-Zeitstempel** (pattern)\n"
                       "Zeitstempel immer mit Quarzuhr-Genauigkeit speichern.\n</knowledge-hints>");
}

TEST_F(ToolHints, NothingFoundAndFailures) {
    capture();
    EXPECT_EQ(call("get_tool_hints", {{"tool", "Grep"}}).value, json::array());
    EXPECT_EQ(call("format_tool_hints", {{"tool", "Grep"}, {"command", nullptr}}).value, "");
    // Neither call found anything, and unlike the knowledge search no line reports 0 hits.
    EXPECT_EQ(log(), "");
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(closed_port()).c_str(), 1);
    // Here a failed connection is an error with its prefix, whereas get_session_hints answers it
    // with an empty text.
    auto failed = call("get_tool_hints", {{"tool", "Bash"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("Verbindungsfehler: " + kRefused)) << failed.value;
}

} // namespace
} // namespace velmora::testing
