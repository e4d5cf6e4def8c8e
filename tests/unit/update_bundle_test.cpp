// apply_bundle_update against the loopback HTTPS server with real tar and npm: a bundle whose lock file has
// no dependencies installs offline. A full disk and read-only folders in a copy of this program inside a
// mount namespace of its own (a small tmpfs as the data folder), without the right to pass over file
// permissions.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <functional>
#include <map>

#include "update_fixture.hpp"

namespace velmora::testing {
namespace {

const char* kPackage = R"({"name":"velmora-bundle","version":"1.0.0","private":true})";
const char* kLock = R"({"name":"velmora-bundle","version":"1.0.0","lockfileVersion":3,"requires":true,)"
                    R"("packages":{"":{"name":"velmora-bundle","version":"1.0.0"}}})";

// The folders beside the bundle's: none left over from an unpacking.
std::vector<std::string> leftovers(const fs::path& parent) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename() != "velmora") out.push_back(e.path().filename().string());
    return out;
}

class UpdateBundleTest : public UpdateServerTest {
protected:
    void SetUp() override {
        UpdateServerTest::SetUp();
        // npm stays off the network: nothing to fetch, no audit, no notices.
        ::setenv("npm_config_offline", "true", 1);
        ::setenv("npm_config_audit", "false", 1);
        ::setenv("npm_config_fund", "false", 1);
        ::setenv("npm_config_update_notifier", "false", 1);
        ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
    }
    // A gzip-compressed tar archive of the files (in this order), made with tar.
    std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path src = dir_ / "bundle-src";
        fs::remove_all(src);
        std::vector<std::string> names;
        for (const auto& [name, text] : files) {
            write_file(src / name, text);
            names.push_back(name);
        }
        return tar_of(src, names);
    }
    static std::string tar_of(const fs::path& src, const std::vector<std::string>& names) {
        proc::RunOptions o;
        o.program = "tar";
        o.args = {"-czf", "-", "-C", src.string(), "--no-recursion"};
        o.args.insert(o.args.end(), names.begin(), names.end());
        auto r = proc::run(o);
        EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
        return r.ok() ? r->out : std::string();
    }
    Reply bundle(const std::string& url, const std::string& digest) {
        return call("apply_bundle_update", {{"bundleUrl", url}, {"expectedSha256", digest}});
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& p : payloads("bundle-progress")) out.push_back(p.get<std::string>());
        return out;
    }
    fs::path bundle_dir() const { return dir_ / "home" / ".local/share/velmora"; }
};

TEST_F(UpdateBundleTest, OutsideNixWrapperModeNothingHappens) {
    for (const char* v : {"", "true", "1 "}) {
        ::setenv("VELMORA_NIX_WRAPPER", v, 1);
        auto r = bundle("not even a url", "");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, nullptr);
    }
    EXPECT_TRUE(app_.events().empty());
    EXPECT_FALSE(fs::exists(bundle_dir()));
}

TEST_F(UpdateBundleTest, UnpacksAndInstallsWithEveryStageAndNoArchiveLeft) {
    start_server();
    const std::string tgz = archive({{"package.json", kPackage}, {"package-lock.json", kLock}, {"lib/main.js", "1;\n"}});
    serve("bundle.tar.gz", tgz);
    write_file(bundle_dir() / "alt.js", "alt;\n"); // the old bundle, replaced as a whole
    std::string upper = sha256_hex(tgz);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ::testing::internal::CaptureStdout();
    auto r = bundle(base() + "bundle.tar.gz", upper);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(stages(), (std::vector<std::string>{"download", "extract", "npm-install", "done"}));
    EXPECT_EQ(read_file(bundle_dir() / "lib/main.js"), "1;\n");
    EXPECT_FALSE(fs::exists(bundle_dir() / "alt.js"));
    EXPECT_EQ(leftovers(bundle_dir().parent_path()), std::vector<std::string>{});
    EXPECT_NE(log.find("✅ Bundle aktualisiert in " + bundle_dir().string() + "\n"), std::string::npos) << log;
    EXPECT_EQ(requests().back()["authOk"], true);
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(e.path().filename().string(), fmt::format("velmora-bundle-{}.tar.gz", ::getpid()));
}

TEST_F(UpdateBundleTest, FailuresEndAfterTheirStage) {
    start_server();
    // Not found: after "download", before anything is written.
    auto r = bundle(base() + "missing.tar.gz", "00");
    EXPECT_EQ(r.value, "Bundle-HTTP-Fehler: 404 Not Found");
    EXPECT_EQ(stages(), std::vector<std::string>{"download"});

    serve("bundle.tar.gz", "not a gzip archive");
    r = bundle(base() + "bundle.tar.gz", "");
    EXPECT_EQ(r.value, "Bundle-SHA256-Mismatch: erwartet , bekommen " + sha256_hex("not a gzip archive"));

    // A damaged archive: the unpacking fails with its reason, and nothing is left of it.
    r = bundle(base() + "bundle.tar.gz", sha256_hex("not a gzip archive"));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Bundle entpacken fehlgeschlagen: Archiv nicht lesbar (libarchive: Unrecognized archive format)");
    EXPECT_FALSE(fs::exists(bundle_dir()));
    EXPECT_EQ(stages(), (std::vector<std::string>{"download", "download", "download", "extract"}));

    // A lock file that lacks a dependency of the package: npm refuses, with its first lines.
    const std::string tgz = archive(
        {{"package.json", R"({"name":"velmora-bundle","version":"1.0.0","dependencies":{"left-pad":"1.3.0"}})"},
         {"package-lock.json", kLock}});
    serve("bundle.tar.gz", tgz);
    r = bundle(base() + "bundle.tar.gz", sha256_hex(tgz));
    ASSERT_FALSE(r.ok);
    const std::string text = r.value.get<std::string>();
    EXPECT_EQ(text.rfind("npm ci --omit=dev schlug fehl (exit status: 1): npm ", 0), 0u) << text;
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 9);
    EXPECT_EQ(stages().back(), "npm-install");
}

TEST_F(UpdateBundleTest, AHostileBundleIsRefusedAndTheOldOneStaysAsItWas) {
    start_server();
    write_file(bundle_dir() / "alt.js", "alt;\n");
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "bleibt");
    const fs::path src = dir_ / "hostile";
    auto fresh_src = [&] {
        fs::remove_all(src);
        fs::create_directories(src);
        write_file(src / "package.json", kPackage);
    };
    auto tar = [&](std::vector<std::string> args) {
        proc::RunOptions o;
        o.program = "tar";
        o.args = std::move(args);
        auto r = proc::run(o);
        EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
        return r.ok() ? r->out : std::string();
    };
    struct Row {
        const char* name;
        std::function<std::string()> make; // the archive
        std::string reason;
    } rows[] = {
        {"absolute_name",
         [&] { return tar({"-czPf", "-", (outside / "keep.txt").string()}); },
         "Eintrag außerhalb des Zielordners: " + (outside / "keep.txt").string()},
        {"dot_dot",
         [&] { return tar({"-czPf", "-", "-C", src.string(), "../outside/keep.txt"}); },
         "Eintrag außerhalb des Zielordners: ../outside/keep.txt"},
        {"link_out",
         [&] {
             fs::create_directory_symlink("../../../../outside", src / "node_modules");
             return tar({"-czf", "-", "-C", src.string(), "."});
         },
         "Link aus dem Zielordner hinaus: ./node_modules"},
        {"absolute_link",
         [&] {
             fs::create_directory_symlink("/etc", src / "etc");
             return tar({"-czf", "-", "-C", src.string(), "."});
         },
         "Link aus dem Zielordner hinaus: ./etc"},
        {"link_through_a_link",
         [&] {
             fs::create_directory_symlink(".", src / "a");
             fs::create_directory_symlink("a/..", src / "b");
             return tar({"-czf", "-", "-C", src.string(), "."});
         },
         "Link aus dem Zielordner hinaus: b"},
        {"fifo",
         [&] {
             EXPECT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
             return tar({"-czf", "-", "-C", src.string(), "."});
         },
         "Eintrag ist keine Datei, kein Ordner und kein Link: ./pipe"},
        {"sparse_giant",
         [&] {
             fs::resize_file((write_file(src / "big", ""), src / "big"), uintmax_t{2} << 30);
             return tar({"-czSf", "-", "-C", src.string(), "."});
         },
         "der Inhalt ist zusammen größer als 536870912 Bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_src();
        const std::string tgz = row.make();
        serve("bundle.tar.gz", tgz);
        auto r = bundle(base() + "bundle.tar.gz", sha256_hex(tgz));
        EXPECT_EQ(r.value, "Bundle entpacken fehlgeschlagen: " + row.reason);
        EXPECT_EQ(read_file(bundle_dir() / "alt.js"), "alt;\n");
        EXPECT_EQ(leftovers(bundle_dir().parent_path()), std::vector<std::string>{});
        EXPECT_EQ(read_file(outside / "keep.txt"), "bleibt");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

TEST_F(UpdateBundleTest, HomeMustBeSet) {
    ::unsetenv("HOME");
    auto r = bundle("https://127.0.0.1:1/x", "");
    // The URL check comes first when the server settings are missing.
    EXPECT_EQ(r.value.get<std::string>().rfind("Bundle-URL abgelehnt: ", 0), 0u) << r.value;
    start_server();
    ::unsetenv("HOME");
    r = bundle(base() + "bundle.tar.gz", "");
    EXPECT_EQ(r.value, "$HOME nicht gesetzt: environment variable not found");
    EXPECT_TRUE(app_.events().empty());
}

// Every folder and file below root, by relative path, with each file's mode and digest.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string mode = fmt::format("{:o} ", static_cast<unsigned>(e.symlink_status().permissions()));
        out[fs::relative(e.path(), root).string()] =
            mode + (e.is_regular_file() ? sha256_hex(read_file(e.path())) : std::string("Ordner"));
    }
    return out;
}

// Gives every folder below root its owner's rights back, so that it can be removed.
void make_removable(const fs::path& root) {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->symlink_status().type() == fs::file_type::directory)
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
}

// The copy of this program inside the namespace: the data folder is a tmpfs of 2 MiB of its own.
class UpdateBundleInNamespace : public UpdateBundleTest {
protected:
    void SetUp() override {
        UpdateBundleTest::SetUp();
        share_ = dir_ / "home" / ".local/share";
        fs::create_directories(share_);
        ASSERT_EQ(::mount("tmpfs", share_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755"), 0)
            << proc::os_error_text(errno);
        mounted_ = true;
        start_server();
    }
    void TearDown() override {
        make_removable(dir_);
        if (mounted_) ::umount2(share_.c_str(), MNT_DETACH);
        transfer_limits_before_.restore();
        UpdateBundleTest::TearDown();
    }
    // Installs a first bundle the ordinary way, as the old one.
    void install_old(const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string tgz = archive(files);
        serve("old.tar.gz", tgz);
        auto r = bundle(base() + "old.tar.gz", sha256_hex(tgz));
        ASSERT_TRUE(r.ok) << r.value;
    }
    uint64_t free_bytes() const {
        struct statvfs st {};
        ::statvfs(share_.c_str(), &st);
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    struct SavedLimits {
        update::TransferLimits saved = update::transfer_limits();
        void restore() { update::transfer_limits() = saved; }
    } transfer_limits_before_;
    fs::path share_;
    bool mounted_ = false;
};

// The old bundle on an almost full disk; the new one needs more than is left. Whether the room is checked
// first or the writes run out of it, the update fails and says why, and the old bundle stays as it was.
class FullDisk : public UpdateBundleInNamespace {
    void TestBody() override {
        install_old({{"package.json", kPackage}, {"package-lock.json", kLock}, {"lib/alt.js", "alt;\n"}});
        write_file(share_ / "filler", std::string(free_bytes() - (256u << 10), 'f'));
        const auto old = snapshot(share_);
        // 4 MiB of one byte pack into a few KiB; the late file comes after it.
        const std::string tgz = archive({{"package.json", kPackage}, {"package-lock.json", kLock},
                                         {"big.bin", std::string(4u << 20, 'b')}, {"late.js", "spät;\n"}});
        serve("bundle.tar.gz", tgz);
        struct Row {
            bool checked_first;
            std::string text;
        } rows[] = {
            {true, fmt::format("Bundle entpacken fehlgeschlagen: kein Platz auf dem Gerät: das Bundle braucht 5 MB, "
                               "in {} sind 256 KB frei",
                               share_.string())},
            {false, "Bundle entpacken fehlgeschlagen: kein Platz auf dem Gerät beim Schreiben von big.bin "
                    "(libarchive: Write failed)"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.checked_first ? "room checked first" : "the writes run out");
            update::transfer_limits().bundle_space_check = row.checked_first;
            auto r = bundle(base() + "bundle.tar.gz", sha256_hex(tgz));
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, row.text);
            EXPECT_EQ(stages().back(), "extract");
            EXPECT_EQ(snapshot(share_), old);
        }
    }
};

// Read-only folders in a bundle go with it: when it is replaced, and when its own installation fails.
class ReadOnlyMembers : public UpdateBundleInNamespace {
    void TestBody() override {
        const fs::path src = dir_ / "ro-src";
        write_file(src / "package.json", kPackage);
        write_file(src / "package-lock.json", kLock);
        write_file(src / "fest/liesmich.txt", "nur lesen\n");
        fs::permissions(src / "fest/liesmich.txt", fs::perms::owner_read);
        fs::permissions(src / "fest", fs::perms::owner_read | fs::perms::owner_exec);
        const std::string ro = tar_of(src, {"package.json", "package-lock.json", "fest", "fest/liesmich.txt"});
        make_removable(src);
        serve("ro.tar.gz", ro);
        for (int i = 0; i < 2; ++i) { // the second replaces the first
            auto r = bundle(base() + "ro.tar.gz", sha256_hex(ro));
            ASSERT_TRUE(r.ok) << r.value;
            EXPECT_EQ(read_file(bundle_dir() / "fest/liesmich.txt"), "nur lesen\n");
            EXPECT_EQ(leftovers(share_), std::vector<std::string>{});
        }
        // npm refuses a package whose lock lacks its dependency: the fresh folder goes, read-only parts too.
        const auto old = snapshot(share_);
        write_file(src / "package.json", R"({"name":"velmora-bundle","version":"1.0.0","dependencies":{"left-pad":"1.3.0"}})");
        fs::permissions(src / "fest", fs::perms::owner_read | fs::perms::owner_exec);
        const std::string failing = tar_of(src, {"package.json", "package-lock.json", "fest", "fest/liesmich.txt"});
        make_removable(src);
        serve("failing.tar.gz", failing);
        auto r = bundle(base() + "failing.tar.gz", sha256_hex(failing));
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(stages().back(), "npm-install");
        EXPECT_EQ(snapshot(share_), old);
    }
};

[[maybe_unused]] const bool kInNamespace = [] {
    if (!std::getenv("VELMORA_BUNDLE_NS_TEST")) return false;
    ::testing::RegisterTest("UpdateBundleInNamespace", "FullDisk", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> UpdateBundleInNamespace* { return new FullDisk; });
    ::testing::RegisterTest("UpdateBundleInNamespace", "ReadOnlyMembers", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> UpdateBundleInNamespace* { return new ReadOnlyMembers; });
    return true;
}();

// Runs the named case in a copy of this program inside a mount namespace of its own, as root without the
// right to pass over file permissions (or as the mapped root of a user namespace).
void run_in_namespace(const std::string& name) {
    std::vector<std::string> ns = {"--mount", "--propagation", "private"};
    if (::geteuid() != 0) ns.insert(ns.begin(), {"--user", "--map-root-user"});
    const std::vector<std::string> no_override = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    proc::RunOptions probe{.program = "unshare", .args = ns};
    probe.args.insert(probe.args.end(), no_override.begin(), no_override.end());
    probe.args.insert(probe.args.end(), {"true"});
    probe.timeout = std::chrono::seconds(10);
    auto p = proc::run(probe);
    if (!p || !p->success())
        GTEST_SKIP() << "Kein eigenes Mount-Namespace möglich (" << (p ? p->err : p.error())
                     << "): dieser Test braucht root (oder User-Namespaces), unshare und setpriv";
    proc::RunOptions inner{.program = "unshare", .args = ns};
    inner.args.insert(inner.args.end(), no_override.begin(), no_override.end());
    inner.args.insert(inner.args.end(), {fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=UpdateBundleInNamespace." + name});
    inner.env.push_back({"VELMORA_BUNDLE_NS_TEST", "1"});
    inner.timeout = std::chrono::seconds(120);
    auto r = proc::run(inner);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success()) << r->status_text() << "\n" << r->out << r->err;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(UpdateBundleOnItsOwnDisk, AFullDiskFailsWithItsReasonAndLeavesTheOldBundleAsItWas) { run_in_namespace("FullDisk"); }

TEST(UpdateBundleOnItsOwnDisk, ReadOnlyFoldersLeaveNothingBehind) { run_in_namespace("ReadOnlyMembers"); }

} // namespace
} // namespace velmora::testing
