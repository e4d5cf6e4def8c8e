#pragma once
// A shell command line taken apart into the simple commands it runs, so the action check judges each of
// them and not only the first: "echo hi && sudo reboot" runs two commands, not one harmless echo.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::guard {

// The simple commands of a command line, in no particular order. Splits at ";", "&&", "||", "|", "|&",
// "&", newlines and the parentheses of subshells; the commands inside "$(…)" and "`…`" (also within double
// quotes) are parts of their own, and the text around them stays one part. Quotes, backslashes and
// comments are honoured as the shell honours them: a separator inside quotes does not split. Redirections
// ("2>&1", "&>f", ">|f") are not separators. Each part is trimmed, leading grouping words and keywords
// ("{", "!", "then", "do", …) are dropped, and empty parts are left out.
std::vector<std::string> command_parts(std::string_view command);

// The same, and for each part the index of the part whose output it reads through a pipe ("|" or "|&"),
// or -1.
std::vector<std::string> command_parts(std::string_view command, std::vector<long>& fed_by);

// One redirection of a simple command: its operator (">", ">>", "2>", "&>", "<", "<<<", "<<", ">&", …
// without the descriptor) and its target as the shell hands it over (quotes removed).
struct Redirect {
    std::string op;
    std::string target;
};

// A simple command without its redirections and its comment: `bare` is the text as typed with those
// taken out (and the blanks before them), `changed` tells whether anything was taken out.
struct PartShape {
    std::string bare;
    std::vector<Redirect> redirects;
    bool changed = false;
};
PartShape part_shape(std::string_view part);

// The text with every run of Unicode white space turned into one blank, and none at either end.
std::string collapse_white_space(std::string_view s);

// The text split at runs of Unicode white space; empty pieces at either end are dropped.
std::vector<std::string> split_white_space(std::string_view s);

// The words of one simple command as the shell hands them over: quotes and backslashes removed, $'…' with
// its escapes decoded. Text the shell could not parse (an open quote) is split at white space instead.
std::vector<std::string> shell_words(std::string_view part);

} // namespace velmora::guard
