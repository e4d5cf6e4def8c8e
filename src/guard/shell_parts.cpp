/*
 * Cuts a shell line into the simple commands it would run, and takes one such command apart into
 * words and redirections. command_parts drives a Scanner, which follows quotes, separators and
 * substitutions and appends each part to a shared list, along with the index of the part that
 * pipes into it. shell_words removes the quoting with GLib's parser, after rewriting the dollar
 * quotes that parser lacks. part_shape separates redirections and comments from the command and
 * uses shell_words to unquote their targets. Nothing is expanded or run; unclosed quotes are read
 * up to the end of the text.
 */
#include "guard/shell_parts.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

namespace velmora::guard {

namespace {

// Unicode white space: GLib's space classes plus the two controls they leave out (VT and NEL).
bool is_white_space(gunichar c) {
    return c == 0x0B || c == 0x85 || g_unichar_isspace(c);
}

// Half-open byte range: end is one past the last byte.
struct Span {
    size_t begin, end;
};

// The byte ranges of the runs of non-white-space characters of s.
std::vector<Span> pieces_of(std::string_view s) {
    std::vector<Span> spans;
    const char* base = s.data();
    const char* p = base;
    const char* end = base + s.size();
    bool in_piece = false;
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        if (!next) next = end;
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        // For malformed bytes GLib returns values above the Unicode range, so they count as part
        // of a piece and never as a separator.
        const bool white = c < 0x110000 && is_white_space(c);
        if (white && in_piece) {
            spans.back().end = static_cast<size_t>(p - base);
            in_piece = false;
        } else if (!white && !in_piece) {
            // The end is provisional: it holds if the text stops inside the piece. " ab c" first
            // gets {1,5}, cut to {1,3} at the second blank, then {4,5}.
            spans.push_back({static_cast<size_t>(p - base), s.size()});
            in_piece = true;
        }
        p = next;
    }
    return spans;
}

// Words that open or close a compound command; the command after them is what runs.
bool is_leading_keyword(std::string_view w) {
    static constexpr std::array<std::string_view, 13> words = {
        "{", "}", "!", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "esac"};
    return std::find(words.begin(), words.end(), w) != words.end();
}

// The part trimmed and without its leading keywords; its inner spacing stays as typed, since permission
// patterns match it as written.
std::string clean_part(std::string_view raw) {
    const auto spans = pieces_of(raw);
    size_t k = 0;
    // Keywords can follow each other, so "then ! make  x" gives "make  x". A part of keywords
    // alone, such as "done", comes back empty and finish drops it.
    while (k < spans.size() && is_leading_keyword(raw.substr(spans[k].begin, spans[k].end - spans[k].begin)))
        ++k;
    if (k == spans.size()) return {};
    return std::string(raw.substr(spans[k].begin, spans.back().end - spans[k].begin));
}

// Bounds the recursion of nested substitutions, and with it the call stack used on a hostile or
// broken line.
constexpr int kMaxDepth = 16;

// One pass over s_, with i_ as the position shared by all the helpers; each of them leaves i_ just
// after what it consumed. The text behind s_ must outlive the scanner, while the parts are copies.
// fed_by_ may be null; otherwise it gets one entry for each part.
class Scanner {
  public:
    Scanner(std::string_view s, int depth, std::vector<std::string>& out, std::vector<long>* fed_by)
        : s_(s), depth_(depth), out_(out), fed_by_(fed_by) {}

    void run() { scan(false); }

  private:
    std::string_view s_;
    size_t i_ = 0;
    int depth_;
    std::vector<std::string>& out_;
    std::vector<long>* fed_by_;

    // Yields '\0' past the end, so callers can compare the next character without a bounds check.
    char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    // Both lists grow only here, which keeps their indexes in step.
    void push(std::string part, long fed_by) {
        out_.push_back(std::move(part));
        if (fed_by_) fed_by_->push_back(fed_by);
    }

    // Ends the current part; `piped` tells whether a pipe follows it. `feeder` is the part the next one
    // reads from (-1 for none).
    void finish(std::string& cur, long& feeder, bool piped = false) {
        auto part = clean_part(cur);
        long mine = -1;
        if (!part.empty()) {
            // The index is taken now and not when the part began, because substitutions inside it
            // have stored their own parts first. In "a $(x) | b", x is 0, a is 1, and b is fed by
            // 1.
            mine = static_cast<long>(out_.size());
            push(std::move(part), feeder);
        }
        feeder = piped ? mine : -1;
        cur.clear();
    }

    // Too deep to follow: the rest is one part that begins with the substitution, so it is never safe.
    void give_up(std::string& cur) {
        push(std::string(s_.substr(i_)), -1);
        cur.append(s_.substr(i_));
        // With i_ at the end, each enclosing scan of this scanner leaves its loop and finishes its
        // own part.
        i_ = s_.size();
    }

    // Scans parts until the end or, inside "$(", the closing parenthesis (consumed).
    void scan(bool in_substitution) {
        // All of this state is local, so a nested "$(" scan has its own current part, parenthesis
        // count and pipe, and the surrounding ones resume untouched.
        std::string cur;
        bool word_start = true;
        bool after_redirect = false;
        int parens = 0;
        long feeder = -1;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            // True just for the character directly after "<" or ">"; the cases for "&" and "|" use
            // it to tell an operator's second character from a separator.
            const bool was_redirect = after_redirect;
            after_redirect = false;
            switch (c) {
            case '\\':
                if (peek(1) == '\n') { // a line continuation joins the lines
                    i_ += 2;
                    continue;
                }
                // For a backslash at the very end, substr yields one character and i_ lands one
                // past the end, so the loops here must compare i_ with "<", not "!=".
                cur.append(s_.substr(i_, 2));
                i_ += 2;
                word_start = false;
                continue;
            case '\'':
                single_quoted(cur);
                word_start = false;
                continue;
            case '"':
                double_quoted(cur);
                word_start = false;
                continue;
            case '`':
                backticks(cur);
                word_start = false;
                continue;
            case '$':
                if (peek(1) == '(') {
                    substitution(cur);
                } else if (peek(1) == '\'') {
                    // ansi_quoted expects i_ on the quote, so the dollar sign is copied here
                    // first.
                    cur += '$';
                    ++i_;
                    ansi_quoted(cur);
                } else {
                    cur += '$';
                    ++i_;
                }
                word_start = false;
                continue;
            case '#':
                if (word_start) { // a comment runs to the end of the line
                    // The newline is left in place so that its own case ends the part. In "a#b"
                    // word_start is false and the "#" is ordinary text.
                    while (i_ < s_.size() && s_[i_] != '\n')
                        ++i_;
                    continue;
                }
                break;
            case '(':
                // Counts subshells so that their ")" is not taken for the end of "$(". In "$( (a);
                // b )" the first ")" brings the count back to 0 and the second one returns.
                ++parens;
                ++i_;
                finish(cur, feeder);
                word_start = true;
                continue;
            case ')':
                ++i_;
                finish(cur, feeder);
                word_start = true;
                if (parens > 0) {
                    --parens;
                    continue;
                }
                if (in_substitution) return;
                continue;
            case ';':
            case '\n':
                ++i_;
                finish(cur, feeder);
                word_start = true;
                continue;
            case '&':
                if (peek(1) == '&') {
                    i_ += 2;
                    finish(cur, feeder);
                } else if (was_redirect || peek(1) == '>') { // ">&2", "<&0", "&>file"
                    cur += c;
                    ++i_;
                } else {
                    ++i_;
                    finish(cur, feeder);
                }
                word_start = true;
                continue;
            case '|':
                if (was_redirect) { // ">|file" writes over a file
                    cur += c;
                    ++i_;
                } else {
                    // "||" joins commands without passing output, so it leaves no feeder, while
                    // "|" and "|&" do. Both two-character forms are consumed whole, otherwise
                    // their second character would be read as another separator.
                    const bool pipe = peek(1) != '|';
                    i_ += (peek(1) == '|' || peek(1) == '&') ? 2 : 1;
                    finish(cur, feeder, pipe);
                }
                word_start = true;
                continue;
            case '<':
            case '>':
                cur += c;
                ++i_;
                after_redirect = true;
                word_start = true;
                continue;
            case ' ':
            case '\t':
                cur += c;
                ++i_;
                word_start = true;
                continue;
            default:
                break;
            }
            cur += c;
            ++i_;
            word_start = false;
        }
        // The last part has no separator after it; this also stores the one left open by a "$("
        // that is never closed.
        finish(cur, feeder);
    }

    void single_quoted(std::string& cur) {
        // No escapes exist in single quotes, so the next quote closes them. Without one, the rest
        // of the text belongs to the quote.
        const size_t close = s_.find('\'', i_ + 1);
        const size_t end = close == std::string_view::npos ? s_.size() : close + 1;
        cur.append(s_.substr(i_, end - i_));
        i_ = end;
    }

    // $'…': a backslash escapes the next character, "\'" included.
    void ansi_quoted(std::string& cur) {
        cur += '\'';
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\'') {
            const size_t n = s_[i_] == '\\' ? 2 : 1;
            cur.append(s_.substr(i_, n));
            i_ += n;
        }
        if (i_ < s_.size()) {
            cur += '\'';
            ++i_;
        }
    }

    // "…": no separator splits it, but "$(…)" and "`…`" inside it still run.
    void double_quoted(std::string& cur) {
        cur += '"';
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            // An escaped quote, dollar sign or backtick is copied as a pair, so it neither closes
            // the string nor starts a substitution.
            if (s_[i_] == '\\') {
                cur.append(s_.substr(i_, 2));
                i_ += 2;
            } else if (s_[i_] == '$' && peek(1) == '(') {
                substitution(cur);
            } else if (s_[i_] == '`') {
                backticks(cur);
            } else {
                cur += s_[i_++];
            }
        }
        if (i_ < s_.size()) {
            cur += '"';
            ++i_;
        }
    }

    // "$(…)": its commands are parts of their own; its text stays in the surrounding part.
    void substitution(std::string& cur) {
        // Tested before i_ moves, so that the part give_up stores begins with the "$(" itself.
        if (depth_ >= kMaxDepth) return give_up(cur);
        const size_t start = i_;
        i_ += 2;
        ++depth_;
        // Advances the same i_ past the closing parenthesis. "echo $(date; id)" stores "date" and
        // "id" first, then the whole line when the outer scan finishes. depth_ is lowered again
        // afterwards, so substitutions side by side do not add up.
        scan(true);
        --depth_;
        cur.append(s_.substr(start, i_ - start));
    }

    // "`…`": the text up to the next unescaped backtick, with "\`", "\$" and "\\" unescaped, is a command
    // line of its own (so "\`…\`" inside it nests).
    void backticks(std::string& cur) {
        if (depth_ >= kMaxDepth) return give_up(cur);
        const size_t start = i_;
        ++i_;
        std::string inner;
        while (i_ < s_.size() && s_[i_] != '`') {
            if (s_[i_] == '\\' && i_ + 1 < s_.size() &&
                (s_[i_ + 1] == '`' || s_[i_ + 1] == '$' || s_[i_ + 1] == '\\')) {
                inner += s_[i_ + 1];
                i_ += 2;
            } else {
                inner += s_[i_++];
            }
        }
        if (i_ < s_.size()) ++i_;
        // Unescaping changed the text, so positions in s_ no longer apply and a second scanner
        // reads the copy, adding to the same lists. "echo `a \`b\``" has the inner line "a `b`"
        // and gives "b", "a `b`" and then the whole.
        Scanner(inner, depth_ + 1, out_, fed_by_).run();
        cur.append(s_.substr(start, i_ - start));
    }
};

} // namespace

std::vector<std::string> command_parts(std::string_view command) {
    std::vector<std::string> parts;
    Scanner(command, 0, parts, nullptr).run();
    return parts;
}

// fed_by ends up as long as the result and holds, for each part, the index of the part piped into
// it or -1: "a | b; c" gives -1, 0, -1. It is cleared first because the scanner only appends.
std::vector<std::string> command_parts(std::string_view command, std::vector<long>& fed_by) {
    std::vector<std::string> parts;
    fed_by.clear();
    Scanner(command, 0, parts, &fed_by).run();
    return parts;
}

// Leading and trailing white space vanish, since a blank is added only between pieces. Quotes have
// no meaning here, so spacing inside them collapses too.
std::string collapse_white_space(std::string_view s) {
    std::string out;
    for (const auto& sp : pieces_of(s)) {
        if (!out.empty()) out += ' ';
        out.append(s.substr(sp.begin, sp.end - sp.begin));
    }
    return out;
}

std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> pieces;
    for (const auto& sp : pieces_of(s))
        pieces.emplace_back(s.substr(sp.begin, sp.end - sp.begin));
    return pieces;
}

namespace {

// The text of a $'…' word from s[i] (after its opening quote) with its escapes decoded, into out as a
// plain single-quoted word; returns the index of its closing quote (or of the last character).
size_t ansi_c_quoted(std::string_view s, size_t i, std::string& out) {
    std::string text;
    bool cut = false; // bash ends the word at a decoded NUL
    // Reads at most `most` digits of the given base from i on and returns the value with the
    // number of digits used; a count of 0 means that nothing was consumed.
    const auto digits = [&](int base, size_t most) {
        unsigned long v = 0;
        size_t n = 0;
        while (n < most && i < s.size() && g_ascii_isxdigit(s[i]) &&
               (base == 16 || (s[i] >= '0' && s[i] < '0' + base))) {
            v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(g_ascii_xdigit_value(s[i]));
            ++i;
            ++n;
        }
        return std::pair{v, n};
    };
    // After a cut the loop still decodes, because it has to find the closing quote, but nothing
    // more is kept.
    const auto add = [&](std::string_view piece) {
        if (!cut) text.append(piece);
    };
    while (i < s.size() && s[i] != '\'') {
        const char c = s[i++];
        if (c != '\\' || i >= s.size()) {
            add(std::string_view(&c, 1));
            continue;
        }
        const char e = s[i++];
        static constexpr std::string_view simple = "abeEfnrtv\\'\"?";
        // Parallel to `simple`: the character at an index there decodes to the byte at the same
        // index here, so both must change together.
        static constexpr std::string_view decoded = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";
        if (const size_t at = simple.find(e); at != std::string_view::npos) {
            add(decoded.substr(at, 1));
        } else if (e >= '0' && e <= '7') {
            // Steps back so that e counts as the first of up to three octal digits: "\101" gives
            // 65, the letter A.
            --i;
            const auto [v, n] = digits(8, 3);
            cut = cut || v == 0;
            const char byte = static_cast<char>(v & 0xff);
            add(std::string_view(&byte, 1));
        } else if (e == 'x' || e == 'u' || e == 'U') {
            const auto [v, n] = digits(16, e == 'x' ? 2 : e == 'u' ? 4 : 8);
            // Without digits after it the escape stays as typed. Further down, a code point of
            // 0x110000 or more adds nothing.
            if (n == 0) {
                add(std::string{'\\', e});
            } else if (v == 0) {
                cut = true;
            } else if (e == 'x') {
                const char byte = static_cast<char>(v);
                add(std::string_view(&byte, 1));
            } else if (v < 0x110000) {
                char utf8[6];
                const auto len = g_unichar_to_utf8(static_cast<gunichar>(v), utf8);
                add(std::string_view(utf8, static_cast<size_t>(len)));
            }
        } else if (e == 'c' && i < s.size()) {
            // Keeps the low five bits: "\cA" turns 0x41 into 1, and "\c@" turns 0x40 into 0, which
            // cuts the word.
            const char ctl = static_cast<char>(s[i++] & 0x1f);
            cut = cut || ctl == 0;
            add(std::string_view(&ctl, 1));
        } else {
            add(std::string{'\\', e});
        }
    }
    out += '\'';
    // A single-quoted word cannot hold its own quote, so each one closes the word, adds an escaped
    // quote and opens it again: $'it\'s' becomes 'it'\''s'.
    for (const char c : text)
        out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    out += '\'';
    return i < s.size() ? i : s.size() - 1;
}

// GLib's parser knows neither $'…' nor $"…": the first becomes the single-quoted word it stands for, the
// second a double-quoted one.
std::string plain_dollar_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char quote = '\0';
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Comes before the backslash test because a backslash is literal inside single quotes.
        // Double quotes are tested after it, since there it can escape the closing quote.
        if (quote == '\'') {
            out += c;
            if (c == '\'') quote = '\0';
        } else if (c == '\\' && i + 1 < s.size()) {
            out += c;
            out += s[++i];
        } else if (quote == '"') {
            out += c;
            if (c == '"') quote = '\0';
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
            // The returned index is that of the closing quote, which the loop's ++i then steps
            // over.
            i = ansi_c_quoted(s, i + 2, out);
        } else if (c != '$' || i + 1 == s.size() || s[i + 1] != '"') {
            // Drops only a dollar sign right before a double quote; the quote itself is handled on
            // the next turn, so $"hi" becomes "hi".
            out += c;
        }
    }
    return out;
}

} // namespace

std::vector<std::string> shell_words(std::string_view part) {
    const std::string text =
        part.find('$') == std::string_view::npos ? std::string(part) : plain_dollar_quotes(part);
    gint argc = 0;
    gchar** argv = nullptr;
    // GLib takes a C string and would stop at a NUL, and it fails on unclosed quotes or text
    // without words. Such a part is split at white space instead with its quotes kept: "echo 'a b"
    // gives "echo", "'a" and "b".
    if (!text.empty() && text.find('\0') == std::string::npos &&
        g_shell_parse_argv(text.c_str(), &argc, &argv, nullptr)) {
        std::vector<std::string> words(argv, argv + argc);
        g_strfreev(argv);
        return words;
    }
    return split_white_space(part);
}

namespace {

// Narrower than is_white_space: other Unicode spaces stay inside a word here.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
bool is_redirect_char(char c) {
    return c == '<' || c == '>';
}

// The end of the quoted or escaped piece that begins at s[i] (a quote, "$'" or a backslash), or i + 1.
size_t skip_quoted(std::string_view s, size_t i) {
    const char c = s[i];
    if (c == '\\') return std::min(s.size(), i + 2);
    if (c == '\'') {
        const size_t close = s.find('\'', i + 1);
        return close == std::string_view::npos ? s.size() : close + 1;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
        size_t j = i + 2;
        while (j < s.size() && s[j] != '\'')
            j += s[j] == '\\' ? 2 : 1;
        return std::min(s.size(), j + 1);
    }
    if (c == '"') {
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"')
            j += s[j] == '\\' ? 2 : 1;
        return std::min(s.size(), j + 1);
    }
    return i + 1;
}

} // namespace

// Copies the part into `bare` without its redirections and comments, and lists the redirections in
// order. For "sort <in 2>err", `bare` ends as "sort", with "<" to "in" and ">" to "err"; the "2"
// is copied first and taken back once the ">" shows that it was a descriptor.
PartShape part_shape(std::string_view part) {
    PartShape shape;
    std::string& bare = shape.bare;
    bare.reserve(part.size());
    size_t word_start = std::string_view::npos; // where the word being read began in `bare`
    bool only_digits = true;
    size_t i = 0;
    const auto drop_blanks = [&] {
        while (!bare.empty() && is_blank(bare.back()))
            bare.pop_back();
    };
    while (i < part.size()) {
        const char c = part[i];
        if (is_blank(c)) {
            bare += c;
            ++i;
            word_start = std::string_view::npos;
            continue;
        }
        const bool at_word_start = word_start == std::string_view::npos;
        if (c == '#' && at_word_start) { // a comment runs to the end of the line
            shape.changed = true;
            const size_t eol = part.find('\n', i);
            drop_blanks();
            // Stops at the newline, not after it, so the text of the next line is still read and
            // stays separated by a blank.
            i = eol == std::string_view::npos ? part.size() : eol;
            continue;
        }
        const bool amp_redirect = c == '&' && i + 1 < part.size() && part[i + 1] == '>';
        if (is_redirect_char(c) || amp_redirect) {
            // Digits just before it name the descriptor ("2>x"); any other word ends here ("a>b").
            if (!at_word_start && only_digits) bare.resize(word_start);
            drop_blanks();
            shape.changed = true;
            Redirect r;
            size_t j = i;
            // Three characters cover the longest operators read here, such as "&>>" and "<<<"; the
            // dash of "<<-" is added separately below.
            while (j < part.size() && (is_redirect_char(part[j]) || part[j] == '&' || part[j] == '|') &&
                   r.op.size() < 3)
                r.op += part[j++];
            if (r.op.starts_with("<<") && r.op != "<<<" && j < part.size() && part[j] == '-') r.op += part[j++];
            // Newlines are not skipped, so an operator at the end of a line gets an empty target
            // and not the first word of the next line.
            while (j < part.size() && (part[j] == ' ' || part[j] == '\t'))
                ++j;
            const size_t target = j;
            // Quoted pieces are skipped whole, so blanks and "<" or ">" inside them do not end the
            // target: >"a b" has the target a b once shell_words has unquoted it.
            while (j < part.size() && !is_blank(part[j]) && !is_redirect_char(part[j]))
                j = skip_quoted(part, j);
            const auto raw = part.substr(target, j - target);
            const auto words = raw.empty() ? std::vector<std::string>{} : shell_words(raw);
            r.target = words.empty() ? std::string(raw) : words.front();
            shape.redirects.push_back(std::move(r));
            i = j;
            word_start = std::string_view::npos;
            only_digits = true;
            continue;
        }
        if (at_word_start) {
            word_start = bare.size();
            only_digits = true;
        }
        only_digits = only_digits && c >= '0' && c <= '9';
        const size_t next = skip_quoted(part, i);
        bare.append(part.substr(i, next - i));
        i = next;
    }
    // A part without redirection or comment keeps its trailing blanks, so `bare` then equals the
    // input byte for byte.
    if (shape.changed) drop_blanks();
    return shape;
}

} // namespace velmora::guard
