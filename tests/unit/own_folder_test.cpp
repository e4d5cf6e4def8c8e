// The app's folders are the user's own: folders another user owns, can write into or leads to through a link
// are refused, and the XDG values the base-directory rules have ignored are gone before anything reads them.
// Another user's files are made with chown when the tests run as root; otherwise the folders are judged for
// another user id, to whom the test's own files are foreign.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "lib/env.hpp"
#include "lib/own_folder.hpp"
#include "scoped_state.hpp"
#include "test_files.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::ScopedEnv;

// Serves as user id and as group id of the foreign files. Only root can give files away, so it is
// used only when the tests run as root.
constexpr uid_t kNobody = 65534;

// Removes the whole tree at the end of the scope. The error code keeps a failed removal from
// throwing out of the destructor.
struct TempDir {
    fs::path path = make_temp_dir("velmora-own-");
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Looks at a link itself, not at its target, and keeps the setuid, setgid and sticky bits besides
// the permissions. A path that cannot be read gives 0, which matches none of the modes expected
// below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The user the folders are judged for, and how a path becomes another user's.
struct Users {
    bool root = ::geteuid() == 0;
    // Without root this is an id that does not own the files the test has just made, so they count
    // as another user's.
    uid_t me = root ? 0 : ::geteuid() + 1;
    // the test's own files, as `me` sees them
    uid_t judged_as_owner() const { return root ? 0 : ::geteuid(); }
    // Changes the owner of a link and not of what it points to, which the row with the planted
    // link needs. Without root it does nothing, and the row is judged for the other id instead.
    void give_away(const fs::path& p) const {
        if (root) ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
    }
};

TEST(OwnFolder, RefusesWhatAnotherUserOwnsOrCanWriteOrLeadsTo) {
    struct Row {
        const char* name;
        // Builds the row's tree inside the temporary folder it is given and returns the path to be
        // judged.
        std::function<fs::path(const fs::path& tmp, const Users&)> make; // the folder asked for
        const char* error;                                               // the end of the error, "" for none
    };
    const Users users;
    const Row rows[] = {
        {"a folder of the user's own, below the temporary folder",
         [](const fs::path& t, const Users&) { fs::create_directories(t / "a" / "b"); return t / "a" / "b"; }, ""},
        {"a folder that is open for everyone on the way",
         [](const fs::path& t, const Users&) {
             // The folder asked for is fine in itself. Anyone who can write to its parent could
             // rename it and put another in its place. The mode is set with chmod because the
             // umask would take bits away when the folder is created.
             fs::create_directories(t / "shared" / "mine");
             ::chmod((t / "shared").c_str(), 0777);
             return t / "shared" / "mine";
         },
         "shared ist für andere beschreibbar"},
        {"a sticky folder open for everyone on the way (as /tmp)",
         [](const fs::path& t, const Users&) {
             // In a sticky folder other users cannot rename or remove an entry they do not own, so
             // "mine" cannot be exchanged although the folder is open.
             fs::create_directories(t / "sticky" / "mine");
             ::chmod((t / "sticky").c_str(), 01777);
             return t / "sticky" / "mine";
         },
         ""},
        {"the folder itself open for everyone, sticky or not",
         [](const fs::path& t, const Users&) {
             // On the folder asked for, the sticky bit does not help: others could still add files
             // of their own to it.
             fs::create_directories(t / "open");
             ::chmod((t / "open").c_str(), 01777);
             return t / "open";
         },
         "open ist für andere beschreibbar"},
        {"a folder on the way writable by the user's own group",
         [](const fs::path& t, const Users&) {
             // Write access for the group is accepted as long as it is the user's own group; the
             // case of a foreign group follows after the table.
             fs::create_directories(t / "group" / "mine");
             ::chmod((t / "group").c_str(), 0770);
             return t / "group" / "mine";
         },
         ""},
        {"another user's folder",
         [](const fs::path& t, const Users& u) {
             fs::create_directories(t / "theirs");
             u.give_away(t / "theirs");
             return t / "theirs";
         },
         "gehört einem anderen Benutzer"},
        {"a link of the user's own to a folder of the user's own",
         [](const fs::path& t, const Users&) {
             fs::create_directories(t / "real");
             // The target is relative and must be resolved from the folder that holds the link,
             // not from the working directory.
             fs::create_directory_symlink("real", t / "link");
             return t / "link";
         },
         ""},
        {"another user's link, even to a folder of the user's own",
         [](const fs::path& t, const Users& u) {
             fs::create_directories(t / "real");
             fs::create_directory_symlink(t / "real", t / "planted");
             // Only the link changes hands; its target still belongs to the user. Being its owner,
             // the other user could point it elsewhere later.
             u.give_away(t / "planted");
             return t / "planted";
         },
         "ist ein Link eines anderen Benutzers"},
        {"a link of the user's own into another user's folder",
         [](const fs::path& t, const Users& u) {
             // The folder "data" stays the user's own and only its parent is given away. The check
             // must therefore look at the folders on the way to the link's target, not just at its
             // end.
             fs::create_directories(t / "theirs" / "data");
             u.give_away(t / "theirs");
             fs::create_directory_symlink(t / "theirs" / "data", t / "via");
             return t / "via";
         },
         "gehört einem anderen Benutzer"},
        {"a file in the folder's place",
         [](const fs::path& t, const Users&) { std::ofstream(t / "file") << "x"; return t / "file"; },
         "file ist kein Ordner"},
        {"a relative path",
         [](const fs::path&, const Users&) { return fs::path("relativ/data"); }, "relativ/data ist kein absoluter Pfad"},
        {"a loop of links",
         [](const fs::path& t, const Users&) {
             // Each link points to the other, so following them never ends without a limit. The
             // first may be made before its target exists.
             fs::create_directory_symlink(t / "l2", t / "l1");
             fs::create_directory_symlink(t / "l1", t / "l2");
             return t / "l1";
         },
         "zu viele Links"},
    };
    for (const auto& r : rows) {
        // A new folder for each row, because several rows use the same names, such as "real" and
        // "theirs".
        TempDir tmp;
        const fs::path dir = r.make(tmp.path, users);
        const std::string expected = r.error;
        // without root the test's own files are foreign to the user judged: everything is another's
        const bool foreign = !users.root && expected.find("anderen Benutzer") != std::string::npos;
        // Rows about ownership are judged for the other id when there is no root to change owners.
        // The remaining rows are judged for the owner of the test's files.
        auto got = check_own_folder(dir, foreign ? users.me : users.judged_as_owner());
        if (expected.empty()) {
            EXPECT_TRUE(got.ok()) << r.name << ": " << (got.ok() ? "" : got.error());
        } else {
            // Must stop here on success, since the lines below read the error.
            ASSERT_FALSE(got.ok()) << r.name;
            // Judged for the other id, a folder further up can be refused before the one the row
            // is about. Path and wording may then differ from the row's text, even for the planted
            // link, so only the common part is looked for.
            if (!foreign) EXPECT_TRUE(got.error().ends_with(expected)) << r.name << ": " << got.error();
            else EXPECT_NE(got.error().find("einem anderen Benutzer"), std::string::npos) << r.name << ": " << got.error();
        }
    }
    if (users.root) {
        // the same folder writable by another group (only root can give it to one)
        TempDir tmp;
        fs::create_directories(tmp.path / "group" / "mine");
        ::chmod((tmp.path / "group").c_str(), 0770);
        // The owner stays root and only the group changes, so the same mode 0770 that was accepted
        // for the user's own group must now be refused.
        ASSERT_EQ(::chown((tmp.path / "group").c_str(), 0, kNobody), 0);
        auto got = check_own_folder(tmp.path / "group" / "mine", 0);
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().ends_with("group ist für andere beschreibbar")) << got.error();
    }
}

TEST(OwnFolder, MakesWhatIsMissingPrivateWhateverTheUmask) {
    TempDir tmp;
    // The last mask takes away every permission at creation, so 0700 can come out only if the mode
    // is set regardless of the umask. The mask is part of the folder's name ("m0", "m63", "m511"
    // in decimal), so each round creates its folders anew.
    for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0777)}) {
        // The umask holds for the whole process, so it is put back before an assertion can leave
        // the test.
        const mode_t old = ::umask(mask);
        const fs::path dir = tmp.path / ("m" + std::to_string(mask)) / "deep" / "data";
        auto made = make_own_folder(dir);
        ::umask(old);
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_EQ(mode_of(dir), 0700u) << mask;
        // The folders created on the way must be private too, not only the last one.
        EXPECT_EQ(mode_of(dir.parent_path()), 0700u) << mask;
    }
    // an existing folder left readable for others is made private; one writable by others is refused
    fs::create_directories(tmp.path / "readable");
    ::chmod((tmp.path / "readable").c_str(), 0755);
    ASSERT_TRUE(make_own_folder(tmp.path / "readable").ok());
    EXPECT_EQ(mode_of(tmp.path / "readable"), 0700u);
    fs::create_directories(tmp.path / "writable");
    ::chmod((tmp.path / "writable").c_str(), 0777);
    EXPECT_FALSE(make_own_folder(tmp.path / "writable").ok());
    // A refusal leaves the folder as it was: the mode is not tightened.
    EXPECT_EQ(mode_of(tmp.path / "writable"), 0777u);
    // nothing is made below a folder that is refused
    EXPECT_FALSE(make_own_folder(tmp.path / "writable" / "neu").ok());
    EXPECT_FALSE(fs::exists(tmp.path / "writable" / "neu"));
}

TEST(Environment, IgnoresRelativeXdgValuesAndARuntimeFolderThatIsNotTheUsersAlone) {
    TempDir tmp;
    // Others can only read this folder, not write to it, and that is already enough for it to be
    // ignored as a runtime folder.
    fs::create_directories(tmp.path / "run-open");
    ::chmod((tmp.path / "run-open").c_str(), 0755);
    fs::create_directories(tmp.path / "run-own");
    ::chmod((tmp.path / "run-own").c_str(), 0700);
    const std::string own_runtime = (tmp.path / "run-own").string();
    {
        ScopedEnv env({{"XDG_DATA_HOME", "rel/data"},
                       {"XDG_CACHE_HOME", "./cache"},
                       {"XDG_CONFIG_HOME", "/abs/config"},
                       {"XDG_STATE_HOME", ""},
                       {"XDG_DATA_DIRS", "/usr/share:share:/usr/local/share::./x"},
                       {"XDG_CONFIG_DIRS", "etc/xdg"},
                       {"XDG_RUNTIME_DIR", (tmp.path / "run-open").string()}});
        ignore_unusable_xdg_values();
        // An empty value is removed like a relative one. XDG_CONFIG_DIRS has a single, relative
        // entry, so nothing is left of the list and the variable goes altogether.
        for (const char* gone : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR"})
            EXPECT_EQ(std::getenv(gone), nullptr) << gone;
        EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), "/abs/config");
        // Lists are filtered entry by entry: of "/usr/share", "share", "/usr/local/share", an
        // empty entry and "./x", only the two absolute ones stay, in their order.
        EXPECT_STREQ(std::getenv("XDG_DATA_DIRS"), "/usr/share:/usr/local/share");
    }
    {
        ScopedEnv env({{"XDG_RUNTIME_DIR", own_runtime}, {"XDG_DATA_DIRS", "/usr/share:/x"}});
        ignore_unusable_xdg_values();
        EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), own_runtime.c_str());
        EXPECT_STREQ(std::getenv("XDG_DATA_DIRS"), "/usr/share:/x");
    }
    if (::geteuid() == 0) {
        // another user's runtime folder, private as it may be
        ASSERT_EQ(::chown(own_runtime.c_str(), kNobody, kNobody), 0);
        // The mode is still 0700, so it is the owner alone that makes the value unusable.
        ScopedEnv env("XDG_RUNTIME_DIR", own_runtime);
        ignore_unusable_xdg_values();
        EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    }
}

} // namespace
} // namespace velmora
