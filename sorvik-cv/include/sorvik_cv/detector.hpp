#pragma once
// Tag detection in RGBA camera frames, the A5 sheet geometry, and the sheet
// constellation search that turns detected tags into a page homography.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

// ---- tag detection ----

struct DetectOptions {
  std::uint64_t min_side_px = 8;
  std::uint32_t threshold_offset = 5;  // clamped to 2..10 when used
  std::uint8_t max_hamming = 2;
  bool screen_mode = false;  // compress highlights (sheet shown on a glowing screen)
};

struct DetectedTag {
  std::uint16_t id = 0;
  std::string label;
  std::uint8_t rot = 0;
  bool mirrored = false;
  std::uint8_t hamming = 0;
  std::int32_t contrast = 0;
  Point2 center;
  std::array<Point2, 4> corners{};  // outer black-border corners, `order_corners_cw` order
  double area_px = 0;
};
void to_json(sorvik::Json& j, const DetectedTag& tag);
void to_json(sorvik::OrderedJson& j, const DetectedTag& tag);
void from_json(const sorvik::Json& j, DetectedTag& tag);

// Tags sorted by id, then by contrast descending. A frame under 24x24 or a
// buffer shorter than 4·width·height gives an empty list.
std::vector<DetectedTag> detect_april_tags(std::span<const std::uint8_t> rgba, std::size_t width,
                                           std::size_t height, const DetectOptions& options);

// false: the detector keeps to its baseline vector kernels even where the
// CPU has wider ones, which give the same bytes (a seam for tests).
void use_wide_detector_kernels_for_test(bool wide);

// What the detector's row kernels make of a frame, row-major, width·height
// bytes each: its grey levels (highlights squashed in screen mode) and its
// dark map (1 where a pixel is darker than its window's threshold), in which
// it looks for tags. Empty for a frame detect_april_tags refuses. For tests.
struct DetectorPlanes {
  std::vector<std::uint8_t> grey;
  std::vector<std::uint8_t> dark;
};
DetectorPlanes detector_planes_for_test(std::span<const std::uint8_t> rgba, std::size_t width,
                                        std::size_t height, const DetectOptions& options);

// Top-left, top-right, bottom-right, bottom-left for an upright square (y down).
std::array<Point2, 4> order_corners_cw(const std::array<Point2, 4>& points);

// Bilinear grey sample; 255 outside [0, width - 1) x [0, height - 1).
double sample_gray_bilinear(std::span<const std::uint8_t> gray, std::size_t width, std::size_t height, double x,
                            double y);

// Monotone-chain hull, clockwise on screen from the smallest x (then y),
// collinear points dropped; fewer than four points come back unchanged.
std::vector<Point2> convex_hull(std::vector<Point2> points);

// ---- sheet geometry ----

struct SheetRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The printed sheet in sheet millimetres. `strip_mm` (the colour strip) is
// carried for callers that pass it; the page solve does not use it.
struct SheetSpec {
  std::array<Point2, 4> corner_centers_mm{};  // corner-tag centres TL, TR, BR, BL
  SheetRect strip_mm;
  double width_mm = 0;
  double height_mm = 0;
};

// The A5 sheet: corner tags at (25, 17), (129, 17), (129, 193), (25, 193), strip
// (138.5, 30, 5.5, 150), page 148 x 210.
SheetSpec a5_sheet_spec();

struct AnchorSpec {
  Point2 center_mm;
  std::uint8_t bit = 0;  // slot 0..11
  double size_mm = 0;
  double weight = 0;
};

// Tokens, tones and unknown ids have none.
std::optional<AnchorSpec> anchor_spec_for_tag(std::uint16_t id, const SheetSpec& sheet);

// ---- sheet constellation and page homography ----

struct AnchorCandidate {
  Point2 center_mm;
  std::uint8_t bit = 0;
  double size_mm = 0;
  double weight = 0;
  const DetectedTag* tag = nullptr;
};

struct MatchedAnchor {
  DetectedTag tag;
  std::uint8_t bit = 0;
  Point2 center_mm;
  double weight = 0;
};

struct SheetConstellation {
  std::vector<MatchedAnchor> anchors;  // slot order
  std::array<std::optional<DetectedTag>, 4> corner_tags;
  std::uint32_t corner_count = 0;
  std::uint32_t anchor_count = 0;
  std::array<Point2, 4> corner_quad_cam{};
  Homography h_mm_to_cam{};
  Homography h_cam_to_mm{};
  double px_per_mm = 0;
  double reproj_err = 0;  // camera pixels
  double confidence = 0;
  double score = 0;
  std::optional<std::uint16_t> page_tag_id;
  bool projective = false;
  bool mirrored = false;
};

using SheetQuad = std::array<Point2, 4>;

std::optional<SheetConstellation> select_best_sheet_constellation(std::span<const DetectedTag> tags,
                                                                  const SheetSpec& sheet,
                                                                  const std::optional<SheetQuad>& previous,
                                                                  double frame_width, double frame_height);

std::optional<SheetConstellation> refine_hypothesis_constellation(
    const Homography& hypothesis, bool mirrored, std::uint8_t dominant_rot,
    std::span<const AnchorCandidate> candidates, const SheetSpec& sheet, const std::optional<SheetQuad>& previous,
    double frame_width, double frame_height);

double compute_lock_confidence(std::size_t anchor_count, std::span<const Point2> anchor_positions_mm,
                               double rms_px, double mean_contrast);
bool is_physically_valid_sheet_quad(const SheetQuad& quad, bool mirrored);
bool has_general_position_quad(std::span<const Point2> points);
double tag_min_max_edge_ratio(const DetectedTag& tag);
double full_page_center_and_visibility_bonus(double page_width_mm, double page_height_mm, const Homography& h,
                                             double frame_width, double frame_height);
double temporal_stickiness_bonus(const SheetQuad& quad, const std::optional<SheetQuad>& previous,
                                 double frame_width, double frame_height);

// The page record of one frame. `reproj_err_mm` holds camera pixels despite its name.
struct PageSolve {
  bool locked = false;
  bool estimated_4th = false;
  std::uint32_t corner_count = 0;
  std::uint32_t anchor_count = 0;
  double confidence = 0;
  double reproj_err_mm = 0;
  bool mirrored_suggested = false;
  double px_per_mm = 0;
  std::optional<std::uint16_t> page_tag_id;
  std::optional<std::uint16_t> fresh_page_tag_id;
  std::optional<Homography> h_mm_to_cam;
  std::optional<Homography> h_cam_to_mm;
  std::optional<SheetQuad> page_corners_cam;
};
void to_json(sorvik::Json& j, const PageSolve& page);
void to_json(sorvik::OrderedJson& j, const PageSolve& page);
void from_json(const sorvik::Json& j, PageSolve& page);

PageSolve solve_a5_page_homography_with_frame(std::span<const DetectedTag> tags, const SheetSpec& sheet,
                                              double frame_width, double frame_height);

}  // namespace sorvik_cv
