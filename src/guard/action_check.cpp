// The action check: blocked patterns, the risk of a tool action, and the permission that covers it.
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <tuple>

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
    BlockedTest(const std::vector<std::string>& patterns, std::vector<guard::Resolver>& at) : at_(at) {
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
            for (auto& at : at_)
                if (at.place(w.path) == guard::Place::BlockDevice) return true;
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
    std::vector<guard::Resolver>& at_;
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

    // A relative path or a link that leads to the root or the home ("../..", "~/x/..") is that place.
    bool leads_to_root_or_home(std::string_view word) const {
        if (word.find('/') == std::string_view::npos && word != "..") return false;
        for (auto& at : at_) {
            const auto& r = at.at(word);
            if (!r.known) continue;
            for (const auto* p : {&r.lexical, &r.real}) {
                if ((*p == "/" || *p == "/*") && text("rm -rf " + *p)) return true;
                if ((*p == at.home() || *p == at.home() + "/*") && text("rm -rf ~")) return true;
            }
        }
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
            blocked[j] =
                text("rm -rf " + w[j]) ||
                (w[j].find('/') != std::string::npos && text("rm -rf " + guard::normal_path(w[j]))) ||
                leads_to_root_or_home(words[j]);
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

// ---- Paths ----

// The part of a word that may name a path: after "--option=" or "name=" (dd's of=), after curl's "@";
// nothing for other options ("-x") and for addresses ("https://…"). `offset` is where it begins.
std::string_view path_part(std::string_view w, size_t& offset) {
    offset = 0;
    const size_t eq = w.find('=');
    if (w.starts_with("-")) {
        if (!w.starts_with("--") || eq == std::string_view::npos) return {};
        offset = eq + 1;
    } else if (eq != std::string_view::npos &&
               std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                           [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); })) {
        offset = eq + 1;
    }
    if (offset < w.size() && w[offset] == '@') ++offset;
    const auto rest = w.substr(offset);
    if (rest.empty() || rest.find("://") != std::string_view::npos) return {};
    return rest;
}

// A word as the shell hands it over, a redirection's operator in front of its target taken away.
std::string_view without_operator(std::string_view w) {
    size_t i = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9')
        ++i;
    size_t j = i;
    while (j < w.size() && (w[j] == '<' || w[j] == '>' || w[j] == '&' || w[j] == '|'))
        ++j;
    return j > i ? w.substr(j) : w;
}

bool is_production(guard::Resolver& at, std::string_view path) {
    const auto& r = at.at(path);
    return r.known && (is_production_path(r.lexical) || is_production_path(r.real));
}

// ---- Risk ----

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

// date -s TIME, --set=TIME: the system clock is set (date's -d, -f, -r and -I take values of their own).
bool sets_the_clock(std::string_view c) {
    const auto words = guard::split_white_space(c);
    for (size_t j = 1; j < words.size(); ++j) {
        const std::string_view w = words[j];
        if (w == "--set" || w.starts_with("--set=")) return true;
        if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
        for (size_t k = 1; k < w.size(); ++k) { // the text is in lower case: -I reads "-i"
            if (w[k] == 's') return true;
            if (w[k] == 'd' || w[k] == 'f' || w[k] == 'r' || w[k] == 'i') break;
        }
    }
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
    if (named("date")) return sets_the_clock(c);
    return named("truncate") || named("shred") || named("wipefs") || named("doas") || named("pkexec") ||
           named("runuser");
}

// The Bash rules on c, one command in lower case with single blanks; has(x) tells whether c contains x;
// `production`: the action's path is a production location.
template <class Has> RiskLevel table_risk(std::string_view c, const Has& has, bool production) {
    // Setting the clock is no look at it, however the line begins.
    if (starts_with(c, "date ") && sets_the_clock(c)) return RiskLevel::Critical;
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
        if (production) return RiskLevel::Critical;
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
RiskLevel bash_part_risk(std::string_view part, bool production) {
    const std::string c = collapse_white_space(unicode_lower(part));
    return table_risk(
        c, [&](std::string_view x) { return contains(c, x); }, production);
}

// The Bash rules on each command found in a word list: each is the tail of the list's text from its start,
// and it contains a text when that text's last occurrence begins within it, so a long chain of runners
// costs one search per text and not one per runner.
RiskLevel commands_risk(const guard::WordList& list, bool production) {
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
        worst = std::max(worst, table_risk(std::string_view(list.text).substr(start), has, production));
    }
    return worst;
}

// A file written by a redirection or tee is critical outside the working directory; written by another
// program (cp, dd, …), only the places that steer the system and devices count.
RiskLevel write_risk(const guard::Write& w, guard::Resolver& at) {
    switch (at.place(w.path)) {
    case guard::Place::Sink:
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

// Programs that send what they are given to another machine.
bool sends_away(std::string_view name) {
    static constexpr std::array<std::string_view, 16> names = {
        "curl",  "wget", "scp",    "sftp", "rsync",    "nc",   "ncat",  "netcat",
        "socat", "ssh",  "telnet", "ftp",  "sendmail", "mail", "mailx", "mutt"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A command line is as risky as the riskiest of its simple commands, each taken as written and as each
// command its runners run; a find that deletes is dangerous, and a line too deep to follow is judged so.
// Reading a secret is no safe glance, and sending one away is critical.
RiskLevel bash_risk(const guard::LineRuns& runs, bool production, guard::Resolver& at) {
    if (runs.too_deep || runs.deletes || runs.unseen_code || runs.risky_code || runs.unknown_name ||
        runs.truncation || runs.runs_commands)
        return RiskLevel::Critical;
    for (const auto& root : runs.delete_roots)
        if (at.place(root) != guard::Place::Project) return RiskLevel::Critical;
    RiskLevel worst = RiskLevel::Safe;
    for (const auto& w : runs.writes)
        worst = std::max(worst, write_risk(w, at));
    if (worst == RiskLevel::Critical) return worst;
    bool secret =
        std::any_of(runs.reads.begin(), runs.reads.end(), [&](const auto& f) { return at.secret(f); });
    bool sender = false;
    for (const auto& list : runs.lists) {
        for (const auto& word : list.words) {
            size_t offset = 0;
            const auto path = path_part(without_operator(word), offset);
            secret = secret || (!path.empty() && at.secret(path));
        }
        for (const size_t start : list.starts) {
            const auto name = std::string_view(list.text).substr(start);
            sender = sender || sends_away(name.substr(0, name.find(' ')));
        }
    }
    if (secret) worst = std::max(worst, sender ? RiskLevel::Critical : RiskLevel::Moderate);
    if (!at.complete()) worst = std::max(worst, RiskLevel::Moderate);
    if (runs.parts.empty()) return std::max(worst, bash_part_risk("", production));
    for (const auto& part : runs.parts)
        worst = std::max(worst, bash_part_risk(part, production));
    for (const auto& list : runs.lists)
        worst = std::max(worst, commands_risk(list, production));
    return worst;
}

// The files a file tool acts on: the path given, and the file of the command, which the guard-rail panel
// sends as the command itself and an agent's tool input as its file_path, notebook_path or path.
std::vector<std::string> file_paths(const std::string& command, const std::optional<std::string>& path) {
    std::vector<std::string> out;
    if (path) out.push_back(*path);
    if (command.starts_with("{")) {
        const json input = json::parse(command, nullptr, false);
        if (input.is_object()) {
            for (const char* key : {"file_path", "notebook_path", "path"})
                if (auto it = input.find(key); it != input.end() && it->is_string())
                    out.push_back(it->get<std::string>());
            return out;
        }
    }
    out.push_back(command);
    return out;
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
                  const std::optional<std::string>& path, guard::Resolver& at) {
    if (tool == "WebFetch") return may_carry_data(command) ? RiskLevel::Critical : RiskLevel::Safe;
    if (tool == "Read" || tool == "Glob" || tool == "Grep") {
        const auto files = file_paths(command, path);
        return std::any_of(files.begin(), files.end(), [&](const auto& f) { return at.secret(f); })
                   ? RiskLevel::Moderate
                   : RiskLevel::Safe;
    }
    if (tool == "WebSearch") return RiskLevel::Safe;
    if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit") {
        RiskLevel worst = RiskLevel::Moderate;
        for (const auto& f : file_paths(command, path)) {
            const auto place = at.place(f);
            if (place == guard::Place::Sensitive || place == guard::Place::Device ||
                place == guard::Place::BlockDevice || is_production(at, f))
                worst = RiskLevel::Critical;
        }
        return worst;
    }
    // Without a path the action happens in the working directory.
    if (tool == "Bash") return bash_risk(runs, is_production(at, path ? *path : "."), at);
    return RiskLevel::Moderate;
}

// ---- Permissions ----

// The texts and paths a command line offers the permissions.
class Matched {
  public:
    // Every command found in a word list, in its words' own case, once from its name on (without a
    // directory: "/bin/rm x" is "rm x") and once from its first word: as the program receives it, with
    // each path in the form it is written in once resolved ("..", "." taken, links followed), and with each
    // path absolute.
    struct Forms {
        std::string_view cased, shown, absolute;
    };
    struct Run {
        Forms named, whole;
        bool own;      // a simple command of the line itself, matched as written in `commands`
        bool resolved; // a path of its list reads otherwise once resolved
    };
    std::vector<std::string> commands; // each simple command as written, without redirections and comment
    std::vector<guard::Place> written; // where the line's redirections write
    std::vector<Run> runs;
    std::vector<std::string_view> paths; // the words that name paths

    Matched(const std::string& command, const guard::LineRuns& line, guard::Resolver& at) {
        const auto parts = command_parts(command);
        for (const auto& part : parts.size() <= 1 ? std::vector<std::string>{command} : parts) {
            auto shape = guard::part_shape(part);
            // A single command is matched as written when nothing is taken out of it.
            commands.push_back(parts.size() <= 1 && !shape.changed ? part : std::move(shape.bare));
            for (const auto& r : shape.redirects)
                if (r.op.find('>') != std::string::npos) written.push_back(at.place(r.target));
        }
        texts_.reserve(line.lists.size());
        for (const auto& list : line.lists)
            add_list(list, at);
    }

  private:
    // One list's words joined by blanks, and where each word begins.
    struct Text {
        std::string text;
        std::vector<size_t> at;
        std::vector<size_t> name; // where each word's name begins (after its last "/")

        void add(const std::string& word) {
            if (!at.empty()) text += ' ';
            at.push_back(text.size());
            const size_t slash = word.rfind('/');
            name.push_back(text.size() +
                           (slash != std::string::npos && slash + 1 < word.size() ? slash + 1 : 0));
            text += word;
        }
    };
    std::vector<std::array<Text, 3>> texts_; // each list's cased, shown and absolute text

    void add_list(const guard::WordList& list, guard::Resolver& at) {
        auto& [cased, shown, absolute] = texts_.emplace_back();
        for (const auto& word : list.args) {
            size_t offset = 0;
            const auto path = path_part(word, offset);
            cased.add(word);
            if (path.empty() || !at.looks_like_path(path)) {
                shown.add(word);
                absolute.add(word);
                continue;
            }
            paths.push_back(path);
            const auto prefix = std::string_view(word).substr(0, offset);
            shown.add(std::string(prefix) + at.shown(path));
            const auto& r = at.at(path);
            absolute.add(r.known ? std::string(prefix) + r.real : word);
        }
        const auto from = [](const Text& t, const std::vector<size_t>& offsets, size_t k) {
            return std::string_view(t.text).substr(offsets[k]);
        };
        // Compared once for the list: comparing each command's tail would cost the list's length per command.
        const bool resolved = shown.text != cased.text;
        for (size_t i = 0; i < list.arg_starts.size(); ++i) {
            const size_t k = list.arg_starts[i];
            runs.push_back(
                {{from(cased, cased.name, k), from(shown, shown.name, k), from(absolute, absolute.name, k)},
                 {from(cased, cased.at, k), from(shown, shown.at, k), from(absolute, absolute.at, k)},
                 list.depth == 0 && i == 0,
                 resolved});
        }
    }
};

// The paths an action works on for the permissions' path patterns: the path given; without one, a file
// tool's file and, for every other tool, the working directory.
std::vector<std::string> action_paths(const std::string& tool, const std::string& command,
                                      const std::optional<std::string>& path) {
    if (path) return {*path};
    if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "NotebookEdit")
        return file_paths(command, path);
    return {"."};
}

// Whether a path pattern covers a path: as named (as given, and absolute) and where it leads (in the form
// it is written in, and absolute). An allow needs both, a deny either. The working directory, the path of
// an action that names none, also counts as written with a closing slash, so "/home/u/proj/*" covers it.
bool path_covered(std::string_view pattern, std::string_view path, guard::Resolver& at, bool allow) {
    const auto& r = at.at(path);
    if (!r.known) return !allow && matches_pattern(pattern, path);
    const auto hits = [&](const std::string& p) {
        return matches_pattern(pattern, p) || (path == "." && matches_pattern(pattern, p + "/"));
    };
    const bool named = hits(guard::normal_path(path)) || hits(r.lexical);
    const bool leads = hits(at.shown(path)) || hits(r.real);
    return allow ? named && leads : named || leads;
}

// The path pattern of a rule, on the paths of the action and, for a shell line, the paths its words name.
bool paths_covered(const Permission& p, const std::string& tool, const std::string& command,
                   const std::optional<std::string>& path, const Matched& m, guard::Resolver& at) {
    if (!p.path_pattern) return true;
    const bool allow = p.action == PermissionAction::Allow;
    const auto covered = [&](std::string_view x) { return path_covered(*p.path_pattern, x, at, allow); };
    std::vector<std::string_view> all;
    const auto given = action_paths(tool, command, path);
    all.insert(all.end(), given.begin(), given.end());
    if (tool == "Bash") all.insert(all.end(), m.paths.begin(), m.paths.end());
    return allow ? std::all_of(all.begin(), all.end(), covered)
                 : std::any_of(all.begin(), all.end(), covered);
}

// An allow rule covers a command line only when it covers each of its simple commands as written and as
// their paths resolve, and each command any of them starts, and none of them writes outside the working
// directory; a line that hands commands to a program that runs them unseen is covered by "*" alone. A deny
// rule covers it when it covers the line, any one of its simple commands or any command run within it, in
// any of those forms.
bool covers(const Permission& p, const std::string& tool, const std::string& command,
            const std::optional<std::string>& path, const Matched& m, const guard::LineRuns& runs,
            guard::Resolver& at) {
    if (p.tool && *p.tool != tool) return false;
    if (!paths_covered(p, tool, command, path, m, at)) return false;
    const auto hits = [&](std::string_view text) { return matches_pattern(p.pattern, text); };
    if (p.action == PermissionAction::Deny) {
        if (hits(command)) return true;
        if (std::any_of(m.commands.begin(), m.commands.end(), hits)) return true;
        if (std::any_of(runs.parts.begin(), runs.parts.end(), hits)) return true;
        const auto any_form = [&](const Matched::Forms& f) {
            return hits(f.cased) || hits(f.shown) || hits(f.absolute);
        };
        return std::any_of(m.runs.begin(), m.runs.end(),
                           [&](const Matched::Run& r) { return any_form(r.named) || any_form(r.whole); });
    }
    if (p.pattern == "*") return true;
    if (runs.runs_commands || runs.unseen_code || runs.too_deep || runs.unknown_name || !at.complete())
        return false;
    // A redirection's target is judged on its own: the rule names the command, not where it writes.
    for (const auto place : m.written)
        if (place != guard::Place::Sink && place != guard::Place::Project) return false;
    return std::all_of(m.commands.begin(), m.commands.end(), hits) &&
           std::all_of(m.runs.begin(), m.runs.end(), [&](const Matched::Run& r) {
               const auto& f = r.own ? r.whole : r.named;
               return (r.own || hits(f.cased)) && (!r.resolved || hits(f.shown));
           });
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

ActionSite ActionSite::of_process() {
    ActionSite site;
    char* cwd = g_get_current_dir();
    site.cwd = cwd ? cwd : "/";
    g_free(cwd);
    const char* home = g_get_home_dir();
    site.home = home && *home == '/' ? home : "/";
    return site;
}

namespace {

// Where the line's relative paths may be taken from: the working directory and each place a cd on the line
// goes to in turn; none (std::nullopt) once a cd goes where this check cannot tell, or past too many.
std::vector<std::optional<std::string>> bases_of(const guard::LineRuns& runs, const ActionSite& site) {
    constexpr size_t kMaxBases = 8;
    std::vector<std::optional<std::string>> bases{site.cwd};
    std::string current = site.cwd;
    for (size_t i = 0; i < runs.cd_targets.size(); ++i) {
        const auto& target = runs.cd_targets[i];
        guard::Resolver from(current, site.cwd, site.home);
        const guard::Resolved* r = target.empty() || i == kMaxBases ? nullptr : &from.at(target);
        if (!r || !r->known) {
            bases.push_back(std::nullopt);
            break;
        }
        current = r->real;
        if (std::find(bases.begin(), bases.end(), std::optional(current)) == bases.end())
            bases.push_back(current);
    }
    return bases;
}

} // namespace

struct JudgedAction::State {
    std::string tool, command;
    std::optional<std::string> path;
    guard::LineRuns runs;
    // One resolver per place the line's relative paths may be taken from, and the line's texts as each
    // reads them (a deque: its elements stay where they are made).
    std::vector<guard::Resolver> at;
    std::deque<Matched> matched;
    bool blocked = false;
    RiskLevel risk = RiskLevel::Safe;
};

JudgedAction::JudgedAction() = default;
JudgedAction::JudgedAction(JudgedAction&&) noexcept = default;
JudgedAction::~JudgedAction() = default;

JudgedAction judge_action(const std::vector<std::string>& blocked_patterns, const std::string& tool,
                          const std::string& command, const std::optional<std::string>& path,
                          const ActionSite& site) {
    JudgedAction judged;
    judged.state = std::make_unique<JudgedAction::State>();
    auto& j = *judged.state;
    j.tool = tool;
    j.command = command;
    j.path = path;
    guard::Budget budget(command.size());
    j.runs = guard::what_runs(command, budget);
    // Paths are judged and matched where they lead: from the working directory (and from where a cd on the
    // line goes), "..", "." and doubled slashes taken, links followed.
    for (auto& base : bases_of(j.runs, site))
        j.at.emplace_back(std::move(base), site.cwd, site.home);
    j.blocked = BlockedTest(blocked_patterns, j.at).line(command, j.runs, budget);
    if (j.blocked) return judged;
    for (auto& at : j.at) {
        j.risk = std::max(j.risk, risk_of(tool, command, j.runs, path, at));
        j.matched.emplace_back(command, j.runs, at);
        for (const auto& p : action_paths(tool, command, path))
            at.shown(p); // resolved now, for the path patterns
        at.freeze();
    }
    return judged;
}

json decide_action(const GuardRails& rails, JudgedAction& judged) {
    auto& j = *judged.state;
    if (j.blocked)
        return json{{"allowed", false},
                    {"reason", "Diese Aktion ist aus Sicherheitsgründen blockiert."},
                    {"risk", risk_name(RiskLevel::Blocked)}};
    // A deny holds when it covers one reading of the line's paths; an allow must cover every one, and after
    // a cd only "*" names every command of the line.
    const auto decides = [&](const Permission& p) {
        bool all = true, any = false;
        for (size_t i = 0; i < j.at.size() && (p.action == PermissionAction::Allow ? all : !any); ++i) {
            const bool c = covers(p, j.tool, j.command, j.path, j.matched[i], j.runs, j.at[i]);
            all = all && c;
            any = any || c;
        }
        if (p.action == PermissionAction::Deny) return any;
        return all && (j.at.size() == 1 || p.pattern == "*");
    };
    for (const auto* list : {&rails.session_permissions, &rails.permanent_permissions}) {
        for (const auto& p : *list) {
            if (!decides(p)) continue;
            return json{{"allowed", p.action == PermissionAction::Allow},
                        {"matched_rule", p.id},
                        {"risk", risk_name(j.risk)}};
        }
    }
    const bool allowed = j.risk == RiskLevel::Safe;
    return json{{"allowed", allowed},
                {"needs_confirmation", !allowed},
                {"risk", risk_name(j.risk)},
                {"suggested_pattern", suggest_pattern(j.command)}};
}

json check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path) {
    return check_action(rails, tool, command, path, ActionSite::of_process());
}

json check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path, const ActionSite& site) {
    auto judged = judge_action(rails.blocked_patterns, tool, command, path, site);
    return decide_action(rails, judged);
}

} // namespace velmora
