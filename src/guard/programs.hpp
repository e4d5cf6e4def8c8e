#pragma once
// Programs that run commands, write or read files by their own syntax rather than the shell's: git's own
// options and keys, the programs of sed and awk, the options of tar, rsync, zip, man, scp and ssh that name a
// program, ssh's remote command, vim's commands, parallel, at, alias and trap. The walker of unwrap.cpp
// walks what they run as it walks every other command.
#include <string>
#include <vector>

#include "guard/unwrap.hpp"

namespace velmora::guard {

struct ProgramEffects {
    std::vector<std::string> lines; // command lines it runs
    std::vector<std::vector<std::string>>
        lists; // commands it runs, as words (git's subcommand, alias put in)
    std::vector<Write> writes;
    std::vector<std::string> reads;
    bool runs_commands = false; // see LineRuns::runs_commands
    bool reads_lines = false;   // it runs the command lines it reads on its input (at, parallel)
};

// What the program `name` (without its directory), called with the words w (its own name at w[k]), runs,
// writes and reads beyond its plain operands. False when it is none of these programs; the caller then goes
// on with its own rules for it.
bool program_effects(std::string_view name, const std::vector<std::string>& w, size_t k, ProgramEffects& out);

// Whether a shell line defines a function ("f() { …; }", "f () …"): outside quotes, a name followed by "("
// and
// ")" with nothing but blanks between.
bool defines_function(std::string_view line);

} // namespace velmora::guard
