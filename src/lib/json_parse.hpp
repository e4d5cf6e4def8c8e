#pragma once
// Parsing JSON text so that a key given twice in one object stays visible to the record readers:
// nlohmann's own parser keeps one value per key, so "duplicate field" could never be reported.
#include <string_view>

#include "lib/json.hpp"

namespace velmora {

// Like json::parse (throws json::parse_error), but a repeated key of an object is kept as a second member
// (the first one is what find() returns). RecordReader reports such a key as "duplicate field `{}`".
json parse_json_keeping_duplicates(std::string_view text);

} // namespace velmora
