#include <gtest/gtest.h>

#include "guard_fixture.hpp"

using namespace velmora;
using velmora::testing::GuardFixture;

namespace {

using Opt = std::optional<std::string>;

Permission rule(std::string id, std::string pattern, Opt tool = std::nullopt, Opt path_pattern = std::nullopt,
                PermissionAction action = PermissionAction::Allow,
                PermissionType type = PermissionType::Permanent) {
    Permission p;
    p.id = std::move(id);
    p.pattern = std::move(pattern);
    p.tool = std::move(tool);
    p.path_pattern = std::move(path_pattern);
    p.action = action;
    p.permission_type = type;
    p.created_at = "2026-12-14T18:30:05+01:00";
    return p;
}

constexpr auto Deny = PermissionAction::Deny;
constexpr auto Allow = PermissionAction::Allow;
constexpr auto Session = PermissionType::Session;

std::string open_reply(bool allowed, const char* risk, const std::string& suggested) {
    return json{{"allowed", allowed},
                {"needs_confirmation", !allowed},
                {"risk", risk},
                {"suggested_pattern", suggested}}
        .dump();
}
std::string safe(const std::string& cmd) {
    return open_reply(true, "safe", cmd);
}
std::string moderate(const std::string& cmd) {
    return open_reply(false, "moderate", cmd);
}
std::string critical(const std::string& cmd) {
    return open_reply(false, "critical", cmd);
}
std::string matched(bool allowed, const char* id, const char* risk) {
    return json{{"allowed", allowed}, {"matched_rule", id}, {"risk", risk}}.dump();
}
const std::string kBlocked =
    R"({"allowed":false,"reason":"Diese Aktion ist aus Sicherheitsgründen blockiert.","risk":"blocked"})";

struct Row {
    const char* name;
    std::string tool;
    std::string command;
    Opt path;
    std::vector<Permission> rules;
    std::string expected; // the whole reply, keys in order
};

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        // The Bash table, row by row.
        {"bash ls", "Bash", "ls -la", {}, {}, safe("ls -la")},
        {"bash ls alone", "Bash", "ls", {}, {}, moderate("ls")},
        {"bash pwd", "Bash", "pwd", {}, {}, safe("pwd")},
        {"bash echo", "Bash", "echo hi", {}, {}, safe("echo hi")},
        {"bash cat beats later sudo",
         "Bash",
         "cat notes | sudo tee x",
         {},
         {},
         safe("cat notes | sudo tee x")},
        {"bash head", "Bash", "head -n 3 f", {}, {}, safe("head -n 3 f")},
        {"bash tail beats -f", "Bash", "tail -f log", {}, {}, safe("tail -f log")},
        {"bash wc", "Bash", "wc -l f", {}, {}, safe("wc -l f")},
        {"bash grep", "Bash", "grep -r x .", {}, {}, safe("grep -r x .")},
        {"bash find", "Bash", "find . -name x", {}, {}, safe("find . -name x")},
        {"bash which", "Bash", "which git", {}, {}, safe("which git")},
        {"bash whoami", "Bash", "whoami", {}, {}, safe("whoami")},
        {"bash date", "Bash", "date", {}, {}, safe("date")},
        {"bash uname", "Bash", "uname -a", {}, {}, safe("uname -a")},
        {"bash safe prefix in mixed case", "Bash", "Ls -la", {}, {}, safe("Ls -la")},
        {"bash --force", "Bash", "npm publish --force", {}, {}, critical("npm publish --force")},
        {"bash git push --force", "Bash", "git push --force", {}, {}, critical("git push --force")},
        {"bash -f beats development", "Bash", "git clean -f -d", {}, {}, critical("git clean -f -d")},
        {"bash sudo", "Bash", "sudo ls", {}, {}, critical("sudo ls")},
        {"bash su", "Bash", "su root", {}, {}, critical("su root")},
        {"bash systemctl", "Bash", "systemctl restart x", {}, {}, critical("systemctl restart x")},
        {"bash service", "Bash", "service nginx stop", {}, {}, critical("service nginx stop")},
        {"bash docker", "Bash", "docker ps", {}, {}, critical("docker ps")},
        {"bash kubectl", "Bash", "kubectl get pods", {}, {}, critical("kubectl get pods")},
        {"bash rm", "Bash", "rm notes.txt", {}, {}, moderate("rm notes.txt")},
        {"bash rm -f stays moderate", "Bash", "rm -f notes.txt", {}, {}, moderate("rm -f notes.txt")},
        {"bash rm -rf", "Bash", "rm -rf build", {}, {}, critical("rm -rf build")},
        {"bash RM -R upper case", "Bash", "RM -R build", {}, {}, critical("RM -R build")},
        {"bash mv", "Bash", "mv a b", {}, {}, critical("mv a b")},
        {"bash chmod", "Bash", "chmod 644 x", {}, {}, critical("chmod 644 x")},
        {"bash chown", "Bash", "chown u x", {}, {}, critical("chown u x")},
        {"bash npm", "Bash", "npm install", {}, {}, moderate("npm install")},
        {"bash cargo", "Bash", "cargo build --release", {}, {}, moderate("cargo build *")},
        {"bash git", "Bash", "git status", {}, {}, moderate("git status")},
        {"bash git push", "Bash", "git push origin main", {}, {}, critical("git push origin main")},
        {"bash git push not at start",
         "Bash",
         "cd repo && git push",
         {},
         {},
         moderate("cd repo && git push")},
        {"bash mkdir", "Bash", "mkdir x", {}, {}, moderate("mkdir x")},
        {"bash touch", "Bash", "touch x", {}, {}, moderate("touch x")},
        {"bash cp", "Bash", "cp a b", {}, {}, moderate("cp a b")},
        {"bash anything else", "Bash", "python x.py", {}, {}, moderate("python x.py")},
        {"bash empty command", "Bash", "", {}, {}, moderate("")},
        // Production paths.
        {"bash rm on prod path", "Bash", "rm notes.txt", "/srv/prod/app", {}, critical("rm notes.txt")},
        {"bash git on prod path", "Bash", "git status", "/srv/prod/app", {}, moderate("git status")},
        {"bash ls on prod path", "Bash", "ls -la", "/srv/prod/app", {}, safe("ls -la")},
        {"edit on prod", "Edit", "x", "/opt/prod/config.yml", {}, critical("x")},
        {"edit elsewhere", "Edit", "x", "/tmp/x", {}, moderate("x")},
        {"edit without path", "Edit", "x", {}, {}, moderate("x")},
        {"write prefix only", "Write", "x", "/var/www/prod-old", {}, critical("x")},
        {"notebook products", "NotebookEdit", "x", "/opt/products/x", {}, critical("x")},
        {"edit prod wrong case", "Edit", "x", "/srv/Prod/x", {}, moderate("x")},
        {"edit prod relative", "Edit", "x", "var/www/prod", {}, moderate("x")},
        {"edit prod not at start", "Edit", "x", "/data/opt/prod", {}, moderate("x")},
        {"read on prod", "Read", "x", "/var/www/production/x", {}, safe("x")},
        {"glob", "Glob", "**/*.rs", {}, {}, safe("**/*.rs")},
        {"grep tool", "Grep", "TODO", {}, {}, safe("TODO")},
        {"webfetch", "WebFetch", "https://x", {}, {}, safe("https://x")},
        {"websearch", "WebSearch", "q", {}, {}, safe("q")},
        {"tool names are case-sensitive", "read", "x", {}, {}, moderate("x")},
        {"bash lower case is another tool", "bash", "ls -la", {}, {}, moderate("ls -la")},
        {"empty tool", "", "x", {}, {}, moderate("x")},
        // Blocked patterns, mixed case, any tool, even with a catch-all rule.
        {"blocked upper case", "Edit", "RM -RF /home/user/build", {}, {}, kBlocked},
        {"blocked dev", "Bash", "echo x > /dev/sda1", {}, {}, kBlocked},
        {"blocked sql", "Bash", "Drop Table users", {}, {}, kBlocked},
        {"blocked mkfs", "Bash", "sudo mkfs.ext4 /dev/sdb", {}, {}, kBlocked},
        {"blocked fork bomb", "Bash", ":(){:|:&};:", {}, {}, kBlocked},
        {"blocked despite allow-all", "Bash", "git push -f origin main", {}, {rule("all", "*")}, kBlocked},
        // Permission search.
        {"session deny before permanent allow",
         "Bash",
         "git status",
         {},
         {rule("p", "git *"), rule("s", "*", {}, {}, Deny, Session)},
         matched(false, "s", "moderate")},
        {"permanent allow", "Bash", "git status", {}, {rule("p", "git *")}, matched(true, "p", "moderate")},
        {"first allow beats later deny",
         "Bash",
         "git status",
         {},
         {rule("a", "git *"), rule("d", "*", {}, {}, Deny)},
         matched(true, "a", "moderate")},
        {"allow on critical risk",
         "Bash",
         "sudo ls",
         {},
         {rule("a", "sudo *")},
         matched(true, "a", "critical")},
        {"deny on safe risk", "Read", "x", {}, {rule("d", "x", {}, {}, Deny)}, matched(false, "d", "safe")},
        {"tool-bound rule, other tool",
         "Edit",
         "git status",
         {},
         {rule("b", "git *", "Bash")},
         moderate("git status")},
        {"tool-bound rule, its tool",
         "Bash",
         "git status",
         {},
         {rule("b", "git *", "Bash")},
         matched(true, "b", "moderate")},
        {"rule without tool covers every tool",
         "Edit",
         "git status",
         {},
         {rule("n", "git *")},
         matched(true, "n", "moderate")},
        {"empty tool rule covers only empty tool", "Bash", "x", {}, {rule("e", "x", "")}, moderate("x")},
        {"empty tool rule, empty tool", "", "x", {}, {rule("e", "x", "")}, matched(true, "e", "moderate")},
        {"path pattern, no path given",
         "Bash",
         "git status",
         {},
         {rule("h", "git *", {}, "/home/*")},
         matched(true, "h", "moderate")},
        {"path pattern matches", "Bash", "git status", "/home/me/repo", {}, moderate("git status")},
        {"path pattern covers path",
         "Bash",
         "git status",
         "/home/me/repo",
         {rule("h", "git *", {}, "/home/*")},
         matched(true, "h", "moderate")},
        {"path pattern misses path",
         "Bash",
         "git status",
         "/etc/x",
         {rule("h", "git *", {}, "/home/*")},
         moderate("git status")},
        // The wildcard rule.
        {"prefix and suffix overlap",
         "Bash",
         "abc",
         {},
         {rule("w", "ab*bc")},
         matched(true, "w", "moderate")},
        {"overlap allowed to the full text",
         "Bash",
         "ab",
         {},
         {rule("w", "ab*b")},
         matched(true, "w", "moderate")},
        {"suffix missing", "Bash", "ab", {}, {rule("w", "ab*bc")}, moderate("ab")},
        {"suffix only", "Read", "main.rs", {}, {rule("w", "*.rs")}, matched(true, "w", "safe")},
        {"suffix only misses", "Read", "main.rsx", {}, {rule("w", "*.rs")}, safe("main.rsx")},
        {"prefix only", "Bash", "git ", {}, {rule("w", "git *")}, matched(true, "w", "moderate")},
        {"no star is exact", "Bash", "npm install", {}, {rule("w", "npm")}, moderate("npm install")},
        {"no star equal", "Bash", "npm", {}, {rule("w", "npm")}, matched(true, "w", "moderate")},
        {"two stars are literal", "Bash", "abc", {}, {rule("w", "a*b*c")}, moderate("abc")},
        {"two stars equal literally",
         "Bash",
         "a*b*c",
         {},
         {rule("w", "a*b*c")},
         matched(true, "w", "moderate")},
        {"double star literal", "Bash", "**", {}, {rule("w", "**")}, matched(true, "w", "moderate")},
        {"double star not a wildcard", "Bash", "x", {}, {rule("w", "**")}, moderate("x")},
        {"star covers empty", "Bash", "", {}, {rule("w", "*")}, matched(true, "w", "moderate")},
        {"empty pattern covers empty", "Bash", "", {}, {rule("w", "")}, matched(true, "w", "moderate")},
        {"matching is case-sensitive",
         "Bash",
         "Git status",
         {},
         {rule("w", "git *")},
         moderate("Git status")},
        // Suggested patterns.
        {"suggest npm install", "Bash", "npm install lodash", {}, {}, moderate("npm install *")},
        {"suggest npm install under Edit", "Edit", "npm install x", {}, {}, moderate("npm install *")},
        {"suggest git commit", "Bash", "git commit -m fix", {}, {}, moderate("git commit *")},
        {"suggest is case-sensitive", "Bash", "Git commit -m fix", {}, {}, moderate("Git commit -m fix")},
        {"suggest cargo runs of blanks", "Bash", "cargo  test  --all", {}, {}, moderate("cargo test *")},
        {"suggest cargo unicode space",
         "Bash",
         "cargo build\u2003--release",
         {},
         {},
         moderate("cargo build *")},
        {"suggest cargo alone", "Bash", "cargo ", {}, {}, moderate("cargo ")},
    };
    return r;
}

} // namespace

TEST_F(GuardFixture, CheckActionTable) {
    for (const auto& row : rows()) {
        {
            auto g = app_.state<GuardRails>()->lock();
            g->permanent_permissions.clear();
            g->session_permissions.clear();
            for (const auto& p : row.rules)
                (p.permission_type == PermissionType::Session ? g->session_permissions
                                                              : g->permanent_permissions)
                    .push_back(p);
        }
        json args = {{"tool", row.tool}, {"command", row.command}};
        if (row.path) args["path"] = *row.path;
        auto r = call("check_action", args);
        ASSERT_TRUE(r.ok) << row.name;
        EXPECT_EQ(r.value.dump(), row.expected) << row.name;
    }
}

TEST_F(GuardFixture, CheckActionArgumentsAndNullPath) {
    EXPECT_EQ(ok("check_action", {{"tool", "Edit"}, {"command", "x"}, {"path", nullptr}}).dump(),
              moderate("x"));
    EXPECT_EQ(fails("check_action", {{"tool", "Bash"}}), "invalid args `command` for command `check_action`: "
                                                         "command check_action missing required key command");
    EXPECT_EQ(fails("check_action", {{"tool", 1}, {"command", "x"}}),
              "invalid args `tool` for command `check_action`: invalid type: integer `1`, expected a string");
}
