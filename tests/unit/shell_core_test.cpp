// The shell's GTK-free rules: asset lookup, links and navigation, the capability gate, permissions, the
// tray actions, the lock file, the WebKit environment step and the scripts that hand events to a page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>

#include "fake_app.hpp"
#include "app/assembly.hpp"
#include "lib/capability.hpp"
#include "lib/event_scripts.hpp"
#include "lib/json.hpp"
#include "lib/links.hpp"
#include "lib/lock_file.hpp"
#include "lib/page_assets.hpp"
#include "lib/tray_actions.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(PageAssets, LookupRules) {
    const std::set<std::string> table{"/index.html",      "/_app/env.js", "/about.html",
                                      "/docs/index.html", "/a b.txt",     "/ü.css"};
    auto has = [&](const std::string& k) { return table.count(k) > 0; };
    struct Row {
        const char* path;
        const char* key;
    } rows[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/_app/env.js", "/_app/env.js"},
        {"/chat-window", "/index.html"},
        {"/chat-window/", "/index.html"},
        {"/presentation", "/index.html"},
        {"/about", "/about.html"},
        {"/docs/", "/docs/index.html"},
        {"/a%20b.txt", "/a b.txt"},
        {"/%C3%BC.css", "/ü.css"},
        {"/settings/advanced", "/index.html"},
        // A file that is not there is not found: a module or a style sheet is never answered with the page.
        {"/_app/missing.js", nullptr},
        {"/_app/version.json", nullptr},
        {"/_app/immutable/nodes", nullptr},
        {"/_app", nullptr},
        {"/favicon.png", nullptr},
        {"/docs/readme.md", nullptr},
    };
    for (const auto& r : rows) {
        auto key = resolve_asset_key(r.path, has);
        if (r.key)
            EXPECT_EQ(key.value_or("(nicht gefunden)"), r.key) << r.path;
        else
            EXPECT_FALSE(key) << r.path << " -> " << *key;
    }
    EXPECT_FALSE(resolve_asset_key("/x", [](const std::string&) { return false; }));
}

TEST(PageAssets, DecodingKeepsInvalidBytesVisible) {
    EXPECT_EQ(decode_request_path("/a%2Fb"), "/a/b");
    EXPECT_EQ(decode_request_path("/100%"), "/100%");
    EXPECT_EQ(decode_request_path("/%zz"), "/%zz");
    EXPECT_EQ(decode_request_path("/%FF"), "/\xEF\xBF\xBD"); // U+FFFD
}

TEST(PageAssets, ContentTypes) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/_app/immutable/entry/start.abc.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/_app/immutable/assets/0.x.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/_app/version.json"), "application/json");
    EXPECT_EQ(content_type_for("/favicon.png"), "image/png");
    EXPECT_EQ(content_type_for("/dir.v1/README"), "application/octet-stream");
}

TEST(Links, OwnPagesAreOurSchemeAndHostOnly) {
    EXPECT_TRUE(is_own_page("velmora://localhost/"));
    EXPECT_TRUE(is_own_page("velmora://localhost/chat-window"));
    EXPECT_TRUE(is_own_page("velmora://localhost"));
    EXPECT_FALSE(is_own_page("velmora://localhost.evil.example/"));
    EXPECT_FALSE(is_own_page("velmora://other/"));
    EXPECT_FALSE(is_own_page("https://localhost/"));
    EXPECT_FALSE(is_own_page("about:blank"));
}

TEST(Links, DevelopmentServerIsOnlyItsExactOriginAndNotOursInThisBuild) {
    struct Row {
        const char* uri;
        bool match;
    } rows[] = {
        {"http://127.0.0.1:1420/", true},
        {"http://127.0.0.1:1420/chat-window?x=1#y", true},
        {"http://127.0.0.1:1420", true},
        {"http://127.0.0.1:14200/", false},
        {"http://127.0.0.1:142/", false},
        {"http://127.0.0.1:1420.evil.example/", false},
        {"http://127.0.0.1:1420@evil.example/", false},
        {"http://localhost:1420/", false},
        {"https://127.0.0.1:1420/", false},
        {"http://127.0.0.1/", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(is_page_of(kDevServerOrigin, r.uri), r.match) << r.uri;
    // A default build treats it as any web address: not one of our pages, handed to the system.
    EXPECT_FALSE(is_own_page("http://127.0.0.1:1420/"));
    EXPECT_EQ(decide_navigation("http://127.0.0.1:1420/", false, "velmora://localhost/"),
              NavigationVerdict::OpenExternal);
    EXPECT_EQ(decide_navigation("blob:http://127.0.0.1:1420/8c1e", false, "velmora://localhost/"),
              NavigationVerdict::Refuse);
}

// The table the front end's tests read too (tests/links/openable.json): the back end's rule and the pattern
// the page script is given agree on every row.
TEST(Links, OpenerRuleIsThePagesRule) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/links/openable.json");
    ASSERT_TRUE(in) << "tests/links/openable.json";
    const json table = json::parse(in);
    const std::regex page(std::string(kOpenableLinkPattern), std::regex::ECMAScript | std::regex::icase);
    ASSERT_GT(table.at("rows").size(), 10u);
    for (const auto& row : table.at("rows")) {
        const std::string uri = row.at(0).get<std::string>();
        const bool open = row.at(1).get<bool>();
        EXPECT_EQ(is_openable_link(uri), open) << uri;
        // std::regex has no line ends beyond \n and \r
        if (uri.find("\xE2\x80\xA8") == std::string::npos && uri.find("\xE2\x80\xA9") == std::string::npos)
            EXPECT_EQ(std::regex_search(uri, page), open) << uri;
    }
    // long addresses cost one pass
    EXPECT_TRUE(is_openable_link("https://x" + std::string(1 << 20, 'a')));
}

TEST(Links, EachWindowStaysOnItsOwnPage) {
    using V = NavigationVerdict;
    const std::string main = "velmora://localhost/", chat = "velmora://localhost/chat-window";
    // Its own page (a reload, a jump within it) and nothing else of the app.
    EXPECT_EQ(decide_navigation("velmora://localhost/", false, main), V::Allow);
    EXPECT_EQ(decide_navigation("velmora://localhost", false, main), V::Allow);
    EXPECT_EQ(decide_navigation("velmora://localhost/#top", false, main), V::Allow);
    EXPECT_EQ(decide_navigation("velmora://localhost/chat-window", false, chat), V::Allow);
    EXPECT_EQ(decide_navigation("velmora://localhost/presentation", false, main), V::Refuse);
    EXPECT_EQ(decide_navigation("velmora://localhost/chat-window", false, main), V::Refuse);
    EXPECT_EQ(decide_navigation("velmora://localhost/", false, chat), V::Refuse);
    EXPECT_EQ(decide_navigation("velmora://localhost/presentation", false, chat), V::Refuse);
    EXPECT_EQ(decide_navigation("velmora://localhost/?x=1", false, main), V::Refuse);
    EXPECT_EQ(decide_navigation("velmora://localhost/", true, main), V::Refuse);
    EXPECT_EQ(decide_navigation("blob:velmora://localhost/8c1e", false, main), V::Allow);
    EXPECT_EQ(decide_navigation("blob:https://evil.example/8c1e", false, main), V::Refuse);
    EXPECT_EQ(decide_navigation("https://example.org/", false, main), V::OpenExternal);
    EXPECT_EQ(decide_navigation("https://example.org/", true, chat), V::OpenExternal);
    EXPECT_EQ(decide_navigation("mailto:a@b.c", false, main), V::OpenExternal);
    EXPECT_EQ(decide_navigation("about:blank", false, main), V::Refuse);
    EXPECT_EQ(decide_navigation("file:///etc/hostname", false, main), V::Refuse);
    EXPECT_EQ(decide_navigation("data:text/html,<b>x</b>", false, main), V::Refuse);
}

TEST(Links, MailAddressesLoseTheirDangerousFields) {
    const std::pair<const char*, const char*> rows[] = {
        {"mailto:a@b.c?attach=/etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c?subject=Hi&attach=/etc/passwd&body=x", "mailto:a@b.c?subject=Hi&body=x"},
        {"mailto:a@b.c?ATTACHMENT=%2Fetc%2Fpasswd;cc=d@e.f", "mailto:a@b.c?cc=d@e.f"},
        {"mailto:a@b.c?%61ttach=file:///etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c?attachments=x&attach", "mailto:a@b.c?attachments=x"},
        {"mailto:a@b.c?subject=attach%3Dx", "mailto:a@b.c?subject=attach%3Dx"},
        // blanks and control characters around the name, escaped or not, and escapes of escapes
        {"mailto:a@b.c?attach%20=/etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c?%20Attach%09=/etc/passwd&subject=x", "mailto:a@b.c?subject=x"},
        {"mailto:a@b.c?attach+=/etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c?attach%00=/etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c?%2561ttach=/etc/passwd", "mailto:a@b.c"},
        // a second "?" separates fields, too; what is kept stays as written
        {"mailto:a@b.c?subject=x?attach=/etc/passwd", "mailto:a@b.c?subject=x"},
        {"mailto:a@b.c?body=a?b&cc=d@e.f", "mailto:a@b.c?body=a?b&cc=d@e.f"},
        {"mailto:a@b.c?subject=x?attach=y;cc=d@e.f", "mailto:a@b.c?subject=x;cc=d@e.f"},
        // fields after "&" without any "?"
        {"mailto:a@b.c&attach=/etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c&subject=x&attach=/etc/passwd", "mailto:a@b.c?subject=x"},
        // a field that puts a file into the mail
        {"mailto:a@b.c?insert=/home/u/.ssh/id_rsa", "mailto:a@b.c"},
        {"mailto:a@b.c?subject=x&INSERT%20=/etc/shadow", "mailto:a@b.c?subject=x"},
        {"mailto:a@b.c?inserted=x", "mailto:a@b.c?inserted=x"},
        // the scheme in any case
        {"MAILTO:a@b.c?Attach=/etc/passwd", "mailto:a@b.c"},
        {"mailto:a@b.c", "mailto:a@b.c"},
        {"https://x.example/?attach=1", "https://x.example/?attach=1"},
        {"HTTPS://X.example/Pfad?attach=1", "https://X.example/Pfad?attach=1"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(address_to_open(in), out) << in;
}

// Events that arrive together go to a page as a few scripts, in order, each bounded in events and bytes.
TEST(EventScripts, ABurstGoesInOrderInBoundedScripts) {
    EXPECT_EQ(event_item("rirova-text", json{{"text", "ü\u2028"}}), "[\"rirova-text\",{\"text\":\"ü\u2028\"}]");
    EventScripts one;
    EXPECT_TRUE(one.empty());
    one.add(event_item("a", nullptr));
    one.add(event_item("b", json::array({1})));
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one.take(), (std::vector<std::string>{
                              R"(window.__VELMORA_EVENTS__&&window.__VELMORA_EVENTS__([["a",null],["b",[1]]]))"}));
    EXPECT_TRUE(one.empty());
    EXPECT_TRUE(one.take().empty());

    // the items of every script, in the order they were added
    auto items = [](const std::vector<std::string>& scripts) {
        std::vector<std::vector<int>> out;
        for (const auto& s : scripts) {
            const std::string head = "window.__VELMORA_EVENTS__&&window.__VELMORA_EVENTS__(";
            EXPECT_TRUE(s.starts_with(head) && s.ends_with(")")) << s.substr(0, 80);
            json list = json::parse(s.substr(head.size(), s.size() - head.size() - 1));
            out.emplace_back();
            for (const auto& e : list) out.back().push_back(e[1]["n"].get<int>());
        }
        return out;
    };
    struct Case {
        size_t max_events, max_bytes;
        std::vector<size_t> sizes; // the padding of each event, in bytes
        std::vector<std::vector<int>> scripts;
    } cases[] = {
        {3, 1 << 20, {0, 0, 0, 0, 0, 0, 0}, {{0, 1, 2}, {3, 4, 5}, {6}}},
        {100, 100, {30, 30, 30, 0, 0, 0}, {{0}, {1}, {2, 3, 4}, {5}}},
        // an event larger than the bound goes alone, between the others
        {100, 100, {0, 500, 0, 0}, {{0}, {1}, {2, 3}}},
        {0, 1 << 20, {0, 0}, {{0}, {1}}},
    };
    for (const auto& c : cases) {
        EventScripts scripts(c.max_events, c.max_bytes);
        for (size_t i = 0; i < c.sizes.size(); ++i)
            scripts.add(event_item("e", json{{"n", i}, {"pad", std::string(c.sizes[i], 'x')}}));
        EXPECT_EQ(items(scripts.take()), c.scripts) << c.max_events << " " << c.max_bytes;
    }

    // thousands of events: every one once, in order, no script over its bounds
    EventScripts burst;
    for (int i = 0; i < 20000; ++i) burst.add(event_item("e", json{{"n", i}}));
    auto scripts = burst.take();
    EXPECT_EQ(scripts.size(), 40u);
    int next = 0;
    for (const auto& list : items(scripts)) {
        EXPECT_LE(list.size(), EventScripts::kMaxEvents);
        for (int n : list) EXPECT_EQ(n, next++);
    }
    EXPECT_EQ(next, 20000);
}

TEST(Capability, GateByWindowAndOrigin) {
    for (const char* label : {"main", "presentation", "chat-detached"})
        for (auto op : {kOpListen, kOpUnlisten, kOpEmit, kOpOpen})
            EXPECT_TRUE(check_shell_operation(op, label, true).ok()) << label << " " << op;
    auto other = check_shell_operation(kOpListen, "automation-1", true);
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.error().find("event.listen"), std::string::npos);
    EXPECT_FALSE(check_shell_operation(kOpEmit, "main", false).ok());
    EXPECT_FALSE(check_shell_operation(kOpListen, "main-2", true).ok());
    auto unknown = check_shell_operation("shell.execute", "main", true);
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().find("shell.execute"), std::string::npos);
}

TEST(Permissions, OnlyTheMicrophoneAloneOnOwnPages) {
    struct Row {
        PermissionKind kind;
        bool audio, video, own, grant;
    } rows[] = {
        {PermissionKind::UserMedia, true, false, true, true},
        {PermissionKind::UserMedia, true, true, true, false},
        {PermissionKind::UserMedia, false, true, true, false},
        {PermissionKind::UserMedia, false, false, true, false},
        {PermissionKind::UserMedia, true, false, false, false},
        {PermissionKind::Other, true, false, true, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(grant_permission(r.kind, r.audio, r.video, r.own), r.grant);
}

TEST(Tray, ItemsActOnTheMainWindow) {
    testing::FakeApp app;
    on_tray_menu_item(app, "show"); // no window yet: nothing
    EXPECT_TRUE(app.ops().empty());
    WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(app.window_create(main).ok());
    on_tray_menu_item(app, "hide");
    on_tray_menu_item(app, "show");
    on_tray_menu_item(app, "other");
    on_tray_icon_event(app, TrayClick::LeftDown);
    on_tray_icon_event(app, TrayClick::Other);
    on_tray_icon_event(app, TrayClick::LeftUp);
    EXPECT_EQ(app.ops(),
              (std::vector<std::string>{"hide main", "show main", "focus main", "show main", "focus main"}));
    EXPECT_EQ(app.exit_code(), -1);
    on_tray_menu_item(app, "quit");
    EXPECT_EQ(app.exit_code(), 0);
    ASSERT_EQ(std::size(kTrayItems), 3u);
    EXPECT_STREQ(kTrayItems[0].label, "Fenster zeigen");
    EXPECT_STREQ(kTrayItems[1].label, "Minimieren");
    EXPECT_STREQ(kTrayItems[2].label, "Beenden");
}

TEST(Environment, SetsOnlyAbsentVariables) {
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
    prepare_webkit_environment();
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "", 1);
    prepare_webkit_environment();
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "");
}

class LockFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-lock-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "velmora.lock").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& s) { std::ofstream(path_, std::ios::binary) << s; }
    std::string read() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs the check and gives what it wrote on stdout and stderr.
    std::pair<std::string, std::string> check() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        check_and_write_lock_file(path_);
        auto out = ::testing::internal::GetCapturedStdout();
        return {out, ::testing::internal::GetCapturedStderr()};
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(LockFileTest, WritesThePidUnlessAnotherLiveProcessHoldsItThenWarnsAndLeavesIt) {
    const std::string me = std::to_string(::getpid());
    const std::string alive = std::to_string(::getppid());
    struct Row {
        const char* name;
        std::optional<std::string> before;
        std::string warned; // "" = no warning
    } rows[] = {
        {"no file", std::nullopt, ""},
        {"live other process with line end", alive + "\n", alive},
        {"plus sign kept in the warning", "+" + alive, "+" + alive},
        {"own pid", me, ""},
        {"dead process", "4294967295", ""},
        {"letters", "abc", ""},
        {"empty", "", ""},
        {"sign alone", "+", ""},
        {"too large", "4294967296", ""},
    };
    for (const auto& r : rows) {
        fs::remove(path_);
        if (r.before) write(*r.before);
        auto [out, errs] = check();
        if (r.warned.empty()) {
            EXPECT_EQ(read(), me) << r.name;
            EXPECT_EQ(out, "🔒 Lock-Datei erstellt: " + path_ + " (PID " + me + ")\n") << r.name;
            EXPECT_EQ(errs, "") << r.name;
        } else {
            // the live instance keeps its file: a second one does not take it over
            EXPECT_EQ(read(), *r.before) << r.name;
            EXPECT_EQ(out, "🔒 Lock-Datei gehört Prozess " + alive + " und bleibt\n") << r.name;
            EXPECT_EQ(errs, "⚠️ Lock-Datei existiert und Prozess " + r.warned +
                                " lebt noch — möglicherweise zweite Instanz!\n")
                << r.name;
        }
    }
}

TEST_F(LockFileTest, ASymbolicLinkIsReplacedNeverFollowed) {
    // A link to a file that holds a live process id, a dangling link and a link to a device: each is
    // replaced by our own file, and what it pointed to stays as it was (or absent).
    const std::string me = std::to_string(::getpid());
    auto target = dir_ / "target";
    std::ofstream(target) << ::getppid();
    auto missing = dir_ / "missing";
    for (const fs::path to : {target, missing, fs::path("/dev/zero")}) {
        fs::remove(path_);
        fs::create_symlink(to, path_);
        auto started = std::chrono::steady_clock::now();
        auto [out, errs] = check();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << to;
        EXPECT_FALSE(fs::is_symlink(path_)) << to;
        EXPECT_EQ(read(), me) << to;
        EXPECT_EQ(out, "🔒 Lock-Datei erstellt: " + path_ + " (PID " + me + ")\n") << to;
        EXPECT_EQ(errs, "") << to;
    }
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(::getppid()));
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LockFileTest, WhatOthersCanPutAtThePathNeverHoldsUpTheStart) {
    // Each is no lock file of ours: it is replaced at once, without a read that could block or never end,
    // and without a warning about a second instance (whatever process id it names).
    const std::string me = std::to_string(::getpid());
    const std::string alive = std::to_string(::getppid());
    struct Row {
        const char* name;
        std::function<bool()> plant; // false: cannot be made here
    } rows[] = {
        {"FIFO", [&] { return ::mkfifo(path_.c_str(), 0666) == 0; }},
        {"device", [&] { return ::mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; }}, // /dev/zero
        {"another user's file",
         [&] {
             write(alive);
             return ::chown(path_.c_str(), 65534, 65534) == 0 && ::geteuid() != 65534;
         }},
        {"oversized",
         [&] {
             write(std::string(8192, ' ') + alive);
             return true;
         }},
    };
    for (const auto& r : rows) {
        fs::remove(path_);
        if (!r.plant()) {
            std::cout << "übersprungen (hier nicht anzulegen): " << r.name << "\n";
            continue;
        }
        auto started = std::chrono::steady_clock::now();
        auto [out, errs] = check();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << r.name;
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0) << r.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << r.name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << r.name;
        EXPECT_EQ(read(), me) << r.name;
        EXPECT_EQ(out, "🔒 Lock-Datei erstellt: " + path_ + " (PID " + me + ")\n") << r.name;
        EXPECT_EQ(errs, "") << r.name;
    }
}

TEST_F(LockFileTest, RemovalPrintsOnlyWhenSomethingWasRemoved) {
    write(std::to_string(::getpid()));
    ::testing::internal::CaptureStdout();
    remove_lock_file(path_);
    remove_lock_file(path_); // already gone: silent
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🔓 Lock-Datei entfernt: " + path_ + "\n");
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LockFileTest, OnlyTheInstanceNamedInTheFileRemovesIt) {
    // a second instance that quits leaves the lock of the first, which still runs
    write("1");
    remove_lock_file(path_);
    EXPECT_TRUE(fs::exists(path_));
    // no number (or a file of another kind) is nobody's lock: it goes
    write("kaputt");
    remove_lock_file(path_);
    EXPECT_FALSE(fs::exists(path_));
}

TEST(LockPid, Parsing) {
    uint32_t pid = 0;
    EXPECT_TRUE(parse_lock_pid("+42", pid));
    EXPECT_EQ(pid, 42u);
    EXPECT_TRUE(parse_lock_pid("4294967295", pid));
    EXPECT_FALSE(parse_lock_pid("-1", pid));
    EXPECT_FALSE(parse_lock_pid("1 2", pid));
    EXPECT_FALSE(parse_lock_pid("++1", pid));
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// The compiled configuration and config/velmora.json describe the same app.
TEST(ShellConfig, MatchesTheConfigurationFile) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/config/velmora.json");
    ASSERT_TRUE(in);
    auto file = json::parse(in);
    auto c = build_configuration_on_thread();
    EXPECT_EQ(c.product_name, file["productName"].get<std::string>());
    EXPECT_EQ(c.version, file["version"].get<std::string>());
    EXPECT_EQ(c.version, VELMORA_VERSION);
    EXPECT_EQ(c.identifier, file["identifier"].get<std::string>());
    const auto& w = file["windows"][0];
    EXPECT_EQ(c.main_window.label, w["label"].get<std::string>());
    EXPECT_EQ(c.main_window.title, w["title"].get<std::string>());
    EXPECT_EQ(c.main_window.width, w["width"].get<int>());
    EXPECT_EQ(c.main_window.height, w["height"].get<int>());
    EXPECT_EQ(c.main_window.min_width, w["minWidth"].get<int>());
    EXPECT_EQ(c.main_window.min_height, w["minHeight"].get<int>());
    EXPECT_TRUE(c.main_window.center);
    for (const auto& label : file["capabilities"][0]["windows"])
        for (const auto& op : file["capabilities"][0]["operations"])
            EXPECT_TRUE(check_shell_operation(op.get<std::string>(), label.get<std::string>(), true).ok());
}

} // namespace
} // namespace velmora
