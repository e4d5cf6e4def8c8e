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
};

// What a command line runs. Passes over leading assignments and redirections and unwraps env, command,
// builtin, exec, nice, nohup, time, timeout, stdbuf, ionice, setsid, xargs and sudo (each with its options);
// follows the command lines of sh, bash, dash and zsh -c, eval and su -c; and looks at find's -delete and
// at what its -exec, -execdir, -ok and -okdir run.
LineRuns what_runs(std::string_view line, Budget& budget);

} // namespace velmora::guard
