#pragma once
// Strict JSON reading for stored values and command texts: exactly one value with only JSON white space
// around it, duplicate object keys reported (nlohmann keeps a single value for a repeated key), a nesting
// limit, and the fault described with its line and column ("expected value at line 1 column 1").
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

struct Parsed {
    json value;
    // The objects in which some key was given more than once, by their position in `value`.
    std::vector<json::json_pointer> duplicate_key_objects;

    bool has_duplicate_key_at(const json::json_pointer& where) const;
    bool has_duplicate_key_at_top() const { return has_duplicate_key_at(json::json_pointer()); }
};

// Parses text as one JSON value. The error is the reader's description of the fault followed by
// " at line {} column {}" (line and column counted in bytes, from 1).
Result<Parsed> parse(std::string_view text);

// " at line {} column {}" for the byte at index (at or past the end: the column after the last byte), the
// position suffix of the texts above, for callers that report a fault of their own in the same form.
std::string position_suffix(std::string_view text, size_t index);

} // namespace velmora::strict_json
