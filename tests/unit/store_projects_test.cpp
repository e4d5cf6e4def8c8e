// Projects through the real dispatcher on a real database file.
#include <filesystem>
#include <fstream>
#include <regex>

#include "store_fixture.hpp"

using namespace velmora;
using namespace std::string_literals;
using velmora::testing::StoreTest;

namespace {

// The context tables belong to the context module; switch_project only writes its row.
constexpr const char* kStickyTable =
    "CREATE TABLE sticky_context (key TEXT PRIMARY KEY, value TEXT NOT NULL, priority INTEGER DEFAULT 2, "
    "updated_at TEXT NOT NULL)";

// A project's folder must exist: each project gets one, for the run of the test binary.
struct ProjectFolders {
    std::filesystem::path base = velmora::testing::make_temp_dir("velmora-projects-");
    ~ProjectFolders() {
        // With an error code remove_all reports a failed removal instead of throwing, which in a
        // destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
};
std::string project_dir(const std::string& id) {
    // Created at the first call and destroyed when the program exits, so the folders outlive the
    // single tests, whose own directory goes in TearDown.
    static ProjectFolders folders;
    auto dir = folders.base / id;
    // An id maps to the same folder each time, and a folder that already exists is no error, so
    // tests may reuse ids.
    std::filesystem::create_directories(dir);
    return dir.string();
}

json project(const std::string& id, const std::string& name, const std::string& last_used, int64_t count = 0) {
    // Building the value already creates the folder on disk, so a project made here passes the
    // folder check of save_project.
    return {{"id", id},           {"name", name},         {"working_dir", project_dir(id)}, {"rirova_md_path", nullptr},
            {"description", nullptr}, {"last_used", last_used}, {"created_at", "2026-01-01T00:00:00.000Z"},
            {"session_count", count}};
}

} // namespace

TEST_F(StoreTest, SaveListAndDeleteProjects) {
    EXPECT_EQ(ok("list_projects"), json::array());
    json a = project("a", "Alpha", "2026-02-01T10:00:00.000Z");
    json b = project("b", "Beta", "2026-02-02T10:00:00.000Z", 4);
    b.erase("description");
    b["rirova_md_path"] = "/p/b/RIROVA.md";
    ok("save_project", {{"project", a}});
    ok("save_project", {{"project", b}});
    json list = ok("list_projects");
    ASSERT_EQ(list.size(), 2u);
    // Last used first: b was used a day after a, though it was saved second.
    EXPECT_EQ(list[0]["id"], "b");
    EXPECT_EQ(list[0]["description"], nullptr);
    EXPECT_EQ(list[0]["rirova_md_path"], "/p/b/RIROVA.md");
    EXPECT_EQ(list[1], a);

    a["name"] = "Alpha 2";
    a["session_count"] = 9;
    ok("save_project", {{"project", a}});
    // The same id replaces the row, so there are still two.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), "2");
    EXPECT_EQ(scalar("SELECT name || '/' || session_count FROM projects WHERE id = 'a'"), "Alpha 2/9");

    ok("delete_project", {{"id", "a"}});
    // Deleting an unknown id is not an error.
    ok("delete_project", {{"id", "nope"}});
    EXPECT_EQ(ok("list_projects").size(), 1u);

    const std::string prefix = "invalid args `project` for command `save_project`: ";
    // a is no longer stored, but its JSON still serves as a valid base for the broken variants.
    json frac = a;
    frac["session_count"] = 1.5;
    json missing = a;
    missing.erase("session_count");
    EXPECT_EQ(fails("save_project", {{"project", frac}}), prefix + "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(fails("save_project", {{"project", missing}}), prefix + "missing field `session_count`");
    // The positional form with its eight values in field order; no key is repeated, so this one is
    // accepted.
    auto dup = call_text("save_project", R"({"project": ["x","n",")" + project_dir("x") + R"(",null,null,"l","c",0]})");
    EXPECT_TRUE(dup.ok) << dup.value;
    auto dup2 = call_text("save_project", R"({"project": {"id":"y","id":"z","name":"n","working_dir":"/w",
                                              "last_used":"l","created_at":"c","session_count":0}})");
    EXPECT_EQ(dup2.value, prefix + "duplicate field `id`");
}

TEST_F(StoreTest, AProjectFolderMustExistAndBeAFolder) {
    const std::string file = (dir_ / "notiz.txt").string();
    { std::ofstream(file) << "x"; }
    const std::string missing = (dir_ / "gibt" / "es-nicht").string();
    // The last path holds a NUL byte. Without the s suffix the literal would end there and the
    // path would name the existing dir_; the message shows the byte as \0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "Projektverzeichnis \"" + missing + "\" existiert nicht"},
        {file, "Projektverzeichnis \"" + file + "\" ist kein Verzeichnis"},
        {"", "Projektverzeichnis \"\" existiert nicht"},
        {dir_.string() + "\0/x"s, "Projektverzeichnis \"" + dir_.string() + "\\0/x\" existiert nicht"},
    };
    for (const auto& [dir, message] : cases) {
        // project creates a good folder, so working_dir must be replaced afterwards for the save
        // to fail.
        json p = project("bad", "Falsch", "2026-02-01T10:00:00.000Z");
        p["working_dir"] = dir;
        EXPECT_EQ(fails("save_project", {{"project", p}}), message);
    }
    EXPECT_EQ(ok("list_projects"), json::array());
    // an existing project that is saved again with a folder gone is not changed
    json p = project("ok", "Gut", "2026-02-01T10:00:00.000Z");
    ok("save_project", {{"project", p}});
    json moved = p;
    moved["working_dir"] = missing;
    // The reply text is dropped, but fails still records a test failure if the save goes through.
    fails("save_project", {{"project", moved}});
    EXPECT_EQ(ok("list_projects"), json::array({p}));
}

TEST_F(StoreTest, SwitchProjectMarksItAndWritesTheStickyEntry) {
    // The fixture's schema does not bring this table, so the test creates it before switching.
    exec(kStickyTable);
    json p = project("p1", "Name \"mit\" \\ Zeichen", "2026-02-01T10:00:00.000Z");
    ok("save_project", {{"project", p}});
    ok("save_project", {{"project", project("p2", "Zwei", "2026-02-02T10:00:00.000Z")}});

    // The reply shows the project after the switch: its count went from 0 to 1.
    json got = ok("switch_project", {{"projectId", "p1"}});
    EXPECT_EQ(got["session_count"], 1);
    // The switch writes the time with a blank and no fraction, unlike the "T" form that project
    // passes in.
    EXPECT_TRUE(std::regex_match(got["last_used"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << got["last_used"];
    EXPECT_EQ(ok("switch_project", {{"projectId", "p1"}})["session_count"], 2);

    // Two switches leave one row, because the entry has a fixed key and is replaced.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sticky_context"), "1");
    EXPECT_EQ(scalar("SELECT priority FROM sticky_context WHERE key = 'project:current'"), "10");
    std::string value = scalar("SELECT value FROM sticky_context WHERE key = 'project:current'");
    // Fixes the exact text: three fields in this order, no spaces, quotes and backslash escaped.
    // The folder is pasted in unescaped, so this holds only for paths without such characters.
    EXPECT_EQ(value, R"({"id":"p1","name":"Name \"mit\" \\ Zeichen","working_dir":")" + project_dir("p1") + R"("})");
    json parsed = json::parse(value);
    EXPECT_EQ(parsed["name"], p["name"]);

    ok("switch_project", {{"projectId", "p2"}});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sticky_context"), "1");
    EXPECT_EQ(json::parse(scalar("SELECT value FROM sticky_context"))["id"], "p2");

    // Text ordering of mixed time forms: a front-end "T" form of the same day sorts above the blank form.
    std::string today = scalar("SELECT date('now')");
    // Midnight today is no later than the switches above, yet p3 comes first: the dates are equal,
    // and "T" sorts after the blank.
    ok("save_project", {{"project", project("p3", "Drei", today + "T00:00:00.000Z")}});
    EXPECT_EQ(ok("list_projects")[0]["id"], "p3");

    // Deleting the current project leaves the sticky entry naming it.
    ok("delete_project", {{"id", "p2"}});
    EXPECT_EQ(json::parse(scalar("SELECT value FROM sticky_context"))["id"], "p2");
}

TEST_F(StoreTest, FailedSwitchChangesNothing) {
    ok("save_project", {{"project", project("p1", "Eins", "2026-02-01T10:00:00.000Z", 3)}});
    // Before the context tables exist the sticky entry cannot be written.
    std::string e = fails("switch_project", {{"projectId", "p1"}});
    EXPECT_EQ(e.rfind("no such table: sticky_context", 0), 0u) << e;
    // Neither the time nor the count has changed, so the project row and the sticky entry are
    // written together or not at all.
    EXPECT_EQ(scalar("SELECT last_used || '|' || session_count FROM projects"), "2026-02-01T10:00:00.000Z|3");

    exec(kStickyTable);
    // The table now exists, so the only cause left is the unknown project, and no sticky entry may
    // be written for it.
    EXPECT_EQ(fails("switch_project", {{"projectId", "nope"}}), "Projekt 'nope' nicht gefunden");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sticky_context"), "0");
    EXPECT_EQ(scalar("SELECT session_count FROM projects"), "3");
    // 3 + 1: the failed attempts were not counted.
    EXPECT_EQ(ok("switch_project", {{"projectId", "p1"}})["session_count"], 4);
}
