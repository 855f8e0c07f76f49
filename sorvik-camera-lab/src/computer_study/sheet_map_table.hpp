#pragma once
// The sheet-map table: each canonical sheet's document under the decimal text
// of its page tag, in the byte order of that text ("16" before "4").

#include <map>
#include <string>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

using SheetMapTable = std::map<std::string, Json, std::less<>>;

}  // namespace sorvik::lab
