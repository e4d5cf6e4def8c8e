#include "lib/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "lib/text.hpp"

namespace velmora::strict_json {

bool Parsed::has_duplicate_key_at(const json::json_pointer& where) const {
    if (paths.repeats.empty()) return false;
    std::vector<std::string> tokens;
    for (json::json_pointer p = where; !p.empty(); p.pop_back()) tokens.push_back(p.back());
    size_t step = 0;
    for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) {
        auto it = paths.children.find({step, *t});
        if (it == paths.children.end()) return false;
        step = it->second;
    }
    return paths.repeats[step];
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the parse stood when it failed: the open containers, innermost last.
struct Frame {
    bool object = false;
    size_t count = 0; // elements (arrays) or keys (objects) read so far
    std::string key;  // the current member's key (objects)
    std::optional<size_t> step; // its step in Parsed::paths, once a repeat inside needed one
};

} // namespace

bool nested_deeper_than(const json& v, int limit) {
    std::vector<std::pair<const json*, int>> todo{{&v, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (!node->is_structured()) continue;
        if (depth + 1 > limit) return true;
        for (const auto& child : *node)
            if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
    return false;
}

std::string position_suffix(std::string_view text, size_t index) {
    size_t upto = std::min(index + 1, text.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < upto; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return fmt::format(" at line {} column {}", line, upto - line_start);
}

namespace {

// The index just past the first JSON value of text, which is known to be well-formed.
size_t end_of_first_value(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_ws(text[i])) ++i;
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) return i + 1;
        } else if (depth == 0) {
            // A number or literal at the top: it runs until white space or a structural character.
            size_t j = i;
            while (j < text.size() && !is_ws(text[j]) && std::string_view("[]{},:\"").find(text[j]) == std::string_view::npos) ++j;
            return j;
        }
    }
    return text.size();
}

// The first byte of the token that holds the byte at `index`; the text before it is well-formed tokens.
size_t token_start(std::string_view text, size_t index) {
    size_t i = 0;
    while (i < text.size()) {
        if (is_ws(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        if (text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (std::string_view("[]{},:").find(text[i]) != std::string_view::npos) {
            ++i;
        } else {
            while (i < text.size() && !is_ws(text[i]) &&
                   std::string_view("[]{},:\"").find(text[i]) == std::string_view::npos)
                ++i;
        }
        if (index < i) return start;
    }
    return index;
}

// The index of the bracket that opens nesting level kMaxDepth + 1.
size_t too_deep_index(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// The index just past the first number of text (outside strings) that overflows a double.
size_t overflowing_number_end(std::string_view text) {
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i;
            while (j < text.size() && std::string_view("+-.eE0123456789").find(text[j]) != std::string_view::npos) ++j;
            std::string number(text.substr(i, j - i));
            if (std::isinf(c_strtod(number.c_str()))) return j;
            i = j - 1;
        }
    }
    return text.size();
}

// The failure as nlohmann reports it: its message and the count of bytes read, the faulty one included.
struct Failure {
    std::string message;
    size_t byte = 0;
    bool number_overflow = false;
};

std::string describe_failure(std::string_view text, const Failure& failure, const std::vector<Frame>& stack) {
    if (failure.number_overflow)
        return "number out of range" + position_suffix(text, overflowing_number_end(text) - 1);
    const std::string& msg = failure.message;
    const auto has = [&](std::string_view s) { return msg.find(s) != std::string::npos; };
    size_t index = failure.byte == 0 ? 0 : failure.byte - 1;
    const bool at_eof = index >= text.size();

    if (has("; expected end of input")) {
        size_t i = end_of_first_value(text);
        while (i < text.size() && is_ws(text[i])) ++i;
        return "trailing characters" + position_suffix(text, i);
    }

    const bool lexer_fault = has("invalid literal") || has("invalid number") || has("invalid string");

    if (at_eof) {
        std::string what;
        if (has("missing closing quote"))
            what = "EOF while parsing a string";
        else if (stack.empty())
            what = "EOF while parsing a value";
        else if (const Frame& top = stack.back(); !top.object)
            what = has("while parsing array") || top.count == 0 ? "EOF while parsing a list"
                                                               : "EOF while parsing a value";
        else if (has("while parsing object key"))
            what = top.count == 0 ? "EOF while parsing an object" : "EOF while parsing a value";
        else if (has("while parsing value"))
            what = "EOF while parsing a value";
        else
            what = "EOF while parsing an object";
        return what + position_suffix(text, text.size());
    }

    std::string what;
    size_t at = index;
    if (lexer_fault) {
        if (has("invalid literal")) {
            // The literal runs back from the faulty byte to white space or a structural character.
            const auto plain = [&](size_t i) {
                return !is_ws(text[i]) && std::string_view("[]{},:\"").find(text[i]) == std::string_view::npos;
            };
            size_t start = index > 0 && !plain(index) ? index - 1 : index;
            while (start > 0 && plain(start - 1)) --start;
            if (std::string_view("tfn").find(text[start]) != std::string_view::npos) {
                what = "expected ident";
            } else {
                what = "expected value";
                at = start;
            }
        }
        else if (has("invalid number"))
            what = "invalid number";
        else if (has("control character"))
            what = "control character (\\u0000-\\u001F) found while parsing a string";
        else if (has("surrogate U+D800..U+DBFF"))
            what = "lone leading surrogate in hex escape";
        else if (has("after backslash") || has("4 hex digits"))
            what = "invalid escape";
        else
            what = "invalid unicode code point";
    } else {
        // A complete token of the wrong kind: reported at its first character.
        at = token_start(text, index);
        const char c = at < text.size() ? text[at] : '\0';
        const Frame* top = stack.empty() ? nullptr : &stack.back();
        if (has("while parsing object separator"))
            what = "expected `:`";
        else if (has("while parsing object key"))
            what = c == '}' && top && top->count > 0 ? "trailing comma" : "key must be a string";
        else if (has("while parsing object"))
            what = "expected `,` or `}`";
        else if (has("while parsing array"))
            what = "expected `,` or `]`";
        else if (c == ']' && top && !top->object && top->count > 0)
            what = "trailing comma";
        else
            what = "expected value";
    }
    return what + position_suffix(text, at);
}

} // namespace

namespace {

// A surrogate escape without its other half, in the text: where its backslash stands, which string token
// (keys and values counted alike, in the order of the text) holds it, and whether it opens or closes it.
struct LoneEscape {
    size_t at = 0;
    size_t string = 0;
    char16_t unit = 0;
    bool first = false;
    bool last = false;
};

std::optional<char16_t> hex4(std::string_view t, size_t i) {
    if (i + 4 > t.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        const char c = t[k];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return static_cast<char16_t>(v);
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One pass over the text; malformed escapes are left for the parser to report.
std::vector<LoneEscape> lone_escapes(std::string_view t) {
    std::vector<LoneEscape> out;
    bool in_string = false;
    size_t strings = 0, opened = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
                opened = i + 1;
            }
            continue;
        }
        if (c == '"') {
            in_string = false;
            ++strings;
            continue;
        }
        if (c != '\\') continue;
        if (i + 1 >= t.size()) break;
        if (t[i + 1] != 'u') {
            ++i;
            continue;
        }
        const auto u = hex4(t, i + 2);
        if (!u || !(is_high(*u) || is_low(*u))) {
            ++i;
            continue;
        }
        if (is_high(*u) && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u')
            if (auto v = hex4(t, i + 8); v && is_low(*v)) {
                i += 11; // a whole pair
                continue;
            }
        out.push_back({i, strings, *u, i == opened, i + 6 < t.size() && t[i + 6] == '"'});
        i += 5;
    }
    return out;
}

// Builds the value through nlohmann's SAX interface, keeping the open containers as frames, so that repeated
// keys are seen (a DOM parser overwrites them) and a failure can be described by where it stands.
class Builder {
public:
    Builder(Parsed& out, RepeatedKeys repeated) : out_(out), repeated_(repeated) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) {
        note_cut(false);
        return put(std::move(v));
    }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(json::object(), true); }
    bool start_array(std::size_t) { return open(json::array(), false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        note_cut(true);
        Frame& f = frames_.back();
        ++f.count;
        f.key = k;
        auto& members = containers_.back()->get_ref<json::object_t&>();
        auto [it, added] = members.try_emplace(std::move(k)); // k is moved from only when it is added
        if (added) {
            slot_ = &it->second;
            return true;
        }
        const size_t object = step_of(frames_.size() - 1);
        out_.paths.repeats[object] = true;
        out_.duplicates.push_back({object, k});
        slot_ = repeated_ == RepeatedKeys::LastWins ? &it->second
                                                    : &members.append(std::move(k), nullptr)->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        Failure f;
        f.message = e.what();
        if (const auto* pe = dynamic_cast<const json::parse_error*>(&e))
            f.byte = pe->byte;
        else
            f.number_overflow = true; // the only other failure is a number too large for a double
        error_ = std::move(f);
        return false;
    }

    void set_lone(const std::vector<LoneEscape>* lone) { lone_ = lone; }

    const std::vector<Frame>& frames() const { return frames_; }
    bool too_deep() const { return too_deep_; }
    const std::optional<Failure>& error() const { return error_; }

private:
    // Called for each string token in the order of the text: records a value that opens or closes with a
    // lone escape, at the place it is about to take.
    void note_cut(bool is_key) {
        const size_t n = strings_++;
        if (!lone_) return;
        Parsed::CutString cut;
        for (; next_lone_ < lone_->size() && (*lone_)[next_lone_].string == n; ++next_lone_) {
            const LoneEscape& e = (*lone_)[next_lone_];
            if (e.first) cut.first = e.unit;
            if (e.last) cut.last = e.unit;
        }
        if (is_key || (cut.first == 0 && cut.last == 0)) return;
        for (const Frame& f : frames_) cut.where.push_back(f.object ? f.key : std::to_string(f.count));
        out_.cut_strings.push_back(std::move(cut));
    }

    json* place(json v) {
        if (containers_.empty()) {
            out_.value = std::move(v);
            return &out_.value;
        }
        json* top = containers_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    void after_element() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
    }
    bool put(json v) {
        place(std::move(v));
        after_element();
        return true;
    }
    bool open(json v, bool object) {
        if (static_cast<int>(frames_.size()) >= kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        containers_.push_back(place(std::move(v)));
        frames_.push_back(Frame{object, 0, {}});
        return true;
    }
    bool close() {
        containers_.pop_back();
        frames_.pop_back();
        after_element();
        return true;
    }
    // The step of the open container frames_[i] in out_.paths, made on first use: the frame before it names
    // the member or element that holds it.
    size_t step_of(size_t i) {
        if (frames_[i].step) return *frames_[i].step;
        // The outer steps first: the outermost value is step 0.
        const std::optional<size_t> parent_step = i > 0 ? std::optional(step_of(i - 1)) : std::nullopt;
        const size_t step = out_.paths.repeats.size();
        out_.paths.repeats.push_back(false);
        if (parent_step) {
            const Frame& parent = frames_[i - 1];
            out_.paths.children.emplace(
                std::pair(*parent_step, parent.object ? parent.key : std::to_string(parent.count)), step);
        }
        frames_[i].step = step;
        return step;
    }

    Parsed& out_;
    RepeatedKeys repeated_;
    std::vector<json*> containers_;
    std::vector<Frame> frames_;
    json* slot_ = nullptr;
    bool too_deep_ = false;
    std::optional<Failure> error_;
    const std::vector<LoneEscape>* lone_ = nullptr;
    size_t next_lone_ = 0;
    size_t strings_ = 0;
};

} // namespace

Result<Parsed> parse(std::string_view text, RepeatedKeys repeated, LoneSurrogates lone) {
    Parsed out;
    Builder builder(out, repeated);
    // Lone escapes read as "\ufffd", an escape of the same length, so positions in faults stay those of the text.
    std::vector<LoneEscape> escapes;
    std::string mended;
    if (lone == LoneSurrogates::Replace) {
        escapes = lone_escapes(text);
        if (!escapes.empty()) {
            mended.assign(text);
            for (const LoneEscape& e : escapes) mended.replace(e.at + 2, 4, "fffd");
            text = mended;
            builder.set_lone(&escapes);
        }
    }
    if (json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
        return out;
    if (builder.too_deep()) return err("recursion limit exceeded" + position_suffix(text, too_deep_index(text)));
    if (builder.error()) return err(describe_failure(text, *builder.error(), builder.frames()));
    return err("expected value" + position_suffix(text, 0));
}

} // namespace velmora::strict_json
