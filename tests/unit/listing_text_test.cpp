// The large listings write their rows straight to JSON text. The page must receive exactly the bytes it
// received when each reply was built as a JSON value and then written: the expected replies below are built
// that way, field by field in the records' order, from rows holding the awkward cases.
#include "audit/audit.hpp"
#include "lib/json_text.hpp"
#include "store_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// The fixture fills a database with rows that are hard to write as JSON: quotes, control
// characters, NULLs, extreme numbers and broken JSON text. Each test builds the expected reply by
// hand and compares text, so field order and number format count as well.
class ListingText : public StoreTest {
protected:
    // The base set-up runs first because the registry and the database are used straight after it.
    void SetUp() override {
        StoreTest::SetUp();
        register_audit_commands(reg_);
        exec(R"SQL(
INSERT INTO sessions (id, rirova_session_id, title, working_dir, message_count, token_input, token_output,
                      cost_usd, status, created_at, updated_at, last_message) VALUES
  ('s1', 'r-1', 'Grüße "zitiert" \ 🤖', '/home/ü', 3, 9223372036854775807, -5, 100.0, 'active',
   '2026-01-01T10:00:00+01:00', '2026-01-03T10:00:00+01:00', 'Zeile' || char(10) || 'zwei' || char(9) || char(1)),
  ('s2', NULL, 'ohne alles', NULL, 0, 0, 0, 0.1, 'archived', '2026-01-01', '2026-01-02', NULL),
  ('s3', NULL, '', NULL, 1, 2, 3, 1e21, 'active', 'a', '2026-01-01', '</script>'),
  ('s4', NULL, 'ganz', NULL, 1, 2, 3, 7, 'active', 'a', '2025-12-31', 'x');
INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) VALUES
  ('m1', 's1', 'user', 'Frage mit ' || char(13) || char(10) || 'CRLF und \u2028', NULL, NULL, '2026-01-01T10:00:00.000Z'),
  ('m2', 's1', 'assistant', '```js' || char(10) || 'const a = "<b>";' || char(10) || '```', 'rirova-orion-4-5',
   'agent-1', '2026-01-01T10:00:01.000Z');
-- far ahead: an insert removes events older than seven days
INSERT INTO monitor_events (id, timestamp, event_type, summary, details, agent_id, session_id, duration_ms, error)
VALUES
  ('e1', '2999-01-02T00:00:00Z', 'api', 'Aufruf ✅', '{"b":1,"a":[1.50,"\u00e9"]}', 'agent-1', 's1', 42, NULL),
  ('e2', '2999-01-01T00:00:00Z', 'error', 'Fehler', NULL, NULL, NULL, NULL, 'kaputt "hier"');
INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name, old_value, new_value, reason,
                       auto_corrected, session_id) VALUES
  ('a1', '2026-01-02T00:00:00+01:00', 'guardrail', 'create', 'p1', 'Regel ü', NULL,
   '{"z": 1, "a": {"y": [true, null, 2.50, -0.0]}, "s": "\u00e9\n"}', 'weil', 1, NULL),
  ('a2', '2026-01-01T00:00:00+01:00', 'unbekannt', 'delete', 'p2', 'alt', 'kein json', '"nur text"', NULL, 0, 's1');
)SQL");
    }

    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failure the error text is returned, and the caller's comparison fails too.
    std::string text_of(const std::string& cmd, const json& args = json::object()) {
        auto r = invoke_text(reg_, app_, cmd, args);
        EXPECT_TRUE(r.ok) << cmd << ": " << r.text;
        return r.text;
    }
};

// Columns that may be NULL are json parameters so that nullptr can be passed for them. The
// assignments follow the order of the record's fields; swapping two would change the expected
// text.
json session(const char* id, json rirova, const char* title, json dir, int64_t count, int64_t in, int64_t out,
             json cost, const char* status, const char* created, const char* updated, json last) {
    json s = json::object();
    s["id"] = id;
    s["rirova_session_id"] = rirova;
    s["title"] = title;
    s["working_dir"] = dir;
    s["message_count"] = count;
    s["token_input"] = in;
    s["token_output"] = out;
    s["cost_usd"] = cost;
    s["status"] = status;
    s["created_at"] = created;
    s["updated_at"] = updated;
    s["last_message"] = last;
    return s;
}

TEST_F(ListingText, SessionsAsBefore) {
    const json expected = json::array(
        {session("s1", "r-1", "Grüße \"zitiert\" \\ 🤖", "/home/ü", 3, 9223372036854775807, -5, 100.0, "active",
                 "2026-01-01T10:00:00+01:00", "2026-01-03T10:00:00+01:00", "Zeile\nzwei\t\x01"),
         session("s2", nullptr, "ohne alles", nullptr, 0, 0, 0, 0.1, "archived", "2026-01-01", "2026-01-02",
                 nullptr),
         session("s3", nullptr, "", nullptr, 1, 2, 3, 1e21, "active", "a", "2026-01-01", "</script>"),
         session("s4", nullptr, "ganz", nullptr, 1, 2, 3, 7.0, "active", "a", "2025-12-31", "x")});
    // The newest updated_at comes first, from s1 down to s4. The cost of s4 was inserted as the
    // integer 7 but is expected as 7.0, since the column is read as a floating point number.
    EXPECT_EQ(text_of("list_sessions"), json_text(expected));
    EXPECT_EQ(text_of("list_sessions", {{"limit", 1}}), json_text(json::array({expected[0]})));
    // A limit of 0 means no rows, not that the limit is off.
    EXPECT_EQ(text_of("list_sessions", {{"limit", 0}}), "[]");
}

TEST_F(ListingText, MessagesAsBefore) {
    json m1 = json::object(), m2 = json::object();
    m1["id"] = "m1";
    m1["session_id"] = "s1";
    m1["role"] = "user";
    m1["content"] = "Frage mit \r\nCRLF und \\u2028";
    m1["model"] = nullptr;
    m1["agent_id"] = nullptr;
    m1["timestamp"] = "2026-01-01T10:00:00.000Z";
    m2["id"] = "m2";
    m2["session_id"] = "s1";
    m2["role"] = "assistant";
    m2["content"] = "```js\nconst a = \"<b>\";\n```";
    m2["model"] = "rirova-orion-4-5";
    m2["agent_id"] = "agent-1";
    m2["timestamp"] = "2026-01-01T10:00:01.000Z";
    EXPECT_EQ(text_of("load_messages", {{"sessionId", "s1"}}), json_text(json::array({m1, m2})));
    // An unknown session gives an empty list and not an error.
    EXPECT_EQ(text_of("load_messages", {{"sessionId", "keine"}}), "[]");
}

TEST_F(ListingText, MonitorEventsAsBefore) {
    json e1 = json::object(), e2 = json::object();
    e1["id"] = "e1";
    e1["timestamp"] = "2999-01-02T00:00:00Z";
    e1["event_type"] = "api";
    e1["summary"] = "Aufruf ✅";
    e1["details"] = "{\"b\":1,\"a\":[1.50,\"\\u00e9\"]}";
    e1["agent_id"] = "agent-1";
    e1["session_id"] = "s1";
    e1["duration_ms"] = 42;
    e1["error"] = nullptr;
    e2["id"] = "e2";
    e2["timestamp"] = "2999-01-01T00:00:00Z";
    e2["event_type"] = "error";
    e2["summary"] = "Fehler";
    e2["details"] = nullptr;
    e2["agent_id"] = nullptr;
    e2["session_id"] = nullptr;
    e2["duration_ms"] = nullptr;
    e2["error"] = "kaputt \"hier\"";
    // Newest first, as e1 is one day later than e2; the listing by type keeps the same record form
    // and leaves out e1.
    EXPECT_EQ(text_of("load_monitor_events"), json_text(json::array({e1, e2})));
    EXPECT_EQ(text_of("load_monitor_events_by_type", {{"eventType", "error"}}), json_text(json::array({e2})));
}

TEST_F(ListingText, AuditLogAsBefore) {
    json a1 = json::object(), a2 = json::object();
    a1["id"] = "a1";
    a1["timestamp"] = "2026-01-02T00:00:00+01:00";
    // Category and action are stored in lower case and listed under the names of their enum
    // values. A stored category that is not known, like "unbekannt" in a2, falls back to Setting.
    a1["category"] = "GuardRail";
    a1["action"] = "Create";
    a1["item_id"] = "p1";
    a1["item_name"] = "Regel ü";
    a1["old_value"] = nullptr;
    // Unlike the details of an event, this value is parsed and written anew: the spaces go, 2.50
    // becomes 2.5, and the members keep their stored order with z before a.
    a1["new_value"] = json::parse(R"({"z": 1, "a": {"y": [true, null, 2.50, -0.0]}, "s": "\u00e9\n"})");
    a1["reason"] = "weil";
    a1["auto_corrected"] = true;
    a1["session_id"] = nullptr;
    a2["id"] = "a2";
    a2["timestamp"] = "2026-01-01T00:00:00+01:00";
    a2["category"] = "Setting";
    a2["action"] = "Delete";
    a2["item_id"] = "p2";
    a2["item_name"] = "alt";
    a2["old_value"] = nullptr; // stored text that is not JSON reads as null
    // The stored text has its own quotes and is therefore a valid JSON string, which is listed
    // without a second layer of quoting.
    a2["new_value"] = "nur text";
    a2["reason"] = nullptr;
    a2["auto_corrected"] = false;
    a2["session_id"] = "s1";
    EXPECT_EQ(text_of("get_audit_log"), json_text(json::array({a1, a2})));
}

TEST_F(ListingText, AFaultyRowFailsTheListingAsBefore) {
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is "(" and cannot continue it. The CAST
    // stores the bytes as text without checking them, so the fault appears only on reading.
    exec("UPDATE sessions SET title = CAST(x'C328' AS TEXT) WHERE id = 's2'");
    auto r = invoke_text(reg_, app_, "list_sessions");
    EXPECT_FALSE(r.ok);
    // Columns count from zero, so index 2 is the title, after id and rirova_session_id. The reply
    // is the error alone: s1, which sorts before the faulty row, must not get out as a partial
    // list.
    EXPECT_EQ(r.text, "Conversion error from type Text at index: 2, invalid utf-8 sequence");
}

} // namespace
