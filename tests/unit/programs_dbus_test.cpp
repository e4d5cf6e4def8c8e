// D-Bus commands against two private dbus-daemon instances, one as the session bus and one as the "system"
// bus (DBUS_SYSTEM_BUS_ADDRESS), each with a name of its own owned through GIO; the reply parsing alone on
// printed texts dbus-send would not produce on demand.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_app.hpp"
#include "lib/process.hpp"
#include "programs/programs.hpp"

namespace velmora {
namespace {

using testing::invoke;
using testing::Reply;

// A private message bus: dbus-daemon with the session configuration, its address read from its output,
// and one well-known name owned on it for the time of the test.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& owned_name) {
        // --nofork keeps the daemon as our direct child, so the pid the destructor signals and
        // waits for is the daemon's own. The address goes to descriptor 1, which is the pipe read
        // below.
        auto child = proc::spawn({.program = "dbus-daemon",
                                  .args = {"--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                           "--print-address=1"},
                                  .pipe_stdout = true});
        if (!child) throw std::runtime_error("dbus-daemon nicht gestartet: " + child.error());
        child_ = std::move(*child);
        proc::LineReader lines(child_.stdout_fd.get());
        if (!lines.next(address_)) throw std::runtime_error("dbus-daemon nannte keine Adresse");
        GError* error = nullptr;
        // A connection of its own, not the shared one from g_bus_get. MESSAGE_BUS_CONNECTION makes
        // GIO send the Hello call, and the bus accepts no RequestName before that.
        conn_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) throw std::runtime_error(error->message);
        // The bus ties the name to conn_: it stays owned while that connection is open, which is
        // why conn_ is a member and lives until the destructor.
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", owned_name.c_str(), 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!r) throw std::runtime_error(error->message);
        g_variant_unref(r);
    }
    ~PrivateBus() {
        if (conn_) g_object_unref(conn_);
        ::kill(child_.pid, SIGTERM);
        int status = 0;
        ::waitpid(child_.pid, &status, 0);
    }
    const std::string& address() const { return address_; }

private:
    proc::Child child_;
    std::string address_;
    GDBusConnection* conn_ = nullptr;
};

// Both buses serve the whole suite, while the app and the registry are new for each test, since
// gtest builds a fixture object per test.
class DbusTest : public ::testing::Test {
protected:
    // The addresses go into this process's environment because dbus-send inherits it; they must be
    // there before a test runs a command.
    static void SetUpTestSuite() {
        session_ = new PrivateBus("org.velmora.SessionTest");
        system_ = new PrivateBus("org.velmora.SystemTest");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete session_;
        delete system_;
    }
    void SetUp() override { register_programs_commands(reg_); }

    Reply list(const json& args = json::object()) { return invoke(reg_, app_, "dbus_list_services", args); }
    // extra brings the optional session and args; the three names are written last and win over
    // equal keys in it.
    Reply call(const std::string& service, const std::string& path, const std::string& method,
               json extra = json::object()) {
        extra["service"] = service;
        extra["path"] = path;
        extra["method"] = method;
        return invoke(reg_, app_, "dbus_call", extra);
    }
    // The bus's id as GetId answers it on that bus.
    std::string bus_id(bool session) {
        Reply r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId",
                       {{"session", session}});
        EXPECT_TRUE(r.ok && r.value["success"] == true) << r.value;
        return r.value["stdout"].get<std::string>();
    }

    static PrivateBus* session_;
    static PrivateBus* system_;
    testing::FakeApp app_;
    Registry reg_;
};
PrivateBus* DbusTest::session_ = nullptr;
PrivateBus* DbusTest::system_ = nullptr;

bool contains(const json& names, const std::string& name) {
    return std::find(names.begin(), names.end(), json(name)) != names.end();
}

TEST_F(DbusTest, ListsTheWellKnownNamesOfTheChosenBus) {
    // null means the session bus, the same as true; false below picks the system bus.
    for (const json& session : {json(nullptr), json(true)}) {
        Reply r = list({{"session", session}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_TRUE(contains(r.value, "org.freedesktop.DBus"));
        EXPECT_TRUE(contains(r.value, "org.velmora.SessionTest"));
        EXPECT_FALSE(contains(r.value, "org.velmora.SystemTest"));
        // The bus gives a unique name such as ":1.7" to every connection, dbus-send's own
        // included, so the full list has some to filter out.
        for (const auto& n : r.value) EXPECT_FALSE(n.get<std::string>().starts_with(":")) << n;
        EXPECT_TRUE(std::is_sorted(r.value.begin(), r.value.end()));
    }
    Reply sys = list({{"session", false}});
    ASSERT_TRUE(sys.ok) << sys.value;
    EXPECT_TRUE(contains(sys.value, "org.velmora.SystemTest"));
    EXPECT_FALSE(contains(sys.value, "org.velmora.SessionTest"));
}

TEST_F(DbusTest, CallsRunOnTheChosenBusAndReplyWhatDbusSendPrinted) {
    const std::string session_id = bus_id(true);
    const std::string system_id = bus_id(false);
    EXPECT_TRUE(session_id.starts_with("method return ")) << session_id;
    EXPECT_NE(session_id.find("   string \""), std::string::npos);
    // bus_id returns the whole printed reply, and its header differs from call to call anyway
    // (time, serial), so comparing whole replies would prove nothing. From "string" on the id is
    // left, and two daemons have different ids.
    EXPECT_NE(session_id.substr(session_id.find("string")), system_id.substr(system_id.find("string")));

    Reply owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                       {{"args", {"string:org.velmora.SessionTest"}}});
    ASSERT_TRUE(owner.ok) << owner.value;
    EXPECT_EQ(owner.value.size(), 4u);
    // Holds because the reply keeps its keys in the order they were put in; sorted by name,
    // exit_code would come first.
    EXPECT_EQ(owner.value.begin().key(), "success");
    EXPECT_EQ(owner.value["exit_code"], 0);
    EXPECT_EQ(owner.value["stderr"], "");
    EXPECT_NE(owner.value["stdout"].get<std::string>().find("boolean true"), std::string::npos);
}

TEST_F(DbusTest, FailedCallIsAReplyNotAnError) {
    Reply r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NoSuchMethod");
    // Two levels of failure: ok says that the command got as far as a reply, success in that reply
    // says how dbus-send ended. ASSERT, because a refused call has a plain string here and no
    // fields to look up.
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["success"], false);
    EXPECT_NE(r.value["exit_code"], 0);
    EXPECT_NE(r.value["stderr"].get<std::string>().find("org.freedesktop.DBus.Error.UnknownMethod"),
              std::string::npos);

    // Empty service and method pass our check; dbus-send complains in the reply.
    Reply empty = call("", "/", "");
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(empty.value["success"], false);
}

TEST_F(DbusTest, NamesThatDbusSendWouldMisreadAreRefusedBeforeItRuns) {
    struct Row {
        const char* service;
        const char* path;
        const char* method;
        const char* error; // nullptr: accepted and passed to dbus-send
    };
    // Path and method are words of their own on dbus-send's command line, so "--system" or
    // "--print-reply" there would be read as options. A bad character and a bad start have
    // different messages: "/a b" starts well and fails on the blank, "a/b" fails on its start.
    const Row rows[] = {
        {"org.a b", "/", "M", "Ungültiger Service-Name"},
        {"org.a;rm", "/", "M", "Ungültiger Service-Name"},
        {"org.x", "/a b", "M", "Ungültiger D-Bus Pfad"},
        {"org.x", "--system", "M", "Ungültiger D-Bus Pfad: muss mit \"/\" beginnen"},
        {"org.x", "a/b", "M", "Ungültiger D-Bus Pfad: muss mit \"/\" beginnen"},
        {"org.x", "", "M", "Ungültiger D-Bus Pfad: muss mit \"/\" beginnen"},
        {"org.x", "/", "Get/Id", "Ungültiger Methodenname"},
        {"org.x", "/", "--print-reply", "Ungültiger Methodenname: darf nicht mit \"-\" beginnen"},
        {"org.ü-mit_Strich.9", "/org/a_1/B2", "org.x.M", nullptr},
        {"-org.x", "/", "M", nullptr}, // --dest= holds it, so it stays a destination
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.service) + " " + row.path + " " + row.method);
        Reply r = call(row.service, row.path, row.method);
        if (row.error) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, row.error);
        } else {
            ASSERT_TRUE(r.ok) << r.value;
            EXPECT_EQ(r.value["success"], false); // nobody owns these names
        }
    }
}

TEST_F(DbusTest, ArgumentsGoToDbusSendAsTheyAre) {
    // An item with blanks and colons stays one typed argument.
    Reply r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                   {{"args", {"string:org.velmora. with: blanks"}}});
    ASSERT_TRUE(r.ok) << r.value;
    // NameHasOwner takes one string, so a text split at its blanks would have made the call fail;
    // "boolean false" with exit code 0 shows that it arrived whole.
    EXPECT_NE(r.value["stdout"].get<std::string>().find("boolean false"), std::string::npos) << r.value;
    EXPECT_EQ(r.value["exit_code"], 0);
    Reply none = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId",
                      {{"args", json::array()}});
    EXPECT_EQ(none.value["success"], true);
    // A number in args is not turned into text; one such item refuses the whole call.
    Reply bad = invoke(reg_, app_, "dbus_call",
                       {{"service", "a"}, {"path", "/"}, {"method", "M"}, {"args", {"x", 1}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `args` for command `dbus_call`"));
}

// PATH set to a folder of our own for one test: dbus-send missing, or a stand-in that fails silently.
class ScopedPath {
public:
    // old_ is filled before the body overwrites PATH. A missing PATH is kept as an empty text
    // because a string cannot be built from null.
    explicit ScopedPath(const std::filesystem::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST_F(DbusTest, DbusSendThatCannotStartOrFailsSilently) {
    auto dir = std::filesystem::temp_directory_path() / ("velmora-dbus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        ScopedPath path(dir);
        // The folder is still empty, so dbus-send is not found. List and call put different words
        // in front of the same system error.
        Reply l = list();
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.value, "dbus-send ListNames: No such file or directory (os error 2)");
        Reply c = call("org.x", "/", "M");
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.value, "dbus-send Fehler: No such file or directory (os error 2)");

        // The temporary stream closes at the end of this statement; a script still open for
        // writing could not be executed ("Text file busy"). /bin/sh is named in full and exit is
        // built in, so the script works with this PATH.
        std::ofstream(dir / "dbus-send") << "#!/bin/sh\nexit 3\n";
        std::filesystem::permissions(dir / "dbus-send", std::filesystem::perms::owner_all);
        Reply silent = list();
        // An exit code of 3 makes the list an error, whose text is empty as the script printed
        // nothing, while the same exit in a call is a reply that carries the 3.
        EXPECT_FALSE(silent.ok);
        EXPECT_EQ(silent.value, "");
        Reply failed = call("org.x", "/", "M");
        ASSERT_TRUE(failed.ok);
        EXPECT_EQ(failed.value, json::parse(R"({"success":false,"stdout":"","stderr":"","exit_code":3})"));
    }
    std::filesystem::remove_all(dir);
}

TEST(DbusReply, BusNamesFromThePrintedReply) {
    const std::string printed =
        "method return time=1.2 sender=org.freedesktop.DBus -> destination=:1.7 serial=3 reply_serial=2\n"
        "   array [\n"
        "      string \"org.freedesktop.DBus\"\n"
        "      string \":1.7\"\n"
        "      string \"org.b\"\r\n"
        "\t string \"Org.Upper\" \u00a0\n"
        "      string \"org.b\"\n"
        "      string \"org.freedesktop.DBus.Extra\"\n"
        "      string \"\"\n"
        "      string \"\n"
        "      stringy \"org.not\"\n"
        "      variant string \"org.not.either\"\n"
        "   ]\n"
        "      string \"org.last\"";
    // Blanks and line ends around an item are dropped, so both "org.b" become one. ":1.7",
    // "stringy" and the variant fall out; "org.last" counts although no line end follows it. The
    // order is by bytes: the empty name first, then "Org.Upper", as O (0x4F) comes before o
    // (0x6F), and a name before its own longer form.
    EXPECT_EQ(programs::bus_names_from_reply(printed),
              (std::vector<std::string>{"", "Org.Upper", "org.b", "org.freedesktop.DBus",
                                        "org.freedesktop.DBus.Extra", "org.last"}));
    // No text gives no names, not one empty name as the line with "" above does.
    EXPECT_TRUE(programs::bus_names_from_reply("").empty());
}

} // namespace
} // namespace velmora
