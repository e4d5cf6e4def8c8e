#include "guard/unwrap.hpp"

#include <algorithm>
#include <optional>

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
    // The option whose value is kept (env -S, su -c).
    char capture = '\0';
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
            if (value && in(o.long_capture, name)) p.captured = std::string(*value);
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
                const bool captures = o.capture != '\0' && ch == o.capture;
                if (!captures && !has(o.with_value, ch)) continue;
                std::optional<std::string_view> value;
                if (c + 1 < a.size())
                    value = a.substr(c + 1);
                else if (j < w.size())
                    value = w[j++];
                if (captures && value) p.captured = std::string(*value);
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
          .capture = 'S',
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
                           .capture = 'c',
                           .long_capture = {"command", "session-command"},
                           .lone_dash = true,
                           .permute = true};
    return o;
}

bool is_shell(std::string_view name) {
    return name == "sh" || name == "bash" || name == "dash" || name == "zsh";
}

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

// Where a word of a WordList lies in its text: from `begin`, its name (after the last "/") from `name`.
struct Span {
    size_t begin, name, end;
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

class Walker {
  public:
    Walker(LineRuns& out, Budget& budget) : out_(out), budget_(budget) {}

    void line(std::string_view text, int depth) {
        if (!take(text.size())) return;
        for (auto& part : command_parts(text)) {
            auto words = shell_words(part);
            out_.parts.push_back(std::move(part));
            list(std::move(words), depth);
        }
    }

  private:
    LineRuns& out_;
    Budget& budget_;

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

    void list(std::vector<std::string> words, int depth) {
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
            args.words.push_back(word);
            args.spans.push_back({begin, dir ? begin + slash + 1 : begin, begin + lower.size()});
        }
        args.text = wl.text;
        walk(args, wl.starts, depth);
        wl.words = std::move(words);
        out_.lists.push_back(std::move(wl));
    }

    // Goes from runner to runner down to the command that does the work, noting where each begins.
    void walk(const Args& args, std::vector<size_t>& starts, int depth) {
        const auto& w = args.words;
        size_t k = 0;
        while (k < w.size()) {
            while (k < w.size() && is_assignment(w[k]))
                ++k;
            if (k == w.size()) return;
            starts.push_back(args.spans[k].name);
            const std::string_view name = args.name(k);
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
                if (has(p.flags, 'c') && p.next < w.size()) nested_line(w[p.next], depth);
                return;
            }
            if (name == "eval") { // its words, joined by blanks, are the command line
                std::string joined;
                const size_t first = k + 1 + (k + 1 < w.size() && w[k + 1] == "--" ? 1 : 0);
                for (size_t j = first; j < w.size(); ++j) {
                    if (j > first) joined += ' ';
                    joined += w[j];
                }
                return nested_line(joined, depth);
            }
            if (name == "su") {
                const Parsed p = parse_options(w, k + 1, su_options());
                if (p.captured) nested_line(*p.captured, depth);
                return;
            }
            if (name == "find") return find_actions(args, k + 1, depth);
            return;
        }
    }

    // find deletes with -delete, and runs the words up to ";" (or "{} +") after -exec, -execdir, -ok, -okdir.
    void find_actions(const Args& args, size_t from, int depth) {
        const auto& w = args.words;
        for (size_t j = from; j < w.size(); ++j) {
            const std::string_view a = args.lower(j);
            if (a == "-delete") out_.deletes = true;
            if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
            size_t t = j + 1;
            while (t < w.size() && w[t] != ";" && !(w[t] == "+" && w[t - 1] == "{}"))
                ++t;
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
