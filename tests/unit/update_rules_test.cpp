// The updater's rules that need no server: the version order, the manifest reader, file and backup names,
// which URLs may carry the sign-in, and where the settings come from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "named_rows.hpp"
#include "update_fixture.hpp"

namespace velmora::testing {
namespace {

struct VersionRow : NamedRow {
    std::string version;
    bool newer;
};

class NewerVersion : public ::testing::TestWithParam<VersionRow> {};

TEST_P(NewerVersion, Decides) {
    EXPECT_EQ(update::is_newer_version(GetParam().version, "20260421-1055"), GetParam().newer)
        << GetParam().version;
}

INSTANTIATE_TEST_SUITE_P(Table, NewerVersion,
                         ::testing::Values(VersionRow{"equal", "20260421-1055", false},
                                           VersionRow{"last_digit_up", "20260421-1056", true},
                                           VersionRow{"longer_with_suffix", "20260421-1055-1", true},
                                           VersionRow{"shorter_prefix", "2026", false},
                                           VersionRow{"byte_order_nine", "9", true},
                                           VersionRow{"older", "20251231-2359", false},
                                           VersionRow{"leading_v", "v20260421-1056", false},
                                           VersionRow{"empty", "", false},
                                           VersionRow{"non_ascii_digit", "2026042١-1056", false},
                                           VersionRow{"blank_inside", "20260421 1056", false}),
                         RowName{});

struct ManifestRow : NamedRow {
    std::string body;
    std::string error; // "" when the manifest is read
};

class ManifestReader : public ::testing::TestWithParam<ManifestRow> {};

TEST_P(ManifestReader, ReadsOrRefuses) {
    auto m = update::parse_update_manifest(GetParam().body);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(m.ok()) << m.error();
    } else {
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error(), GetParam().error);
    }
}

const std::string kMinimal = R"({"version":"20260501-0900","filename":"velmora.AppImage","sha256":"ab"})";

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestReader,
    ::testing::Values(
        ManifestRow{"minimal", kMinimal, ""},
        ManifestRow{"white_space_around", " \n" + kMinimal + "\n\t ", ""},
        ManifestRow{"other_members_and_their_repeats_ignored",
                    R"({"version":"1","filename":"f","sha256":"s","extra":1,"extra":[2],"nested":{"version":3}})", ""},
        ManifestRow{"optional_null", R"({"version":"1","filename":"f","sha256":"s","notes":null,"bundle_sha256":null})",
                    ""},
        ManifestRow{"missing_sha256", R"({"version":"1","filename":"f"})", "missing field `sha256`"},
        ManifestRow{"required_not_text", R"({"version":5,"filename":"f","sha256":"s"})",
                    "invalid type: integer `5`, expected a string"},
        ManifestRow{"required_null", R"({"version":"1","filename":null,"sha256":"s"})",
                    "invalid type: null, expected a string"},
        ManifestRow{"optional_not_text", R"({"version":"1","filename":"f","sha256":"s","notes":true})",
                    "invalid type: boolean `true`, expected a string"},
        ManifestRow{"member_twice", R"({"version":"1","filename":"f","sha256":"s","version":"2"})",
                    "duplicate field `version`"},
        ManifestRow{"optional_member_twice", R"({"version":"1","notes":"a","filename":"f","sha256":"s","notes":"b"})",
                    "duplicate field `notes`"},
        ManifestRow{"trailing_text", kMinimal + " x", "trailing characters at line 1 column 73"},
        ManifestRow{"two_documents", kMinimal + kMinimal, "trailing characters at line 1 column 72"},
        ManifestRow{"an_array", R"(["1","f","s"])", "invalid type: sequence, expected struct UpdateManifest"},
        ManifestRow{"malformed", R"({"version":"1",)", "EOF while parsing a value at line 1 column 15"},
        ManifestRow{"empty_body", "", "EOF while parsing a value at line 1 column 0"}),
    RowName{});

TEST(UpdateManifest, KeepsEveryMember) {
    auto m = update::parse_update_manifest(
        R"({"version":"v","released_at":"r","notes":"n","filename":"f","sha256":"s","binary_filename":"bf",)"
        R"("binary_sha256":"bs","bundle_filename":"uf","bundle_sha256":"us"})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->version, "v");
    EXPECT_EQ(m->released_at, "r");
    EXPECT_EQ(m->notes, "n");
    EXPECT_EQ(m->filename, "f");
    EXPECT_EQ(m->sha256, "s");
    EXPECT_EQ(m->binary_filename, "bf");
    EXPECT_EQ(m->binary_sha256, "bs");
    EXPECT_EQ(m->bundle_filename, "uf");
    EXPECT_EQ(m->bundle_sha256, "us");
}

TEST(UpdateNames, DownloadFileNameAndBackupPath) {
    // The last segment of the path, decoded; none (refused) when that is no single file name.
    const std::pair<const char*, const char*> names[] = {
        {"https://h/a/velmora.AppImage", "velmora.AppImage"},
        {"https://h/a/f.bin?x=1/../y", "f.bin"},
        {"https://h/a/f.bin#/../../.bashrc", "f.bin"},
        {"https://h/a/b%20c", "b c"},
        {"https://h/a/%C3%BC.bin", "ü.bin"},
        {"https://h/a/", nullptr},
        {"https://h/a/.", nullptr},
        {"https://h/a/%2e%2e", nullptr},
        {"https://h/a/%2E.", nullptr},
        {"https://h/a/x%2Fy", nullptr},
        {"https://h/a/x%5cy", nullptr},
        {"https://h/a/x%00y", nullptr},
        {"https://h/a/x%zz", nullptr},
        {"https://h", nullptr},
        {"kein url", nullptr},
    };
    for (auto [url, name] : names) {
        auto got = update::download_file_name(url);
        if (name)
            EXPECT_EQ(got.ok() ? *got : "(abgelehnt) " + got.error(), name) << url;
        else
            EXPECT_FALSE(got.ok()) << url << " -> " << *got;
    }

    const std::pair<const char*, const char*> backups[] = {
        {"/opt/velmora/Velmora.AppImage", "/opt/velmora/Velmora.AppImage.backup"},
        {"/usr/bin/velmora", "/usr/bin/velmora.backup"},
        {"/opt/x/..", "/opt/x/velmora.backup"},
        {"/opt/x/\xff\xfe", "/opt/x/velmora.backup"},
    };
    for (auto [target, backup] : backups) EXPECT_EQ(update::backup_path(target), backup) << target;
}

update::UpdateServerSettings settings(std::string url = "https://updates.example:8443") {
    update::UpdateServerSettings s;
    s.server_url = std::move(url);
    s.owner = s.user = "team";
    s.token = "t0k3n";
    return s;
}

TEST(UpdateServerSettings, BaseUrlAndAuthorization) {
    auto s = settings();
    EXPECT_EQ(update::release_base_url(s), "https://updates.example:8443/api/packages/team/generic/velmora/latest/");
    EXPECT_EQ(update::update_authorization(s), "Basic dGVhbTp0MGszbg==");
}

TEST(UpdateServerSettings, OnlyFilesDirectlyUnderTheReleaseBaseMayCarryTheSignIn) {
    auto s = settings();
    const std::string base = "https://updates.example:8443/api/packages/team/generic/velmora/latest/";
    for (const std::string& ok : {base + "velmora.AppImage", base + "f.tar.gz?x=1", base + "f#frag",
                                  base + "f#/../x", base + "a%20b"})
        EXPECT_TRUE(update::check_release_url(s, ok).ok()) << ok;
    const std::string refused[] = {
        "http://updates.example:8443/api/packages/team/generic/velmora/latest/velmora.AppImage",
        "https://evil.example/api/packages/team/generic/velmora/latest/velmora.AppImage",
        "https://updates.example/api/packages/team/generic/velmora/latest/velmora.AppImage", // other port
        "https://updates.example:8443/api/packages/other/generic/velmora/latest/velmora.AppImage",
        base + "../../../../other/secret",
        base + "sub/file",
        base + "..",
        base,
        base + "%2e%2e",
        base + "%2e%2e%2fother",
        base + "a%2Fb",
        base + "?x=1",
        base + "a\\b",
        base + "a b",
        base + "a\nb",
        "https://updates.example:8443@evil.example/api/packages/team/generic/velmora/latest/x",
        "velmora.AppImage",
        "",
    };
    for (const auto& url : refused) {
        auto r = update::check_release_url(s, url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), "nur Dateien unter " + base + " werden geladen");
    }
}

class UpdateSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("velmora-update-settings-");
        for (const char* v : {"VELMORA_UPDATE_SERVER", "VELMORA_UPDATE_OWNER", "VELMORA_UPDATE_TOKEN",
                              "VELMORA_UPDATE_CA_FILE"})
            ::unsetenv(v);
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        file_ = dir_ / kAppIdentifier / "update.json";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write_config(const std::string& text, mode_t mode) {
        write_file(file_, text);
        ::chmod(file_.c_str(), mode);
    }
    fs::path dir_, file_;
};

TEST_F(UpdateSettingsTest, NothingConfiguredSaysWhatToSet) {
    EXPECT_EQ(update::update_config_path(), file_.string());
    auto s = update::load_update_settings();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Kein Update-Server konfiguriert: VELMORA_UPDATE_SERVER und VELMORA_UPDATE_OWNER setzen "
                         "(dazu VELMORA_UPDATE_TOKEN für das Zugangs-Token) oder " +
                             file_.string() + " mit den Rechten 0600 anlegen.");
}

TEST_F(UpdateSettingsTest, UserOnlyFileIsReadAndTheEnvironmentWins) {
    write_config(R"({"server_url":"https://files.example/","owner":"team","token":"secret","ca_file":"/ca.pem"})",
                 0600);
    auto s = update::load_update_settings();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->server_url, "https://files.example");
    EXPECT_EQ(s->owner, "team");
    EXPECT_EQ(s->user, "team");
    EXPECT_EQ(s->token, "secret");
    EXPECT_EQ(s->ca_file, "/ca.pem");

    ::setenv("VELMORA_UPDATE_TOKEN", "from-env", 1);
    ::setenv("VELMORA_UPDATE_SERVER", "https://other.example:444", 1);
    s = update::load_update_settings();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->token, "from-env");
    EXPECT_EQ(s->server_url, "https://other.example:444");
    EXPECT_EQ(s->owner, "team");
}

TEST_F(UpdateSettingsTest, RefusedFilesAndAddressesNeverShowTheToken) {
    write_config(R"({"server_url":"https://files.example","owner":"team","token":"geheim-123"})", 0644);
    auto s = update::load_update_settings();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Update-Konfiguration " + file_.string() +
                             " ist für andere zugänglich (Rechte 0644); sie wird erst mit den Rechten 0600 gelesen "
                             "(chmod 600 " + file_.string() + ")");

    const std::pair<std::string, std::string> bad[] = {
        {R"({"server_url":"http://files.example","owner":"team","token":"geheim-123"})",
         "Update-Server-Adresse ungültig (nur https:// ist erlaubt): http://files.example"},
        {R"({"server_url":"https://files.example/sub","owner":"team","token":"geheim-123"})",
         "Update-Server-Adresse ungültig (nur Schema, Host und Port): https://files.example/sub"},
        {R"({"server_url":"https://files.example","owner":"a/b","token":"geheim-123"})",
         "Update-Besitzer ungültig: a/b"},
        {R"({"server_url":"https://files.example","owner":"team","tokn":"geheim-123"})",
         "Update-Konfiguration " + file_.string() + ": unbekannter Eintrag `tokn`"},
        {R"({"server_url":"https://files.example","owner":"team","token":1})",
         "Update-Konfiguration " + file_.string() + ": `token` muss ein Text sein"},
        {R"({"token":"geheim-123",)", "Update-Konfiguration " + file_.string() +
                                          " unlesbar: EOF while parsing a value at line 1 column 22"},
    };
    for (const auto& [text, error] : bad) {
        write_config(text, 0600);
        auto r = update::load_update_settings();
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(r.error().find("geheim"), std::string::npos);
    }
}

} // namespace
} // namespace velmora::testing
