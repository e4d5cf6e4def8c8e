// The secrets the app takes at start, in copies of this program that start with them set (a death test runs
// its statement in a new process, whose start-up environment then holds them): the values stay usable from
// memory, and none of /proc/self/environ, the environment, a child's environment and the process's memory
// (non-dumpable) gives them away; a restart hands them to the next program. Under the sanitizers a leak in a
// non-dumpable process is still reported.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "knowledge/knowledge.hpp"
#include "lib/process.hpp"
#include "lib/secrets.hpp"
#include "update/update.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace velmora {
namespace {

constexpr const char* kPass = "kb-geheim-7f3a9c";
constexpr const char* kToken = "token-geheim-51e0d2";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The checks in the copy: each failure is said on stderr and makes it end with 1.
int check_taken(const std::filesystem::path& dir) {
    int failures = 0;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "FEHLER: %s\n", what.c_str());
            ++failures;
        }
    };
    // A value changed after the start leaves the start's value in the block as it was.
    ::setenv("VELMORA_UPDATE_TOKEN", "token-ersetzt", 1);
    secrets::take_from_environment();

    expect(!std::getenv("RIROVA_MYSQL_PASS") && !std::getenv("VELMORA_UPDATE_TOKEN"), "noch in environ");
    const std::string block = slurp("/proc/self/environ");
    expect(block.find("VELMORA_SECRETS_TEST=1") != std::string::npos, "/proc/self/environ nicht gelesen");
    for (const char* v : {kPass, kToken, "token-ersetzt", "RIROVA_MYSQL_PASS", "VELMORA_UPDATE_TOKEN"})
        expect(block.find(v) == std::string::npos, std::string("/proc/self/environ zeigt ") + v);
    expect(::prctl(PR_GET_DUMPABLE) == 0, "Prozess ist noch dumpable");

    // What the app reads them for.
    expect(secrets::value("RIROVA_MYSQL_PASS") == kPass, "Passwort nicht behalten");
    expect(knowledge_config_from_env().password == kPass, "Wissensbasis ohne Passwort");
    auto update = update::load_update_settings();
    expect(update.ok() && update->token == "token-ersetzt", update.ok() ? "Token nicht behalten" : update.error());

    // A child sees neither; a restart gets both back.
    auto printed = proc::run(
        {"sh", {"-c", "printenv RIROVA_MYSQL_PASS VELMORA_UPDATE_TOKEN; tr '\\0' '\\n' < /proc/$$/environ"}});
    const std::string child = printed.ok() ? printed->out : printed.error();
    expect(child.find("geheim") == std::string::npos && child.find("ersetzt") == std::string::npos &&
               child.find("VELMORA_SECRETS_TEST=1") != std::string::npos,
           "Kindprozess sieht ein Geheimnis: " + child);
    const std::string given = (dir / "restart").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        proc::replace_process(
            "sh", {"-c", "printf '%s|%s' \"$RIROVA_MYSQL_PASS\" \"$VELMORA_UPDATE_TOKEN\" > '" + given + "'"});
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string restarted = slurp(given);
    expect(restarted == "kb-geheim-7f3a9c|token-ersetzt", "Neustart ohne Geheimnisse: " + restarted);
    return failures == 0 ? 0 : 1;
}

TEST(Secrets, TakenAtStartTheyAreUsableAndGoneFromEveryEnvironment) {
    // The death test's child runs this body again under a process id of its own: it takes the parent's folder
    // from the environment, so the one folder there is is the parent's, which it removes however the test ends.
    const char* given = std::getenv("VELMORA_SECRETS_TEST_DIR");
    const auto dir = given ? std::filesystem::path(given)
                           : std::filesystem::temp_directory_path() / ("velmora-secrets-" + std::to_string(::getpid()));
    struct Remove {
        std::filesystem::path dir;
        bool owner;
        ~Remove() {
            if (owner) std::filesystem::remove_all(dir);
        }
    } cleanup{dir, given == nullptr};
    ::setenv("VELMORA_SECRETS_TEST_DIR", dir.c_str(), 1);
    std::filesystem::create_directories(dir);
    ::setenv("RIROVA_MYSQL_PASS", kPass, 1);
    ::setenv("VELMORA_UPDATE_TOKEN", kToken, 1);
    ::setenv("VELMORA_SECRETS_TEST", "1", 1);
    ::setenv("VELMORA_UPDATE_SERVER", "https://updates.invalid", 1);
    ::setenv("VELMORA_UPDATE_OWNER", "velmora", 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(check_taken(dir)), ::testing::ExitedWithCode(0), "");
    for (const char* name : {"RIROVA_MYSQL_PASS", "VELMORA_UPDATE_TOKEN", "VELMORA_SECRETS_TEST",
                             "VELMORA_UPDATE_SERVER", "VELMORA_UPDATE_OWNER", "XDG_CONFIG_HOME", "VELMORA_SECRETS_TEST_DIR"})
        ::unsetenv(name);
}

#if defined(__SANITIZE_ADDRESS__)
[[gnu::noinline]] void lose_memory() {
    for (int i = 0; i < 8; ++i) {
        char* volatile p = new char[77];
        p[0] = 1;
    }
}

// Non-dumpable and without the right to trace any process (as a normal user is), then a leak and a normal end.
[[noreturn]] void leak_as_the_app() {
    secrets::take_from_environment();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    ::syscall(SYS_capset, &header, none);
    lose_memory();
    std::exit(0);
}

TEST(Secrets, ANonDumpableProcessStillHasItsLeaksReported) {
    // LeakSanitizer stops the threads through ptrace, which a non-dumpable process refuses to a normal user;
    // it makes the process dumpable for that stop itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(leak_as_the_app(), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
                "LeakSanitizer: detected memory leaks");
}
#endif

} // namespace
} // namespace velmora
