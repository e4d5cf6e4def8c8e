// apply_bundle_update against the loopback HTTPS server with real tar and npm: a bundle whose lock file has
// no dependencies installs offline.
#include <sys/stat.h>

#include <functional>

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
    // A gzip-compressed tar archive of the files, made with tar.
    std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path src = dir_ / "bundle-src";
        fs::remove_all(src);
        for (const auto& [name, text] : files) write_file(src / name, text);
        proc::RunOptions o;
        o.program = "tar";
        o.args = {"-czf", "-", "-C", src.string(), "."};
        auto r = proc::run(o);
        EXPECT_TRUE(r.ok() && r->success());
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
    EXPECT_EQ(r.value, "tar-Extract schlug fehl: Unrecognized archive format");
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
    EXPECT_EQ(text.rfind("npm ci --omit=dev schlug fehl (exit exit status: 1): npm ", 0), 0u) << text;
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
        EXPECT_EQ(r.value, "tar-Extract schlug fehl: " + row.reason);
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

} // namespace
} // namespace velmora::testing
