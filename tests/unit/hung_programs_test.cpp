// Helper programs that hang or flood their output, through the real commands: each call ends with a German
// error that names the program, output stays bounded (also what goes into a reply for the page), nothing is
// left behind (not even a child that a hung program started), and the store answers at once while dozens of
// them are in flight.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app_fixture.hpp"
#include "scoped_state.hpp"
#include "lib/base64.hpp"
#include "lib/process.hpp"
#include "process_state.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class HungPrograms : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        bin_ = dir_ / "bin";
        std::filesystem::create_directories(bin_);
        set("PATH", bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
        set("TMPDIR", dir_.string());
        proc::set_time_limit_cap(1500ms);
    }
    void TearDown() override {
        proc::set_time_limit_cap(std::nullopt);
        env_.reset();
        AppTest::TearDown();
    }
    void set(const std::string& name, const std::string& value) { env_->set(name, value); }
    std::string script(const std::string& name, const std::string& body) {
        const auto p = bin_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        ::chmod(p.c_str(), 0755);
        return p.string();
    }

    std::filesystem::path bin_;
    std::optional<ScopedEnv> env_{std::in_place};
};

TEST_F(HungPrograms, EachKindEndsWithItsOwnErrorAndOutputStaysBounded) {
    script("dbus-send", "exec sleep 60\n");
    set("WHISPER_CPP_PATH", script("whisper-hangs", "exec sleep 60\n"));
    set("PIPER_MODEL", script("model.onnx", ""));
    const json audio = {{"audioBase64", base64::encode(std::string(64, 'a'))}, {"format", "wav"}};

    struct Row {
        const char* name;
        std::string command;
        json args;
        std::string error_start;
    } rows[] = {
        {"dbus_list", "dbus_list_services", json::object(), "dbus-send antwortet nicht: nach 10 s abgebrochen"},
        {"dbus_call", "dbus_call", {{"service", "org.x"}, {"path", "/x"}, {"method", "Ping"}},
         "dbus-send antwortet nicht: nach 30 s abgebrochen"},
        {"whisper", "transcribe_audio", audio, "whisper-cli antwortet nicht: nach "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = call(row.command, row.args);
        ASSERT_FALSE(r.ok);
        EXPECT_TRUE(r.value.get<std::string>().starts_with(row.error_start)) << r.value;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    }

    // dbus-send: what a flood may put into a reply for the page is bounded; the list of names refuses one.
    proc::set_time_limit_cap(std::nullopt);
    script("dbus-send",
           "head -c 10000000 /dev/zero | tr '\\0' x; head -c 10000000 /dev/zero | tr '\\0' y >&2; exit 1\n");
    auto call_flood = call("dbus_call", {{"service", "org.x"}, {"path", "/x"}, {"method", "Ping"}});
    ASSERT_TRUE(call_flood.ok) << call_flood.value.dump().substr(0, 200);
    const auto& out = call_flood.value["stdout"].get_ref<const std::string&>();
    EXPECT_EQ(out, std::string(256 << 10, 'x') + "…");
    EXPECT_LE(call_flood.value["stderr"].get_ref<const std::string&>().size(), size_t{256} << 10);
    EXPECT_EQ(call_flood.value["exit_code"], 1);
    // An output past what any reply can be is refused as such.
    script("dbus-send", "exec head -c 20000000 /dev/zero\n");
    auto call_giant = call("dbus_call", {{"service", "org.x"}, {"path", "/x"}, {"method", "Ping"}});
    EXPECT_FALSE(call_giant.ok);
    EXPECT_EQ(call_giant.value, "dbus-send Fehler: Ausgabe größer als 16 MB");
    script("dbus-send", "seq 100000 | sed 's/.*/   string \"org.flut.&\"/'\n");
    auto list_flood = call("dbus_list_services");
    EXPECT_FALSE(list_flood.ok);
    EXPECT_EQ(list_flood.value, "dbus-send ListNames: Ausgabe größer als 1 MB");

    // piper: a flood of audio is refused, a flood of error text is cut (no time limit needed: they end).
    set("PIPER_TTS_PATH", script("piper-floods", "cat >/dev/null; exec head -c 80000000 /dev/zero\n"));
    auto flood = call("text_to_speech", {{"text", "Hallo"}});
    ASSERT_FALSE(flood.ok);
    EXPECT_EQ(flood.value, "Piper hat zu viel Audio erzeugt (mehr als 64 MB)");
    set("PIPER_TTS_PATH", script("piper-complains", "cat >/dev/null; head -c 20000000 /dev/zero | tr '\\0' x >&2\n"));
    auto complaint = call("text_to_speech", {{"text", "Hallo"}});
    ASSERT_FALSE(complaint.ok);
    const auto& text = complaint.value.get_ref<const std::string&>();
    EXPECT_TRUE(text.starts_with("Piper hat kein Audio erzeugt: xxx")) << text.substr(0, 80);
    EXPECT_LT(text.size(), 4096u);
}

TEST_F(HungPrograms, TheStoreAnswersWhileDozensHangAndNoneLeavesAChildBehind) {
    // Wrappers that start the real program and wait for it; each notes its program's process id.
    const std::string pids = (dir_ / "pids").string();
    const std::string wrapper = "sleep 60 & echo $! >> " + pids + "\nwait\n";
    script("dbus-send", wrapper);
    set("WHISPER_CPP_PATH", script("whisper-hangs", wrapper));
    ok("create_session", {{"title", "Eine"}});
    std::mutex m;
    std::condition_variable cv;
    int settled = 0;
    constexpr int kHung = 40;
    const json audio = {{"audioBase64", base64::encode(std::string(64, 'a'))}, {"format", "wav"}};
    for (int i = 0; i < kHung; ++i) {
        const bool dbus = i % 2 == 0;
        reg_.dispatch(app_, dbus ? "dbus_list_services" : "transcribe_audio", dbus ? json::object() : audio,
                      [&](bool, const json&) {
                          std::lock_guard l(m);
                          ++settled;
                          cv.notify_all();
                      });
    }
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ok("list_sessions").size(), 1u);
        EXPECT_EQ(ok("get_all_settings").is_object(), true);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
    }
    {
        std::unique_lock l(m);
        EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return settled == kHung; }));
    }
    std::ifstream in(pids);
    int children = 0;
    for (pid_t pid; in >> pid; ++children) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!process_ended(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(process_ended(pid)) << "Kind " << pid << " eines beendeten Programms läuft noch";
    }
    EXPECT_EQ(children, kHung);
}

} // namespace
} // namespace velmora::testing
