// download_update against the loopback HTTPS server: progress, the digest, where the file ends up, what is
// left after a failure, and which requests carry the sign-in.
#include <sys/stat.h>

#include "scoped_state.hpp"
#include "update_fixture.hpp"

namespace velmora::testing {
namespace {

class UpdateDownloadTest : public UpdateServerTest {
protected:
    void SetUp() override {
        UpdateServerTest::SetUp();
        start_server();
        // Several pieces of the body, whatever the piece size.
        body_ = elf_program();
        while (body_.size() < 600 * 1024) body_ += body_;
        serve("Velmora.AppImage", body_);
    }
    Reply download(const std::string& url, const std::string& digest) {
        return call("download_update", {{"downloadUrl", url}, {"expectedSha256", digest}});
    }
    // The files in the cache folder (temporary ones included).
    std::vector<std::string> cache_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache_dir(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string body_;
};

TEST_F(UpdateDownloadTest, VerifiedFileIsExecutableUnderItsNameWithProgressUpToTheTotal) {
    auto r = download(base() + "Velmora.AppImage", sha256_hex(body_));
    ASSERT_TRUE(r.ok) << r.value;
    const fs::path path = cache_dir() / "Velmora.AppImage";
    EXPECT_EQ(r.value, path.string());
    EXPECT_EQ(read_file(path), body_);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(cache_files(), std::vector<std::string>{"Velmora.AppImage"});

    auto events = payloads("update-progress");
    ASSERT_GE(events.size(), 3u);
    uint64_t last = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const json& e = events[i];
        EXPECT_EQ(e.dump().rfind("{\"downloaded\":", 0), 0u) << e; // key order
        EXPECT_EQ(e["total"], body_.size());
        EXPECT_GT(e["downloaded"].get<uint64_t>(), last);
        last = e["downloaded"].get<uint64_t>();
        EXPECT_FLOAT_EQ(e["percent"].get<float>(), static_cast<float>(last) / static_cast<float>(body_.size()) * 100.0f);
    }
    EXPECT_EQ(events.back().dump(), json({{"downloaded", body_.size()}, {"total", body_.size()}, {"percent", 100.0}}).dump());
    EXPECT_EQ(requests().back()["authOk"], true);
}

// Under a German locale the number text of the percentage was read up to its point: 26.2144 became 26.
TEST_F(UpdateDownloadTest, ProgressKeepsItsFractionUnderTheUsersLocales) {
    for (const auto& name : user_locales()) {
        SCOPED_TRACE(name);
        ScopedLocale loc(name);
        VELMORA_REQUIRE_LOCALE(loc);
        const size_t before = payloads("update-progress").size();
        ASSERT_TRUE(download(base() + "Velmora.AppImage", sha256_hex(body_)).ok);
        auto all = payloads("update-progress");
        const std::vector<json> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_GE(events.size(), 3u);
        size_t fractions = 0;
        for (const json& e : events) {
            const float expected = static_cast<float>(e["downloaded"].get<uint64_t>()) /
                                   static_cast<float>(body_.size()) * 100.0f;
            EXPECT_FLOAT_EQ(e["percent"].get<float>(), expected) << e;
            if (expected != static_cast<float>(static_cast<int>(expected))) ++fractions;
        }
        EXPECT_GT(fractions, 0u);
    }
}

TEST_F(UpdateDownloadTest, ChunkedBodyHasNoTotalUntilTheEndAndUpperCaseDigestMatches) {
    std::string digest = sha256_hex(body_);
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = download(base() + "Velmora.AppImage?chunked=1", digest);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (cache_dir() / "Velmora.AppImage").string()); // the query is no part of the name
    auto events = payloads("update-progress");
    ASSERT_GE(events.size(), 2u);
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["total"], 0);
        EXPECT_EQ(events[i]["percent"], 0);
    }
    EXPECT_EQ(events.back().dump(), json({{"downloaded", body_.size()}, {"total", body_.size()}, {"percent", 100.0}}).dump());
}

TEST_F(UpdateDownloadTest, EmptyBodyIsHashedAsEmptyInput) {
    serve("empty.bin", "");
    auto r = download(base() + "empty.bin", sha256_hex(""));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(payloads("update-progress"), std::vector<json>{json({{"downloaded", 0}, {"total", 0}, {"percent", 100.0}})});
}

TEST_F(UpdateDownloadTest, AMismatchLeavesNoFileAndNamesExpectedThenComputed) {
    // An earlier verified file of that name stays as it was.
    ASSERT_TRUE(download(base() + "Velmora.AppImage", sha256_hex(body_)).ok);
    serve("Velmora.AppImage", "other bytes");
    for (const std::string& expected : {std::string("ABC"), std::string()}) {
        auto r = download(base() + "Velmora.AppImage", expected);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, "SHA256-Mismatch: erwartet " + expected + ", berechnet " + sha256_hex("other bytes"));
    }
    EXPECT_EQ(cache_files(), std::vector<std::string>{"Velmora.AppImage"});
    EXPECT_EQ(read_file(cache_dir() / "Velmora.AppImage"), body_);
}

TEST_F(UpdateDownloadTest, HttpAndTransferFailures) {
    auto r = download(base() + "missing.AppImage", "00");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Download-HTTP-Fehler: 404 Not Found");
    EXPECT_FALSE(fs::exists(cache_dir())); // nothing touched before the status is known

    r = download(base() + "Velmora.AppImage?status=503", "00");
    EXPECT_EQ(r.value, "Download-HTTP-Fehler: 503 Service Unavailable");

    // A header line past what libcurl takes: said so, not "Out of memory" alone.
    r = download(base() + "Velmora.AppImage?bighead=1", "00");
    EXPECT_EQ(r.value.get<std::string>().rfind(
                  "Download-Fehler: Antwortkopf des Servers zu groß (eine Kopfzeile über 100 KB): ", 0),
              0u)
        << r.value;

    r = download(base() + "Velmora.AppImage?truncate=1", sha256_hex(body_));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("Download-Chunk-Fehler: ", 0), 0u) << r.value;
    EXPECT_TRUE(cache_files().empty()); // no partial file under any name
    EXPECT_TRUE(payloads("update-progress").size() >= 1u);
}

TEST_F(UpdateDownloadTest, TheSignInNeverLeavesTheConfiguredOrigin) {
    // Redirected to another host: the request there carries no Authorization.
    auto r = download(base() + "Velmora.AppImage?redirect=other", sha256_hex(body_));
    ASSERT_TRUE(r.ok) << r.value;
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["authOk"], true);
    EXPECT_EQ(reqs[1]["host"], fmt::format("localhost:{}", port_));
    EXPECT_EQ(reqs[1]["auth"], false);

    // Redirected on the same origin: it does.
    ASSERT_TRUE(download(base() + "Velmora.AppImage?redirect=same", sha256_hex(body_)).ok);
    EXPECT_EQ(requests().back()["authOk"], true);

    // Redirected to plain http: not followed.
    const size_t before = requests().size();
    r = download(base() + "Velmora.AppImage?redirect=http", sha256_hex(body_));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("Download-Fehler: ", 0), 0u) << r.value;
    EXPECT_EQ(requests().size(), before + 1);

    // Refused before any request: plain http, a foreign host, a path outside the release base.
    const std::string refused[] = {
        fmt::format("http://127.0.0.1:{}/api/packages/{}/generic/velmora/latest/Velmora.AppImage", port_, kOwner),
        fmt::format("https://localhost:{}/api/packages/{}/generic/velmora/latest/Velmora.AppImage", port_, kOwner),
        base() + "../../../../../elsewhere/Velmora.AppImage",
    };
    const size_t sent = requests().size();
    for (const auto& url : refused) {
        r = download(url, sha256_hex(body_));
        ASSERT_FALSE(r.ok) << url;
        EXPECT_EQ(r.value, "Download-URL abgelehnt: nur Dateien unter " + base() + " werden geladen");
    }
    ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
    r = call("apply_bundle_update", {{"bundleUrl", refused[1]}, {"expectedSha256", "00"}});
    EXPECT_EQ(r.value, "Bundle-URL abgelehnt: nur Dateien unter " + base() + " werden geladen");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(requests().size(), sent);
    EXPECT_TRUE(payloads("bundle-progress").empty());
}

TEST_F(UpdateDownloadTest, TheFileIsNamedAfterThePathAloneAndAnEscapedWayOutIsRefusedBeforeARequest) {
    // What follows "#" never reaches the server and names nothing here.
    auto r = download(base() + "Velmora.AppImage#/../../.bashrc", sha256_hex(body_));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (cache_dir() / "Velmora.AppImage").string());
    EXPECT_EQ(cache_files(), std::vector<std::string>{"Velmora.AppImage"});
    EXPECT_FALSE(fs::exists(cache_dir().parent_path() / ".bashrc"));
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".bashrc"));

    // An escaped name is saved as the server reads it.
    serve("Velmora neu.AppImage", body_);
    r = download(base() + "Velmora%20neu.AppImage", sha256_hex(body_));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (cache_dir() / "Velmora neu.AppImage").string());

    const size_t sent = requests().size();
    for (const char* name :
         {"%2e%2e", "%2E%2e", "%2e%2e%2f%2e%2e%2fsecret", "a%2Fb", "a%5Cb", "a%00b", "", "#x", "?x=1"}) {
        r = download(base() + name, sha256_hex(body_));
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, "Download-URL abgelehnt: nur Dateien unter " + base() + " werden geladen") << name;
    }
    // A name no file system takes: refused before the download, not after it.
    r = download(base() + std::string(256, 'v'), sha256_hex(body_));
    EXPECT_EQ(r.value, "Download-URL abgelehnt: Dateiname zu lang (256 Bytes, höchstens 255)");
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(UpdateDownloadTest, TheCacheFolderIsTheUsersAlone) {
    // Created private with its missing parents, and made private when an earlier run left it open.
    ASSERT_TRUE(download(base() + "Velmora.AppImage", sha256_hex(body_)).ok);
    struct stat st {};
    for (const fs::path& d : {cache_dir(), cache_dir().parent_path()}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    ::chmod(cache_dir().c_str(), 0755);
    ASSERT_TRUE(download(base() + "Velmora.AppImage", sha256_hex(body_)).ok);
    ASSERT_EQ(::stat(cache_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdateDownloadTest, MissingArgumentIsTheBridgeError) {
    auto r = call("download_update", {{"downloadUrl", base() + "x"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid args `expectedSha256` for command `download_update`: command download_update "
                       "missing required key expectedSha256");
}

} // namespace
} // namespace velmora::testing
