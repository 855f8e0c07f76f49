/*
 * Analyses one RGBA frame: light measurements first, then tags, then the page position, then the
 * pointer tip. Each stage feeds a later one, as the optics choose the tag detector's options, the
 * tags give the page homography, and the pointer search needs that homography. The result converts
 * to and from JSON through one shared field table.
 */
#include "sorvik_cv/frame_analysis.hpp"

#include <utility>

#include "grey_frame.hpp"
#include "paper_record_json.hpp"

namespace sorvik_cv {

namespace {

// Adds no data, just the name and field table behind the three conversions below; a new member
// needs an entry here to take part in them.
struct FrameAnalysisView : FrameAnalysis {
  static constexpr const char* json_name = "FrameAnalysis";
  static constexpr auto json_fields() {
    using T = FrameAnalysis;
    return std::tuple{sorvik::json_field("width", &T::width),   sorvik::json_field("height", &T::height),
                      sorvik::json_field("tags", &T::tags),     sorvik::json_field("page", &T::page),
                      sorvik::json_field("optics", &T::optics), sorvik::json_field("pointer", &T::pointer)};
  }
};

}  // namespace

void to_json(sorvik::Json& j, const FrameAnalysis& a) { paper_json::write<FrameAnalysisView>(j, a); }
void to_json(sorvik::OrderedJson& j, const FrameAnalysis& a) { paper_json::write<FrameAnalysisView>(j, a); }
void from_json(const sorvik::Json& j, FrameAnalysis& a) { paper_json::read<FrameAnalysisView>(j, a); }

DetectOptions detect_options_for_optics(const OpticalMetrics& optics) {
  DetectOptions options;  // min side 8, offset 5, Hamming 2
  // Needs the screen flag plus one sign of glare: with little clipping, brightness 205 is enough
  // and 204 is not.
  if (optics.emissive_screen_likely && (optics.highlight_clip_pct >= 10.0 || optics.center_brightness > 204)) {
    options.threshold_offset = 9;
    options.screen_mode = true;
  }
  return options;
}

// Dividing the buffer size instead of multiplying the sides avoids overflow. A 640 x 480 frame
// needs 1228800 bytes; one byte fewer gives 307199 / 640 = 479 rows and so the defaults.
detail::OpticsAndTags detail::optics_and_tags(std::span<const std::uint8_t> rgba, std::size_t width,
                                              std::size_t height) {
  // Too few pixels for either: both give their defaults.
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return {};
  Plane<std::uint8_t> grey = grey_plane(rgba, width, height);
  OpticsAndTags out;
  out.optics = measure_optical_metrics_in(rgba, grey, width, height);
  out.tags = detect_april_tags_in(grey, width, height, detect_options_for_optics(out.optics));
  return out;
}

FrameAnalysis analyze_frame_rgba(std::span<const std::uint8_t> rgba, std::size_t width, std::size_t height) {
  FrameAnalysis a;
  a.width = width;
  a.height = height;
  detail::OpticsAndTags looks = detail::optics_and_tags(rgba, width, height);
  a.optics = std::move(looks.optics);
  a.tags = std::move(looks.tags);
  a.page = solve_a5_page_homography_with_frame(a.tags, a5_sheet_spec(), static_cast<double>(width),
                                               static_cast<double>(height));
  // Without a homography there are no page millimetres to place a tip in, so the pointer stays
  // unset.
  if (a.page.h_mm_to_cam) a.pointer = detect_teal_pointer_tip(rgba, width, height, *a.page.h_mm_to_cam);
  return a;
}

}  // namespace sorvik_cv
