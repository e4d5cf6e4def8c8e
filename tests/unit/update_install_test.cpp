// apply_update: the checks that change nothing, the installation with its backup, what a failure leaves, the
// lock file, and the restart the shell is asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "update_fixture.hpp"

namespace velmora::testing {
namespace {

const char* kNoTarget = "Update nur für AppImage- oder Nix-Wrapper-Builds verfügbar.\n"
                        "Für Dev-Builds: `git pull` und manuell neu bauen.\n"
                        "Für Nix-System: `velmora-install` nach dem Build ausführen.";

class UpdateInstallTest : public UpdateServerTest {
protected:
    void SetUp() override {
        UpdateServerTest::SetUp();
        target_ = dir_ / "opt" / "Velmora.AppImage";
        old_ = elf_program();
        write_file(target_, old_);
        // the running instance's lock: it holds this process's id
        write_file(lock_path(), std::to_string(::getpid()));
        fresh_ = old_ + std::string("new build");
    }
    fs::path lock_path() const { return update::install_seams().lock_path; }
    // A verified download of the new build; gives its path.
    std::string downloaded(const std::string& name = "Velmora.AppImage") {
        if (server_.pid <= 0) start_server();
        serve(name, fresh_);
        auto r = call("download_update", {{"downloadUrl", base() + name}, {"expectedSha256", sha256_hex(fresh_)}});
        EXPECT_TRUE(r.ok) << r.value;
        return r.ok ? r.value.get<std::string>() : std::string();
    }
    Reply apply(const std::string& path) { return call("apply_update", {{"updatePath", path}}); }
    // A successful installation leaves its call unanswered: true when the command ended (its answer
    // dropped, the wait over) without ever answering.
    bool apply_unanswered(const std::string& path) {
        struct Dropped {
            std::promise<void> gone;
            ~Dropped() { gone.set_value(); }
        };
        auto dropped = std::make_shared<Dropped>();
        auto ended = dropped->gone.get_future();
        bool answered = false;
        reg_.dispatch(app_, "apply_update", {{"updatePath", path}},
                      [&answered, dropped](bool, const json&) { answered = true; });
        dropped.reset();
        EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return !answered;
    }
    size_t preparing_events() const { return payloads("update-preparing").size(); }

    fs::path target_;
    std::string old_, fresh_;
};

TEST_F(UpdateInstallTest, WithoutAnInstallationTargetNothingHappens) {
    for (bool nix_without_bin : {false, true}) {
        if (nix_without_bin) ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
        auto r = apply("/nonexistent");
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, kNoTarget);
    }
    EXPECT_EQ(preparing_events(), 0u);
    EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()));
}

TEST_F(UpdateInstallTest, FilesThatAreNotAVerifiedBuildAreRefusedAndNothingIsTouched) {
    ::setenv("APPIMAGE", target_.c_str(), 1);
    const fs::path d = dir_ / "files";
    fs::create_directories(d / "folder");
    write_file(d / "empty", "");
    write_file(d / "three", "\x7f" "EL");
    write_file(d / "script.sh", "#!/bin/sh\necho hi\n");
    write_file(d / "high", "\xab\xcd\x01\x02rest");
    write_file(d / "elf", fresh_);
    const std::pair<fs::path, std::string> rows[] = {
        {d / "missing", "Update-Datei nicht zugreifbar: No such file or directory (os error 2)"},
        {d / "folder", "Update-Datei ist keine regulaere Datei — Abbruch, bestehende Installation unveraendert."},
        {d / "empty", "Update-Datei ist zu klein (0 Bytes) — vermutlich abgebrochener Download. Bestehende "
                      "Installation unveraendert."},
        {d / "three", "Update-Datei ist zu klein (3 Bytes) — vermutlich abgebrochener Download. Bestehende "
                      "Installation unveraendert."},
        {d / "script.sh", "Update-Datei ist kein ausfuehrbares ELF-Binary (Magic: 23 21 2F 62). Bestehende "
                          "Installation unveraendert."},
        {d / "high", "Update-Datei ist kein ausfuehrbares ELF-Binary (Magic: AB CD 01 02). Bestehende "
                     "Installation unveraendert."},
        // A real program, but not one that download_update fetched and verified.
        {d / "elf", "Update-Datei stammt nicht aus einem geprüften Download — bestehende Installation "
                    "unveraendert."},
        {target_, "Update-Datei stammt nicht aus einem geprüften Download — bestehende Installation "
                  "unveraendert."},
    };
    for (const auto& [path, error] : rows) {
        auto r = apply(path.string());
        ASSERT_FALSE(r.ok) << path;
        EXPECT_EQ(r.value, error) << path;
    }
    EXPECT_EQ(preparing_events(), 0u);
    EXPECT_EQ(read_file(target_), old_);
    EXPECT_EQ(read_file(d / "elf"), fresh_);
    EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()));
    EXPECT_TRUE(app_.restarts().empty());
}

TEST_F(UpdateInstallTest, VerifiedBuildReplacesTheAppImageAndTheShellRestartsIt) {
    const std::string path = downloaded();
    // An AppImage wins over a Nix-wrapper installation; a stale backup is overwritten.
    ::setenv("APPIMAGE", target_.c_str(), 1);
    ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
    ::setenv("VELMORA_BIN", (dir_ / "bin-velmora").c_str(), 1);
    write_file(update::backup_path(target_.string()), "stale");
    ::testing::internal::CaptureStdout();
    const bool unanswered = apply_unanswered(path);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(unanswered);
    EXPECT_EQ(read_file(target_), fresh_);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(path)); // moved, not copied
    EXPECT_FALSE(fs::exists(update::backup_path(target_.string())));
    EXPECT_FALSE(fs::exists(lock_path()));
    EXPECT_EQ(preparing_events(), 1u);
    EXPECT_EQ(payloads("update-preparing")[0], nullptr);
    EXPECT_EQ(app_.restarts(), std::vector<std::string>{target_.string()});
    EXPECT_NE(log.find("🔓 Lock-Datei entfernt: " + lock_path().string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("✅ Update installiert (AppImage), starte neu...\n"), std::string::npos) << log;

    // The same file cannot be installed twice.
    auto r = apply(path);
    EXPECT_EQ(r.value, "Update-Datei nicht zugreifbar: No such file or directory (os error 2)");
}

TEST_F(UpdateInstallTest, AFailedMoveRestoresTheBackupAndTakesTheLockFileBack) {
    // The cache on another file system than the target: the second rename cannot work.
    const fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    if (::stat(shm.c_str(), &a) != 0 || ::stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "kein zweites Dateisystem für den Test";
    const fs::path cache = make_temp_dir("/dev/shm/velmora-update-cache-");
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const std::string path = downloaded();
    ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
    ::setenv("VELMORA_BIN", target_.c_str(), 1);
    auto r = apply(path);
    fs::remove_all(cache);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Update-Installation fehlgeschlagen (Nix-Wrapper-Binary): Invalid cross-device link (os error "
                       "18) — Backup wiederhergestellt.");
    EXPECT_EQ(read_file(target_), old_);
    EXPECT_FALSE(fs::exists(update::backup_path(target_.string())));
    EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()));
    EXPECT_TRUE(app_.restarts().empty());
}

TEST_F(UpdateInstallTest, AFailedRestoreSaysSoAndWhereTheOldProgramLies) {
    const std::string path = downloaded();
    ::setenv("APPIMAGE", target_.c_str(), 1);
    int calls = 0;
    auto& seams = update::install_seams();
    auto real = seams.rename;
    seams.rename = [&](const char* from, const char* to) {
        if (++calls == 1) return real(from, to);
        errno = EACCES;
        return -1;
    };
    auto r = apply(path);
    seams.rename = real;
    const std::string backup = update::backup_path(target_.string());
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Update-Installation fehlgeschlagen (AppImage): Permission denied (os error 13) — Backup "
                       "konnte nicht wiederhergestellt werden: Permission denied (os error 13). Das bisherige "
                       "Programm liegt unter " + backup + ".");
    EXPECT_EQ(read_file(backup), old_);
    EXPECT_EQ(read_file(path), fresh_);
    EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()));
    EXPECT_TRUE(app_.restarts().empty());
}

TEST_F(UpdateInstallTest, AFileChangedAfterItsDownloadIsNotInstalled) {
    const std::string path = downloaded();
    ::setenv("APPIMAGE", target_.c_str(), 1);
    write_file(path, fresh_ + "tampered");
    const std::string lock_before = read_file(lock_path());
    auto r = apply(path);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Update-Datei wurde nach dem Download verändert — bestehende Installation unveraendert.");
    EXPECT_EQ(read_file(target_), old_);
    // Found before anything was announced or the lock file was touched.
    EXPECT_TRUE(payloads("update-preparing").empty());
    EXPECT_EQ(read_file(lock_path()), lock_before);
}

TEST_F(UpdateInstallTest, AMissingTargetFailsTheBackup) {
    const std::string path = downloaded();
    ::setenv("APPIMAGE", (dir_ / "opt" / "gone.AppImage").c_str(), 1);
    auto r = apply(path);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Backup fehlgeschlagen (AppImage): No such file or directory (os error 2)");
    EXPECT_EQ(read_file(path), fresh_);
    EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()));
}

TEST_F(UpdateInstallTest, OneInstallationAtATimeAndAnotherInstancesLockFileIsNeverTouched) {
    // A second instance runs and holds the lock file (the server stands in for it: a live process).
    const std::string path = downloaded();
    const std::string other = std::to_string(server_.pid);
    write_file(lock_path(), other);
    ::setenv("APPIMAGE", (dir_ / "opt" / "gone.AppImage").c_str(), 1);
    auto failed = apply(path);
    EXPECT_EQ(failed.value, "Backup fehlgeschlagen (AppImage): No such file or directory (os error 2)");
    EXPECT_EQ(read_file(lock_path()), other);

    // While one installation runs, a second one and a bundle update are refused at once.
    ::setenv("APPIMAGE", target_.c_str(), 1);
    ::setenv("VELMORA_NIX_WRAPPER", "1", 1);
    std::promise<void> ended;
    reg_.dispatch(app_, "apply_update", {{"updatePath", path}},
                  [guard = std::shared_ptr<std::promise<void>>(&ended, [](std::promise<void>* p) { p->set_value(); })](
                      bool, const json&) {});
    ASSERT_TRUE(wait_for([&] { return preparing_events() == 2; }));
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"apply_update", {{"updatePath", path}}},
             {"apply_bundle_update", {{"bundleUrl", base() + "bundle.tar.gz"}, {"expectedSha256", ""}}}}) {
        SCOPED_TRACE(command);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = call(command, args);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(r.value, update::kUpdateBusy);
    }
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(read_file(target_), fresh_);
    EXPECT_EQ(app_.restarts(), std::vector<std::string>{target_.string()});
    EXPECT_EQ(read_file(lock_path()), other);
    // The turn is free again once the installation has ended.
    EXPECT_EQ(apply(path).value, "Update-Datei nicht zugreifbar: No such file or directory (os error 2)");
}

} // namespace
} // namespace velmora::testing
