#pragma once
// One JSON type for the whole back end: replies keep their keys in insertion (field) order, and objects with
// many keys are still read in linear time (see json_object.hpp).
#include <nlohmann/json.hpp>

#include "lib/json_object.hpp"

namespace velmora {
using json = nlohmann::basic_json<IndexedOrderedMap>;
}
