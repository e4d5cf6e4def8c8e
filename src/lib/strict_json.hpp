#pragma once
// The one strict JSON reader, for every JSON text the app reads itself (stored values and records, the
// bridge's lines, command texts): exactly one value with only JSON white space around it, repeated object
// keys reported (a plain DOM keeps a single value for them), a nesting limit, and the fault described with
// its line and column ("expected value at line 1 column 1").
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace velmora::strict_json {

// Deepest nesting of arrays and objects that is read.
inline constexpr int kMaxDepth = 128;

// Whether v holds arrays and objects nested more than `limit` levels deep ([] is one level, a scalar none).
// Walks without recursion, so it can be asked of any value; the readers at the boundary refuse such values
// before anything copies, prints or compares them recursively.
bool nested_deeper_than(const json& v, int limit = kMaxDepth);

// What the value holds for a key given twice in one object.
enum class RepeatedKeys {
    LastWins, // one member, with the last value (what a browser's JSON.parse keeps)
    KeepBoth, // the repeat stays as a second member, so the record reader reports "duplicate field `…`"
};

// What a lone surrogate escape ("\ud83d" without its other half) does: fail the read, or read as U+FFFD.
enum class LoneSurrogates { Refuse, Replace };

struct Duplicate {
    size_t object = 0; // the object that repeats the key: 0 is the outermost value, others as they were met
    std::string key;

    bool at_top() const { return object == 0; }
};

struct Parsed {
    json value;
    // Every repeated key, in the order of the text.
    std::vector<Duplicate> duplicates;

    bool has_duplicate_key_at(const json::json_pointer& where) const;
    bool has_duplicate_key_at_top() const { return has_duplicate_key_at(json::json_pointer()); }

    // Where the objects with repeated keys stand: one step per container on their way from the outermost
    // value, shared between them, so that many repeats under long names cost no more than the text.
    struct Paths {
        std::vector<bool> repeats; // per step: whether its object repeats a key
        std::map<std::pair<size_t, std::string>, size_t> children; // (step, name or index) → step
    } paths;

    // With LoneSurrogates::Replace: the string values that begin or end with a lone surrogate escape (read as
    // U+FFFD), with that escape's code unit (0: none at that edge), so that a caller can join the halves of
    // one character that came in two texts.
    struct CutString {
        json::json_pointer where;
        char16_t first = 0;
        char16_t last = 0;
    };
    std::vector<CutString> cut_strings;
};

// Parses text as one JSON value. The error is the reader's description of the fault followed by
// " at line {} column {}" (line and column counted in bytes, from 1).
Result<Parsed> parse(std::string_view text, RepeatedKeys repeated = RepeatedKeys::LastWins,
                     LoneSurrogates lone = LoneSurrogates::Refuse);

// " at line {} column {}" for the byte at index (at or past the end: the column after the last byte), the
// position suffix of the texts above, for callers that report a fault of their own in the same form.
std::string position_suffix(std::string_view text, size_t index);

} // namespace velmora::strict_json
