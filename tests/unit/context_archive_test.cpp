// The compaction archive: extraction from the messages, storing, and reading it back as project context.
#include <gtest/gtest.h>

#include "context_fixture.hpp"

using namespace velmora;
using velmora::testing::ContextDbTest;

namespace {

// The archive is followed from message text to finished project context. The extraction tests call
// extract_archive directly and need no database. The ContextDbTest cases run the commands by name
// and then read the tables to see what was stored. ProjectContextTest goes the other way: it
// writes archive rows itself, damaged ones included, and checks what the reading commands make of
// them. Tests that look into the tables take the database lock after the commands have returned.
json msg(const std::string& content, const std::string& role = "assistant") {
    return json{{"role", role}, {"content", content}};
}

// A failed extraction is reported here and yields an empty entry, so the caller's comparison still
// runs instead of reading a value that is not there.
CompactingArchiveEntry extract(const json& messages) {
    auto r = extract_archive("s1", messages.dump(), "2026-01-01T10:00:00+01:00");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : CompactingArchiveEntry{};
}

// Also checks what is the same for every extracted decision, the topic "Architektur" and the
// absent reason, so the tests need to compare just the texts.
std::vector<std::string> decision_texts(const CompactingArchiveEntry& e) {
    std::vector<std::string> out;
    for (const auto& d : e.decisions) {
        EXPECT_EQ(d.topic, "Architektur");
        EXPECT_FALSE(d.reason.has_value());
        out.push_back(d.decision);
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(ArchiveExtraction, DecisionsNeedATriggerAndStopAtTheThirdMatchingLine) {
    // The line words alone are not a trigger.
    EXPECT_EQ(decision_texts(extract(json::array({msg("Wir sollten das nehmen.\nIch denke, ich verwende X.")}))),
              Texts{});
    // Five matching lines: only the first three count, and the short one among them still counts.
    auto e = extract(json::array({msg("Wir nehmen SQLite dafür.\nnehmen\nDann nehmen wir WAL.\n"
                                      "Ich verwende Boost.Asio.\nEntscheidung: fertig")}));
    // The lines with SQLite, "nehmen" and WAL use up the three places. "nehmen" is too short to be
    // stored but still takes one, so two texts remain and the Boost.Asio line is not reached.
    EXPECT_EQ(decision_texts(e), (Texts{"Wir nehmen SQLite dafür.", "Dann nehmen wir WAL."}));
    e = extract(json::array({msg("Entscheidung: GTK 3\nirgendwas anderes\nWir verwenden Svelte")}));
    // A line that does not match takes no place, so the one after it is still found.
    EXPECT_EQ(decision_texts(e), (Texts{"Entscheidung: GTK 3", "Wir verwenden Svelte"}));
}

TEST(ArchiveExtraction, LineLimitsAreMeasuredBeforeTrimming) {
    // "Wir nehmen " has 11 bytes, and 188 more make 199, the longest line that is accepted.
    const std::string pad188(188, 'x');
    // Each line has its own message, which keeps the limit of three matching lines per message out
    // of this test.
    auto e = extract(json::array({
        msg("Wir nehmen"),                   // 10 bytes: too short
        msg("Wir nehmen."),                  // 11 bytes
        msg("Wir nehmen " + pad188),         // 199 bytes
        msg("Wir nehmen " + pad188 + "y"),   // 200 bytes: too long
        msg("Wir nehmen\r\nweiter"),         // 10 bytes once the line ending is gone
        msg(" Wir nehmen\t\nweiter"),        // 12 bytes with its blanks, stored trimmed
        msg("\u3000Wir nehmen\u00a0"),       // Unicode white space is trimmed too
    }));
    // Lines of 11 to 199 bytes pass. The last two entries look too short at 10 bytes, but they
    // were measured with their white space and trimmed afterwards.
    EXPECT_EQ(decision_texts(e), (Texts{"Wir nehmen.", "Wir nehmen " + pad188, "Wir nehmen", "Wir nehmen"}));

    e = extract(json::array({
        msg("TODO."),                        // 5 bytes
        msg("TODO:x"),                       // 6 bytes
        msg("  TODO"),                       // 6 bytes with the indentation
        msg("FIXME " + std::string(193, 'f')),       // 199 bytes
        msg("FIXME " + std::string(194, 'f')),       // 200 bytes
        msg("erst\nFIXME bitte\r\n"),
    }));
    EXPECT_EQ(e.open_questions, (Texts{"TODO:x", "TODO", "FIXME " + std::string(193, 'f'), "FIXME bitte"}));
}

TEST(ArchiveExtraction, OpenQuestionsStopAtFivePerMessageAndAreNotDeduplicated) {
    std::string seven;
    for (int i = 1; i <= 7; ++i) seven += "TODO Punkt " + std::to_string(i) + "\n";
    // The second message repeats a question under the role "user": it is kept, so neither the role
    // nor the repetition matters, and the limit of five starts again.
    auto e = extract(json::array({msg(seven), msg("TODO Punkt 1", "user")}));
    EXPECT_EQ(e.open_questions,
              (Texts{"TODO Punkt 1", "TODO Punkt 2", "TODO Punkt 3", "TODO Punkt 4", "TODO Punkt 5", "TODO Punkt 1"}));
}

TEST(ArchiveExtraction, FileWords) {
    // 4 bytes for "src/", 91 letters and 4 for ".cpp" make 99. One letter more is already too long
    // for a file word.
    const std::string w99 = "src/" + std::string(91, 'a') + ".cpp"; // 99 bytes
    const std::string w100 = "src/" + std::string(92, 'a') + ".cpp";
    auto e = extract(json::array({
        msg("Siehe `src/main.cpp` und (docs/a.md), sowie \"x/y.z\" und 'q/r.s'."),
        msg("a/b hat keinen Punkt, README.md keinen Schrägstrich; " + w99 + " " + w100),
        msg("nochmal src/main.cpp\tund\u00a0lib/x.hpp:"),
        json{{"role", "user"}, {"content", 5}},
        json::array({"not/an.object"}),
        json{{"role", "user"}},
    }));
    // A word needs both a slash and a dot. Brackets and quotes are stripped from its ends until
    // another character comes up, so "(docs/a.md)," keeps its tail because the comma stands last.
    // The no-break space separates words, the repeated src/main.cpp is listed once, and messages
    // without a text content are passed over without an error.
    EXPECT_EQ(e.mentioned_files,
              (Texts{"src/main.cpp", "docs/a.md),", "x/y.z", "q/r.s'.", w99, "lib/x.hpp:"}));
    EXPECT_TRUE(e.key_insights.empty());
    EXPECT_TRUE(e.mentioned_tools.empty());
}

TEST(ArchiveExtraction, UnreadableMessagesGiveTheReadersText) {
    struct Row {
        const char* input;
        const char* error;
    } rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"  \n  ]", "expected value at line 2 column 3"},
        {"[{\"content\": \"a\"},", "EOF while parsing a value at line 1 column 18"},
        {"[{\"content\" \"a\"}]", "expected `:` at line 1 column 13"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[]\n x", "trailing characters at line 2 column 2"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {" \"abc\" ", "invalid type: string \"abc\", expected a sequence at line 1 column 6"},
        {"[\"a\\qb\"]", "invalid escape at line 1 column 5"},
    };
    // The whole text is compared, position included. Lines and columns count from 1, and empty
    // input gives column 0. In "[1 2]" the unexpected 2 is the fourth character, hence column 4.
    for (const auto& row : rows) {
        auto r = extract_archive("s", row.input, "t");
        ASSERT_FALSE(r.ok()) << row.input;
        EXPECT_EQ(r.error(), row.error) << row.input;
    }
}

TEST_F(ContextDbTest, ExtractStoresOneRowAndRepliesWithIt) {
    json messages = json::array({msg("Entscheidung: Größe \"groß\" nehmen\nTODO: Tests\nsiehe src/a.cpp"),
                                 msg("nichts")});
    ::testing::internal::CaptureStdout();
    // messagesJson is a text that holds JSON, not a JSON array, so the list is dumped first.
    auto r = call("extract_context_before_compacting", {{"sessionId", "sess-1"}, {"messagesJson", messages.dump()}});
    // Ends the capture before the first ASSERT. An early return with the capture still open would
    // break the next test that starts one.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(out, "📦 Kontext extrahiert: 1 Entscheidungen, 1 TODOs, 1 Dateien\n");
    EXPECT_EQ(r.value["session_id"], "sess-1");
    // Depends on the clock, so it is taken out before the exact comparison.
    r.value.erase("extracted_at");
    EXPECT_EQ(dump(r.value),
              R"({"session_id":"sess-1","decisions":[{"topic":"Architektur","decision":"Entscheidung: Größe \"groß\" nehmen","reason":null}],)"
              R"("open_questions":["TODO: Tests"],"key_insights":[],"mentioned_files":["src/a.cpp"],"mentioned_tools":[]})");

    auto g = app.state<Database>()->lock();
    auto st = g->prepare("SELECT id, session_id, decisions, open_questions, key_insights, mentioned_files, "
                         "mentioned_tools FROM compacting_archive");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0).size(), 36u);
    EXPECT_EQ(st.text(1), "sess-1");
    // The list columns hold JSON text in the same form as the reply, with a null reason written
    // out.
    EXPECT_EQ(st.text(2), R"([{"topic":"Architektur","decision":"Entscheidung: Größe \"groß\" nehmen","reason":null}])");
    EXPECT_EQ(st.text(3), R"(["TODO: Tests"])");
    EXPECT_EQ(st.text(4), "[]");
    EXPECT_EQ(st.text(5), R"(["src/a.cpp"])");
    EXPECT_EQ(st.text(6), "[]");
    // One call gives one row, however many messages it was given.
    EXPECT_FALSE(st.step());
}

TEST_F(ContextDbTest, ExtractAnswersTheStoresTextWhenTheInsertFails) {
    // The trigger below can be created only on a table that exists.
    schema();
    exec("CREATE TRIGGER archive_full BEFORE INSERT ON compacting_archive "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    ::testing::internal::CaptureStdout();
    auto r = call("extract_context_before_compacting", {{"sessionId", "s"}, {"messagesJson", "[]"}});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "database or disk is full");
    // The summary line belongs to a successful insert, so a failed one must print nothing.
    EXPECT_EQ(out, "");
}

TEST_F(ContextDbTest, ExtractWithBadJsonStoresNothing) {
    auto r = call("extract_context_before_compacting", {{"sessionId", "s"}, {"messagesJson", "[1,]"}});
    EXPECT_FALSE(r.ok);
    // Column 4 is the closing bracket, where the parser finds that no value follows the comma.
    EXPECT_EQ(r.value, "trailing comma at line 1 column 4");
    auto g = app.state<Database>()->lock();
    // Makes sure the table is there for the COUNT, whether or not the failed call got as far as
    // creating it.
    ensure_context_schema(g->conn());
    auto st = g->prepare("SELECT COUNT(*) FROM compacting_archive");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), 0);
}

// ---- Full and project context ----

class ProjectContextTest : public ContextDbTest {
protected:
    // Lists are passed as raw text so that tests can store damaged JSON, and a missing optional
    // stores NULL. The id is session plus time, so two rows of one session need different times.
    // The lock ends with this helper, before a test calls the next command.
    void row(const std::string& session, const std::string& at, const std::optional<std::string>& decisions,
             const std::string& todos, const std::string& insights = "[]") {
        schema();
        auto g = app.state<Database>()->lock();
        g->prepare("INSERT INTO compacting_archive (id, session_id, extracted_at, decisions, open_questions, "
                   "key_insights, mentioned_files, mentioned_tools) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '[\"f/x.y\"]', '[]')")
            .bind_all(session + at, session, at, decisions, todos, insights)
            .run();
    }
    std::string full(const json& session) {
        // For null the argument is left out altogether, which tests the command without any
        // session.
        auto r = call("get_full_context", session.is_null() ? json::object() : json{{"sessionId", session}});
        EXPECT_TRUE(r.ok) << r.value;
        return r.value.get<std::string>();
    }
};

TEST_F(ProjectContextTest, FullContextJoinsTheBlocks) {
    EXPECT_EQ(full(nullptr), "");
    row("s1", "2026-01-02T10:00:00+01:00",
        R"([{"topic":"Architektur","decision":"Wir nehmen SQLite"},{"topic":"UI","decision":"Svelte","reason":"schnell"}])",
        R"(["TODO a","TODO b"])", R"(["Erkenntnis"])");
    // The reason follows in brackets where there is one. The row's mentioned file f/x.y does not
    // appear, so files are not part of this text.
    EXPECT_EQ(full("s1"),
              "<project-context>\n**Getroffene Entscheidungen:**\n\n- Architektur: Wir nehmen SQLite\n\n"
              "- UI: Svelte (schnell)\n\n**Offene TODOs:**\n\n- [ ] TODO a\n\n- [ ] TODO b\n\n"
              "**Wichtige Erkenntnisse:**\n\n- Erkenntnis\n</project-context>");
    set("rule:x", "Regel", 1);
    memory("m", "Hook", "1", true); // the memory section is not part of the full context
    EXPECT_EQ(full(nullptr), "<critical-context>\n**Kritische Regeln:**\n- Regel\n</critical-context>");
    EXPECT_TRUE(full("s1").starts_with(
        "<critical-context>\n**Kritische Regeln:**\n- Regel\n</critical-context>\n\n<project-context>\n"))
        << full("s1");
    // An unknown session is no error: it reads like no session at all and leaves just the rules.
    EXPECT_EQ(full("unbekannt"), full(nullptr));
}

TEST_F(ProjectContextTest, NewestRowByTextWinsAndDamagedListsAreEmpty) {
    row("s1", "2026-01-03T10:00:00+01:00", R"({"kein":"array"})", R"(["TODO neu 1","TODO neu 2"])");
    row("s1", "2026-01-01T10:00:00+01:00", R"([{"topic":"A","decision":"alt"}])", R"(["TODO alt"])");
    EXPECT_EQ(full("s1"), "<project-context>\n**Offene TODOs:**\n\n- [ ] TODO neu 1\n\n- [ ] TODO neu 2\n</project-context>");

    auto r = call("get_project_context", {{"sessionId", "s1"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(dump(r.value),
              R"({"rirova_md_summary":null,"decisions":[],"open_todos":["TODO neu 1","TODO neu 2"],"key_insights":[]})");
}

TEST_F(ProjectContextTest, DecisionReaderRefusesDuplicatesAndWrongTypes) {
    struct Row {
        const char* decisions;
        size_t count;
    } rows[] = {
        {R"([{"topic":"A","decision":"d","reason":null,"extra":1}])", 1},
        {R"([["A","d","r"]])", 1},
        {R"([{"topic":"A","decision":"d","topic":"B"}])", 0},
        {R"([{"topic":"A","decision":"d"},{"topic":"A"}])", 0},
        {R"([{"topic":"A","decision":"d","reason":5}])", 0},
        {R"([{"topic":"A","decision":"d"}] x)", 0},
    };
    int n = 0;
    // One bad element empties the whole list: the fourth row has a valid decision first and still
    // counts 0. Unknown keys and the array form are accepted.
    for (const auto& r : rows) {
        // A session of its own for each row, d0, d1 and so on, because just the newest row of a
        // session is read.
        std::string session = "d" + std::to_string(n++);
        row(session, "2026-01-01T00:00:00+00:00", std::string(r.decisions), "[]");
        auto reply = call("get_project_context", {{"sessionId", session}});
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.value["decisions"].size(), r.count) << r.decisions;
    }
    row("nulls", "2026-01-01T00:00:00+00:00", std::nullopt, "[]");
    EXPECT_EQ(call("get_project_context", {{"sessionId", "nulls"}}).value["decisions"], json::array());
}

TEST_F(ProjectContextTest, ProjectContextWithoutRowsOrTable) {
    auto r = call("get_project_context", {{"sessionId", "leer"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(dump(r.value), R"({"rirova_md_summary":null,"decisions":[],"open_todos":[],"key_insights":[]})");
    // The view keeps the name taken but has a single column x, so reading the archive's real
    // columns fails. The replies must still be the empty ones and not an error. DROP TABLE needs
    // the table to exist by this point.
    exec("DROP TABLE compacting_archive; CREATE VIEW compacting_archive AS SELECT 1 AS x");
    r = call("get_project_context", {{"sessionId", "leer"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["open_todos"], json::array());
    EXPECT_EQ(full("leer"), "");
}

// ---- Context failures ----

TEST_F(ContextDbTest, LogContextFailureStoresRows) {
    json args{{"sessionId", "s"}, {"contextType", "rules"}, {"expected", ""}, {"actual", ""}};
    ::testing::internal::CaptureStdout();
    auto a = call("log_context_failure", args);
    // The same arguments again: failures are not merged, so a second row with its own id is
    // expected.
    auto b = call("log_context_failure", args);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(out, "⚠️ Context-Failure geloggt: rules (erwartet: , tatsächlich: )\n"
                   "⚠️ Context-Failure geloggt: rules (erwartet: , tatsächlich: )\n");
    auto g = app.state<Database>()->lock();
    // One query covers both rows. MIN and MAX of resolved are both 0 only if every row has 0, and
    // COUNT(expected) leaves out NULL.
    auto st = g->prepare("SELECT COUNT(DISTINCT id), MIN(resolved), MAX(resolved), COUNT(expected), "
                         "MIN(length(actual)) FROM context_failures");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), 2);
    EXPECT_EQ(st.i64(1), 0);
    EXPECT_EQ(st.i64(2), 0);
    EXPECT_EQ(st.i64(3), 2); // empty texts, not NULL
    EXPECT_EQ(st.i64(4), 0);
}

TEST_F(ContextDbTest, LogContextFailureAnswersTheStoresText) {
    schema();
    // SQLite refuses to insert into a view, which makes the store fail. Its own message has to
    // come back unchanged as the reply.
    exec("DROP TABLE context_failures; CREATE VIEW context_failures AS SELECT 1 AS id");
    auto r = call("log_context_failure", {{"sessionId", "s"}, {"contextType", "t"}, {"expected", "e"}, {"actual", "a"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "cannot modify context_failures because it is a view");
}

} // namespace
