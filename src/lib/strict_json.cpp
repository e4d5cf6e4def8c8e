#include "lib/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velmora::strict_json {

bool Parsed::has_duplicate_key_at(const json::json_pointer& where) const {
    return std::find(duplicate_key_objects.begin(), duplicate_key_objects.end(), where) !=
           duplicate_key_objects.end();
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the parse stood when it failed: the open containers, innermost last.
struct Frame {
    bool object = false;
    size_t count = 0;        // elements (arrays) or keys (objects) read so far
    std::string key;         // the current member's key (objects)
    std::set<std::string> keys;
};

struct TooDeep {};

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

std::string describe_failure(std::string_view text, const json::parse_error& e, const std::vector<Frame>& stack) {
    const std::string msg = e.what();
    const auto has = [&](std::string_view s) { return msg.find(s) != std::string::npos; };
    // nlohmann counts the bytes read, the faulty one included.
    size_t index = e.byte == 0 ? 0 : e.byte - 1;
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

Result<Parsed> parse(std::string_view text) {
    Parsed out;
    std::vector<Frame> stack;
    auto pointer_of_stack = [&] {
        json::json_pointer p;
        // Every frame but the innermost names the child that holds the next one.
        for (size_t i = 0; i + 1 < stack.size(); ++i) {
            if (stack[i].object)
                p /= stack[i].key;
            else
                p /= stack[i].count;
        }
        return p;
    };
    auto after_element = [&] {
        if (!stack.empty() && !stack.back().object) ++stack.back().count;
    };
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) -> bool {
        switch (ev) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (static_cast<int>(stack.size()) >= kMaxDepth) throw TooDeep{};
            stack.push_back(Frame{ev == json::parse_event_t::object_start, 0, {}, {}});
            break;
        case json::parse_event_t::key: {
            Frame& f = stack.back();
            f.key = parsed.get<std::string>();
            ++f.count;
            if (!f.keys.insert(f.key).second) {
                auto p = pointer_of_stack();
                if (!out.has_duplicate_key_at(p)) out.duplicate_key_objects.push_back(p);
            }
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            stack.pop_back();
            after_element();
            break;
        case json::parse_event_t::value: after_element(); break;
        }
        return true;
    };
    try {
        out.value = json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const TooDeep&) {
        return err("recursion limit exceeded" + position_suffix(text, too_deep_index(text)));
    } catch (const json::parse_error& e) {
        return err(describe_failure(text, e, stack));
    }
    return out;
}

} // namespace velmora::strict_json
