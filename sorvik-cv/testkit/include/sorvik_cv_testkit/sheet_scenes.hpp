#pragma once
// Scripted sheet scenes for page-tracking tests and benchmarks: the tags of a
// printed sheet as an ideal detector would report them under a homography,
// and a hand-coloured cover over chosen tags of a page raster.

#include <cstdint>
#include <span>
#include <vector>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik_cv_testkit {

inline constexpr Rgb kSkin{214, 160, 132};

// Exact detections of `tags` seen through `h_mm_to_cam`: corners in the
// detector's order, upright (rot 0), Hamming 0, the given contrast.
std::vector<sorvik_cv::DetectedTag> ideal_detections(std::span<const TagPaint> tags,
                                                     const Homography& h_mm_to_cam,
                                                     std::int32_t contrast = 180);

// Paints a skin-coloured patch over each listed tag and its white margin, so
// that the detector no longer sees it.
void cover_tags(PageImage& page, std::span<const TagPaint> tags, std::span<const std::uint16_t> ids,
                Rgb colour = kSkin);

}  // namespace sorvik_cv_testkit
