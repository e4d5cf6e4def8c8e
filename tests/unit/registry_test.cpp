/*
 * Sends commands by name through invoke to a Registry and compares each reply's ok flag and JSON
 * value with what is expected. The table test runs against make_registry, whose small handlers
 * hand back their parsed arguments, so a row shows how an argument was converted or with which
 * text it was refused. The other two tests use the application's own registration functions to
 * check null records and repeated names. Each test builds its own registry, so nothing registered
 * in one reaches another.
 */
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "app/commands.hpp"
#include "lib/record.hpp"
#include "update/update.hpp"

using namespace velmora;
using velmora::testing::FakeApp;
using velmora::testing::invoke;

namespace {

struct Point {
    int32_t x;
    std::optional<std::string> label;
    static Point from_json(const json& v) {
        // The name given here appears in the refusal text ("expected struct Point"). The array
        // form is matched by position, so [2, null] gives x = 2 and no label.
        RecordReader r(v, "Point", {"x", "label"});
        // Braced initialisation evaluates left to right, so x is read before label and a bad x is
        // reported first.
        return Point{r.i32("x"), r.opt_text("label")};
    }
};

Registry make_registry() {
    Registry reg;
    // Supplies get_current_version, which the first table rows call.
    register_update_commands(reg);
    reg.add("echo_limit", {arg::opt_u64("limit")}, [](App&, const Args& a) -> Result<json> {
        auto l = a.opt<uint64_t>("limit");
        // A missing and a null limit both arrive as an empty optional. The test is on the
        // optional, not the number, so a limit of 0 would be echoed as 0.
        return l ? json(*l) : json("default");
    });
    // The order of declaration decides which error is reported: with sessionId 1 and tokenInput
    // "x", the reply names sessionId.
    reg.add("stats", {arg::text("sessionId"), arg::i64("tokenInput"), arg::number("costUsd"), arg::i32("messageCount")},
            [](App&, const Args& a) -> Result<json> {
                return json::array({a.text("sessionId"), a.get<int64_t>("tokenInput"), a.get<double>("costUsd"),
                                    a.get<int32_t>("messageCount")});
            });
    reg.add("port", {arg::opt_u16("port")}, [](App&, const Args& a) -> Result<json> {
        // The default covers an absent port only; 70000 exceeds the u16 maximum of 65535 and is
        // refused instead of falling back to 8765.
        return json(a.opt<uint16_t>("port").value_or(8765));
    });
    reg.add("point", {arg::record<Point>("point")}, [](App&, const Args& a) -> Result<json> {
        const auto& p = a.get<Point>("point");
        // An absent label becomes an explicit null, so the reply keeps two elements.
        return json::array({p.x, p.label ? json(*p.label) : json(nullptr)});
    });
    reg.add("fails", {}, [](App&, const Args&) -> Result<json> { return err("Session x nicht gefunden"); });
    // Unlike "fails", this leaves by exception, yet the caller must see the same shape: ok false
    // and the bare text.
    reg.add("throws", {}, [](App&, const Args&) -> Result<json> { throw CommandError("kaputt"); });
    return reg;
}

} // namespace

TEST(Registry, AnswersOrRejectsAsTheTableSays) {
    struct Row {
        const char* name;
        const char* cmd;
        json args;
        bool ok;
        // The handler's result when ok is true, otherwise the full error text.
        json expected;
    };
    const Row rows[] = {
        {"version on main thread", "get_current_version", json::object(), true, kCurrentVersion},
        {"unknown name", "Send_message", json::object(), false, "Command Send_message not found"},
        {"trailing blank", "get_current_version ", json::object(), false, "Command get_current_version  not found"},
        {"limit missing", "echo_limit", json::object(), true, "default"},
        {"limit null", "echo_limit", {{"limit", nullptr}}, true, "default"},
        {"limit given", "echo_limit", {{"limit", 5}}, true, 5},
        {"limit negative", "echo_limit", {{"limit", -1}}, false,
         "invalid args `limit` for command `echo_limit`: invalid value: integer `-1`, expected u64"},
        {"limit fraction", "echo_limit", {{"limit", 2.5}}, false,
         "invalid args `limit` for command `echo_limit`: invalid type: floating point `2.5`, expected u64"},
        {"missing key", "stats", {{"session_id", "a"}}, false,
         "invalid args `sessionId` for command `stats`: command stats missing required key sessionId"},
        {"integer cost read as float", "stats",
         {{"sessionId", "s"}, {"tokenInput", 3}, {"costUsd", 1}, {"messageCount", 2}}, true,
         json::array({"s", 3, 1.0, 2})},
        {"count over i32", "stats",
         {{"sessionId", "s"}, {"tokenInput", 3}, {"costUsd", 1}, {"messageCount", 3000000000LL}}, false,
         "invalid args `messageCount` for command `stats`: invalid value: integer `3000000000`, expected i32"},
        {"first bad argument wins", "stats", {{"sessionId", 1}, {"tokenInput", "x"}}, false,
         "invalid args `sessionId` for command `stats`: invalid type: integer `1`, expected a string"},
        {"port too large", "port", {{"port", 70000}}, false,
         "invalid args `port` for command `port`: invalid value: integer `70000`, expected u16"},
        {"port default", "port", json::object(), true, 8765},
        {"record object", "point", {{"point", {{"x", 1}, {"label", "a"}}}}, true, json::array({1, "a"})},
        {"record array form", "point", {{"point", json::array({2, nullptr})}}, true, json::array({2, nullptr})},
        {"record missing field", "point", {{"point", {{"label", "a"}}}}, false,
         "invalid args `point` for command `point`: missing field `x`"},
        {"record wrong type", "point", {{"point", "p"}}, false,
         "invalid args `point` for command `point`: invalid type: string \"p\", expected struct Point"},
        {"handler error text unchanged", "fails", json::object(), false, "Session x nicht gefunden"},
        {"thrown error becomes text", "throws", {{"unknown", 1}}, false, "kaputt"},
    };
    auto reg = make_registry();
    FakeApp app;
    for (const auto& row : rows) {
        auto r = invoke(reg, app, row.cmd, row.args);
        // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one
        // failed.
        EXPECT_EQ(r.ok, row.ok) << row.name;
        EXPECT_EQ(r.value, row.expected) << row.name;
    }
}

// null where a record belongs is refused by that record's own reader, which names the record.
TEST(Registry, NullForARecordNamesTheRecordExpected) {
    Registry reg;
    register_all_commands(reg);
    FakeApp app;
    // The record name can't be derived from the key: "entry" means MemoryEntry for one command and
    // NewKnowledge for another.
    const struct {
        const char* command;
        const char* key;
        const char* record;
    } rows[] = {
        {"save_message", "message", "ChatMessage"},    {"update_session", "session", "Session"},
        {"save_project", "project", "Project"},        {"save_monitor_event", "event", "MonitorEvent"},
        {"save_memory_entry", "entry", "MemoryEntry"}, {"save_pattern", "pattern", "Pattern"},
        {"save_knowledge", "entry", "NewKnowledge"},   {"presentation_send_slide", "slide", "Slide"},
    };
    for (const auto& r : rows) {
        // The nested braces build a one-key object such as {"message": null}, so the key is
        // present and only its value is null.
        auto reply = invoke(reg, app, r.command, {{r.key, nullptr}});
        EXPECT_FALSE(reply.ok) << r.command;
        EXPECT_EQ(reply.value,
                  fmt::format("invalid args `{}` for command `{}`: invalid type: null, expected struct {}",
                              r.key, r.command, r.record));
    }
    // Checked once after the loop, this covers all the commands above: a refused argument must
    // leave no event and nothing created.
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(app.created().empty());
}

TEST(Registry, RefusesDuplicateNames) {
    Registry reg;
    register_update_commands(reg);
    // The same registry is passed again, so its names are already taken; the first call stands
    // outside the expectation because it must succeed.
    EXPECT_THROW(register_update_commands(reg), std::logic_error);
}
