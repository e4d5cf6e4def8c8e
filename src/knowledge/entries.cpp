// The knowledge base's settings and entries, and the commands that test, search, read and write it.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "knowledge/client.hpp"
#include "knowledge/internal.hpp"
#include "lib/log.hpp"
#include "lib/record.hpp"
#include "lib/secrets.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

// An environment variable, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    // The pointer belongs to the environment and a later change to it may invalidate it, hence the
    // copy into a string below.
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Reads the port strictly and falls back to 3306 for whatever does not fit, so a mistyped setting
// does not stop the start.
int port_from_env() {
    auto v = env_text("RIROVA_MYSQL_PORT");
    int port = 0;
    if (!v) return 3306;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
    // The whole text must be one number in range. "3307" gives 3307, while "3307x" stops before
    // the end, " 3307" fails because from_chars skips no blanks, and "0" and "70000" are out of
    // range; these four give 3306.
    if (ec != std::errc() || end != v->data() + v->size() || port < 1 || port > 65535) return 3306;
    return port;
}

// Keeps the key in the JSON object with a null value when the text is absent, so a reader can rely
// on the same set of keys.
json opt_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The entry columns in the order every statement that reads whole entries selects them.
constexpr const char* kEntryColumns = "id, category, title, content, tags, priority, status,\n"
                                      "related_ids, source, created_at, updated_at";

// Counts entries of every status, unlike the search and the lists, which filter on 'active'; the
// number can therefore be higher than the sum over the categories.
Result<json> test_knowledge_connection(App&, const Args&) {
    auto c = kb::open_knowledge_connection();
    if (!c) return err(c.error());
    auto rows = c->query("SELECT COUNT(*) FROM knowledge", {});
    if (!rows) return err(kb::statement_error(rows.error()));
    const int64_t count = rows->empty() ? 0 : kb::cell_i64(rows->front(), 0, "COUNT(*)");
    c->close();
    logf("✅ Wissensbasis verbunden: {} Einträge", count);
    return json(fmt::format("Verbunden! {} Einträge in der Wissensbasis", count));
}

// Builds the statement and its parameters side by side: every "?" added to the text needs its
// value pushed at the same point, giving query, query, the category if there is one, and the
// limit.
Result<json> search_knowledge(App&, const Args& a) {
    const std::string& query = a.text("query");
    const auto category = a.opt<std::string>("category");
    const uint64_t limit = a.opt<uint64_t>("limit").value_or(20);
    // The MATCH expression stands twice, once as a column to sort by and report and once as the
    // filter, so the query text is bound twice.
    std::string sql = fmt::format("SELECT\n{},\n"
                                  "MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance\n"
                                  "FROM knowledge\n"
                                  "WHERE MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n",
                                  kEntryColumns);
    std::vector<kb::Param> params{query, query};
    if (category) {
        sql += "AND category = ?\n";
        params.emplace_back(*category);
    }
    // Priority outranks relevance: an entry with priority 3 and relevance 0.5 comes before one
    // with priority 2 and relevance 9. Relevance decides between entries of equal priority.
    sql += "AND status = 'active'\nORDER BY priority DESC, relevance DESC\nLIMIT ?";
    params.emplace_back(limit);

    auto c = kb::open_knowledge_connection();
    if (!c) return err(c.error());
    auto rows = c->query(sql, params);
    if (!rows) return err(kb::statement_error(rows.error()));
    json hits = json::array();
    for (const auto& row : *rows) {
        // The entry columns fill the cells 0 to 10, so the relevance selected after them is cell
        // 11. A column added to kEntryColumns moves this index.
        const double relevance = kb::cell_double(row, 11, "relevance");
        // JSON has no notation for infinity or NaN, so such a relevance goes out as null.
        hits.push_back(json{{"entry", kb::entry_from_row(row).to_json()},
                            {"relevance", std::isfinite(relevance) ? json(relevance) : json(nullptr)}});
    }
    c->close();
    logf("🔍 Wissensbasis-Suche '{}': {} Treffer", shown(query), hits.size());
    return hits;
}

// Newest here means last changed, and that only within one priority: an old entry of higher
// priority still comes before a fresh one of lower priority.
Result<json> get_recent_knowledge(App&, const Args& a) {
    const uint64_t limit = a.opt<uint64_t>("limit").value_or(10);
    const auto category = a.opt<std::string>("category");
    std::vector<kb::Param> params;
    std::string where = "WHERE status = 'active'";
    if (category) {
        where += " AND category = ?";
        params.emplace_back(*category);
    }
    // LIMIT is the last placeholder in the text, so its value has to be pushed after the optional
    // category.
    params.emplace_back(limit);
    // Only fixed text is formatted into the statement; the category reaches the server as a bound
    // parameter.
    const std::string sql = fmt::format("SELECT {}\nFROM knowledge\n{}\nORDER BY priority DESC, updated_at DESC\nLIMIT ?",
                                        kEntryColumns, where);
    auto c = kb::open_knowledge_connection();
    if (!c) return err(c.error());
    auto rows = c->query(sql, params);
    if (!rows) return err(kb::statement_error(rows.error()));
    json list = json::array();
    for (const auto& row : *rows) list.push_back(kb::entry_from_row(row).to_json());
    c->close();
    return list;
}

// Groups the active entries alone, so a category whose entries are all in another status does not
// appear, rather than appearing with a count of 0.
Result<json> get_knowledge_categories(App&, const Args&) {
    auto c = kb::open_knowledge_connection();
    if (!c) return err(c.error());
    auto rows = c->query("SELECT category, COUNT(*) as count\nFROM knowledge\nWHERE status = 'active'\n"
                         "GROUP BY category\nORDER BY count DESC",
                         {});
    if (!rows) return err(kb::statement_error(rows.error()));
    json list = json::array();
    for (const auto& row : *rows)
        list.push_back(json{{"name", kb::cell_text(row, 0, "category")}, {"count", kb::cell_i64(row, 1, "count")}});
    c->close();
    return list;
}

// Looks up by id without a status filter, so an entry that the search and the lists leave out can
// still be read here.
Result<json> get_knowledge(App&, const Args& a) {
    const int64_t id = a.get<int64_t>("id");
    auto c = kb::open_knowledge_connection();
    if (!c) return err(c.error());
    auto rows = c->query(fmt::format("SELECT {}\nFROM knowledge WHERE id = ?", kEntryColumns), {id});
    if (!rows) return err(kb::statement_error(rows.error()));
    // An unknown id is a successful answer of null, not an error; the caller has to tell the two
    // apart.
    json entry = rows->empty() ? json(nullptr) : kb::entry_from_row(rows->front()).to_json();
    c->close();
    return entry;
}

// Status and both timestamps are set in the statement, not taken from the caller, and a missing
// priority becomes 2. Absent tags and source are stored as NULL.
Result<json> save_knowledge(App&, const Args& a) {
    const auto& e = a.get<NewKnowledge>("entry");
    auto c = kb::open_knowledge_connection();
    if (!c) return err(c.error());
    auto id = c->execute("INSERT INTO knowledge (category, title, content, tags, priority, status, source, "
                         "created_at, updated_at)\n"
                         "VALUES (?, ?, ?, ?, ?, 'active', ?, NOW(), NOW())",
                         {e.category, e.title, e.content, kb::opt_param(e.tags), e.priority.value_or(2),
                          kb::opt_param(e.source)});
    if (!id) return err(kb::statement_error(id.error()));
    // An id of 0 means the server reported none. Without it the command cannot name the new entry
    // to its caller, so it answers with an error.
    if (*id == 0) return err("Keine Insert-ID");
    c->close();
    logf("💾 Wissen gespeichert: {} (ID: {})", shown(e.title), *id);
    return json(static_cast<int64_t>(*id));
}

// Escapes the LIKE wildcards and the escape character itself, so the text matches only itself.
std::string like_literal(std::string_view s) {
    std::string out;
    for (char ch : s) {
        // "err_100%" becomes "err!_100!%". The statement using the result must say ESCAPE '!', or
        // the marks count as ordinary text. Bytes of multi-byte UTF-8 characters never equal these
        // ASCII signs, so going byte by byte does not split a character.
        if (ch == '!' || ch == '%' || ch == '_') out += '!';
        out += ch;
    }
    return out;
}

// Keeps one active entry per error signature: a known one gets a note of the new occurrence
// appended, an unknown one gets a new entry. Either way the reply is the id of the entry that now
// holds the pattern.
Result<json> auto_save_error_pattern(App&, const Args& a) {
    const std::string& hash = a.text("errorHash");
    const std::string& message = a.text("errorMessage");
    const std::string& tool = a.text("tool");
    const int32_t count = a.get<int32_t>("occurrenceCount");

    auto c = kb::open_knowledge_connection();
    if (!c) return err(c.error());
    // The signature must be a whole tag: as one element of the list, or as the last one (where this
    // command writes it), so that "err_abc" does not find a pattern tagged "err_abcd".
    auto found = c->query("SELECT id FROM knowledge\n"
                          "WHERE category = 'fehler'\n"
                          "AND (FIND_IN_SET(?, tags) > 0 OR tags LIKE CONCAT('%,', ?) ESCAPE '!')\n"
                          "AND status = 'active'\n"
                          "LIMIT 1",
                          {hash, like_literal(hash)});
    if (!found) return err(kb::statement_error(found.error()));
    if (!found->empty()) {
        const int64_t id = kb::cell_i64(found->front(), 0, "id");
        // The doubled backslashes put \n into the SQL text, where the server's string literal
        // turns it into a line break. The content grows by one such note per call, with the count
        // passed in; title, tags and priority stay as they are.
        auto up = c->execute("UPDATE knowledge SET\n"
                             "content = CONCAT(content, '\\n\\n---\\nWeiteres Auftreten: ', NOW(), ' (', ?, "
                             "'x gesamt)'),\n"
                             "updated_at = NOW()\n"
                             "WHERE id = ?",
                             {count, id});
        if (!up) return err(kb::statement_error(up.error()));
        c->close();
        logf("📝 Fehler-Pattern #{} aktualisiert ({}x)", id, count);
        return json(id);
    }

    // The title takes a shorter piece of the message than the content below. Both cuts fall on a
    // character boundary, so an umlaut at the limit is not split into invalid UTF-8.
    const std::string title =
        fmt::format("Auto-Pattern: {} Fehler in {}", cut_at_char_boundary(message, 60), tool);
    const std::string content = fmt::format("## Automatisch erkanntes Fehler-Pattern\n"
                                            "\n"
                                            "**Tool:** {}\n"
                                            "**Häufigkeit:** {}x aufgetreten\n"
                                            "**Fehlermeldung:**\n"
                                            "```\n"
                                            "{}\n"
                                            "```\n"
                                            "\n"
                                            "**Hash:** `{}`\n"
                                            "\n"
                                            "> Dieses Pattern wurde automatisch erstellt nachdem der Fehler {}x "
                                            "aufgetreten ist.\n"
                                            "> Bitte Lösung/Workaround ergänzen.",
                                            tool, count, cut_at_char_boundary(message, 500), hash, count);
    // The signature has to stay last, since the lookup above also searches for it after the final
    // comma. Tool "Bash" with hash "err_ab" gives "auto-pattern,fehler,bash,err_ab", which LIKE
    // '%,err!_ab' finds.
    const std::string tags = fmt::format("auto-pattern,fehler,{},{}", unicode_lower(tool), hash);
    // Category 'fehler' and status 'active' are the values the lookup filters on. With others, the
    // next occurrence would not find this entry and would create another one.
    auto id = c->execute("INSERT INTO knowledge (category, title, content, tags, priority, status, source, "
                         "created_at, updated_at)\n"
                         "VALUES ('fehler', ?, ?, ?, 2, 'active', 'auto-pattern', NOW(), NOW())",
                         {title, content, tags});
    if (!id) return err(kb::statement_error(id.error()));
    if (*id == 0) return err("Keine Insert-ID");
    c->close();
    logf("🆕 Neues Fehler-Pattern in KB gespeichert: #{} ({}x {})", *id, count, shown(tool));
    return json(static_cast<int64_t>(*id));
}

} // namespace

// Each setting falls back on its own, so a partly configured environment mixes its values with the
// defaults. A password that is absent or not valid UTF-8 leaves the field as KnowledgeConfig
// initialises it.
KnowledgeConfig knowledge_config_from_env() {
    KnowledgeConfig c;
    c.user = env_text("RIROVA_MYSQL_USER").value_or("rirova");
    // A secret: taken from the environment at start and kept in memory (lib/secrets).
    if (auto pass = secrets::value("RIROVA_MYSQL_PASS"); pass && is_valid_utf8(*pass)) c.password = *pass;
    c.host = env_text("RIROVA_MYSQL_HOST").value_or("localhost");
    c.port = port_from_env();
    c.database = env_text("RIROVA_MYSQL_DB").value_or("rirova");
    return c;
}

// Stores and logs the settings without opening a connection, so the log line says nothing about
// whether the server can be reached.
KnowledgePool build_knowledge_pool() {
    KnowledgePool pool;
    pool.config = knowledge_config_from_env();
    logf("🗄️ MySQL Pool erstellt ({}:{})", shown(pool.config->host), pool.config->port);
    return pool;
}

// The optional columns tags, related_ids and source appear as null when absent, so all eleven keys
// are present in each object.
json KnowledgeEntry::to_json() const {
    return json{{"id", id},
                {"category", category},
                {"title", title},
                {"content", content},
                {"tags", opt_json(tags)},
                {"priority", priority},
                {"status", status},
                {"related_ids", opt_json(related_ids)},
                {"source", opt_json(source)},
                {"created_at", created_at},
                {"updated_at", updated_at}};
}

NewKnowledge NewKnowledge::from_json(const json& v) {
    // The list names the same six fields that are read below, so a new field has to be added in
    // both places. Id, status and timestamps are not among them: the INSERT and the server supply
    // those.
    RecordReader r(v, "NewKnowledge", {"category", "title", "content", "tags", "priority", "source"});
    NewKnowledge n;
    n.category = r.text("category");
    n.title = r.text("title");
    n.content = r.text("content");
    n.tags = r.opt_text("tags");
    n.priority = r.opt_i32("priority");
    n.source = r.opt_text("source");
    return n;
}

namespace kb {

kb::Param opt_param(const std::optional<std::string>& s) {
    // nullptr picks the null alternative of Param, which is an exact match and so wins over the
    // string. Absent text thus stays distinct from an empty string.
    if (!s) return nullptr;
    return *s;
}

// Reads by position, so the indices must follow kEntryColumns exactly. Cells after the tenth index
// are ignored, which lets the search append its relevance. A cell that does not fit throws
// RowError, which the entry commands do not catch themselves.
KnowledgeEntry entry_from_row(const Row& r) {
    KnowledgeEntry e;
    e.id = cell_i64(r, 0, "id");
    e.category = cell_text(r, 1, "category");
    e.title = cell_text(r, 2, "title");
    e.content = cell_text(r, 3, "content");
    e.tags = cell_opt_text(r, 4, "tags");
    e.priority = cell_i32(r, 5, "priority");
    e.status = cell_text(r, 6, "status");
    e.related_ids = cell_opt_text(r, 7, "related_ids");
    e.source = cell_opt_text(r, 8, "source");
    e.created_at = cell_datetime(r, 9, "created_at");
    e.updated_at = cell_datetime(r, 10, "updated_at");
    return e;
}

void register_entry_commands(Registry& reg) {
    // Puts every entry command on the knowledge threads, because the handlers block in the client.
    // A command registered directly with reg would skip that.
    auto add = [&reg](std::string name, std::vector<ArgSpec> args, Handler h) {
        reg.add_async(std::move(name), std::move(args), on_knowledge_lane(std::move(h)));
    };
    add("test_knowledge_connection", {}, test_knowledge_connection);
    add("search_knowledge", {arg::text("query"), arg::opt_text("category"), arg::opt_u64("limit")},
        search_knowledge);
    add("get_recent_knowledge", {arg::opt_u64("limit"), arg::opt_text("category")}, get_recent_knowledge);
    add("get_knowledge_categories", {}, get_knowledge_categories);
    add("get_knowledge", {arg::i64("id")}, get_knowledge);
    add("save_knowledge", {arg::record<NewKnowledge>("entry")}, save_knowledge);
    add("auto_save_error_pattern",
        {arg::text("errorHash"), arg::text("errorMessage"), arg::text("tool"), arg::i32("occurrenceCount")},
        auto_save_error_pattern);
}

} // namespace kb

} // namespace velmora
