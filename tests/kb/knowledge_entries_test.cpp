// The knowledge commands that test, search, read and write the knowledge table, on the real server.
#include "kb_fixture.hpp"

#include <fmt/format.h>

namespace velmora::testing {
namespace {

// The ids of the fixture rows (tests/kb/fixture.sql), in insertion order.
enum FixtureId : int64_t { kKolibri = 1, kPelikan, kZitronenfalter, kLavendel, kQuarzuhr, kMondfinsternis };

// Search results wrap each entry as {"entry": ..., "relevance": ...}, while the plain listings
// hold the entries themselves; hits says which shape the list has.
std::vector<int64_t> ids_of(const json& list, bool hits) {
    std::vector<int64_t> out;
    for (const auto& e : list) out.push_back(hits ? e["entry"]["id"].get<int64_t>() : e["id"].get<int64_t>());
    return out;
}

class KnowledgeEntries : public KbTest {};

TEST_F(KnowledgeEntries, ConnectionTestCountsEveryRow) {
    // The test empties the table further down, so it must not work on the shared database.
    use_own_database();
    capture();
    auto r = call("test_knowledge_connection");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "Verbunden! 6 Einträge in der Wissensbasis"); // the archived entry counts too
    // log() also ends the capture, so the output of the second connection test below is not
    // compared.
    EXPECT_EQ(log(), "✅ Wissensbasis verbunden: 6 Einträge\n");
    ASSERT_TRUE(admin("DELETE FROM knowledge").ok());
    EXPECT_EQ(call("test_knowledge_connection").value, "Verbunden! 0 Einträge in der Wissensbasis");
}

TEST_F(KnowledgeEntries, ConnectionFailuresAreTheClientsTextNamingTheServer) {
    const auto& s = KbServer::get();
    const std::string at = " (127.0.0.1:" + s["KB_PORT"] + ")";
    // Kept so that the right password can be put back: the unknown database at the end is reported
    // only after a login that succeeds.
    const std::string pass = s["KB_PASS"];
    ::setenv("RIROVA_MYSQL_PASS", "falsch-geraten-1234", 1);
    const std::string denied_text =
        "Verbindungsfehler: Anmeldung abgelehnt (Benutzer oder Passwort falsch, oder das Konto verlangt TLS, ohne "
        "das die App verbindet): Access denied for user 'velmora'@'127.0.0.1' (using password: YES)" + at;
    auto denied = call("test_knowledge_connection");
    ASSERT_FALSE(denied.ok);
    EXPECT_EQ(denied.value, denied_text);
    // Holds the rule by itself, whatever the expected text above becomes: a password that was
    // tried does not show up in the message.
    EXPECT_EQ(denied.value.get<std::string>().find("falsch-geraten"), std::string::npos);
    EXPECT_EQ(call("get_knowledge_categories").value, denied_text); // every command says what failed

    ::setenv("RIROVA_MYSQL_PASS", pass.c_str(), 1);
    const int closed = closed_port();
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(closed).c_str(), 1);
    // One command that tests the connection and one that reads, to show that both report the
    // failure in the same form. Only the start and the server suffix are compared; the client's
    // own detail in between is left open.
    for (const char* command : {"test_knowledge_connection", "get_recent_knowledge"}) {
        auto down = call(command).value.get<std::string>();
        EXPECT_TRUE(down.starts_with("Verbindungsfehler: Can't connect to server on '127.0.0.1'")) << down;
        EXPECT_TRUE(down.ends_with(" (127.0.0.1:" + std::to_string(closed) + ")")) << down;
    }

    ::setenv("RIROVA_MYSQL_PORT", s["KB_PORT"].c_str(), 1);
    ::setenv("RIROVA_MYSQL_DB", "velmora_gibtsnicht", 1);
    // The port is right again here, so the server is reached and the database name is the only
    // thing left to fail.
    EXPECT_EQ(call("test_knowledge_connection").value, "Verbindungsfehler: Unknown database 'velmora_gibtsnicht'" + at);
}

// "localhost" would make the client take the local socket and drop the port: the connection goes over TCP to
// the port all the same.
TEST_F(KnowledgeEntries, LocalhostReachesTheServerOnItsPort) {
    ::setenv("RIROVA_MYSQL_HOST", "localhost", 1);
    // This success alone would prove little, since a connection over the local socket would
    // succeed as well. The closed port below decides it: a socket connection would ignore the port
    // and still work.
    auto r = call("get_knowledge_categories");
    EXPECT_TRUE(r.ok) << r.value;
    ::setenv("RIROVA_MYSQL_PORT", std::to_string(closed_port()).c_str(), 1);
    auto down = call("get_knowledge_categories").value.get<std::string>();
    EXPECT_TRUE(down.starts_with("Verbindungsfehler: Can't connect to server on 'localhost'")) << down;
}

// With the table gone the connection still succeeds, so the commands fail at their statement and
// carry "Abfragefehler" instead of "Verbindungsfehler". The database name is random for each run
// and is therefore read back from the environment.
TEST_F(KnowledgeEntries, StatementFailuresHaveTheirPrefix) {
    use_own_database(true);
    ASSERT_TRUE(admin("DROP TABLE knowledge").ok());
    const std::string missing =
        fmt::format("Abfragefehler: Table '{}.knowledge' doesn't exist", std::getenv("RIROVA_MYSQL_DB"));
    // Counting, searching, inserting and looking up tool hints each send a statement of their own,
    // and all four must pass on the same text.
    EXPECT_EQ(call("test_knowledge_connection").value, missing);
    EXPECT_EQ(call("search_knowledge", {{"query", "kolibri"}}).value, missing);
    EXPECT_EQ(call("save_knowledge", {{"entry", {{"category", "c"}, {"title", "t"}, {"content", "x"}}}}).value,
              missing);
    EXPECT_EQ(call("get_tool_hints", {{"tool", "Bash"}}).value, missing);
}

TEST_F(KnowledgeEntries, AStatementHeldPastItsLimitEndsThereAndGivesItsConnectionUp) {
    use_own_database();
    const std::string where = fmt::format("{}:{}", std::getenv("RIROVA_MYSQL_HOST"), std::getenv("RIROVA_MYSQL_PORT"));
    // Set only after use_own_database(), so the set-up statements are not held to the half second.
    kb::set_time_limit_cap(std::chrono::milliseconds(500));
    // The server keeps the answer back for longer than the statement's limit, yet shorter than a read
    // time-out; the login with the password works within the limit.
    auto c = kb::connect_knowledge_pool().get();
    ASSERT_TRUE(c.ok()) << c.error();
    // The clock starts after the connection is made, so only the statement is timed. The lower
    // bound shows that the limit was really waited for, with 50 ms of slack. The upper one is half
    // of the 3 s sleep, so it can only be met by giving up before the answer.
    const auto t0 = std::chrono::steady_clock::now();
    auto slow = c->query("SELECT SLEEP(3)", {});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), "keine vollständige Antwort von " + where + " innerhalb von 0,5 s");
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // The answer to SLEEP may still arrive later. On a connection kept open it could be taken for
    // the answer to the next statement, so the connection must refuse further use.
    EXPECT_EQ(c->query("SELECT 1", {}).error(), "Verbindung bereits geschlossen");

    // Through a command: a write that waits for a table another connection holds locked. (The server may
    // still carry it out once the lock goes, as after any connection lost in the middle of a statement.)
    auto holder = kb::connect_knowledge_pool().get();
    // A table lock belongs to its session, so the holder is a connection of its own that stays
    // open while the command runs on another. A lock taken through admin() would not do, as that
    // gives up its connection on return.
    ASSERT_TRUE(holder.ok()) << holder.error();
    ASSERT_TRUE(holder->execute("LOCK TABLES knowledge WRITE", {}).ok());
    const auto t1 = std::chrono::steady_clock::now();
    auto blocked = call("save_knowledge", {{"entry", {{"category", "c"}, {"title", "gesperrt"}, {"content", "x"}}}});
    // This span includes the command's own connect as well as the blocked insert.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1500));
    // The command has returned and blocked holds its text already, so lifting the cap here cannot
    // change the comparison below.
    kb::set_time_limit_cap(std::nullopt);
    EXPECT_EQ(blocked.value, "Abfragefehler: keine vollständige Antwort von " + where + " innerhalb von 0,5 s");
    // Ending the session releases the lock, so the DROP DATABASE in TearDown does not have to wait
    // for it.
    holder->close();
}

// Only reads, so the shared fixture database is enough.
TEST_F(KnowledgeEntries, SearchFindsActiveEntriesByPriorityThenRelevance) {
    capture();
    auto r = call("search_knowledge", {{"query", "quarzuhr kolibri mondfinsternis"}});
    ASSERT_TRUE(r.ok) << r.value;
    // priority 4 before priority 1; the archived entry is not found
    EXPECT_EQ(ids_of(r.value, true), (std::vector<int64_t>{kQuarzuhr, kKolibri}));
    // The score itself depends on the server's full-text index, so the test asks only that it is
    // positive.
    EXPECT_GT(r.value[0]["relevance"].get<double>(), 0.0);
    EXPECT_EQ(log(), "🔍 Wissensbasis-Suche 'quarzuhr kolibri mondfinsternis': 2 Treffer\n");

    const auto& e = r.value[1]["entry"];
    // Comparing the dumped text checks the order of the keys along with the values, and that an
    // unset column comes out as null instead of being left out.
    EXPECT_EQ(e.dump(), json({{"id", kKolibri},
                              {"category", "setup"},
                              {"title", "Kolibri-Server einrichten"},
                              {"content", "Der Kolibri-Server braucht Port 8443 und ein Zertifikat."},
                              {"tags", "kolibri,server,zertifikat"},
                              {"priority", 1},
                              {"status", "active"},
                              {"related_ids", nullptr},
                              {"source", "fixture"},
                              {"created_at", "2024-03-01 10:00:00"},
                              {"updated_at", "2024-03-05 09:30:00"}})
                            .dump());
    EXPECT_EQ(r.value[1].begin().key(), "entry");

    // Quarzuhr matches the words too but is filed under "pattern", so the category filter leaves
    // Kolibri alone.
    EXPECT_EQ(ids_of(call("search_knowledge", {{"query", "quarzuhr kolibri"}, {"category", "setup"}}).value, true),
              (std::vector<int64_t>{kKolibri}));
    EXPECT_EQ(call("search_knowledge", {{"query", "quarzuhr kolibri"}, {"limit", 1}}).value.size(), 1u);
    // A limit of 0 is taken literally and gives an empty list; it means neither "no limit" nor
    // "use the default".
    EXPECT_EQ(call("search_knowledge", {{"query", "quarzuhr"}, {"limit", 0}}).value, json::array());
}

TEST_F(KnowledgeEntries, SearchForIgnoredWordsFindsNothing) {
    capture();
    // An empty query is no error: it gives an empty list and still writes its line with 0 hits.
    EXPECT_EQ(call("search_knowledge", {{"query", ""}}).value, json::array());
    EXPECT_EQ(call("search_knowledge", {{"query", "the of an"}}).value, json::array()); // server stop words
    EXPECT_EQ(call("search_knowledge", {{"query", "mondfinsternis"}}).value, json::array()); // archived only
    EXPECT_EQ(log_lines(log()), (std::vector<std::string>{"🔍 Wissensbasis-Suche '': 0 Treffer",
                                                          "🔍 Wissensbasis-Suche 'the of an': 0 Treffer",
                                                          "🔍 Wissensbasis-Suche 'mondfinsternis': 0 Treffer"}));
}

TEST_F(KnowledgeEntries, QueryTextNeverBecomesSql) {
    // Each value would close its quote and make the condition true if it were pasted into the
    // statement, and rows would come back. Bound as parameters they are plain text. The word
    // kolibri may still match, but no row has that odd category, so the list is empty, and r.ok
    // shows that the statement itself stayed intact.
    auto r = call("search_knowledge", {{"query", "kolibri') OR 1=1 -- "}, {"category", "x' OR '1'='1"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json::array());
}

TEST_F(KnowledgeEntries, RecentEntriesByPriorityThenLastChange) {
    auto all = call("get_recent_knowledge");
    ASSERT_TRUE(all.ok) << all.value;
    // Five of the six fixture rows: the archived Mondfinsternis is left out of this listing.
    EXPECT_EQ(ids_of(all.value, false), (std::vector<int64_t>{kQuarzuhr, kLavendel, kZitronenfalter, kPelikan, kKolibri}));
    // related_ids is a text column, hence "1" in quotes and not a number.
    EXPECT_EQ(all.value[3]["related_ids"], "1");
    EXPECT_EQ(all.value[1]["tags"], nullptr);
    // An explicit null category works like a missing one and filters nothing. The empty string
    // further down is a real filter, which no row meets.
    EXPECT_EQ(ids_of(call("get_recent_knowledge", {{"limit", 2}, {"category", nullptr}}).value, false),
              (std::vector<int64_t>{kQuarzuhr, kLavendel}));
    EXPECT_EQ(ids_of(call("get_recent_knowledge", {{"category", "pattern"}}).value, false),
              (std::vector<int64_t>{kQuarzuhr, kPelikan}));
    EXPECT_EQ(call("get_recent_knowledge", {{"category", ""}}).value, json::array());
    EXPECT_EQ(call("get_recent_knowledge", {{"limit", 0}}).value, json::array());
}

TEST_F(KnowledgeEntries, CategoriesCountActiveEntries) {
    auto r = call("get_knowledge_categories");
    ASSERT_TRUE(r.ok) << r.value;
    // "setup" has one active entry (the archived one does not count); equal counts keep the server's order
    ASSERT_EQ(r.value.size(), 4u);
    // Only "pattern" has two active entries, so its first place is certain. The other three have
    // one each and may come in either order, which is why "setup" is looked up by name below. The
    // dumped text also fixes name before count.
    EXPECT_EQ(r.value[0].dump(), R"({"name":"pattern","count":2})");
    // Starts at 0 so that a missing "setup" fails the comparison instead of passing unnoticed.
    int64_t setup = 0;
    for (const auto& c : r.value)
        if (c["name"] == "setup") setup = c["count"];
    EXPECT_EQ(setup, 1);
}

TEST_F(KnowledgeEntries, OneEntryByIdWhateverItsStatus) {
    // Unlike the search and the listings, the lookup by id does not filter on the status.
    auto r = call("get_knowledge", {{"id", kMondfinsternis}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["status"], "archived");
    // An unknown id gives null as its value, not an error text.
    EXPECT_EQ(call("get_knowledge", {{"id", 999999}}).value, nullptr);
}

TEST_F(KnowledgeEntries, SavedEntryGetsDefaultsAndIsFound) {
    use_own_database();
    capture();
    // status and related_ids are sent on purpose although saving does not take them over: the
    // entry read back below is "active" and has no related ids. tags, priority and source are left
    // out to show their defaults.
    auto r = call("save_knowledge", {{"entry",
                                      {{"category", "pattern"},
                                       {"title", "Seepferdchen-Trick"},
                                       {"content", "Das Seepferdchen merkt sich alles."},
                                       {"status", "ignoriert"},
                                       {"related_ids", "9"}}}});
    ASSERT_TRUE(r.ok) << r.value;
    const int64_t id = r.value;
    EXPECT_EQ(log(), fmt::format("💾 Wissen gespeichert: Seepferdchen-Trick (ID: {})\n", id));
    auto e = call("get_knowledge", {{"id", id}}).value;
    EXPECT_EQ(e["tags"], nullptr);
    EXPECT_EQ(e["priority"], 2);
    EXPECT_EQ(e["source"], nullptr);
    EXPECT_EQ(e["status"], "active");
    EXPECT_EQ(e["related_ids"], nullptr);
    EXPECT_EQ(e["created_at"], e["updated_at"]);
    // The server compares its own clock with the stored time, so the time zone of the test process
    // plays no part. The comparison yields the number 1, which one() returns as text.
    EXPECT_EQ(one("SELECT TIMESTAMPDIFF(SECOND, created_at, NOW()) < 60 FROM knowledge WHERE id = ?", {id}), "1");

    auto hits = call("search_knowledge", {{"query", "seepferdchen"}});
    ASSERT_EQ(hits.value.size(), 1u);
    EXPECT_EQ(hits.value[0]["entry"]["id"], id);

    // The array form, and a priority of 0 stored as given.
    auto a = call("save_knowledge", {{"entry", {"setup", "Null", "Inhalt", "a,b", 0, "Velmora"}}});
    ASSERT_TRUE(a.ok) << a.value;
    auto saved = call("get_knowledge", {{"id", a.value}}).value;
    // A given 0 must not be mistaken for a missing priority, which would become 2. The negative
    // value below is likewise stored unchanged.
    EXPECT_EQ(saved["priority"], 0);
    EXPECT_EQ(saved["tags"], "a,b");
    EXPECT_EQ(saved["source"], "Velmora");
    auto neg = call("save_knowledge", {{"entry", {{"category", "c"}, {"title", "t"}, {"content", "x"}, {"priority", -3}}}});
    EXPECT_EQ(call("get_knowledge", {{"id", neg.value}}).value["priority"], -3);
}

TEST_F(KnowledgeEntries, RowsThatDoNotFitAreReportedNotDropped) {
    use_own_database(true);
    // The column is widened because the stock type could not be relied on to take 5000000000,
    // which is beyond the 2147483647 of a signed 32-bit integer. The row then exists on the server
    // but does not fit the entry it is read into.
    ASSERT_TRUE(admin("ALTER TABLE knowledge MODIFY priority BIGINT NOT NULL").ok());
    ASSERT_TRUE(admin("INSERT INTO knowledge (category, title, content, priority, created_at, updated_at) VALUES "
                      "('c', 't', 'x', 5000000000, NOW(), NOW())")
                    .ok());
    auto r = call("get_recent_knowledge");
    // One such row fails the whole listing; returning the other rows without it would hide the
    // problem.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Ungültige Zeile: priority außerhalb des Wertebereichs (5000000000)");
}

// Every test here writes patterns, so each one starts with an empty knowledge table of its own.
// That way the first call with a hash is sure to create an entry.
class ErrorPatterns : public KbTest {
protected:
    void SetUp() override {
        // The base set-up comes first: it sets the login that use_own_database() connects with,
        // and it would otherwise overwrite the database name chosen there.
        KbTest::SetUp();
        use_own_database(true);
    }
    // count is the total the caller claims. It ends up in the texts and need not match the number
    // of calls made here.
    Reply pattern(const std::string& hash, const std::string& message, int count, const std::string& tool = "Bash") {
        return call("auto_save_error_pattern",
                    {{"errorHash", hash}, {"errorMessage", message}, {"tool", tool}, {"occurrenceCount", count}});
    }
};

TEST_F(ErrorPatterns, CreatedOnceThenEachOccurrenceAppended) {
    capture();
    auto first = pattern("err_1x2y", "Permission denied: /etc/shadow", 3);
    ASSERT_TRUE(first.ok) << first.value;
    const int64_t id = first.value;
    auto e = call("get_knowledge", {{"id", id}}).value;
    EXPECT_EQ(e["category"], "fehler");
    EXPECT_EQ(e["title"], "Auto-Pattern: Permission denied: /etc/shadow Fehler in Bash");
    // The hash stands as a tag of its own at the end, and later calls find the entry again by it.
    // The tool name is in lower case here but unchanged in the title.
    EXPECT_EQ(e["tags"], "auto-pattern,fehler,bash,err_1x2y");
    EXPECT_EQ(e["priority"], 2);
    EXPECT_EQ(e["source"], "auto-pattern");
    EXPECT_EQ(e["content"], "## Automatisch erkanntes Fehler-Pattern\n\n**Tool:** Bash\n**Häufigkeit:** 3x aufgetreten\n"
                            "**Fehlermeldung:**\n```\nPermission denied: /etc/shadow\n```\n\n**Hash:** `err_1x2y`\n\n"
                            "> Dieses Pattern wurde automatisch erstellt nachdem der Fehler 3x aufgetreten ist.\n"
                            "> Bitte Lösung/Workaround ergänzen.");

    // The stored time has whole seconds, so creation and update could fall into the same one.
    // Setting it far back makes the update visible without waiting.
    ASSERT_TRUE(admin("UPDATE knowledge SET updated_at = '2020-01-01 00:00:00' WHERE id = ?", {id}).ok());
    // The message differs on purpose: the hash alone decides which entry is meant, and the new
    // text is not stored.
    auto again = pattern("err_1x2y", "anderer Text", 4);
    EXPECT_EQ(again.value, id);
    auto after = call("get_knowledge", {{"id", id}}).value;
    const std::string content = after["content"];
    // Cutting off the old length leaves only what was appended. The time in the middle changes
    // with each run, so just the start and the end are compared.
    const std::string added = content.substr(e["content"].get<std::string>().size());
    EXPECT_TRUE(added.starts_with("\n\n---\nWeiteres Auftreten: ")) << added;
    EXPECT_TRUE(added.ends_with(" (4x gesamt)")) << added;
    EXPECT_EQ(after["title"], e["title"]);
    EXPECT_EQ(after["tags"], e["tags"]);
    EXPECT_NE(after["updated_at"], "2020-01-01 00:00:00");
    EXPECT_EQ(log_lines(log()), (std::vector<std::string>{fmt::format("🆕 Neues Fehler-Pattern in KB gespeichert: #{} (3x Bash)", id),
                                                          fmt::format("📝 Fehler-Pattern #{} aktualisiert (4x)", id)}));
}

TEST_F(ErrorPatterns, SignatureMustMatchAWholeTag) {
    // The tags of this entry end in "err_abcd", which contains "err_abc" of the next call. A plain
    // substring search would wrongly return this entry there.
    const int64_t longer = pattern("err_abcd", "eins", 3).value;
    // A signature that is only a part of another, or that holds LIKE wildcards, gets a pattern of its own.
    const int64_t shorter = pattern("err_abc", "zwei", 3).value;
    EXPECT_NE(shorter, longer);
    // Read as a LIKE pattern, "err_ab%" would match "err_abcd", and so would "err_a_cd" below, its
    // underscore standing for the b.
    const int64_t wild = pattern("err_ab%", "drei", 3).value;
    EXPECT_NE(wild, longer);
    EXPECT_NE(pattern("err_a_cd", "vier", 3).value, longer);
    // The counterpart to the checks above: the exact hash, wildcard characters included, must
    // still find its own entry.
    EXPECT_EQ(pattern("err_abc", "zwei", 4).value, shorter);
    EXPECT_EQ(pattern("err_ab%", "drei", 4).value, wild);
    // A tool with a comma does not hide the signature at the end.
    const int64_t comma = pattern("err_zz", "fünf", 3, "A,B").value;
    // The comma splits the tool into two tags, but the hash remains a whole tag after them.
    EXPECT_EQ(pattern("err_zz", "fünf", 4, "A,B").value, comma);
}

TEST_F(ErrorPatterns, ChangedCategoryOrStatusStartsANewPattern) {
    const int64_t a = pattern("err_q", "x", 3).value;
    // Only active entries of the category "fehler" are matched, so a pattern marked as done is
    // left alone and the error gets a new entry.
    ASSERT_TRUE(admin("UPDATE knowledge SET status = 'erledigt' WHERE id = ?", {a}).ok());
    const int64_t b = pattern("err_q", "x", 4).value;
    EXPECT_NE(a, b);
    ASSERT_TRUE(admin("UPDATE knowledge SET category = 'pattern' WHERE id = ?", {b}).ok());
    // By now the first entry has another status and the second another category, so neither
    // qualifies and a third is created.
    EXPECT_NE(pattern("err_q", "x", 5).value, b);
}

TEST_F(ErrorPatterns, TitleAndMessageCutAtCharacterBoundaries) {
    // 70 characters of one byte each are cut to the 60 bytes that the title allows.
    const int64_t ascii = pattern("err_a", std::string(70, 'x'), 3).value;
    EXPECT_EQ(call("get_knowledge", {{"id", ascii}}).value["title"],
              "Auto-Pattern: " + std::string(60, 'x') + " Fehler in Bash");
    // bytes 60 and 61 form one character: the title keeps 59 bytes
    const int64_t umlaut = pattern("err_b", std::string(59, 'y') + "ü" + std::string(600, 'z'), 3).value;
    auto e = call("get_knowledge", {{"id", umlaut}}).value;
    EXPECT_EQ(e["title"], "Auto-Pattern: " + std::string(59, 'y') + " Fehler in Bash");
    // The message has 59 + 2 + 600 = 661 bytes and is cut to 500 in the content: 59 + 2 + 439. The
    // code fences on both sides are part of the search text, so a cut one byte off would not be
    // found.
    EXPECT_NE(e["content"].get<std::string>().find("```\n" + std::string(59, 'y') + "ü" + std::string(439, 'z') + "\n```"),
              std::string::npos);
}

} // namespace
} // namespace velmora::testing
