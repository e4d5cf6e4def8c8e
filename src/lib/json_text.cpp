/*
 * Makes JSON text in two ways: json_text() serializes a finished value, while JsonWriter appends
 * to out_ as it is called. Whatever starts an element calls next() first, which settles the comma
 * from first_ and after_key_. The caller must match begin with end calls and give each key one
 * value, as the writer checks neither. JsonReply holds either form and converts on demand.
 */
#include "lib/json_text.hpp"

#include <glib.h>

#include <charconv>
#include <cmath>

namespace velmora {

// The -1 means no indentation and false leaves non-ASCII text unescaped; without the replace
// handler, dump() throws on invalid UTF-8.
std::string json_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// For {"a":1,"b":2}, key a finds first_ true and clears it, the value 1 only resets after_key_,
// and key b gets the comma.
void JsonWriter::next() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (first_.back())
        first_.back() = false;
    else
        out_ += ',';
}

JsonWriter& JsonWriter::begin_array() {
    // Must run before the push, so that the comma is decided by the enclosing container.
    next();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_object() {
    next();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    next();
    string(k);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    next();
    string(s);
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    next();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(double d) {
    next();
    if (!std::isfinite(d)) {
        out_ += "null";
        return *this;
    }
    // the library's own shortest form ("1.0", "1e+16"), which std::to_chars does not write
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, end);
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t i) {
    next();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t u) {
    next();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::null() {
    next();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::json_value(const json& v) {
    next();
    out_ += json_text(v);
    return *this;
}

void JsonWriter::string(std::string_view s) {
    // Text that is not valid UTF-8 (or holds NUL, which the check refuses) is rare: the library writes it,
    // replacement characters and all.
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
        out_ += json_text(json(std::string(s)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    // Plain stretches are copied whole: for a"b the quote at 1 flushes a and moves run to 2, and b
    // follows after the loop.
    size_t run = 0; // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

std::string JsonReply::into_text() && {
    if (auto* t = std::get_if<Text>(&v_)) return std::move(t->text);
    // Tested before std::get, which throws when the variant holds another alternative.
    if (is_unanswered()) return "null";
    return json_text(std::get<json>(v_));
}

json JsonReply::value() const {
    if (const auto* t = std::get_if<Text>(&v_)) return json::parse(t->text);
    if (is_unanswered()) return nullptr;
    return std::get<json>(v_);
}

} // namespace velmora
