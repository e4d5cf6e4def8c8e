#pragma once
// One JSON type for the whole back end: replies keep their keys in insertion (field) order.
#include <nlohmann/json.hpp>

namespace velmora {
using json = nlohmann::ordered_json;
}
