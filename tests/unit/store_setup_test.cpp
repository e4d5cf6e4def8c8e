// The database file, its schema and the store's set-up: in process, and as a real child process that is
// started twice, stopped by its stop text, and killed with SIGKILL while it saves messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "db/store_setup.hpp"
#include "store_fixture.hpp"

using namespace velmora;
using velmora::testing::make_temp_dir;
using velmora::testing::StdoutCapture;

namespace fs = std::filesystem;

namespace {

// Taken from the program's own configuration, so the paths expected here follow the identifier
// that open_store uses.
std::string app_identifier() { return build_shell_configuration().identifier; }

// Owns a fresh directory for one test. The removal uses the overload with an error code, because
// an exception must not leave a destructor. Declared first in a test, it is destroyed last, after
// the objects that hold files open in it.
struct TempDir {
    fs::path path = make_temp_dir("velmora-setup-");
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Takes over the statement, steps it to its end and keeps the first column of each row as text;
// numbers therefore arrive as "1" or "10".
std::vector<std::string> column(sql::Stmt st) {
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// A child process of the helper program, with its own environment; stdout is read line by line.
class Child {
public:
    // Creates both pipes, prepares the argument and environment arrays, then forks: the child
    // turns into the helper program and the parent keeps the reading ends. The arrays point into
    // the caller's strings, which outlive the constructor and so the use in execve.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int out[2], errp[2];
        if (pipe(out) != 0 || pipe(errp) != 0) throw std::runtime_error("pipe");
        std::vector<char*> argv, envp;
        std::string prog = VELMORA_STORE_CHILD;
        argv.push_back(prog.data());
        // execve takes pointers to non-const char, hence the cast; the strings themselves are not
        // changed.
        for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : const_cast<std::vector<std::string>&>(env)) envp.push_back(e.data());
        // execve finds the end of each array by its null pointer.
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // From here the program's descriptors 1 and 2 lead into the pipes, and they stay open
            // across execve.
            dup2(out[1], 1);
            dup2(errp[1], 2);
            close(out[0]);
            close(errp[0]);
            // envp is the child's whole environment: nothing is inherited from the test process,
            // so XDG_DATA_HOME and HOME are exactly what the test passed.
            execve(prog.c_str(), argv.data(), envp.data());
            // Reached only when execve failed. _exit ends the copy of the test process without
            // running its exit handlers or flushing its copied buffers; a caller sees exit code
            // 127.
            _exit(127);
        }
        // The parent has to give up its writing ends, or its reads would never see the end of the
        // output, even after the child has gone.
        close(out[1]);
        close(errp[1]);
        // stdout becomes a FILE so that getline can split it into lines, and fclose later closes
        // the descriptor too; stderr is read raw.
        out_ = fdopen(out[0], "r");
        err_fd_ = errp[0];
    }
    // Covers a test that leaves early, for instance through a failed ASSERT: a child that was not
    // waited for is killed and reaped. After wait() no signal may be sent, since the system can
    // give the pid to another process.
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_) fclose(out_);
        if (err_fd_ >= 0) close(err_fd_);
    }
    // The next line of stdout without its line break, or none at the end.
    std::optional<std::string> line() {
        // getline allocates the buffer, and it has to be freed even when the end of the output was
        // reached.
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t n = getline(&buf, &cap, out_);
        std::optional<std::string> r;
        // n counts the line break: "ok\n" has n = 3 and gives "ok", while a last line without a
        // break keeps its full length. At the end n is -1 and the result stays empty, which ends
        // the callers' loops.
        if (n >= 0) r = std::string(buf, static_cast<size_t>(n > 0 && buf[n - 1] == '\n' ? n - 1 : n));
        free(buf);
        return r;
    }
    // Blocks until the writing end is closed, which is normally when the child ends.
    std::string rest_of_stderr() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    // Only sends the signal; wait() must follow to learn how the child ended.
    void kill_hard() { kill(pid_, SIGKILL); }
    // Returns the raw status of waitpid, to be read with WIFEXITED, WTERMSIG and the like. It is 0
    // exactly for a normal exit with code 0. Setting reaped_ keeps the destructor from signalling
    // or waiting again.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int err_fd_ = -1;
    bool reaped_ = false;
};

// status is the raw value from wait(), not the exit code.
struct ChildRun {
    int status;
    std::vector<std::string> lines; // stdout
    std::string err;
};

// Runs a child to its end. The output is read before wait(), because a child blocked on a full
// stdout pipe would never exit.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Child c(args, env);
    ChildRun r;
    while (auto l = c.line()) r.lines.push_back(*l);
    r.err = c.rest_of_stderr();
    r.status = c.wait();
    return r;
}

} // namespace

TEST(StoreSchema, AFreshFileGetsTheWholeSchemaInWalModeAndAReopenKeepsEverything) {
    TempDir tmp;
    const std::string path = (tmp.path / "velmora.db").string();
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error();
        // Ordering by rowid gives the order of creation, so the list fixes that order and not only
        // the set of tables.
        EXPECT_EQ(column(db->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")),
                  (std::vector<std::string>{"permissions", "audit_log", "memory", "patterns", "sessions", "settings",
                                            "messages", "monitor_events", "projects", "error_tracker"}));
        // SQLite stores no SQL text for the indexes it makes itself for primary keys and unique
        // columns, so the condition leaves just the declared ones.
        EXPECT_EQ(column(db->prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                     "ORDER BY rowid")),
                  (std::vector<std::string>{"idx_audit_timestamp", "idx_audit_category", "idx_memory_category",
                                            "idx_memory_sticky", "idx_sessions_updated", "idx_sessions_status",
                                            "idx_messages_session", "idx_monitor_timestamp", "idx_monitor_type",
                                            "idx_projects_last_used", "idx_error_tracker_count"}));
        EXPECT_EQ(column(db->prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'")),
                  (std::vector<std::string>{"cleanup_old_monitor_events"}));
        EXPECT_EQ(column(db->prepare("PRAGMA journal_mode")), (std::vector<std::string>{"wal"}));
        // Foreign keys are switched per connection in SQLite, unlike WAL mode, which stays with
        // the file; the question therefore has to go to the store's own connection.
        EXPECT_EQ(column(db->prepare("PRAGMA foreign_keys")), (std::vector<std::string>{"1"}));
        // The columns the records map, in their order.
        EXPECT_EQ(column(db->prepare("SELECT name FROM pragma_table_info('sessions')")),
                  (std::vector<std::string>{"id", "rirova_session_id", "title", "working_dir", "message_count",
                                            "token_input", "token_output", "cost_usd", "status", "created_at",
                                            "updated_at", "last_message"}));
        EXPECT_EQ(column(db->prepare("SELECT name FROM pragma_table_info('monitor_events')")),
                  (std::vector<std::string>{"id", "timestamp", "event_type", "summary", "details", "agent_id",
                                            "session_id", "duration_ms", "error"}));
        // Leaves two traces for the reopening: a row that must survive, and a patterns table of
        // another shape that would vanish if the schema were made anew. The block then closes the
        // database.
        db->conn().exec_batch("INSERT INTO settings VALUES ('k', 'v', 'u');"
                              "DROP TABLE patterns; CREATE TABLE patterns (id TEXT PRIMARY KEY, other TEXT);");
    }
    auto again = Database::open(path);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(column(again->prepare("SELECT value FROM settings")), (std::vector<std::string>{"v"}));
    // An existing table is left as it is: there is no migration.
    EXPECT_EQ(column(again->prepare("SELECT name FROM pragma_table_info('patterns')")),
              (std::vector<std::string>{"id", "other"}));
}

TEST(StoreSchema, AFileThatIsNoDatabaseFailsTheOpen) {
    TempDir tmp;
    const auto path = tmp.path / "velmora.db";
    // The stream is a temporary, so the file is written and closed when the statement ends. It
    // needs content: SQLite takes an empty file for a new database, but 4096 bytes without its
    // header are refused.
    std::ofstream(path) << std::string(4096, 'z');
    auto db = Database::open(path.string());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "file is not a database");
}

TEST(StoreSetup, DataDirectoryComesFromXdgDataHomeOrHome) {
    // An unset variable is nullopt, which is a different case from one that is set to a relative
    // path.
    struct Row {
        const char* name;
        std::optional<std::string> xdg, home;
        std::string expected; // "" for failure
    };
    const Row rows[] = {
        {"absolute XDG_DATA_HOME", "/x/data", "/home/u", "/x/data/id.test.velmora"},
        {"relative XDG_DATA_HOME is ignored", "rel/data", "/home/u", "/home/u/.local/share/id.test.velmora"},
        {"no XDG_DATA_HOME", std::nullopt, "/home/u", "/home/u/.local/share/id.test.velmora"},
        {"neither", std::nullopt, std::nullopt, ""},
        {"only a relative XDG_DATA_HOME", "rel", std::nullopt, ""},
    };
    for (const auto& r : rows) {
        auto dir = app_data_dir({r.xdg, r.home, "id.test.velmora"});
        if (r.expected.empty()) {
            ASSERT_FALSE(dir.ok()) << r.name;
            // rfind with position 0 is a prefix test; the cause that follows the prefix is left
            // open here.
            EXPECT_EQ(dir.error().rfind("Konnte App-Datenverzeichnis nicht ermitteln", 0), 0u) << r.name;
        } else {
            ASSERT_TRUE(dir.ok()) << r.name;
            EXPECT_EQ(*dir, r.expected) << r.name;
        }
    }
}

TEST(StoreSetup, OpenStoreCreatesTheDirectoryAndRegistersTheDatabase) {
    TempDir tmp;
    velmora::testing::FakeApp app;
    // Neither "deep" nor "data" exists yet, so several levels have to be created at once.
    const fs::path dir = tmp.path / "deep" / "data" / app_identifier();
    std::string out;
    {
        StdoutCapture cap;
        ASSERT_TRUE(open_store(app, {(tmp.path / "deep" / "data").string(), std::nullopt}).ok());
        out = cap.text();
    }
    EXPECT_EQ(out, "📦 Datenbank: " + (dir / "velmora.db").string() + "\n");
    EXPECT_TRUE(fs::exists(dir / "velmora.db"));
    ASSERT_NE(app.state<Database>(), nullptr);
    // A real query shows that the registered database is usable; nullopt is the answer for a key
    // that was never set.
    EXPECT_EQ(app.state<Database>()->lock()->get_setting("x"), std::nullopt);
}

TEST(StoreSetup, StopTextsComeBackWithTheirCauseAndNothingIsRegistered) {
    TempDir tmp;
    {
        velmora::testing::FakeApp app;
        auto r = open_store(app, {std::nullopt, std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Konnte App-Datenverzeichnis nicht ermitteln: ", 0), 0u) << r.error();
        // After a failure no database may be registered, or commands could find one that was never
        // set up.
        EXPECT_EQ(app.state<Database>(), nullptr);
    }
    {
        // The data directory exists as a plain file.
        std::ofstream(tmp.path / app_identifier()) << "kein Verzeichnis";
        velmora::testing::FakeApp app;
        StdoutCapture cap;
        auto r = open_store(app, {tmp.path.string(), std::nullopt});
        ASSERT_FALSE(r.ok());
        // The message names the full path, so the user can see which file stands in the way.
        EXPECT_EQ(r.error(), "App-Datenverzeichnis abgelehnt: " + (tmp.path / app_identifier()).string() +
                                 " ist kein Ordner");
        EXPECT_EQ(app.state<Database>(), nullptr);
    }
}

// A data folder shared with others or another user's is not used, nor one reached through another user's
// link (XDG_DATA_HOME in a place all can write to); nothing is created there.
TEST(StoreSetup, ADataFolderThatIsNotTheUsersOwnIsRefused) {
    TempDir tmp;
    const fs::path shared = tmp.path / "shared";
    // The mode is then set with chmod, because the mode of a newly created directory depends on
    // the umask.
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    {
        velmora::testing::FakeApp app;
        auto r = open_store(app, {shared.string(), std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "App-Datenverzeichnis abgelehnt: " + shared.string() + " ist für andere beschreibbar");
        EXPECT_EQ(app.state<Database>(), nullptr);
        // The parent folder must be judged before anything is made in it.
        EXPECT_FALSE(fs::exists(shared / app_identifier()));
    }
    // Giving files to another user takes root, so without it the test ends here with the first
    // case checked.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders and links need root";
    // the data folder of another user, in a folder where both may make things (sticky, as /tmp)
    ::chmod(shared.c_str(), 01777);
    const fs::path theirs = shared / app_identifier();
    fs::create_directories(theirs);
    // Any uid but the tester's own would do; as root, with uid 0, this one is foreign.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    {
        velmora::testing::FakeApp app;
        // The parent is now sticky and is no longer the ground for refusal: the error names the
        // folder inside it, not shared itself.
        auto r = open_store(app, {shared.string(), std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "App-Datenverzeichnis abgelehnt: " + theirs.string() + " gehört einem anderen Benutzer");
        EXPECT_FALSE(fs::exists(theirs / "velmora.db"));
    }
    // their link in its place, to a folder of the user's own
    fs::remove(theirs);
    fs::create_directories(tmp.path / "mine");
    // The target belongs to the user and is a proper folder, so only the owner of the link can
    // cause the refusal.
    fs::create_directory_symlink(tmp.path / "mine", theirs);
    // lchown changes the link itself; chown would follow it and give away "mine" instead.
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    {
        velmora::testing::FakeApp app;
        auto r = open_store(app, {shared.string(), std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "App-Datenverzeichnis abgelehnt: " + theirs.string() + " ist ein Link eines anderen Benutzers");
        EXPECT_FALSE(fs::exists(tmp.path / "mine" / "velmora.db"));
    }
    // a database file another user left in the user's own folder (an earlier version's open folder)
    fs::remove(theirs);
    fs::create_directories(theirs);
    // Opening the stream is enough to create the file. SQLite would accept an empty one as a new
    // database, so the refusal has to come from its owner.
    std::ofstream(theirs / "velmora.db") << "";
    ::chmod((theirs / "velmora.db").c_str(), 0666);
    ASSERT_EQ(::chown((theirs / "velmora.db").c_str(), 65534, 65534), 0);
    {
        velmora::testing::FakeApp app;
        StdoutCapture cap;
        auto r = open_store(app, {shared.string(), std::nullopt});
        ASSERT_FALSE(r.ok());
        // The folder passes this time, hence the other prefix: the database file is what gets
        // refused.
        EXPECT_EQ(r.error(), "Datenbank konnte nicht geöffnet werden: " + (theirs / "velmora.db").string() +
                                 " gehört einem anderen Benutzer");
        // No WAL file beside it shows that the refusal came before the database was put to use.
        EXPECT_FALSE(fs::exists(theirs / "velmora.db-wal"));
    }
}

// The database and its WAL and SHM files are the user's alone whatever the umask.
TEST(StoreSetup, TheDatabaseFilesArePrivateWhateverTheUmask) {
    // A mask of 0 takes no permission bits away and 022 only the write bits of group and others,
    // so a file made with the usual 0666 would end up as 0666 or 0644. Only an explicit 0600
    // passes both rounds.
    for (mode_t mask : {mode_t(0), mode_t(022)}) {
        TempDir tmp;
        velmora::testing::FakeApp app;
        // The umask belongs to the whole process, so the old value is kept and put back after the
        // writes.
        const mode_t old = ::umask(mask);
        Result<void> r;
        {
            StdoutCapture cap;
            r = open_store(app, {tmp.path.string(), std::nullopt});
        }
        ASSERT_TRUE(r.ok()) << r.error();
        // Written while the mask still applies, so files that SQLite creates on a write come under
        // it as well.
        app.state<Database>()->lock()->set_setting("k", "v");
        ::umask(old);
        const fs::path dir = tmp.path / app_identifier();
        // The app must still hold the database open here: SQLite normally removes the WAL and SHM
        // files when the last connection closes.
        for (const char* f : {"velmora.db", "velmora.db-wal", "velmora.db-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / f).c_str(), &st), 0) << f;
            // The mask cuts off the file type bits that st_mode also carries.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f << " umask " << mask;
        }
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(StoreProcess, ASessionCreatedInOneRunIsListedInTheNext) {
    TempDir tmp;
    // HOME names a folder that does not exist, so the store can only come from XDG_DATA_HOME.
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path.string(), "HOME=/nonexistent"};
    // After "run" the arguments come in pairs, a command and its arguments as JSON.
    ChildRun first = run_child({"run", "create_session", R"({"title":"Über Neustarts"})"}, env);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path db_path = tmp.path / app_identifier() / "velmora.db";
    ASSERT_GE(first.lines.size(), 2u);
    EXPECT_EQ(first.lines[0], "📦 Datenbank: " + db_path.string());
    json created;
    // Log lines and replies share stdout; only lines that begin with "ok " carry a reply, and
    // substr(3) cuts that mark off.
    for (const auto& l : first.lines)
        if (l.rfind("ok ", 0) == 0) created = json::parse(l.substr(3));
    ASSERT_TRUE(created.is_object());

    ChildRun second = run_child({"run", "list_sessions", "{}", "get_active_session", "{}"}, env);
    ASSERT_EQ(second.status, 0) << second.err;
    std::vector<json> replies;
    for (const auto& l : second.lines)
        if (l.rfind("ok ", 0) == 0) replies.push_back(json::parse(l.substr(3)));
    // One reply for each command, in the order given, so index 0 is the list and index 1 the
    // active session.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], json::array({created}));
    // The active marker has to outlive the process too, not just the row.
    EXPECT_EQ(replies[1], created);

    auto db = Database::open(db_path.string());
    ASSERT_TRUE(db.ok());
    // Ten tables after two runs: the second start added none.
    EXPECT_EQ(column(db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")),
              (std::vector<std::string>{"10"}));
}

TEST(StoreProcess, ADataDirectoryThatIsAPlainFileStopsTheProgram) {
    TempDir tmp;
    std::ofstream(tmp.path / app_identifier()) << "kein Verzeichnis";
    ChildRun r = run_child({"run", "get_db_stats", "{}"}, {"XDG_DATA_HOME=" + tmp.path.string(), "HOME=/nonexistent"});
    // A normal exit is required first, as WEXITSTATUS means nothing for a child ended by a signal.
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_NE(WEXITSTATUS(r.status), 0);
    // stderr holds the cause and nothing else, ended by one line break.
    EXPECT_EQ(r.err, "App-Datenverzeichnis abgelehnt: " + (tmp.path / app_identifier()).string() + " ist kein Ordner\n");
    for (const auto& l : r.lines) EXPECT_NE(l.rfind("ok ", 0), 0u) << "a command ran: " << l;
}

TEST(StoreProcess, MessagesAnsweredBeforeASigkillSurviveIt) {
    TempDir tmp;
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path.string(), "HOME=/nonexistent"};
    ChildRun setup = run_child({"run", "create_session", R"({"title":"Dauer"})"}, env);
    ASSERT_EQ(setup.status, 0) << setup.err;
    std::string session_id;
    for (const auto& l : setup.lines)
        if (l.rfind("ok ", 0) == 0) session_id = json::parse(l.substr(3))["id"];
    // Without an id the save loop would have no session to write to, so the test stops here.
    ASSERT_FALSE(session_id.empty());

    std::vector<std::string> answered;
    {
        Child c({"save-loop", session_id}, env);
        while (auto l = c.line()) {
            // The child reports each message as "saved " and its id; substr(6) leaves the id. Only
            // ids read here count as answered.
            if (l->rfind("saved ", 0) == 0) answered.push_back(l->substr(6));
            if (answered.size() == 300) break;
        }
        c.kill_hard(); // while it is saving the next ones
        int status = c.wait();
        // A child that had already ended by itself would show a normal exit, so this proves that
        // the kill met a running process.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    // The loop also ends when the output does, so a child that stopped too soon is noticed here.
    ASSERT_EQ(answered.size(), 300u);

    auto db = Database::open((tmp.path / app_identifier() / "velmora.db").string());
    ASSERT_TRUE(db.ok()) << db.error();
    // integrity_check replies a single row "ok" when it finds no damage.
    EXPECT_EQ(column(db->prepare("PRAGMA integrity_check")), (std::vector<std::string>{"ok"}));
    auto present = column(db->prepare("SELECT id FROM messages"));
    std::set<std::string> ids(present.begin(), present.end());
    for (const auto& id : answered) EXPECT_TRUE(ids.count(id)) << "lost " << id;
    // There may be more rows than answers: the child went on saving after the 300th line was read,
    // and a message can be stored before its line is seen.
    EXPECT_GE(ids.size(), answered.size());
}
