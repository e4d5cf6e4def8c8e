#pragma once
// What a command line really runs, seen through the programs that only start another one: "env rm -rf
// build", "nice -n 5 rm …", "sudo -u x rm …", "sh -c 'rm …'", "eval …" and "find … -exec rm … ;" all run
// rm, and the action check judges that rm as well as what was written.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::guard {

// How much text one check may walk through, nested command lines included: a fixed multiple of the line's
// length, so a line built to nest and repeat costs no more than a long plain one.
class Budget {
  public:
    explicit Budget(size_t line_size);
    // Takes n from what is left; false (and nothing left) when it does not suffice.
    bool take(size_t n);

  private:
    size_t left_;
};

// The words of one simple command as the shell hands them over (quotes and backslashes removed, case
// kept), and the same words as one text in lower case: joined by single blanks, every run of white space
// one blank. Each command found in it (the first one, and each one a runner before it starts) begins at
// one of `starts`, at its name without a directory ("/bin/rm" counts as "rm"), and runs to the end of
// `text`.
struct WordList {
    std::vector<std::string> words;
    std::string text;
    std::vector<size_t> starts;
    // The words the program receives (redirections left out) in their own case, joined by single blanks,
    // and where each command found in them begins (its name without a directory), as in `starts`.
    std::string cased;
    std::vector<size_t> cased_starts;
    // The same words one by one, and for each command found the index of its first word in them.
    std::vector<std::string> args;
    std::vector<size_t> arg_starts;
    // 0 for a simple command of the line itself; more for what runs inside it (sh -c, find -exec, …).
    int depth = 0;
};

// A file a command writes to: the target of a redirection or of tee (`redirect`), or the output of dd, cp,
// mv, install, rsync, truncate and shred.
struct Write {
    std::string path;
    bool redirect = false;
};

struct LineRuns {
    // Every simple command as written, those of nested lines included.
    std::vector<std::string> parts;
    // The words of each part, of each env -S string and of each command a find runs.
    std::vector<WordList> lists;
    // A find that deletes what it finds.
    bool deletes = false;
    // Nested deeper, or larger, than is followed: what runs is not known.
    bool too_deep = false;
    // A shell or an interpreter runs code nobody can read here ("curl … | sh", "bash <(…)").
    bool unseen_code = false;
    // Interpreter code that deletes, writes, or builds what it runs (python -c, perl -e, node -e, ruby -e).
    bool risky_code = false;
    // A command whose name is a variable or another expansion not known here.
    bool unknown_name = false;
    // A redirection that only empties its target ("> f", ": > f", "cat /dev/null > f").
    bool truncation = false;
    // The starting points of a find that deletes with rm, shred, unlink, rmdir or truncate.
    std::vector<std::string> delete_roots;
    // The line hands commands to a program that runs them in a way not followed here, or that is judged
    // so whatever it runs: awk's system() and pipes, sed's e, a git key that starts a program (a pager, an
    // editor, an alias), parallel, at, ssh, vim -c, tar's checkpoint action, an alias or a function made
    // on the line. What can be read of those commands is walked as well.
    bool runs_commands = false;
    std::vector<Write> writes;
    // Files a program reads by its own script (sed's r and R).
    std::vector<std::string> reads;
    // Where each cd or pushd on the line goes ("~" for a bare cd), in order; "" where that is not known
    // here (cd -, popd).
    std::vector<std::string> cd_targets;
};

// What a command line runs. Passes over leading assignments and redirections and unwraps env, command,
// builtin, exec, nice, nohup, time, timeout, stdbuf, ionice, setsid, xargs, sudo, doas, pkexec, runuser,
// taskset, chrt, nsenter, unshare, strace, ltrace, fakeroot, systemd-run, flock, coproc, busybox and toybox
// (each with its options); follows the command lines of sh, bash, dash, zsh, ksh and ash -c, of eval, su -c,
// runuser -c, script -c, flock -c, watch, trap, ssh, parallel and at, of git's program-starting keys, of
// the pager and editor variables, of the options of tar, rsync, zip, man and scp that name a program, and
// what a shell reads on its input (a pipe from echo or printf, a here-string); walks git's subcommand as
// if written without git's own options; reads the code of python -c, perl -e, node -e, ruby -e, php -r and
// of other interpreters, the programs of awk and sed; expands variables set on the line, ${IFS} and brace
// lists; and looks at find's -delete, its -fprint files and what its -exec, -execdir, -ok and -okdir run.
LineRuns what_runs(std::string_view line, Budget& budget);

} // namespace velmora::guard
