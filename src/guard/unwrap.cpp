#include "guard/unwrap.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include "guard/programs.hpp"
#include "guard/shell_parts.hpp"
#include "lib/text.hpp"

namespace velmora::guard {

namespace {

// Command lines within command lines (sh -c, eval, su -c), split strings (env -S) and the commands of a
// find are followed this deep; anything deeper is not known.
constexpr int kMaxNesting = 8;
constexpr size_t kBudgetPerByte = 32;
constexpr size_t kBudgetFloor = 64 * 1024;

bool has(std::string_view set, char c) {
    return set.find(c) != std::string_view::npos;
}
bool in(const std::vector<std::string_view>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// How a program takes its options, in the manner of getopt.
struct Options {
    // Short options that take a value, attached or as the next word ("-n 5", "-n5").
    std::string_view with_value;
    // Short options whose value, if any, is attached (xargs -i{}).
    std::string_view attached_value;
    // Long options that take the next word as their value when written without "=".
    std::vector<std::string_view> long_with_value;
    // Options with which nothing runs (command -v, ionice -p).
    std::string_view stop;
    std::vector<std::string_view> long_stop;
    // The options whose values are kept (env -S, su -c, perl -e); several are joined by newlines.
    std::string_view capture;
    std::vector<std::string_view> long_capture;
    bool lone_dash = false; // "-" is an option (env -, su -)
    bool plus = false;      // "+x" is an option too (a shell's set options)
    bool permute = false;   // options may come after other words (su root -c …)
    int operands = 0;       // words between the options and the command (timeout's duration)
};

struct Parsed {
    size_t next = 0;   // the first word after the options
    std::string flags; // the short options met
    bool stop = false;
    std::optional<std::string> captured;
};

void keep(Parsed& p, std::string_view value) {
    if (p.captured)
        (*p.captured += '\n') += value;
    else
        p.captured = std::string(value);
}

Parsed parse_options(const std::vector<std::string>& w, size_t j, const Options& o) {
    Parsed p;
    while (j < w.size()) {
        const std::string_view a = w[j];
        if (a == "--") {
            ++j;
            break;
        }
        if (a == "-") {
            if (!o.lone_dash) break;
            ++j;
            continue;
        }
        if (a.starts_with("--")) {
            ++j;
            const size_t eq = a.find('=');
            const std::string_view name = a.substr(2, eq == std::string_view::npos ? a.npos : eq - 2);
            std::optional<std::string_view> value;
            if (eq != std::string_view::npos)
                value = a.substr(eq + 1);
            else if ((in(o.long_with_value, name) || in(o.long_capture, name)) && j < w.size())
                value = w[j++];
            if (value && in(o.long_capture, name)) keep(p, *value);
            p.stop = p.stop || in(o.long_stop, name);
            continue;
        }
        if (a.size() > 1 && (a[0] == '-' || (o.plus && a[0] == '+'))) {
            ++j;
            for (size_t c = 1; c < a.size(); ++c) {
                const char ch = a[c];
                p.flags += ch;
                p.stop = p.stop || has(o.stop, ch);
                if (has(o.attached_value, ch)) break;
                const bool captures = has(o.capture, ch);
                if (!captures && !has(o.with_value, ch)) continue;
                std::optional<std::string_view> value;
                if (c + 1 < a.size())
                    value = a.substr(c + 1);
                else if (j < w.size())
                    value = w[j++];
                if (captures && value) keep(p, *value);
                break;
            }
            continue;
        }
        if (!o.permute) break;
        ++j;
    }
    p.next = j;
    return p;
}

// Programs that run the command that follows their options, and how they take those options.
const Options* runner(std::string_view name) {
    struct Runner {
        std::string_view name;
        Options options;
    };
    static const std::vector<Runner> runners = {
        {"env",
         {.with_value = "uC",
          .long_with_value = {"unset", "chdir"},
          .capture = "S",
          .long_capture = {"split-string"},
          .lone_dash = true}},
        {"command", {.stop = "vV"}},
        {"builtin", {}},
        {"exec", {.with_value = "a"}},
        {"nice", {.with_value = "n", .long_with_value = {"adjustment"}}},
        {"nohup", {}},
        {"time", {.with_value = "fo", .long_with_value = {"format", "output"}}},
        {"timeout", {.with_value = "sk", .long_with_value = {"signal", "kill-after"}, .operands = 1}},
        {"stdbuf", {.with_value = "ioe", .long_with_value = {"input", "output", "error"}}},
        {"ionice",
         {.with_value = "cn",
          .long_with_value = {"class", "classdata"},
          .stop = "pPu",
          .long_stop = {"pid", "pgid", "uid"}}},
        {"setsid", {}},
        {"xargs",
         {.with_value = "adEILnPs",
          .attached_value = "eil",
          .long_with_value = {"arg-file", "delimiter", "max-args", "max-procs", "max-chars",
                              "process-slot-var"}}},
        {"sudo",
         {.with_value = "ugCDprtTUR",
          .long_with_value = {"user", "group", "close-from", "chdir", "prompt", "role", "type",
                              "command-timeout", "other-user", "chroot", "host"}}},
        {"doas", {.with_value = "uC"}},
        {"pkexec", {.long_with_value = {"user"}}},
        {"taskset", {.stop = "p", .long_stop = {"pid"}, .operands = 1}},
        {"chrt",
         {.with_value = "TPD",
          .long_with_value = {"sched-runtime", "sched-period", "sched-deadline"},
          .stop = "pm",
          .long_stop = {"pid", "max"},
          .operands = 1}},
        {"nsenter",
         {.with_value = "tSG",
          .attached_value = "muinpUCTrw",
          .long_with_value = {"target", "setuid", "setgid"}}},
        {"unshare",
         {.with_value = "SGRwl",
          .attached_value = "muinpUCT",
          .long_with_value = {"setuid", "setgid", "root", "wd", "propagation", "map-user", "map-group",
                              "map-users", "map-groups", "setgroups", "load-interp"}}},
        {"strace",
         {.with_value = "abeEIoOpPsSuUX",
          .long_with_value = {"output", "trace", "signal", "attach", "string-limit", "user", "env",
                              "trace-path", "status", "const-print-style"}}},
        {"ltrace", {.with_value = "aAeEFlnopsSux", .long_with_value = {"output", "library"}}},
        {"fakeroot", {.with_value = "lsib", .long_with_value = {"lib", "faked"}}},
        {"systemd-run",
         {.with_value = "upEMH",
          .long_with_value = {"unit", "property", "setenv", "machine", "host", "description", "slice", "uid",
                              "gid", "nice", "working-directory", "on-active", "on-boot", "on-startup",
                              "on-unit-active", "on-unit-inactive", "on-calendar", "timer-property",
                              "path-property", "socket-property", "service-type", "json"}}},
        {"busybox", {}},
        {"toybox", {}},
    };
    for (const auto& r : runners)
        if (r.name == name) return &r.options;
    return nullptr;
}

const Options& shell_options() {
    static const Options o{.with_value = "oO", .long_with_value = {"rcfile", "init-file"}, .plus = true};
    return o;
}

const Options& su_options() {
    static const Options o{.with_value = "gGsw",
                           .long_with_value = {"group", "supp-group", "shell", "whitelist-environment"},
                           .capture = "c",
                           .long_capture = {"command", "session-command"},
                           .lone_dash = true,
                           .permute = true};
    return o;
}

bool is_shell(std::string_view name) {
    return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh" ||
           name == "mksh" || name == "ash";
}

// Interpreters with the option that gives their code on the command line (names in lower case).
const Options* interpreter(std::string_view name) {
    static const Options python{.with_value = "WXQm", .capture = "c"};
    static const Options perl{.with_value = "IMm", .attached_value = "0lixdDC", .capture = "eE"};
    static const Options node{.with_value = "r",
                              .long_with_value = {"require", "import", "loader", "input-type"},
                              .capture = "ep",
                              .long_capture = {"eval", "print"}};
    static const Options ruby{.with_value = "rIECx", .capture = "e"};
    static const Options php{.with_value = "dcz", .capture = "r"};
    static const Options lua{.with_value = "l", .capture = "e"};
    static const Options julia{.with_value = "LJCtp", .capture = "eE"};
    static const Options bun{.with_value = "r",
                             .long_with_value = {"preload"},
                             .capture = "ep",
                             .long_capture = {"eval", "print"}};
    static const Options expression{.capture = "e"}; // Rscript, racket, elixir, groovy, scala
    static const Options command{.with_value = "lLx", .capture = "c"}; // guile, expect
    static const Options script{}; // tclsh, wish: a script file or their input
    if (name.starts_with("python")) return &python;
    if (name == "perl" || name.starts_with("perl5")) return &perl;
    if (name == "node" || name == "nodejs") return &node;
    if (name == "ruby") return &ruby;
    if (name == "php") return &php;
    if (name.starts_with("lua")) return &lua;
    if (name == "julia") return &julia;
    if (name == "bun") return &bun;
    if (name == "rscript" || name == "racket" || name == "elixir" || name == "groovy" || name == "scala")
        return &expression;
    if (name == "guile" || name == "expect") return &command;
    if (name.starts_with("tclsh") || name == "wish") return &script;
    return nullptr;
}

// A script operand that is the program's own input.
bool is_stdin_path(std::string_view w) {
    return w == "-" || w == "/dev/stdin" || w.starts_with("/dev/fd/") || w.starts_with("/proc/self/fd/");
}

// Writes of a program's own words: tee's files, dd's of=, the last operand of cp, mv, install and rsync,
// every operand of truncate and shred.
void program_writes(std::string_view name, const std::vector<std::string>& w, size_t from,
                    std::vector<Write>& out) {
    std::vector<std::string_view> operands;
    bool options = true;
    for (size_t j = from; j < w.size(); ++j) {
        const std::string_view a = w[j];
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (options && a.size() > 1 && a[0] == '-') continue;
        operands.push_back(a);
    }
    if (name == "tee" || name == "truncate" || name == "shred") {
        for (auto o : operands)
            out.push_back({std::string(o), name == "tee"});
    } else if (name == "dd") {
        for (auto o : operands)
            if (o.starts_with("of=")) out.push_back({std::string(o.substr(3)), false});
    } else if ((name == "cp" || name == "mv" || name == "install" || name == "rsync" || name == "ln") &&
               operands.size() >= 2) {
        out.push_back({std::string(operands.back()), false});
    }
}

// Interpreter code that removes, writes, changes rights, kills, or runs what it builds at run time.
bool risky_code_text(std::string_view code) {
    static constexpr std::array<std::string_view, 33> words = {
        "rmtree", "remove",  "unlink", "rmdir",  "rename",   "truncate",   "chmod",  "chown",
        "kill",   "write",   "rm_r",   "rmsync", "rm(",      "fs.rm",      "shutil", "move(",
        "copy",   "symlink", "eval",   "exec(",  "compile(", "__import__", "decode", "fromcharcode",
        "atob",   "b64",     "unpack", "pack(",  "chr(",     "\\x",        "delete", "invoke-expression",
        "iex"};
    for (auto w : words)
        if (code.find(w) != std::string_view::npos) return true;
    if (code.find("open") != std::string_view::npos) {
        static constexpr std::array<std::string_view, 10> modes = {"'w", "\"w", "'a", "\"a", "'x",
                                                                   "\"x", "'>", "\">", "+", "mode"};
        for (auto m : modes)
            if (code.find(m) != std::string_view::npos) return true;
    }
    return false;
}

// Interpreter code that starts other programs.
bool runs_programs(std::string_view code) {
    static constexpr std::array<std::string_view, 13> words = {
        "system",        "popen",   "subprocess", "exec",   "spawn",         "qx", "`", "%x",
        "start-process", "invoke-", "command(",   "shell(", "processbuilder"};
    for (auto w : words)
        if (code.find(w) != std::string_view::npos) return true;
    return false;
}

// The texts of the string literals of some code ('…', "…", `…`), escapes left as they are.
std::vector<std::string_view> string_literals(std::string_view code) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < code.size()) {
        const char q = code[i];
        if (q != '\'' && q != '"' && q != '`') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < code.size() && code[j] != q)
            j += code[j] == '\\' ? 2 : 1;
        out.push_back(code.substr(i + 1, std::min(j, code.size()) - i - 1));
        i = j + 1;
    }
    return out;
}

// What echo or printf prints, when it can be read from its words: no escapes, no expansions, no formats.
std::optional<std::string> printed_text(const std::vector<std::string>& w) {
    if (w.empty()) return std::nullopt;
    const auto slash = w[0].rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(w[0])
                                                             : std::string_view(w[0]).substr(slash + 1);
    if (name != "echo" && name != "printf") return std::nullopt;
    size_t j = 1;
    if (name == "echo")
        while (j < w.size() && w[j].size() > 1 && w[j][0] == '-' &&
               w[j].find_first_not_of("neE", 1) == std::string::npos)
            ++j;
    std::string text;
    for (; j < w.size(); ++j) {
        std::string word = w[j];
        if (name == "printf")
            for (size_t at; (at = word.find("\\n")) != std::string::npos;)
                word.replace(at, 2, "\n");
        if (word.find_first_of("\\%$`") != std::string::npos) return std::nullopt;
        if (!text.empty()) text += name == "printf" ? '\n' : ' ';
        text += word;
    }
    return text;
}

// What a shell or an interpreter would read on its input.
struct Feed {
    // Here: a here-document, whose lines stand in the line itself (a shell's are judged as parts of it).
    enum Kind { None, File, Seen, Unseen, Here } kind = None;
    std::string text;
    std::string_view line; // Here: the line it stands in
};

// NAME=VALUE (or NAME+=VALUE) before the command sets a variable for it; the command comes after.
bool is_assignment(std::string_view w) {
    size_t end = w.find('=');
    if (end == std::string_view::npos) return false;
    if (end > 0 && w[end - 1] == '+') --end;
    const auto word_char = [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return end > 0 && !(w[0] >= '0' && w[0] <= '9') &&
           std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end), word_char);
}

// A redirection ("2>/dev/null", "> out", "&>log", "<<<x") is no word the program receives: 0 when w is
// none, otherwise the number of words it takes (two when its target stands apart).
size_t redirection_words(std::string_view w) {
    size_t i = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9')
        ++i;
    if (i == 0 && !w.empty() && w[0] == '&') i = 1;
    if (i >= w.size() || (w[i] != '<' && w[i] != '>')) return 0;
    while (i < w.size() && (w[i] == '<' || w[i] == '>' || w[i] == '&' || w[i] == '|'))
        ++i;
    return i == w.size() ? 2 : 1;
}

// Where a word of a WordList lies in its text: from `begin`, its name (after the last "/") from `name`;
// `cased_name` is where its name begins in the list's cased text.
struct Span {
    size_t begin, name, end, cased_name;
};

// The words a program receives (the list's words without redirections), with their places in the text.
struct Args {
    std::string_view text;
    std::vector<std::string> words;
    std::vector<Span> spans;

    std::string_view lower(size_t k) const {
        return text.substr(spans[k].begin, spans[k].end - spans[k].begin);
    }
    std::string_view name(size_t k) const { return text.substr(spans[k].name, spans[k].end - spans[k].name); }
};

bool is_name_char(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Words that declare variables before their assignments.
bool is_declaration(std::string_view w) {
    return w == "export" || w == "declare" || w == "local" || w == "readonly" || w == "typeset";
}

class Walker {
  public:
    Walker(LineRuns& out, Budget& budget) : out_(out), budget_(budget) {}

    void line(std::string_view text, int depth) {
        if (!take(text.size())) return;
        // A function made on the line runs its body whenever its name is called, a command's name included.
        if (defines_function(text)) out_.runs_commands = true;
        std::vector<long> fed_by;
        auto parts = command_parts(text, fed_by);
        for (size_t i = 0; i < parts.size(); ++i) {
            auto words = shell_words(parts[i]);
            const auto shape = part_shape(parts[i]);
            Feed feed;
            if (fed_by[i] >= 0) {
                const auto producer = shell_words(parts[static_cast<size_t>(fed_by[i])]);
                if (auto printed = printed_text(producer))
                    feed = {Feed::Seen, std::move(*printed)};
                else
                    feed = {Feed::Unseen, {}};
            }
            bool truncating = false;
            for (const auto& r : shape.redirects) {
                if (r.op == "<<<") {
                    feed = {Feed::Seen, r.target};
                } else if (r.op == "<<" || r.op == "<<-") {
                    feed = {Feed::Here, {}, text};
                } else if (r.op == "<" || r.op == "<>") {
                    // "<" with nothing readable after it is a process substitution: "sh < <(curl …)".
                    feed = r.target.empty() ? Feed{Feed::Unseen, {}} : Feed{Feed::File, {}};
                }
                if (r.op.find('>') == std::string::npos) continue;
                if ((r.op == ">&" || r.op == "<&") &&
                    (r.target == "-" || r.target.find_first_not_of("0123456789") == std::string::npos))
                    continue; // "2>&1", ">&-": a descriptor, not a file
                out_.writes.push_back({r.target, true});
                truncating = truncating || (r.op != ">>" && r.op != "&>>");
            }
            if (truncating) {
                const auto bare = collapse_white_space(shape.bare);
                out_.truncation = out_.truncation || bare.empty() || bare == ":" || bare == "true" ||
                                  bare == "false" || bare.starts_with("cat /dev/null");
            }
            out_.parts.push_back(parts[i]); // kept: a later part may read what this one prints
            feed_ = std::move(feed);
            list(std::move(words), depth);
        }
    }

  private:
    LineRuns& out_;
    Budget& budget_;
    Feed feed_; // what the part being walked reads on its input
    std::unordered_map<std::string, std::string> vars_; // variables set on the line, their latest values

    bool take(size_t n) {
        if (budget_.take(n)) return true;
        out_.too_deep = true;
        return false;
    }
    bool deeper(int depth) {
        if (depth < kMaxNesting) return true;
        out_.too_deep = true;
        return false;
    }

    const std::string* variable(std::string_view name) const {
        const auto it = vars_.find(std::string(name));
        return it == vars_.end() ? nullptr : &it->second;
    }
    void set_variable(std::string_view assignment) {
        const size_t eq = assignment.find('=');
        const size_t end = eq > 0 && assignment[eq - 1] == '+' ? eq - 1 : eq;
        if (!take(assignment.size())) return;
        vars_[std::string(assignment.substr(0, end))] = std::string(assignment.substr(eq + 1));
    }

    // The word with $NAME and ${NAME} of the variables set on the line put in, ${IFS} as a blank; false
    // when an expansion is left that is not known.
    bool expand_variables(std::string_view w, std::string& out) {
        bool known = true;
        size_t i = 0;
        while (i < w.size()) {
            if (w[i] != '$') {
                out += w[i++];
                continue;
            }
            size_t j = i + 1;
            const bool braced = j < w.size() && w[j] == '{';
            if (braced) ++j;
            const size_t name_begin = j;
            while (j < w.size() && is_name_char(w[j]))
                ++j;
            const std::string_view name = w.substr(name_begin, j - name_begin);
            if (name.empty() || (braced && (j >= w.size() || w[j] != '}'))) {
                known = false;
                out += w[i++];
                continue;
            }
            if (braced) ++j;
            if (name == "IFS") {
                out += ' ';
            } else if (const std::string* v = variable(name); v && take(v->size())) {
                out += *v;
            } else {
                known = false;
                out.append(w.substr(i, j - i));
            }
            i = j;
        }
        return known;
    }

    // pre{a,b}post as "prea preb" with post on each; other words as they are.
    static void expand_braces(std::string_view w, std::vector<std::string>& out) {
        const size_t open = w.find('{');
        const size_t close = open == std::string_view::npos ? open : w.find('}', open);
        if (close == std::string_view::npos || w.substr(open, close - open).find(',') == std::string_view::npos) {
            out.emplace_back(w);
            return;
        }
        const auto pre = w.substr(0, open), post = w.substr(close + 1);
        const auto inner = w.substr(open + 1, close - open - 1);
        size_t k = 0;
        while (k <= inner.size()) {
            size_t comma = inner.find(',', k);
            if (comma == std::string_view::npos) comma = inner.size();
            out.push_back(std::string(pre) + std::string(inner.substr(k, comma - k)) + std::string(post));
            k = comma + 1;
        }
    }

    // The words as the shell would have them after expanding what is known here; empty when nothing
    // would change. `unknown` tells whether an expansion is left.
    std::vector<std::string> expanded(const std::vector<std::string>& words, bool& unknown) {
        std::vector<std::string> out;
        bool changed = false;
        for (const auto& w : words) {
            if (w.find_first_of("${") == std::string::npos) {
                out.push_back(w);
                continue;
            }
            std::string text;
            if (!expand_variables(w, text)) unknown = true;
            std::vector<std::string> pieces;
            expand_braces(text, pieces);
            for (const auto& piece : pieces)
                for (auto& split : split_white_space(piece))
                    out.push_back(std::move(split));
            changed = true;
        }
        if (!changed || out == words) return {};
        return out;
    }

    void list(std::vector<std::string> words, int depth) {
        const Feed feed = std::exchange(feed_, Feed{});
        size_t size = words.size();
        for (const auto& w : words)
            size += w.size();
        if (!take(size)) return;
        WordList wl;
        Args args;
        bool target = false; // the word is the target of the redirection before it
        for (const auto& word : words) {
            const std::string lower = collapse_white_space(unicode_lower(word));
            if (!wl.text.empty() && wl.text.back() != ' ') wl.text += ' ';
            const size_t begin = wl.text.size();
            wl.text += lower;
            if (const size_t n = target ? 1 : redirection_words(word)) {
                target = !target && n == 2;
                continue;
            }
            const size_t slash = lower.rfind('/');
            const bool dir = slash != std::string::npos && slash + 1 < lower.size();
            if (!wl.cased.empty()) wl.cased += ' ';
            const size_t cased_slash = word.rfind('/');
            const size_t cased_name =
                wl.cased.size() + (cased_slash != std::string::npos && cased_slash + 1 < word.size() ? cased_slash + 1 : 0);
            wl.cased += word;
            args.words.push_back(word);
            args.spans.push_back({begin, dir ? begin + slash + 1 : begin, begin + lower.size(), cased_name});
        }
        args.text = wl.text;
        walk(args, wl, feed, depth);
        bool unknown = false;
        auto more = expanded(args.words, unknown);
        wl.words = std::move(words);
        wl.args = std::move(args.words);
        wl.depth = depth;
        out_.lists.push_back(std::move(wl));
        if (!more.empty()) nested_list(std::move(more), depth);
    }

    // A command whose name is not known here could be any: it is judged as rm on the same words as well.
    void unknown_name(const std::vector<std::string>& w, size_t k, int depth) {
        out_.unknown_name = true;
        std::vector<std::string> as_rm{"rm"};
        as_rm.insert(as_rm.end(), w.begin() + static_cast<std::ptrdiff_t>(k + 1), w.end());
        nested_list(std::move(as_rm), depth);
    }

    // What a shell or an interpreter reads on its input, when it reads no file of its own.
    void read_input(const Feed& feed, bool code, int depth) {
        if (feed.kind == Feed::Unseen) out_.unseen_code = true;
        // The lines of a here-document for an interpreter are its code: the whole line is read as such.
        if (feed.kind == Feed::Here && code) return interpreter_code(feed.line, depth);
        if (feed.kind != Feed::Seen) return;
        if (code)
            interpreter_code(feed.text, depth);
        else
            nested_line(feed.text, depth);
    }

    // Code is judged by the commands it starts, and as risky when it deletes, writes or runs what it
    // builds; a program started from no literal text is not known.
    void interpreter_code(std::string_view code, int depth) {
        if (!take(code.size())) return;
        const std::string lower = unicode_lower(code);
        if (risky_code_text(lower)) out_.risky_code = true;
        if (!runs_programs(lower)) return;
        const auto literals = string_literals(code);
        if (literals.empty()) out_.risky_code = out_.runs_commands = true;
        for (auto l : literals)
            nested_line(l, depth);
    }

    // What a program of programs.cpp runs, writes and reads.
    void effects(ProgramEffects fx, const Feed& feed, int depth) {
        out_.runs_commands = out_.runs_commands || fx.runs_commands;
        for (auto& wr : fx.writes)
            out_.writes.push_back(std::move(wr));
        for (auto& r : fx.reads)
            out_.reads.push_back(std::move(r));
        for (const auto& l : fx.lines)
            nested_line(l, depth);
        for (auto& l : fx.lists)
            nested_list(std::move(l), depth);
        if (fx.reads_lines) read_input(feed, false, depth);
    }

    // pwsh -Command CODE… runs its code, -EncodedCommand code nobody can read here; alone, what it reads.
    void powershell(const std::vector<std::string>& w, size_t k, const Feed& feed, int depth) {
        for (size_t j = k + 1; j < w.size(); ++j) {
            const std::string a = unicode_lower(w[j]);
            if (a == "-c" || a == "-command" || a == "-commandwithargs" || a == "-cwa")
                return interpreter_code(joined(w, j + 1), depth);
            if (a == "-e" || a == "-ec" || a == "-enc" || a == "-encodedcommand") {
                out_.unseen_code = true;
                return;
            }
            if (a == "-f" || a == "-file" || !a.starts_with("-")) return;
        }
        read_input(feed, true, depth);
    }

    // NAME=VALUE: the variables that name a program another one starts (a pager, an editor, ssh) are
    // judged as that program; those that load code into whatever runs next as running what is not seen.
    void assignment(std::string_view a, int depth) {
        set_variable(a);
        const size_t eq = a.find('=');
        const std::string_view name = a.substr(0, eq > 0 && a[eq - 1] == '+' ? eq - 1 : eq);
        std::string_view value = a.substr(eq + 1);
        static const std::vector<std::string_view> programs = {"PAGER",
                                                               "GIT_PAGER",
                                                               "MANPAGER",
                                                               "SYSTEMD_PAGER",
                                                               "LESSOPEN",
                                                               "LESSCLOSE",
                                                               "EDITOR",
                                                               "VISUAL",
                                                               "GIT_EDITOR",
                                                               "GIT_SEQUENCE_EDITOR",
                                                               "GIT_SSH",
                                                               "GIT_SSH_COMMAND",
                                                               "GIT_ASKPASS",
                                                               "SSH_ASKPASS",
                                                               "GIT_EXTERNAL_DIFF",
                                                               "GIT_PROXY_COMMAND",
                                                               "BROWSER",
                                                               "PROMPT_COMMAND"};
        static const std::vector<std::string_view> loaders = {
            "LD_PRELOAD",       "LD_AUDIT",     "BASH_ENV", "ENV", "GIT_EXEC_PATH", "GIT_CONFIG_PARAMETERS",
            "GIT_CONFIG_COUNT", "NODE_OPTIONS", "PERL5OPT"};
        if (in(programs, name) || name.starts_with("GIT_CONFIG_VALUE_")) {
            while (value.starts_with("|")) // LESSOPEN="|lesspipe %s"
                value.remove_prefix(1);
            if (!value.empty()) nested_line(value, depth);
        } else if (in(loaders, name)) {
            out_.runs_commands = true;
        }
    }

    std::string joined(const std::vector<std::string>& w, size_t from) {
        std::string out;
        for (size_t j = from; j < w.size(); ++j) {
            if (j > from) out += ' ';
            out += w[j];
        }
        return out;
    }

    // Goes from runner to runner down to the command that does the work, noting where each begins.
    void walk(const Args& args, WordList& wl, const Feed& feed, int depth) {
        const auto& w = args.words;
        size_t k = 0;
        while (k < w.size()) {
            while (k < w.size() && is_assignment(w[k])) {
                assignment(w[k], depth);
                ++k;
            }
            if (k == w.size()) return;
            wl.starts.push_back(args.spans[k].name);
            wl.cased_starts.push_back(args.spans[k].cased_name);
            wl.arg_starts.push_back(k);
            const std::string_view name = args.name(k);
            if (w[k].find_first_of("$`") != std::string::npos) {
                std::string value;
                if (!expand_variables(w[k], value) || value.find('`') != std::string::npos)
                    unknown_name(w, k, depth);
                return;
            }
            if (w[k].find('{') != std::string::npos && w[k].find(',') != std::string::npos) {
                out_.unknown_name = true; // a brace list: its expansion is walked as a list of its own
                return;
            }
            if (is_declaration(name)) {
                for (size_t j = k + 1; j < w.size(); ++j)
                    if (is_assignment(w[j])) assignment(w[j], depth);
                return;
            }
            if (name == "coproc") { // coproc [NAME] { …; } or coproc command
                ++k;
                if (k + 1 < w.size() && w[k + 1] == "{")
                    k += 2;
                else if (k < w.size() && w[k] == "{")
                    ++k;
                continue;
            }
            if (name == "runuser") { // runuser -u user [--] command, or as su: runuser [-l] user -c …
                static const Options o{.with_value = "ugGw",
                                       .long_with_value = {"user", "group", "supp-group", "shell"},
                                       .capture = "c",
                                       .long_capture = {"command", "session-command"},
                                       .lone_dash = true};
                const Parsed p = parse_options(w, k + 1, o);
                if (p.captured) return nested_line(*p.captured, depth);
                if (has(p.flags, 'u') || (k + 1 < w.size() && w[k + 1].starts_with("--user"))) {
                    k = p.next;
                    continue;
                }
                const Parsed su = parse_options(w, k + 1, su_options());
                if (su.captured) nested_line(*su.captured, depth);
                return;
            }
            if (name == "flock") { // flock [options] file command…, flock [options] file -c line
                static const Options o{.with_value = "wE",
                                       .long_with_value = {"timeout", "conflict-exit-code"},
                                       .capture = "c",
                                       .long_capture = {"command"}};
                const Parsed p = parse_options(w, k + 1, o);
                if (p.captured) return nested_line(*p.captured, depth);
                k = p.next + 1;
                if (k + 1 < w.size() && (w[k] == "-c" || w[k] == "--command")) return nested_line(w[k + 1], depth);
                continue;
            }
            if (name == "watch") { // watch runs its words, joined, through sh -c
                static const Options o{.with_value = "nq",
                                       .attached_value = "d",
                                       .long_with_value = {"interval", "equexit"}};
                const Parsed p = parse_options(w, k + 1, o);
                return nested_line(joined(w, p.next), depth);
            }
            if (name == "script") {
                static const Options o{.with_value = "EoTIOBm",
                                       .attached_value = "t",
                                       .long_with_value = {"echo", "output-limit", "log-timing", "log-in",
                                                           "log-out", "log-io", "logging-format"},
                                       .capture = "c",
                                       .long_capture = {"command"},
                                       .permute = true};
                const Parsed p = parse_options(w, k + 1, o);
                if (p.captured) nested_line(*p.captured, depth);
                return;
            }
            if (const Options* o = runner(name)) {
                const Parsed p = parse_options(w, k + 1, *o);
                if (p.stop) return;
                if (p.captured) { // env -S: the split words, then the words after the options
                    auto words = shell_words(*p.captured);
                    words.insert(words.end(), w.begin() + static_cast<std::ptrdiff_t>(p.next), w.end());
                    return nested_list(std::move(words), depth);
                }
                k = p.next + static_cast<size_t>(o->operands);
                continue;
            }
            if (is_shell(name)) {
                const Parsed p = parse_options(w, k + 1, shell_options());
                if (has(p.flags, 'c') && p.next < w.size())
                    nested_line(w[p.next], depth);
                else if (p.next >= w.size() || has(p.flags, 's') || is_stdin_path(w[p.next]))
                    read_input(feed, false, depth);
                return;
            }
            if (name == "source" || name == ".") {
                if (k + 1 >= w.size() || is_stdin_path(w[k + 1])) read_input(feed, false, depth);
                return;
            }
            if (const Options* o = interpreter(name)) {
                const Parsed p = parse_options(w, k + 1, *o);
                if (name.starts_with("perl") && has(p.flags, 'i')) out_.risky_code = true; // edits in place
                if (p.captured)
                    interpreter_code(*p.captured, depth);
                else if (p.next >= w.size() || is_stdin_path(w[p.next]))
                    read_input(feed, true, depth);
                return;
            }
            if (name == "eval") { // its words, joined by blanks, are the command line
                const size_t first = k + 1 + (k + 1 < w.size() && w[k + 1] == "--" ? 1 : 0);
                return nested_line(joined(w, first), depth);
            }
            if (name == "su") {
                const Parsed p = parse_options(w, k + 1, su_options());
                if (p.captured) nested_line(*p.captured, depth);
                return;
            }
            if (name == "cd" || name == "pushd" || name == "popd") {
                size_t j = k + 1;
                while (j < w.size() && w[j].size() > 1 && w[j][0] == '-' && w[j] != "--")
                    ++j;
                if (j < w.size() && w[j] == "--") ++j;
                // cd -, popd and pushd without a folder go back to a folder this line does not name.
                const bool known =
                    j < w.size() ? w[j] != "-" && !w[j].starts_with("+") && name != "popd" : name == "cd";
                out_.cd_targets.push_back(!known ? "" : j < w.size() ? w[j] : "~");
                return;
            }
            if (name == "pwsh" || name == "powershell") return powershell(w, k, feed, depth);
            if (name == "deno") { // deno eval CODE
                if (k + 2 < w.size() && w[k + 1] == "eval") interpreter_code(w.back(), depth);
                return;
            }
            ProgramEffects fx;
            const bool handled = program_effects(name, w, k, fx);
            effects(std::move(fx), feed, depth);
            if (handled) return;
            if (name == "find") return find_actions(args, k + 1, depth);
            program_writes(name, w, k + 1, out_.writes);
            return;
        }
    }

    // find deletes with -delete, and runs the words up to ";" (or "{} +") after -exec, -execdir, -ok, -okdir.
    void find_actions(const Args& args, size_t from, int depth) {
        const auto& w = args.words;
        size_t j = from;
        while (j < w.size() && !w[j].starts_with("-") && w[j] != "(" && w[j] != "!")
            ++j;
        const size_t roots_end = j;
        bool roots_kept = false;
        for (; j < w.size(); ++j) {
            const std::string_view a = args.lower(j);
            if (a == "-delete") out_.deletes = true;
            // -fprint FILE, -fprint0 FILE, -fls FILE, -fprintf FILE FORMAT: the file is written whole.
            if ((a == "-fprint" || a == "-fprint0" || a == "-fls" || a == "-fprintf") && j + 1 < w.size()) {
                out_.writes.push_back({w[j + 1], true});
                ++j;
                continue;
            }
            if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
            size_t t = j + 1;
            while (t < w.size() && w[t] != ";" && !(w[t] == "+" && w[t - 1] == "{}"))
                ++t;
            if (j + 1 < t && !roots_kept) {
                const auto runs = args.name(j + 1);
                roots_kept = runs == "rm" || runs == "shred" || runs == "unlink" || runs == "rmdir" ||
                             runs == "truncate";
                if (roots_kept)
                    out_.delete_roots.insert(out_.delete_roots.end(),
                                             w.begin() + static_cast<std::ptrdiff_t>(from),
                                             w.begin() + static_cast<std::ptrdiff_t>(roots_end));
            }
            nested_list(
                {w.begin() + static_cast<std::ptrdiff_t>(j + 1), w.begin() + static_cast<std::ptrdiff_t>(t)},
                depth);
            j = t;
        }
    }

    void nested_line(std::string_view text, int depth) {
        if (deeper(depth)) line(text, depth + 1);
    }
    void nested_list(std::vector<std::string> words, int depth) {
        if (deeper(depth)) list(std::move(words), depth + 1);
    }
};

} // namespace

Budget::Budget(size_t line_size) : left_(line_size * kBudgetPerByte + kBudgetFloor) {}

bool Budget::take(size_t n) {
    if (n > left_) {
        left_ = 0;
        return false;
    }
    left_ -= n;
    return true;
}

LineRuns what_runs(std::string_view line, Budget& budget) {
    LineRuns runs;
    Walker(runs, budget).line(line, 0);
    return runs;
}

} // namespace velmora::guard
