#pragma once
// Follows one printed A5 sheet through the frames of one camera: turns each
// frame's sheet reading into a steady page pose, confirms far jumps before it
// follows them, holds still while the anchors do not move, rebuilds the page
// from the anchors a hand leaves visible, and coasts briefly when the sheet
// disappears.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/homography.hpp"

namespace sorvik_cv {

// Anchor slots: 0..3 the corner tags TL, TR, BR, BL, 4 any page tag, 5..11 the
// side anchors (the numbering of `anchor_spec_for_tag`).
inline constexpr std::size_t kAnchorSlotCount = 12;

struct PublishedPose {
  Homography h_mm_to_cam{};
  std::optional<Homography> h_cam_to_mm;
};

// The result of one tracking step.
struct PaperPoseUpdate {
  PageSolve page;
  std::string mode;  // "4-corner", "multi-anchor", "3-corner-affine", "2-corner-sim",
                     // "1-corner-sim", "coast", "lost"
  double speed_px_s = 0;
  double shift_px = 0;
  std::uint32_t corner_count = 0;
  std::uint32_t anchor_count = 0;
  std::uint32_t anchors_known = 0;
  double confidence = 0;
  double reproj_err_mm = 0;  // camera pixels, like the page record's
  std::uint32_t coast_frames = 0;
  bool settling = false;
  bool frozen = false;
};

// Plain data: one per camera stream, fed that stream's frames in order. Callers
// that share one between threads guard it themselves.
struct PaperPoseTracker {
  // Corner-tag centres (TL, TR, BR, BL, camera px) and sheet-to-camera map of
  // the last accepted reading; the reconstructions move these.
  std::optional<SheetQuad> reference_corners;
  std::optional<Homography> reference_homography;
  // Per slot, that slot's tag corners when the slot was last recorded.
  std::array<std::optional<SheetQuad>, kAnchorSlotCount> anchor_baselines{};
  std::optional<PublishedPose> published_pose;
  SheetQuad smoothed_corners{};  // the published pose is fitted to these
  double settle_ms = 0;
  double last_reproj_err_mm = 0;
  std::optional<std::uint16_t> page_tag_id;
  std::uint32_t coast_frames = 0;
  std::uint16_t seen_slots = 0;
  std::uint16_t full_lock_frames = 0;
  std::uint16_t validated_slots = 0;
  bool locked = false;
  bool mirrored = false;
  std::uint8_t jump_frames = 0;

  // One frame: its detected tags, the sheet geometry, the time since the
  // previous frame and the frame size in pixels. Never fails.
  PaperPoseUpdate update_with_frame(std::span<const DetectedTag> tags, const SheetSpec& sheet,
                                    double dt_ms, double width, double height);
};

// ---- reconstruction from the anchors still visible ----

struct ReconstructedCorners {
  SheetQuad corners{};  // TL, TR, BR, BL, camera px
  double confidence = 0;
};

// Larger than 600 px² and strictly convex (every turn above 1 or every turn below -1).
bool is_valid_quad(const SheetQuad& quad);

// Some four anchors whose sheet positions form no thin triangle.
bool anchors_have_general_position_quad(std::span<const MatchedAnchor> anchors);

// The reference corners carried along by the affine map of the widest anchor triangle.
std::optional<SheetQuad> reconstruct_3_anchor_affine(const PaperPoseTracker& tracker,
                                                     std::span<const MatchedAnchor> anchors);

// The reference corners carried along by the best similarity through two visible tags.
std::optional<ReconstructedCorners> reconstruct_2_anchor_similarity_multi(
    const PaperPoseTracker& tracker, std::span<const DetectedTag> tags, const SheetSpec& sheet);

// The reference corners carried along by the similarity between one visible
// tag and the quad last recorded for its slot.
std::optional<ReconstructedCorners> reconstruct_1_anchor_similarity(
    const PaperPoseTracker& tracker, std::span<const DetectedTag> tags);

}  // namespace sorvik_cv
