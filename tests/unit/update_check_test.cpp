// check_for_update against the loopback HTTPS server: the reply in each installation mode, failed checks as
// replies, the one command error, and the sign-in the server saw.
#include "update_fixture.hpp"

namespace velmora::testing {
namespace {

// The year 2099 puts this after the running build, which the last test pins as 20260421-1055, so a
// manifest that keeps this version describes an update.
const char* kNewer = "20990101-0000";

// Builds a complete manifest for an AppImage release. Each test passes only the members it wants
// to add or replace, so what it is about stays visible in the call.
json manifest(json extra = json::object()) {
    json m = {{"version", kNewer},
              {"released_at", "2099-01-01T00:00:00Z"},
              {"notes", "Neu: <b>schneller</b>"},
              {"filename", "Velmora.AppImage"},
              {"sha256", "aa"}};
    // Assignment by key replaces a default or adds a new member. A null in extra therefore stays
    // in the manifest as an explicit null; it does not remove the key.
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

class UpdateCheckTest : public UpdateServerTest {};

TEST_F(UpdateCheckTest, NewerBuildIsOfferedWithItsFileAndTheServerSawTheSignIn) {
    start_server();
    serve("update.json", manifest().dump());
    auto r = call("check_for_update");
    ASSERT_TRUE(r.ok) << r.value;
    // Comparing the dumped text pins the whole reply: a missing or additional member fails here,
    // as does a null member that is left out, which checks of single members would not notice.
    EXPECT_EQ(r.value.dump(), json({{"available", true},
                                    {"current_version", kCurrentVersion},
                                    {"latest_version", kNewer},
                                    {"release_notes", "Neu: <b>schneller</b>"},
                                    {"download_url", base() + "Velmora.AppImage"},
                                    {"download_size", nullptr},
                                    {"sha256", "aa"},
                                    {"bundle_url", nullptr},
                                    {"bundle_sha256", nullptr}})
                                  .dump());
    auto reqs = requests();
    // Exactly one request is expected, and the assertion has to stop the test here because reqs[0]
    // is read next.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/api/packages/velmora-team/generic/velmora/latest/update.json");
    EXPECT_EQ(reqs[0]["authOk"], true);
}

TEST_F(UpdateCheckTest, SameVersionStillNamesTheFileAndNullNotesStayNull) {
    start_server();
    // Three cases in one manifest: the version equals the running build, the notes are an explicit
    // null, and "other" is a member the reader does not know and has to ignore.
    serve("update.json", manifest({{"version", kCurrentVersion}, {"notes", nullptr}, {"other", 1}}).dump());
    auto r = call("check_for_update");
    ASSERT_TRUE(r.ok) << r.value;
    // The file and its digest are still filled in below, so only this member tells whether there
    // is an update; a download_url alone does not.
    EXPECT_EQ(r.value["available"], false);
    EXPECT_EQ(r.value["latest_version"], kCurrentVersion);
    EXPECT_EQ(r.value["release_notes"], nullptr);
    EXPECT_EQ(r.value["download_url"], base() + "Velmora.AppImage");
    EXPECT_EQ(r.value["sha256"], "aa");
}

TEST_F(UpdateCheckTest, NixWrapperModeNamesTheBinaryAndTheBundleOnlyWithBothMembers) {
    start_server();
    ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
    // The default filename and its digest "aa" are still in this manifest, so getting "velmora"
    // and "bb" back shows that the mode chose the binary's members over them.
    serve("update.json", manifest({{"binary_filename", "velmora"},
                                   {"binary_sha256", "bb"},
                                   {"bundle_filename", "bundle.tar.gz"},
                                   {"bundle_sha256", "cc"}})
                             .dump());
    auto r = call("check_for_update");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["download_url"], base() + "velmora");
    EXPECT_EQ(r.value["sha256"], "bb");
    EXPECT_EQ(r.value["bundle_url"], base() + "bundle.tar.gz");
    EXPECT_EQ(r.value["bundle_sha256"], "cc");

    // The bundle has a name but a null digest. The two are handed on as a pair or not at all, so
    // both come back null although bundle_filename was given.
    serve("update.json",
          manifest({{"binary_filename", "velmora"}, {"binary_sha256", "bb"}, {"bundle_filename", "b"}, {"bundle_sha256", nullptr}})
              .dump());
    r = call("check_for_update");
    EXPECT_EQ(r.value["bundle_url"], nullptr);
    EXPECT_EQ(r.value["bundle_sha256"], nullptr);

    serve("update.json", manifest().dump());
    r = call("check_for_update");
    ASSERT_TRUE(r.ok) << r.value;
    // The manifest's version is newer, yet available is false because there is nothing this mode
    // could install. latest_version still names the build, and the hint takes the place of the
    // manifest's own notes.
    EXPECT_EQ(r.value.dump(),
              json({{"available", false},
                    {"current_version", kCurrentVersion},
                    {"latest_version", kNewer},
                    {"release_notes", "Update vorhanden, aber das Manifest enthält kein Binary für den "
                                      "Nix-Wrapper-Modus. Bitte manuell neu bauen."},
                    {"download_url", nullptr},
                    {"download_size", nullptr},
                    {"sha256", nullptr},
                    {"bundle_url", nullptr},
                    {"bundle_sha256", nullptr}})
                  .dump());

    // Only exactly "1" is the Nix-wrapper mode.
    ::setenv("VELMORA_NIX_WRAPPER", "true", 1);
    // The manifest without binary members is still being served. Nix-wrapper mode would answer
    // null for the URL, so the AppImage name proves the other mode was chosen.
    r = call("check_for_update");
    EXPECT_EQ(r.value["download_url"], base() + "Velmora.AppImage");
}

TEST_F(UpdateCheckTest, FailedChecksAreRepliesWithTheMessage) {
    start_server();
    // The full reply of a failed check: latest_version is null because no manifest was read, and
    // the message travels in release_notes.
    auto failed = [](const std::string& message) {
        return json({{"available", false},
                     {"current_version", kCurrentVersion},
                     {"latest_version", nullptr},
                     {"release_notes", message},
                     {"download_url", nullptr},
                     {"download_size", nullptr},
                     {"sha256", nullptr},
                     {"bundle_url", nullptr},
                     {"bundle_sha256", nullptr}})
            .dump();
    };
    // No manifest on the server.
    auto r = call("check_for_update");
    // A failed check still succeeds as a command; callers find the failure in the reply, not in
    // ok.
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(), failed("Update-Check fehlgeschlagen (HTTP 404 Not Found). Token konfiguriert: true"));

    // A wrong token: the server refuses; the reply tells whether a token is configured, never the token.
    ::setenv("VELMORA_UPDATE_TOKEN", "wrong", 1);
    r = call("check_for_update");
    EXPECT_EQ(r.value.dump(), failed("Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: true"));
    ::unsetenv("VELMORA_UPDATE_TOKEN");
    r = call("check_for_update");
    EXPECT_EQ(r.value.dump(), failed("Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: false"));
    // With no token set, the request goes out without any sign-in, not with an empty one.
    EXPECT_EQ(requests().back()["auth"], false);

    // The test CA not trusted: the TLS check fails, it is not switched off.
    ::setenv("VELMORA_UPDATE_TOKEN", kToken, 1);
    ::unsetenv("VELMORA_UPDATE_CA_FILE");
    r = call("check_for_update");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["available"], false);
    // rfind with position 0 tests for a prefix. The rest of the text comes from the network layer
    // and is left open.
    EXPECT_EQ(r.value["release_notes"].get<std::string>().rfind("Update-Check fehlgeschlagen (Netzwerk): ", 0), 0u)
        << r.value;

    // Nothing configured.
    ::unsetenv("VELMORA_UPDATE_SERVER");
    r = call("check_for_update");
    // The wording differs from the network failures: "nicht möglich" stands for a check that could
    // not start, "fehlgeschlagen" for one that was tried.
    EXPECT_EQ(r.value["available"], false);
    EXPECT_EQ(r.value["download_url"], nullptr);
    EXPECT_EQ(r.value["release_notes"].get<std::string>().rfind("Update-Check nicht möglich: Kein Update-Server "
                                                                "konfiguriert: ",
                                                                0),
              0u)
        << r.value;

    // Nobody listening.
    stop_server();
    ::setenv("VELMORA_UPDATE_SERVER", server_url().c_str(), 1);
    r = call("check_for_update");
    EXPECT_EQ(r.value["release_notes"].get<std::string>().rfind("Update-Check fehlgeschlagen (Netzwerk): ", 0), 0u)
        << r.value;
}

TEST_F(UpdateCheckTest, AnUnreadableManifestIsTheCommandError) {
    start_server();
    // version and filename are present, so the missing sha256 is the only reason for the error.
    // Unlike the failed checks above, the server did answer here, and ok is false.
    serve("update.json", R"({"version":"1","filename":"f"})");
    auto r = call("check_for_update");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Manifest-JSON-Fehler: missing field `sha256`");
    // A complete, valid manifest followed by a second JSON value: the text must hold one document
    // and nothing but whitespace after it.
    serve("update.json", manifest().dump() + "\n{}");
    r = call("check_for_update");
    ASSERT_FALSE(r.ok) << r.value;
    EXPECT_EQ(r.value.get<std::string>().rfind("Manifest-JSON-Fehler: trailing characters", 0), 0u) << r.value;
}

TEST_F(UpdateCheckTest, TheManifestAndItsNotesAreReadOnlyUpToTheirLimits) {
    start_server();
    // Notes past their limit are cut at a character boundary (here inside a two-byte "ä") and marked.
    std::string notes = std::string(update::kMaxReleaseNotesBytes - 1, 'n') + "äx";
    // The notes are two bytes over the limit: limit - 1 times "n", two bytes of "ä", one "x". The
    // limit falls between the two bytes of "ä".
    serve("update.json", manifest({{"notes", notes}}).dump());
    auto r = call("check_for_update");
    ASSERT_TRUE(r.ok) << r.value;
    // The half "ä" is dropped whole, leaving limit - 1 bytes. The mark is added after the cut, so
    // the result may be longer than the limit.
    EXPECT_EQ(r.value["release_notes"], std::string(update::kMaxReleaseNotesBytes - 1, 'n') + "…");
    notes.resize(update::kMaxReleaseNotesBytes);
    // resize kept only the first byte of "ä" at the end. Overwriting it makes the text valid UTF-8
    // again, which dump() requires, at exactly the limit; such notes come back unmarked.
    notes.back() = 'n';
    serve("update.json", manifest({{"notes", notes}}).dump());
    EXPECT_EQ(call("check_for_update").value["release_notes"], notes);

    // A manifest past its limit is refused, whether its length is announced or not; one at the limit is read.
    const std::string head = manifest().dump();
    // Spaces after the object are legal JSON, so the padded manifest stays readable at exactly the
    // limit. The head must be shorter than the limit, or the unsigned subtraction wraps.
    const std::string at_limit = head + std::string(update::kMaxManifestBytes - head.size(), ' ');
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "mit Länge" : "ohne Länge");
        // The companion entry makes the server send update.json without a length. It stays in
        // place once served, so the announced case has to run first.
        if (!announced) serve("update.json.chunked", "");
        serve("update.json", at_limit);
        EXPECT_TRUE(call("check_for_update").ok);
        // One more space keeps the JSON valid, so only the size can be the reason for the refusal.
        serve("update.json", at_limit + " ");
        r = call("check_for_update");
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, fmt::format("Manifest-JSON-Fehler: das Manifest ist größer als {} Bytes",
                                       update::kMaxManifestBytes));
    }
}

TEST_F(UpdateCheckTest, VersionAnswersAtOnce) {
    // No server is started, so the answer cannot depend on one.
    auto r = call("get_current_version");
    ASSERT_TRUE(r.ok);
    // Written out instead of using kCurrentVersion, so a new build version has to be entered here
    // as well.
    EXPECT_EQ(r.value, "20260421-1055");
}

} // namespace
} // namespace velmora::testing
