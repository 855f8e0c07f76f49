#pragma once
// Light header for declarations: JSON types without the full library.

#include <nlohmann/json_fwd.hpp>

namespace sorvik {
using Json = nlohmann::json;                // free values: keys in ascending byte order
using OrderedJson = nlohmann::ordered_json; // declared-order records (output only)
}  // namespace sorvik
