#pragma once
// The match pairs of a sheet's deck: curated rows for the travel, beginner
// and story sheets, numbered labels on the pencil sheet, otherwise hotspots
// that carry both a Vietnamese and an English label.

#include <cstdint>
#include <string>
#include <vector>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct StudyMatchPair {
  std::string pair_id;
  std::string left_text;
  std::string right_text;
  std::string speak_text;
};

// `hotspots` is the sheet map's array (anything else counts as empty). Pure;
// an unusable hotspot is skipped. Holds 0 to 5 pairs (4 on curated sheets).
std::vector<StudyMatchPair> build_match_pairs(std::uint32_t page_tag, const Json& hotspots);

}  // namespace sorvik::lab
