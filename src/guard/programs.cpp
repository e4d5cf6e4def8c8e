#include "guard/programs.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "guard/shell_parts.hpp"
#include "lib/text.hpp"

namespace velmora::guard {

namespace {

using Words = std::vector<std::string>;
constexpr auto npos = std::string_view::npos;

bool in(const std::vector<std::string_view>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

std::string joined(const Words& w, size_t from, size_t to) {
    std::string out;
    for (size_t j = from; j < to; ++j) {
        if (j > from) out += ' ';
        out += w[j];
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// An option written "--name=value" or "-x" and the next word: its name, and its value when it has one.
struct Option {
    std::string_view name;
    std::optional<std::string_view> value;
};
Option option_at(const Words& w, size_t& j, const std::vector<std::string_view>& with_value) {
    const std::string_view a = w[j];
    const size_t eq = a.starts_with("--") ? a.find('=') : npos;
    if (eq != npos) return {a.substr(0, eq), a.substr(eq + 1)};
    if (in(with_value, a) && j + 1 < w.size()) return {a, std::string_view(w[++j])};
    return {a, std::nullopt};
}

// ---- git ----

// A git key (lower case) whose value is a program git starts, or that makes git run or load one.
bool starts_program(std::string_view key) {
    static const std::vector<std::string_view> keys = {"core.pager",
                                                       "core.editor",
                                                       "core.sshcommand",
                                                       "core.fsmonitor",
                                                       "core.hookspath",
                                                       "core.askpass",
                                                       "core.gitproxy",
                                                       "core.alternaterefscommand",
                                                       "sequence.editor",
                                                       "diff.external",
                                                       "gpg.program",
                                                       "credential.helper",
                                                       "interactive.difffilter",
                                                       "uploadpack.packobjectshook",
                                                       "include.path",
                                                       "web.browser",
                                                       "sendemail.smtpserver",
                                                       "sendemail.tocmd",
                                                       "sendemail.cccmd",
                                                       "protocol.ext.allow"};
    if (in(keys, key) || key.starts_with("alias.") || key.starts_with("pager.") ||
        key.starts_with("includeif."))
        return true;
    static const std::vector<std::string_view> last = {"textconv", "command",    "cmd",         "driver",
                                                       "clean",    "smudge",     "process",     "helper",
                                                       "program",  "uploadpack", "receivepack", "sshcommand"};
    const size_t dot = key.rfind('.');
    return dot != npos && key.find('.') != dot && in(last, key.substr(dot + 1));
}

// The command a program-starting key runs: an alias's text after its "!", any other value as it is.
std::string_view run_by(std::string_view key, std::string_view value) {
    if (key.starts_with("alias.")) return value.starts_with("!") ? value.substr(1) : std::string_view();
    return value;
}

// git config [options] [set] KEY VALUE: a key that starts a program, set for later.
void git_config(const Words& w, size_t from, ProgramEffects& out) {
    static const std::vector<std::string_view> with_value = {"-f",        "--file",    "--blob", "--type",
                                                             "--default", "--comment", "--value"};
    std::vector<std::string_view> positional;
    for (size_t j = from; j < w.size(); ++j) {
        if (w[j].starts_with("-"))
            option_at(w, j, with_value);
        else
            positional.push_back(w[j]);
    }
    const size_t p = !positional.empty() && (positional[0] == "set" || positional[0] == "add") ? 1 : 0;
    if (positional.size() < p + 2) return;
    const std::string key = unicode_lower(positional[p]);
    if (!starts_program(key)) return;
    out.runs_commands = true;
    if (auto line = run_by(key, positional[p + 1]); !line.empty()) out.lines.emplace_back(line);
}

// git's own options come before its subcommand ("-C dir", "-c key=value", "--git-dir=…", "--no-pager"): the
// subcommand is walked as if written without them, with an alias given by -c put in; a key given by -c that
// starts a program runs what it names.
void git(const Words& w, size_t k, ProgramEffects& out) {
    static const std::vector<std::string_view> with_value = {"-C",           "-c",
                                                             "--git-dir",    "--work-tree",
                                                             "--namespace",  "--super-prefix",
                                                             "--config-env", "--attr-source",
                                                             "--list-cmds"};
    size_t j = k + 1;
    bool own_options = false;
    std::vector<std::string_view> config;
    for (; j < w.size() && w[j].starts_with("-"); ++j) {
        own_options = true;
        const Option o = option_at(w, j, with_value);
        if (!o.value) continue;
        if (o.name == "-c") config.push_back(*o.value);
        if (o.name == "--exec-path") out.runs_commands = true; // git's own programs taken from there
        if (o.name == "--config-env" && starts_program(unicode_lower(o.value->substr(0, o.value->find('=')))))
            out.runs_commands = true;
    }
    if (j >= w.size()) return;
    std::optional<std::string_view> alias;
    for (const auto kv : config) {
        const size_t eq = kv.find('=');
        const std::string key = unicode_lower(kv.substr(0, eq));
        const std::string_view value = eq == npos ? std::string_view() : kv.substr(eq + 1);
        if (!starts_program(key)) continue;
        out.runs_commands = true;
        if (auto line = run_by(key, value); !line.empty())
            out.lines.emplace_back(line);
        else if (key.starts_with("alias.") && std::string_view(key).substr(6) == unicode_lower(w[j]))
            alias = value;
    }
    if (!own_options) {
        if (w[j] == "config") git_config(w, j + 1, out);
        return;
    }
    Words plain{"git"};
    if (alias) {
        for (auto& word : shell_words(*alias))
            plain.push_back(std::move(word));
        ++j;
    }
    plain.insert(plain.end(), w.begin() + static_cast<std::ptrdiff_t>(j), w.end());
    out.lists.push_back(std::move(plain));
}

// ---- sed ----

// The index after the next unescaped d from i on.
size_t past_delimited(std::string_view s, size_t i, char d) {
    while (i < s.size() && s[i] != d)
        i += s[i] == '\\' ? 2 : 1;
    return std::min(i + 1, s.size());
}

// One sed script: e and s///e run commands (e with a text runs that text), w, W and s///w write a file, r
// and R read one. Addresses, labels and the texts of a, i and c are passed over.
void sed_script(std::string_view s, ProgramEffects& out) {
    size_t i = 0;
    const auto rest_of_line = [&] {
        size_t e = s.find('\n', i);
        // a, i and c texts go on over lines that end in a backslash
        while (e != npos && e > i && s[e - 1] == '\\')
            e = s.find('\n', e + 1);
        if (e == npos) e = s.size();
        const auto r = trimmed(s.substr(i, e - i));
        i = e;
        return r;
    };
    while (i < s.size()) {
        const char c = s[i++];
        switch (c) {
        case '/': // an address /regex/
            i = past_delimited(s, i, '/');
            break;
        case '\\': // an address \%regex%
            if (i < s.size()) i = past_delimited(s, i + 1, s[i]);
            break;
        case 's':
        case 'y': {
            if (i >= s.size()) return;
            const char d = s[i];
            i = past_delimited(s, past_delimited(s, i + 1, d), d);
            while (c == 's' && i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
                const char flag = s[i++];
                if (flag == 'e') out.runs_commands = true; // runs the pattern space
                if (flag == 'w') {
                    if (auto f = rest_of_line(); !f.empty()) out.writes.push_back({std::string(f), true});
                }
            }
            break;
        }
        case 'e': {
            out.runs_commands = true;
            if (auto line = rest_of_line(); !line.empty()) out.lines.emplace_back(line);
            break;
        }
        case 'w':
        case 'W':
            if (auto f = rest_of_line(); !f.empty()) out.writes.push_back({std::string(f), true});
            break;
        case 'r':
        case 'R':
            if (auto f = rest_of_line(); !f.empty()) out.reads.emplace_back(f);
            break;
        case 'a':
        case 'i':
        case 'c':
        case '#':
            rest_of_line();
            break;
        case ':':
        case 'b':
        case 't':
        case 'T':
            while (i < s.size() && s[i] != ';' && s[i] != '\n')
                ++i;
            break;
        default:
            break;
        }
    }
}

// sed [options] [script] [file…]: -e, --expression and the first operand are scripts (a script file, -f,
// is judged as any program's script is); -i edits the files in place; --sandbox refuses e, w and r.
void sed(const Words& w, size_t k, ProgramEffects& out) {
    std::vector<std::string_view> scripts, files;
    bool in_place = false, from_file = false, sandbox = false, options = true;
    for (size_t j = k + 1; j < w.size(); ++j) {
        const std::string_view a = w[j];
        if (options && a == "--") {
            options = false;
        } else if (options && a.starts_with("--")) {
            const Option o = option_at(w, j, {"--expression", "--file", "--line-length"});
            if (o.name == "--expression" && o.value) scripts.push_back(*o.value);
            from_file = from_file || o.name == "--file";
            in_place = in_place || o.name == "--in-place";
            sandbox = sandbox || o.name == "--sandbox";
        } else if (options && a.size() > 1 && a[0] == '-') {
            for (size_t c = 1; c < a.size(); ++c) {
                if (a[c] == 'i') { // -i[SUFFIX]
                    in_place = true;
                    break;
                }
                if (a[c] == 'e' || a[c] == 'f' || a[c] == 'l') {
                    const std::string_view value = c + 1 < a.size()   ? a.substr(c + 1)
                                                   : j + 1 < w.size() ? std::string_view(w[++j])
                                                                      : std::string_view();
                    if (a[c] == 'e') scripts.push_back(value);
                    from_file = from_file || a[c] == 'f';
                    break;
                }
            }
        } else {
            files.push_back(a);
        }
    }
    if (scripts.empty() && !from_file && !files.empty()) {
        scripts.push_back(files.front());
        files.erase(files.begin());
    }
    if (in_place)
        for (const auto f : files)
            out.writes.push_back({std::string(f), false});
    if (sandbox) return;
    for (const auto script : scripts)
        sed_script(script, out);
}

// ---- awk ----

// The text of the awk string literal whose opening quote is at p[q], and the index after it.
std::pair<std::string_view, size_t> awk_string(std::string_view p, size_t q) {
    size_t j = q + 1;
    while (j < p.size() && p[j] != '"')
        j += p[j] == '\\' ? 2 : 1;
    j = std::min(j, p.size());
    return {p.substr(q + 1, j - q - 1), j + 1};
}

// An awk program runs commands through system() and through pipes to and from a command ('print | "cmd"',
// '"cmd" | getline'), and writes the files named after "print >" and ">>".
void awk_program(std::string_view p, ProgramEffects& out) {
    bool runs = p.find("system") != npos;
    for (size_t i = p.find('|'); i != npos && !runs; i = p.find('|', i + 1)) {
        const size_t after = p.find_first_not_of(" \t&|", i + 1);
        const size_t before = i == 0 ? npos : p.find_last_not_of(" \t", i - 1);
        runs = (after != npos && (p[after] == '"' || p.substr(after).starts_with("getline"))) ||
               (before != npos && p[before] == '"');
    }
    if (runs) {
        out.runs_commands = true;
        for (size_t q = p.find('"'); q != npos; q = p.find('"', q)) {
            const auto [text, next] = awk_string(p, q);
            out.lines.emplace_back(text);
            q = next;
        }
    }
    for (size_t i = p.find('>'); i != npos; i = p.find('>', i + 1)) {
        size_t q = i + 1 < p.size() && p[i + 1] == '>' ? i + 2 : i + 1;
        q = p.find_first_not_of(" \t", q);
        if (q == npos || p[q] != '"') continue;
        const auto [file, next] = awk_string(p, q);
        out.writes.push_back({std::string(file), true});
        i = next - 1;
    }
}

// awk [options] 'program' [file…]: -e and --source give the program too; a program from a file (-f, -E,
// -i, -l and their long forms) is judged as any program's script is.
void awk(const Words& w, size_t k, ProgramEffects& out) {
    static const std::vector<std::string_view> with_value = {
        "-F",       "-v",     "-f",       "-e",     "-E",        "-i",    "-l", "--field-separator",
        "--assign", "--file", "--source", "--exec", "--include", "--load"};
    std::vector<std::string_view> programs;
    bool from_file = false;
    for (size_t j = k + 1; j < w.size(); ++j) {
        const std::string_view a = w[j];
        if (a == "--") {
            if (programs.empty() && !from_file && j + 1 < w.size()) programs.push_back(w[j + 1]);
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            // -F: and -vX=1 carry their values
            if (!a.starts_with("--") && a.size() > 2 && (a[1] == 'F' || a[1] == 'v')) continue;
            if (!a.starts_with("--") && a.size() > 2 && (a[1] == 'f' || a[1] == 'E')) {
                from_file = true;
                continue;
            }
            const Option o = option_at(w, j, with_value);
            if ((o.name == "-e" || o.name == "--source") && o.value) programs.push_back(*o.value);
            from_file = from_file || o.name == "-f" || o.name == "-E" || o.name == "-i" || o.name == "-l" ||
                        o.name == "--file" || o.name == "--exec" || o.name == "--include" ||
                        o.name == "--load";
            continue;
        }
        if (programs.empty() && !from_file) programs.push_back(a);
        break;
    }
    for (const auto p : programs)
        awk_program(p, out);
}

// ---- options that name a program ----

// The command of an ssh option "ProxyCommand=…", "LocalCommand …" or "KnownHostsCommand …", if it is one.
std::optional<std::string_view> ssh_command_option(std::string_view o) {
    const std::string lower = unicode_lower(o.substr(0, 17));
    if (!lower.starts_with("proxycommand") && !lower.starts_with("localcommand") &&
        !lower.starts_with("knownhostscommand"))
        return std::nullopt;
    const size_t sep = o.find_first_of("= \t");
    return sep == npos ? std::string_view() : trimmed(o.substr(sep + 1));
}

// tar's checkpoint action and filters, rsync's remote shell, zip's test command, man's pager, scp's and
// sftp's ssh program: each value is a command line the program starts.
void command_options(std::string_view name, const Words& w, size_t k, ProgramEffects& out) {
    struct Table {
        std::string_view program;
        std::vector<std::string_view> options;
    };
    static const std::vector<Table> tables = {
        {"tar",
         {"--checkpoint-action", "--to-command", "--use-compress-program", "-I", "--rsh-command",
          "--info-script", "-F", "--new-volume-script"}},
        {"rsync", {"-e", "--rsh", "--rsync-path"}},
        {"zip", {"-TT", "--unzip-command"}},
        {"man", {"-P", "--pager"}},
        {"scp", {"-S", "-o"}},
        {"sftp", {"-S", "-o"}},
    };
    const auto table =
        std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.program == name; });
    if (table == tables.end()) return;
    for (size_t j = k + 1; j < w.size(); ++j) {
        if (w[j] == "--") break;
        const Option o = option_at(w, j, table->options);
        if (!o.value || !in(table->options, o.name)) continue;
        std::string_view line = *o.value;
        if (o.name == "--checkpoint-action") {
            if (!line.starts_with("exec=")) continue;
            line.remove_prefix(5);
        }
        if (o.name == "-o") {
            const auto command = ssh_command_option(line);
            if (!command) continue;
            line = *command;
        }
        // A compressor or the ssh program to use is judged as the program it is; the other options hand
        // over a command line that runs at a time of the program's choosing.
        static const std::vector<std::string_view> programs = {"-I", "--use-compress-program", "-e", "--rsh",
                                                               "-S"};
        if (!in(programs, o.name)) out.runs_commands = true;
        out.lines.emplace_back(line);
    }
}

// ssh [options] destination [command…]: what runs on the other machine is not seen here (a login there
// included); -V only prints the version.
void ssh(const Words& w, size_t k, ProgramEffects& out) {
    static constexpr std::string_view with_value = "BbcDEeFIiJLlmOopQRSWw";
    size_t j = k + 1;
    for (; j < w.size() && w[j].size() > 1 && w[j][0] == '-'; ++j) {
        const std::string_view a = w[j];
        if (a == "--") {
            ++j;
            break;
        }
        if (a == "-V") return;
        for (size_t c = 1; c < a.size(); ++c) {
            if (with_value.find(a[c]) == npos) continue;
            const std::string_view value = c + 1 < a.size()   ? a.substr(c + 1)
                                           : j + 1 < w.size() ? std::string_view(w[++j])
                                                              : "";
            if (const auto command = a[c] == 'o' ? ssh_command_option(value) : std::nullopt)
                out.lines.emplace_back(*command);
            break;
        }
    }
    // Without a destination it is a program name handed on (rsync -e ssh), which connects nowhere itself.
    out.runs_commands = out.runs_commands || j < w.size();
    if (j + 1 < w.size()) out.lines.push_back(joined(w, j + 1, w.size()));
}

// vim -c CMD, --cmd CMD and +CMD run editor commands given on the line, which can run anything ("!…"); a
// script file (-S) is judged as any program's script is.
void vim(const Words& w, size_t k, ProgramEffects& out) {
    for (size_t j = k + 1; j < w.size(); ++j) {
        const std::string_view a = w[j];
        if (a == "--") break;
        std::optional<std::string_view> command;
        if ((a == "-c" || a == "--cmd") && j + 1 < w.size()) {
            command = w[++j];
        } else if (a.size() > 1 && a[0] == '+' && a[1] != '/' &&
                   a.find_first_not_of("0123456789", 1) != npos) {
            command = a.substr(1);
        }
        if (!command) continue;
        out.runs_commands = true;
        if (const size_t bang = command->find('!'); bang != npos)
            out.lines.emplace_back(command->substr(bang + 1));
    }
}

// parallel [options] command ::: arguments: the command runs once per argument, through a shell, the
// arguments put into it; without a command each argument is a command line, and without ":::" the lines
// come from its input.
void parallel(const Words& w, size_t k, ProgramEffects& out) {
    static const std::vector<std::string_view> with_value = {"-a",
                                                             "-C",
                                                             "-d",
                                                             "-E",
                                                             "-I",
                                                             "-j",
                                                             "-L",
                                                             "-N",
                                                             "-n",
                                                             "-P",
                                                             "-S",
                                                             "-s",
                                                             "--arg-file",
                                                             "--colsep",
                                                             "--delimiter",
                                                             "--eof",
                                                             "--jobs",
                                                             "--max-lines",
                                                             "--max-args",
                                                             "--max-replace-args",
                                                             "--max-procs",
                                                             "--sshlogin",
                                                             "--sshloginfile",
                                                             "--max-chars",
                                                             "--joblog",
                                                             "--results",
                                                             "--res",
                                                             "--tmpdir",
                                                             "--workdir",
                                                             "--wd",
                                                             "--timeout",
                                                             "--retries",
                                                             "--delay",
                                                             "--memfree",
                                                             "--load",
                                                             "--basefile",
                                                             "--bf",
                                                             "--return",
                                                             "--transferfile",
                                                             "--tf",
                                                             "--env",
                                                             "--tagstring",
                                                             "--header",
                                                             "--halt",
                                                             "--termseq",
                                                             "--nice",
                                                             "--block",
                                                             "--recstart",
                                                             "--recend",
                                                             "--rpl",
                                                             "--limit",
                                                             "--id",
                                                             "--semaphorename"};
    out.runs_commands = true;
    size_t j = k + 1;
    for (; j < w.size() && w[j].size() > 1 && w[j][0] == '-' && !w[j].starts_with(":::"); ++j)
        option_at(w, j, with_value);
    size_t end = j;
    while (end < w.size() && !w[end].starts_with(":::"))
        ++end;
    if (end > j) {
        out.lines.push_back(joined(w, j, end));
    } else if (end < w.size()) {
        for (size_t a = end; a < w.size(); ++a)
            if (!w[a].starts_with(":::")) out.lines.push_back(w[a]);
    }
    out.reads_lines = end == w.size() && end == j;
}

// at and batch run the commands they read later; -l, -d, -r, -c and -V only list, remove or show jobs.
void at(const Words& w, size_t k, ProgramEffects& out) {
    bool file = false;
    for (size_t j = k + 1; j < w.size() && w[j].size() > 1 && w[j][0] == '-'; ++j) {
        const std::string_view a = w[j];
        if (a.find_first_of("lrdcV", 1) != npos && a.find_first_of("qft", 1) == npos) return;
        file = file || a.find('f') != npos;
        if (a.back() == 'q' || a.back() == 'f' || a.back() == 't') ++j;
    }
    out.runs_commands = true;
    out.reads_lines = !file;
}

} // namespace

bool program_effects(std::string_view name, const Words& w, size_t k, ProgramEffects& out) {
    if (name == "git") {
        git(w, k, out);
    } else if (name == "sed" || name == "gsed") {
        sed(w, k, out);
    } else if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
        awk(w, k, out);
    } else if (name == "ssh") {
        ssh(w, k, out);
    } else if (name == "vi" || name == "vim" || name == "nvim" || name == "view" || name == "vimdiff" ||
               name == "gvim" || name == "ex") {
        vim(w, k, out);
    } else if (name == "parallel") {
        parallel(w, k, out);
    } else if (name == "at" || name == "batch") {
        at(w, k, out);
    } else if (name == "alias") { // alias name='command …': the name runs that command from now on
        for (size_t j = k + 1; j < w.size(); ++j)
            if (const size_t eq = w[j].find('='); eq != std::string::npos) {
                out.runs_commands = true;
                out.lines.push_back(w[j].substr(eq + 1));
            }
    } else if (name == "function") { // function name { …; }: the name runs the body from now on
        out.runs_commands = true;
    } else if (name == "trap") { // trap 'command' SIGNAL…: runs the command when the signal comes
        size_t j = k + 1 < w.size() && w[k + 1] == "--" ? k + 2 : k + 1;
        if (j + 1 < w.size() && !w[j].starts_with("-")) out.lines.push_back(w[j]);
    } else if (name == "tar" || name == "rsync" || name == "zip" || name == "man" || name == "scp" ||
               name == "sftp") {
        command_options(name, w, k, out);
        return false; // their writes are judged as those of any other program
    } else {
        return false;
    }
    return true;
}

bool defines_function(std::string_view s) {
    const auto name_char = [](char c) {
        return c == '_' || c == '-' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9');
    };
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == '\\' && quote == '"')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\\') {
            ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            const size_t close = s.find_first_not_of(" \t", i + 1);
            if (close == npos || s[close] != ')') continue;
            size_t b = i;
            while (b > 0 && (s[b - 1] == ' ' || s[b - 1] == '\t'))
                --b;
            const size_t name_end = b;
            while (b > 0 && name_char(s[b - 1]))
                --b;
            if (b == name_end) continue;
            const char before = b == 0 ? ' ' : s[b - 1];
            if (before == ' ' || before == '\t' || before == '\n' || before == ';' || before == '&' ||
                before == '|' || before == '{' || before == '(')
                return true;
        }
    }
    return false;
}

} // namespace velmora::guard
