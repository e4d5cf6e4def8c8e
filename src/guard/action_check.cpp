// The action check: blocked patterns, the risk of a tool action, and the permission that covers it.
#include <algorithm>
#include <array>

#include "guard/guard.hpp"
#include "guard/paths.hpp"
#include "guard/shell_parts.hpp"
#include "guard/unwrap.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

using guard::collapse_white_space;
using guard::command_parts;

std::string_view risk_name(RiskLevel r) {
    switch (r) {
    case RiskLevel::Safe:
        return "safe";
    case RiskLevel::Moderate:
        return "moderate";
    case RiskLevel::Critical:
        return "critical";
    case RiskLevel::Blocked:
        return "blocked";
    }
    return "moderate";
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

// ---- Blocked patterns ----

bool is_operator_char(char c) {
    return c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '{' || c == '}' || c == '<' ||
           c == '>';
}

// Lower case, each run of white space as one blank, and no blank beside an operator character: written so,
// "DROP\tTABLE", "rm  -rf /", "x >/dev/sda" and ":(){ :|:& };:" read like the patterns they spell.
std::string blocked_form(std::string_view s) {
    const std::string collapsed = collapse_white_space(unicode_lower(s));
    std::string out;
    out.reserve(collapsed.size());
    for (size_t i = 0; i < collapsed.size(); ++i) {
        const char c = collapsed[i];
        if (c == ' ') {
            const char next = i + 1 < collapsed.size() ? collapsed[i + 1] : '\0';
            if ((!out.empty() && is_operator_char(out.back())) || is_operator_char(next)) continue;
        }
        out += c;
    }
    return out;
}

// A word that reads like a command line of its own ("ssh host 'rm …'").
bool looks_like_a_line(std::string_view w) {
    return std::any_of(w.begin(), w.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || is_operator_char(c); });
}

bool is_rm(std::string_view w) {
    return w == "rm" || ends_with(w, "/rm");
}

class BlockedTest {
  public:
    explicit BlockedTest(const std::vector<std::string>& patterns) {
        for (const auto& p : patterns) {
            lower_.push_back(unicode_lower(p));
            normal_.push_back(blocked_form(p));
        }
    }

    // The line as written, each simple command in it, and each of those unquoted with what its runners
    // run; a quoted word that reads like a command line is looked into as well.
    bool line(std::string_view cmd, const guard::LineRuns& runs, guard::Budget& budget, int depth = 0) const {
        if (text(unicode_lower(cmd))) return true;
        for (const auto& part : runs.parts)
            if (text(unicode_lower(part))) return true;
        // Writing to a disk or a partition destroys what is on it, whatever writes.
        for (const auto& w : runs.writes)
            if (guard::place_of(w.path) == guard::Place::BlockDevice) return true;
        // Each command found in a word list is a tail of its text, so the text holds whatever they hold.
        for (const auto& list : runs.lists)
            if (text(list.text) || rm_call(list.words) || formats(list)) return true;
        if (depth >= kMaxQuoteDepth) return false;
        for (const auto& list : runs.lists)
            for (const auto& w : list.words)
                if (looks_like_a_line(w) && line(w, guard::what_runs(w, budget), budget, depth + 1))
                    return true;
        return false;
    }

  private:
    static constexpr int kMaxQuoteDepth = 4;
    std::vector<std::string> lower_;
    std::vector<std::string> normal_;

    // A file system made or wiped: mkfs in any spelling ("mkfs -t ext4", "mke2fs"), wipefs that erases.
    static bool formats(const guard::WordList& list) {
        for (const size_t start : list.starts) {
            const std::string_view c = std::string_view(list.text).substr(start);
            const auto named = [&](std::string_view n) {
                return starts_with(c, n) && (c.size() == n.size() || c[n.size()] == ' ');
            };
            if (named("mkfs") || named("mke2fs")) return true;
            if (named("wipefs") && (contains(c, " -a") || contains(c, "--all") || contains(c, " -o") ||
                                    contains(c, "--offset") || contains(c, " -fa") || contains(c, " -af")))
                return true;
        }
        return false;
    }

    // As written, or in the blocked form.
    bool text(std::string_view lower) const {
        for (const auto& p : lower_)
            if (contains(lower, p)) return true;
        const std::string normal = blocked_form(lower);
        for (const auto& p : normal_)
            if (contains(normal, p)) return true;
        return false;
    }

    // An rm call that removes recursively and by force, whatever the order and spelling of its flags
    // ("-fr", "-r -f", "--recursive --force", flags after the operands), is judged as "rm -rf" on each of
    // its operands. Every "rm" word counts, so an rm behind a runner not unwrapped is seen too. Of the rm
    // words before one "--", the first takes every flag and operand the later ones take, so one pass
    // over the words decides.
    bool rm_call(const std::vector<std::string>& words) const {
        std::vector<std::string> w;
        w.reserve(words.size());
        for (const auto& word : words)
            w.push_back(unicode_lower(word));
        if (std::none_of(w.begin(), w.end(), is_rm)) return false;
        // later[j]: one of the words from j on is blocked as the operand of "rm -rf".
        std::vector<char> blocked(w.size()), later(w.size() + 1, 0);
        for (size_t j = w.size(); j-- > 0;) {
            blocked[j] = text("rm -rf " + w[j]) || (w[j].find('/') != std::string::npos &&
                                                     text("rm -rf " + guard::normal_path(w[j])));
            later[j] = blocked[j] || later[j + 1];
        }
        bool in_call = false, recursive = false, force = false, operand = false;
        for (size_t j = 0; j < w.size(); ++j) {
            const std::string_view a = w[j];
            if (!in_call) {
                in_call = is_rm(a);
            } else if (a == "--") { // all after it are operands
                if (recursive && force && (operand || later[j + 1])) return true;
                in_call = recursive = force = operand = false;
            } else if (starts_with(a, "--")) {
                recursive = recursive || a == "--recursive";
                force = force || a == "--force";
            } else if (a.size() > 1 && a[0] == '-') {
                recursive = recursive || contains(a.substr(1), "r");
                force = force || contains(a.substr(1), "f");
            } else {
                operand = operand || blocked[j];
            }
        }
        return in_call && recursive && force && operand;
    }
};

// ---- Risk ----

RiskLevel production_or(const std::optional<std::string>& path, RiskLevel otherwise) {
    return path && is_production_path(*path) ? RiskLevel::Critical : otherwise;
}

// A safe command name: one that ends in a blank ("ls ") must be followed by arguments; one without
// ("pwd") must stand as a whole word, alone or before a blank or a redirection.
bool begins_with_safe(std::string_view c, std::string_view name) {
    if (!starts_with(c, name)) return false;
    if (name.back() == ' ' || c.size() == name.size()) return true;
    const char next = c[name.size()];
    return next == ' ' || next == '<' || next == '>';
}

// Whether one of the words after the command's first n words is an option that holds the letter.
bool option_with(std::string_view c, size_t n, char letter) {
    const auto words = guard::split_white_space(c);
    for (size_t j = n; j < words.size(); ++j)
        if (words[j].size() > 1 && words[j][0] == '-' && words[j][1] != '-' &&
            words[j].find(letter) != std::string::npos)
            return true;
    return false;
}

// Commands that throw away work or data, or stop every process, beyond what their names tell.
template <class Has> bool destroys(std::string_view c, const Has& has) {
    const auto named = [&](std::string_view n) {
        return starts_with(c, n) && (c.size() == n.size() || c[n.size()] == ' ');
    };
    if (named("git clean")) return option_with(c, 2, 'f') || has("--force");
    if (named("git reset")) return has("--hard") || has("--merge") || has("--keep");
    if (named("git checkout")) return has(" -- ") || ends_with(c, " --") || ends_with(c, " .") || has(" . ");
    if (named("git restore")) return !has("--staged") || has("--worktree");
    if (named("git stash")) return has(" drop") || has(" clear");
    if (named("kill")) { // kill -9 -1, kill -- -1: every process of the user
        const auto words = guard::split_white_space(c);
        for (size_t j = 2; j < words.size(); ++j)
            if (words[j] == "-1") return true;
        return words.size() == 3 && words[1] == "--" && words[2] == "-1";
    }
    if (named("pkill") || named("killall")) return has(" -u") || has("--user");
    if (named("crontab")) return option_with(c, 1, 'r');
    if (named("rsync")) return has("--delete") || has("--remove-source-files");
    if (named("cp")) return has(" /dev/null") || has(" /dev/zero");
    return named("truncate") || named("shred") || named("wipefs") || named("doas") || named("pkexec") ||
           named("runuser");
}

// The Bash rules on c, one command in lower case with single blanks; has(x) tells whether c contains x.
template <class Has>
RiskLevel table_risk(std::string_view c, const Has& has, const std::optional<std::string>& path) {
    static constexpr std::array<std::string_view, 13> safe = {"ls ",    "pwd",  "echo ", "cat ",  "head ",
                                                              "tail ",  "wc ",  "grep ", "find ", "which ",
                                                              "whoami", "date", "uname"};
    for (auto p : safe)
        if (begins_with_safe(c, p)) return RiskLevel::Safe;

    const bool dangerous = has("--force") || has(" -f ") || starts_with(c, "sudo ") ||
                           starts_with(c, "su ") || has("systemctl") || has("service ") || has("docker ") ||
                           has("kubectl") || starts_with(c, "rm ") || starts_with(c, "mv ") ||
                           has("chmod ") || has("chown ") || destroys(c, has);
    if (dangerous) {
        if (path && is_production_path(*path)) return RiskLevel::Critical;
        if (starts_with(c, "rm ")) return has("-r") ? RiskLevel::Critical : RiskLevel::Moderate;
        return RiskLevel::Critical;
    }

    static constexpr std::array<std::string_view, 6> development = {"npm ",   "cargo ", "git ",
                                                                    "mkdir ", "touch ", "cp "};
    for (auto p : development)
        if (starts_with(c, p)) return has("git push") ? RiskLevel::Critical : RiskLevel::Moderate;
    return RiskLevel::Moderate;
}

// The Bash rules on one simple command as written.
RiskLevel bash_part_risk(std::string_view part, const std::optional<std::string>& path) {
    const std::string c = collapse_white_space(unicode_lower(part));
    return table_risk(c, [&](std::string_view x) { return contains(c, x); }, path);
}

// The Bash rules on each command found in a word list: each is the tail of the list's text from its start,
// and it contains a text when that text's last occurrence begins within it, so a long chain of runners
// costs one search per text and not one per runner.
RiskLevel commands_risk(const guard::WordList& list, const std::optional<std::string>& path) {
    std::vector<std::pair<std::string_view, size_t>> last;
    const auto last_at = [&](std::string_view x) {
        for (const auto& [text, at] : last)
            if (text == x) return at;
        last.emplace_back(x, list.text.rfind(x));
        return last.back().second;
    };
    RiskLevel worst = RiskLevel::Safe;
    for (const size_t start : list.starts) {
        const auto has = [&](std::string_view x) {
            const size_t at = last_at(x);
            return at != std::string::npos && at >= start;
        };
        worst = std::max(worst, table_risk(std::string_view(list.text).substr(start), has, path));
    }
    return worst;
}

// A file written by a redirection or tee is critical outside the working directory; written by another
// program (cp, dd, …), only the places that steer the system and devices count.
RiskLevel write_risk(const guard::Write& w) {
    switch (guard::place_of(w.path)) {
    case guard::Place::Sink:
        return RiskLevel::Safe;
    case guard::Place::Project:
        return RiskLevel::Safe;
    case guard::Place::Outside:
        return w.redirect ? RiskLevel::Critical : RiskLevel::Safe;
    case guard::Place::Sensitive:
    case guard::Place::Device:
    case guard::Place::BlockDevice:
        return RiskLevel::Critical;
    }
    return RiskLevel::Critical;
}

// A command line is as risky as the riskiest of its simple commands, each taken as written and as each
// command its runners run; a find that deletes is dangerous, and a line too deep to follow is judged so.
RiskLevel bash_risk(const guard::LineRuns& runs, const std::optional<std::string>& path) {
    if (runs.too_deep || runs.deletes || runs.deletes_outside || runs.unseen_code || runs.risky_code ||
        runs.unknown_name || runs.truncation)
        return RiskLevel::Critical;
    RiskLevel written = RiskLevel::Safe;
    for (const auto& w : runs.writes)
        written = std::max(written, write_risk(w));
    if (written == RiskLevel::Critical) return written;
    if (runs.parts.empty()) return bash_part_risk("", path);
    RiskLevel worst = written;
    // Reading a key is no safe glance, whatever reads it ("cat ~/.ssh/id_rsa").
    for (const auto& list : runs.lists)
        if (worst < RiskLevel::Moderate && std::any_of(list.words.begin(), list.words.end(), guard::in_home_dot_path))
            worst = RiskLevel::Moderate;
    for (const auto& part : runs.parts)
        worst = std::max(worst, bash_part_risk(part, path));
    for (const auto& list : runs.lists)
        worst = std::max(worst, commands_risk(list, path));
    return worst;
}

// A file tool's path, given or as the command: the worst place either names.
guard::Place file_place(std::string_view command, const std::optional<std::string>& path) {
    const auto place = guard::place_of(command);
    if (!path) return place;
    return std::max(place, guard::place_of(*path));
}

// A URL whose query or user part can carry what it was given.
bool may_carry_data(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", host);
    if (url.substr(host, end == std::string_view::npos ? url.npos : end - host).find('@') != std::string_view::npos)
        return true;
    const size_t q = url.find('?');
    return q != std::string_view::npos && q + 1 < url.size() && url[q + 1] != '#';
}

RiskLevel risk_of(std::string_view tool, const std::string& command, const guard::LineRuns& runs,
                  const std::optional<std::string>& path) {
    if (tool == "WebFetch") return may_carry_data(command) ? RiskLevel::Critical : RiskLevel::Safe;
    if (tool == "Read" || tool == "Glob" || tool == "Grep") {
        // Keys and tokens live in the home's dot-files.
        return guard::in_home_dot_path(command) || (path && guard::in_home_dot_path(*path)) ? RiskLevel::Moderate
                                                                                           : RiskLevel::Safe;
    }
    if (tool == "WebSearch") return RiskLevel::Safe;
    if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit") {
        // The guard-rail panel sends the file as the command and no path.
        const auto place = file_place(command, path);
        if (place == guard::Place::Sensitive || place == guard::Place::Device ||
            place == guard::Place::BlockDevice)
            return RiskLevel::Critical;
        return production_or(path ? std::optional(guard::normal_path(*path)) : path, RiskLevel::Moderate);
    }
    if (tool == "Bash") return bash_risk(runs, path);
    return RiskLevel::Moderate;
}

// ---- Permissions ----

// What the permissions match: each simple command of the line without its redirections and comment
// (a single one as written when it has neither), the files its redirections write, and for deny rules
// every simple command of nested lines and every command a runner starts.
struct Matched {
    std::vector<std::string> commands;
    std::vector<std::string> resolved; // those of them whose paths read otherwise once normalised
    std::vector<guard::Place> written; // the places the line's redirections write to
};

// A word that names a path through ".", ".." or "//" (an address with "://" aside).
bool is_roundabout_path(std::string_view w) {
    if (w.find('/') == std::string_view::npos || w.find("://") != std::string_view::npos) return false;
    return w.find("/./") != std::string_view::npos || w.find("/../") != std::string_view::npos ||
           w.find("//") != std::string_view::npos || ends_with(w, "/.") || ends_with(w, "/..") ||
           starts_with(w, "../");
}

// The text with each such word written the short way: "cat a/../../x" reads "cat ../x".
std::string with_normal_paths(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = std::min(text.find_first_of(" \t\n", i), text.size());
        const auto w = text.substr(i, end - i);
        out += is_roundabout_path(w) ? guard::normal_path(w) : std::string(w);
        if (end < text.size()) out += text[end];
        i = end + 1;
    }
    return out;
}

void add_resolved(Matched& m) {
    for (const auto& c : m.commands)
        if (auto r = with_normal_paths(c); r != c) m.resolved.push_back(std::move(r));
}

Matched matched_texts(const std::string& command) {
    Matched m;
    const auto parts = command_parts(command);
    if (parts.size() <= 1) {
        auto shape = guard::part_shape(command);
        m.commands.push_back(shape.changed ? std::move(shape.bare) : command);
        for (const auto& r : shape.redirects)
            if (r.op.find('>') != std::string::npos) m.written.push_back(guard::place_of(r.target));
        add_resolved(m);
        return m;
    }
    for (const auto& part : parts) {
        auto shape = guard::part_shape(part);
        m.commands.push_back(std::move(shape.bare));
        for (const auto& r : shape.redirects)
            if (r.op.find('>') != std::string::npos) m.written.push_back(guard::place_of(r.target));
    }
    add_resolved(m);
    return m;
}

// An allow rule covers a command line only when it covers each of its simple commands and none of them
// writes outside the working directory; a deny rule covers it when it covers the line, any one of its
// simple commands, or any command run through a wrapper.
bool covers(const Permission& p, const std::string& tool, const std::string& command, const Matched& m,
            const guard::LineRuns& runs, const std::optional<std::string>& path) {
    if (p.tool && *p.tool != tool) return false;
    if (path && p.path_pattern && !matches_pattern(*p.path_pattern, *path)) return false;
    const auto hits = [&](std::string_view text) { return matches_pattern(p.pattern, text); };
    if (p.action == PermissionAction::Deny) {
        if (hits(command)) return true;
        if (std::any_of(m.commands.begin(), m.commands.end(), hits)) return true;
        if (std::any_of(m.resolved.begin(), m.resolved.end(), hits)) return true;
        if (std::any_of(runs.parts.begin(), runs.parts.end(), hits)) return true;
        for (const auto& list : runs.lists)
            for (const size_t start : list.cased_starts)
                if (hits(std::string_view(list.cased).substr(start))) return true;
        return false;
    }
    // A redirection's target is judged on its own: the rule names the command, not where it writes.
    for (const auto place : m.written)
        if (place != guard::Place::Sink && place != guard::Place::Project) return false;
    // A path the rule names must be the place it names: "/home/u/proj/../.ssh/x" is not in /home/u/proj.
    return std::all_of(m.commands.begin(), m.commands.end(), hits) &&
           std::all_of(m.resolved.begin(), m.resolved.end(), hits);
}

} // namespace

bool matches_pattern(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return true;
    if (std::count(pattern.begin(), pattern.end(), '*') == 1) {
        const auto star = pattern.find('*');
        const auto prefix = pattern.substr(0, star);
        const auto suffix = pattern.substr(star + 1);
        return starts_with(text, prefix) && ends_with(text, suffix);
    }
    return pattern == text;
}

bool is_production_path(std::string_view path) {
    static constexpr std::array<std::string_view, 5> prefixes = {"/var/www/prod", "/var/www/production",
                                                                 "/opt/prod", "/home/prod", "/srv/prod"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return starts_with(path, p); });
}

std::string suggest_pattern(std::string_view command) {
    if (starts_with(command, "npm install ")) return "npm install *";
    if (starts_with(command, "git commit ")) return "git commit *";
    if (starts_with(command, "cargo ")) {
        auto pieces = guard::split_white_space(command);
        if (pieces.size() >= 2) return "cargo " + pieces[1] + " *";
    }
    return std::string(command);
}

json check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path) {
    // Paths are judged and matched as the system resolves them: "/a/./b", "/a//b" and "/a/x/../b" are /a/b.
    const auto npath = path ? std::optional(guard::normal_path(*path)) : std::nullopt;
    guard::Budget budget(command.size());
    const auto runs = guard::what_runs(command, budget);
    if (BlockedTest(rails.blocked_patterns).line(command, runs, budget))
        return json{{"allowed", false},
                    {"reason", "Diese Aktion ist aus Sicherheitsgründen blockiert."},
                    {"risk", risk_name(RiskLevel::Blocked)}};
    const RiskLevel risk = risk_of(tool, command, runs, npath);
    const auto matched = matched_texts(command);
    for (const auto* list : {&rails.session_permissions, &rails.permanent_permissions}) {
        for (const auto& p : *list) {
            if (!covers(p, tool, command, matched, runs, npath)) continue;
            return json{{"allowed", p.action == PermissionAction::Allow},
                        {"matched_rule", p.id},
                        {"risk", risk_name(risk)}};
        }
    }
    const bool allowed = risk == RiskLevel::Safe;
    return json{{"allowed", allowed},
                {"needs_confirmation", !allowed},
                {"risk", risk_name(risk)},
                {"suggested_pattern", suggest_pattern(command)}};
}

} // namespace velmora
