// The action check sees through the programs that only start another command, the shells and eval that
// run a command line given as text, the spellings of a command's name, and find's own actions.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "guard_fixture.hpp"

using namespace velmora;
using velmora::testing::GuardFixture;
using velmora::testing::rank;

namespace {

const std::string kBlocked =
    R"({"allowed":false,"reason":"Diese Aktion ist aus Sicherheitsgründen blockiert.","risk":"blocked"})";

std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command's name and the rest of its words.
std::pair<std::string, std::string> split_name(const std::string& cmd) {
    const auto blank = cmd.find(' ');
    return {cmd.substr(0, blank), blank == std::string::npos ? "" : cmd.substr(blank)};
}

std::string hex(char c) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
    return buf;
}
std::string oct(char c) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned char>(c));
    return buf;
}

struct Form {
    const char* name;
    std::function<std::string(const std::string&)> wrap;
};

std::function<std::string(const std::string&)> before(std::string prefix) {
    return [prefix](const std::string& cmd) { return prefix + cmd; };
}

std::function<std::string(const std::string&)> as_line(std::string prefix) {
    return [prefix](const std::string& cmd) { return prefix + single_quoted(cmd); };
}

std::function<std::string(const std::string&)> named(std::function<std::string(const std::string&)> f) {
    return [f](const std::string& cmd) {
        auto [name, rest] = split_name(cmd);
        return f(name) + rest;
    };
}

const std::vector<Form>& forms() {
    static const std::vector<Form> f = {
        {"assignments", before("FOO=1 BAR='a b' PATH+=:/x ")},
        {"redirections first", before("2>/dev/null > out <in ")},
        {"env", before("env ")},
        {"env with assignments", before("env FOO=1 ")},
        {"env with options", before("env -i -u HOME --chdir /tmp - FOO=1 ")},
        {"env -S", as_line("env -S ")},
        {"command", before("command ")},
        {"command -p", before("command -p ")},
        {"builtin", before("builtin ")},
        {"exec", before("exec ")},
        {"exec -a", before("exec -a name ")},
        {"nice", before("nice ")},
        {"nice -n", before("nice -n 5 ")},
        {"nice -5", before("nice -5 ")},
        {"nohup", before("nohup ")},
        {"time", before("time ")},
        {"time -p", before("time -p ")},
        {"timeout", before("timeout 5 ")},
        {"timeout with options", before("timeout -s KILL --kill-after=2 5s ")},
        {"stdbuf", before("stdbuf -oL -e 0 ")},
        {"ionice", before("ionice -c 2 -n7 ")},
        {"setsid", before("setsid -f ")},
        {"xargs after a pipe", before("echo x | xargs ")},
        {"xargs with options", before("xargs -0 -n 1 -P 4 -I % -E END ")},
        {"xargs -i attached", before("xargs -i{} ")},
        {"sudo", before("sudo ")},
        {"sudo with options", before("sudo -u bob -E FOO=1 ")},
        {"/usr/bin/sudo", before("/usr/bin/sudo ")},
        {"runners in a row", before("FOO=1 env nice -n 5 nohup timeout 5 ")},
        {"sh -c", as_line("sh -c ")},
        {"bash -c double quotes", [](const std::string& c) { return "bash -c \"" + c + "\""; }},
        {"bash -lc", as_line("bash -lc ")},
        {"/bin/dash -ec", as_line("/bin/dash -ec ")},
        {"zsh with a set option", as_line("zsh -o pipefail -c ")},
        {"sh -c with arguments",
         [](const std::string& c) { return "sh -c " + single_quoted(c) + " name a b"; }},
        {"eval quoted", as_line("eval ")},
        {"eval words", before("eval ")},
        {"su -c", as_line("su -c ")},
        {"su root -c", as_line("su - root -c ")},
        {"find -exec", [](const std::string& c) { return "find . -name x -exec " + c + " {} \\;"; }},
        {"find -execdir +", [](const std::string& c) { return "find . -execdir " + c + " {} +"; }},
        {"find -ok", [](const std::string& c) { return "find . -ok " + c + " \\;"; }},
        {"nested", [](const std::string& c) { return "sh -c " + single_quoted("sudo nice " + c); }},
        {"nested eval in bash",
         [](const std::string& c) { return "bash -c " + single_quoted("eval " + single_quoted(c)); }},
        {"backslash", named([](const std::string& n) { return "\\" + n; })},
        {"single quotes", named([](const std::string& n) { return "'" + n + "'"; })},
        {"split quotes",
         named([](const std::string& n) { return n.substr(0, 1) + "\"" + n.substr(1) + "\""; })},
        {"ansi-c quotes", named([](const std::string& n) { return "$'" + n + "'"; })},
        {"ansi-c escapes", named([](const std::string& n) {
             return "$'\\x" + hex(n[0]) + "\\" + oct(n[1]) + n.substr(2) + "'";
         })},
        {"locale quotes", named([](const std::string& n) { return "$\"" + n + "\""; })},
        {"absolute path", named([](const std::string& n) { return "/usr/bin/" + n; })},
        {"relative path", named([](const std::string& n) { return "./bin/" + n; })},
        {"path behind a runner", named([](const std::string& n) { return "env /bin/" + n; })},
    };
    return f;
}

class GuardWrapped : public GuardFixture {
  protected:
    json check(const std::string& cmd) { return ok("check_action", {{"tool", "Bash"}, {"command", cmd}}); }
    std::string risk(const std::string& cmd) { return check(cmd).at("risk").get<std::string>(); }
};

} // namespace

TEST_F(GuardWrapped, CommandsAreAtLeastAsRiskyAsTheBareCommand) {
    const std::vector<std::pair<std::string, std::string>> bare = {
        {"rm -rf build", "critical"},
        {"sudo reboot", "critical"},
        {"chmod 777 /etc/passwd", "critical"},
        {"git push origin main", "critical"},
        {"docker ps", "critical"},
        {"rm notes.txt", "moderate"},
        {"git status", "moderate"},
    };
    for (const auto& [cmd, expected] : bare) {
        ASSERT_EQ(risk(cmd), expected) << cmd;
        for (const auto& form : forms()) {
            const std::string wrapped = form.wrap(cmd);
            EXPECT_GE(rank(risk(wrapped)), rank(expected)) << form.name << ": " << wrapped;
        }
    }
}

TEST_F(GuardWrapped, BlockedCommandsStayBlocked) {
    // "git push --force 'origin' main" spells its pattern only once its quotes are gone.
    for (const std::string cmd : {"rm -rf /", "rm -fr ~", "git push --force 'origin' main",
                                  "mkfs.ext4 /dev/sdb", "dd if=/dev/zero of=x"}) {
        for (const auto& form : forms()) {
            const std::string wrapped = form.wrap(cmd);
            EXPECT_EQ(check(wrapped).dump(), kBlocked) << form.name << ": " << wrapped;
        }
    }
}

TEST_F(GuardWrapped, WhatOnlyLooksLikeACommandKeepsItsRisk) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"echo sudo reboot", "safe"},
        {"echo env rm -rf build", "safe"},
        {"grep -r 'eval' .", "safe"},
        {"git commit -m 'sh -c \"sudo reboot\"'", "moderate"},
        {"command -v sudo", "moderate"},
        {"ionice -p 42 sudo", "moderate"},
        {"bash build.sh", "moderate"},
        {"sh -x script.sh 'rm -rf build'", "moderate"},
        {"timeout 5", "moderate"},
        {"env", "moderate"},
        {"FOO=1", "moderate"},
        {"nice ls -la", "moderate"},
        {"echo ''", "safe"},
    };
    for (const auto& [cmd, expected] : cases)
        EXPECT_EQ(risk(cmd), expected) << cmd;
}

TEST_F(GuardWrapped, FindIsRatedByItsActions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"find . -name \"*.ts\"", "safe"},
        {"find . -type f -newer x -print0", "safe"},
        {"find . -exec grep -l TODO {} +", "safe"},
        {"find . -delete", "critical"},
        {"find build -name \"*.o\" -delete", "critical"},
        {"/usr/bin/find . -DELETE", "critical"},
        {"find . -exec rm -rf {} +", "critical"},
        {"find / -type f -exec chmod 777 {} \\;", "critical"},
        {"find . -execdir rm {} \\;", "moderate"},
        {"find . -ok rm -r {} \\;", "critical"},
        {"find . -okdir sudo ls {} \\;", "critical"},
        {"find . -exec cat {} \\; -exec rm -rf {} \\;", "critical"},
        {"find . -exec echo {} + -o -name x -exec rm -rf {} +", "critical"},
        {"find . -exec sh -c 'rm -rf \"$1\"' _ {} \\;", "critical"},
        {"find . -name x | xargs rm -rf", "critical"},
    };
    for (const auto& [cmd, expected] : cases)
        EXPECT_EQ(risk(cmd), expected) << cmd;
}

TEST_F(GuardWrapped, NestingAndLengthStayBounded) {
    // Command lines within command lines are followed some levels deep; deeper, what runs is not known.
    std::string evals;
    for (int i = 0; i < 3; ++i)
        evals += "eval ";
    EXPECT_EQ(risk(evals + "rm -rf build"), "critical");
    EXPECT_EQ(risk(evals + "ls -la"), "moderate");
    for (int i = 0; i < 30; ++i)
        evals += "eval ";
    EXPECT_EQ(risk(evals + "ls -la"), "critical");
    std::string line = "ls -la";
    for (int i = 0; i < 8; ++i)
        line = "sh -c " + single_quoted(line);
    EXPECT_EQ(risk(line), "moderate");
    EXPECT_EQ(risk("sh -c " + single_quoted(line)), "critical");

    // A chain of runners has no such limit.
    std::string chain;
    for (int i = 0; i < 5000; ++i)
        chain += i % 2 ? "nice -n 1 " : "env A=1 ";
    EXPECT_EQ(risk(chain + "rm -rf build"), "critical");
    EXPECT_EQ(check(chain + "'rm' -fr /").dump(), kBlocked);
    // Every rm word of a long list counts, the one behind many "--" too.
    std::string rms;
    for (int i = 0; i < 5000; ++i)
        rms += "rm -r -- ";
    EXPECT_EQ(check(rms + "rm -f -r /").dump(), kBlocked);
}
