#pragma once
// JSON text as the pages receive it: compact, keys in order, UTF-8 kept as it is and invalid UTF-8 replaced
// by U+FFFD. JsonWriter writes that text piece by piece, so a large listing goes from its rows to the text
// without building (and freeing) a JSON value first.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/json.hpp"

namespace velmora {

// The text of a value: what a reply or an event payload is on its way to a page.
std::string json_text(const json& v);

// Writes the same bytes as json_text() of the value that the same calls would have built.
class JsonWriter {
public:
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& key(std::string_view k);

    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b);
    JsonWriter& value(double d); // not finite: null, as json_text writes it
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    JsonWriter& value(I i) {
        if constexpr (std::is_signed_v<I>)
            return integer(static_cast<int64_t>(i));
        else
            return unsigned_integer(static_cast<uint64_t>(i));
    }
    template <class T> JsonWriter& value(const std::optional<T>& v) { return v ? value(*v) : null(); }
    JsonWriter& null();
    // A whole value (a stored JSON document, say), written as json_text writes it.
    JsonWriter& json_value(const json& v);

    template <class V> JsonWriter& field(std::string_view k, const V& v) {
        key(k);
        return value(v);
    }

    void reserve(size_t bytes) { out_.reserve(bytes); }
    std::string take() && { return std::move(out_); }

private:
    JsonWriter& integer(int64_t i);
    JsonWriter& unsigned_integer(uint64_t u);
    void next(); // the comma before every element but a container's first, and none after a key
    void string(std::string_view s);

    std::string out_;
    std::vector<bool> first_; // per open container: nothing written in it yet
    bool after_key_ = false;
};

// A command's successful reply: a JSON value, or the text of one written straight from rows. Either way the
// page receives the same text.
class JsonReply {
public:
    JsonReply(json value) : v_(std::move(value)) {}
    JsonReply(JsonWriter&& w) : v_(Text{std::move(w).take()}) {}
    // No reply at all: the call stays unanswered, for a command whose success ends the process (a restart).
    static JsonReply unanswered() { return JsonReply(Unanswered{}); }

    bool is_unanswered() const { return std::holds_alternative<Unanswered>(v_); }
    bool is_text() const { return std::holds_alternative<Text>(v_); }
    // The text for the page; a value is written here, on the thread that calls this.
    std::string into_text() &&;
    // The value; a text is read back (for callers inside the process, such as the tests).
    json value() const;
    operator json() const { return value(); }

private:
    struct Text {
        std::string text;
    };
    struct Unanswered {};
    explicit JsonReply(Unanswered u) : v_(u) {}
    std::variant<json, Text, Unanswered> v_;
};

} // namespace velmora
