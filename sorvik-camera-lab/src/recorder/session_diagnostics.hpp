#pragma once
// What one recorded session's event log (with its frames folder and video)
// says about page locking, triggers, hand tracking, optics and the side
// camera, with the findings and fixes derived from it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// Ordered by key bytes; looked up by views.
using CountMap = std::map<std::string, std::uint64_t, std::less<>>;

struct SessionDiagnostics {
  double duration_sec = 0;
  std::uint64_t total_events = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t anchors = 0;
  std::uint64_t reanchors = 0;
  std::uint64_t reanchors_3corner = 0;
  double max_reanchor_shift_px = 0;
  std::uint64_t auto_refinds = 0;
  bool focus_locked = false;
  std::uint64_t triggers_total = 0;
  CountMap triggers_by_id;
  std::uint64_t rapid_duplicate_triggers = 0;
  std::uint64_t rapid_adjacent_switches = 0;
  std::uint64_t accidental_corrections = 0;
  std::uint64_t multi_cell_bursts = 0;
  std::uint64_t border_oscillations = 0;
  CountMap confused_zone_pairs;
  std::uint64_t hand_samples = 0;
  double hand_latency_p50_ms = 0;
  double hand_latency_p95_ms = 0;
  CountMap active_finger_counts;
  std::uint64_t finger_switches = 0;
  std::uint64_t stillness_resets = 0;
  std::uint64_t shadow_gap_rejects = 0;
  double sharpness_min = 0;
  double sharpness_median = 0;
  double sharpness_max = 0;
  std::uint64_t blurry_optics_frames = 0;
  double shadow_gap_true_pct = 0;
  std::uint64_t low_conf_hand_frames = 0;
  std::uint64_t near_miss_events = 0;
  std::uint64_t fist_filtered_events = 0;
  CountMap missing_corner_counts;
  std::uint64_t side_cam_samples = 0;
  std::uint64_t side_cam_touch_count = 0;
  std::uint64_t side_cam_hover_veto_count = 0;
  std::uint64_t side_cam_disagree_count = 0;
  std::uint64_t side_cam_calibrations = 0;
  std::string side_cam_placement;
  double side_cam_z_median_mm = 0;
  std::uint64_t grades_count = 0;
  std::uint64_t voice_chats_count = 0;
  std::vector<std::string> detected_issues;
  std::vector<std::string> recommended_fixes;

  static constexpr const char* json_name = "SessionDiagnostics";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using D = SessionDiagnostics;
    return std::tuple{
        json_field("durationSec", &D::duration_sec),
        json_field("totalEvents", &D::total_events),
        json_field("totalFrames", &D::total_frames),
        json_field("videoBytes", &D::video_bytes),
        json_field("anchors", &D::anchors),
        json_field("reanchors", &D::reanchors),
        json_field("reanchors3corner", &D::reanchors_3corner),
        json_field("maxReanchorShiftPx", &D::max_reanchor_shift_px),
        json_field("autoRefinds", &D::auto_refinds),
        json_field("focusLocked", &D::focus_locked),
        json_field("triggersTotal", &D::triggers_total),
        json_field("triggersById", &D::triggers_by_id),
        json_field("rapidDuplicateTriggers", &D::rapid_duplicate_triggers),
        json_field_default("rapidAdjacentSwitches", &D::rapid_adjacent_switches),
        json_field_default("accidentalCorrections", &D::accidental_corrections),
        json_field_default("multiCellBursts", &D::multi_cell_bursts),
        json_field_default("borderOscillations", &D::border_oscillations),
        json_field_default("confusedZonePairs", &D::confused_zone_pairs),
        json_field("handSamples", &D::hand_samples),
        json_field("handLatencyP50Ms", &D::hand_latency_p50_ms),
        json_field("handLatencyP95Ms", &D::hand_latency_p95_ms),
        json_field("activeFingerCounts", &D::active_finger_counts),
        json_field("fingerSwitches", &D::finger_switches),
        json_field("stillnessResets", &D::stillness_resets),
        json_field("shadowGapRejects", &D::shadow_gap_rejects),
        json_field("sharpnessMin", &D::sharpness_min),
        json_field("sharpnessMedian", &D::sharpness_median),
        json_field("sharpnessMax", &D::sharpness_max),
        json_field_default("blurryOpticsFrames", &D::blurry_optics_frames),
        json_field_default("shadowGapTruePct", &D::shadow_gap_true_pct),
        json_field_default("lowConfHandFrames", &D::low_conf_hand_frames),
        json_field_default("nearMissEvents", &D::near_miss_events),
        json_field_default("fistFilteredEvents", &D::fist_filtered_events),
        json_field_default("missingCornerCounts", &D::missing_corner_counts),
        json_field_default("sideCamSamples", &D::side_cam_samples),
        json_field_default("sideCamTouchCount", &D::side_cam_touch_count),
        json_field_default("sideCamHoverVetoCount", &D::side_cam_hover_veto_count),
        json_field_default("sideCamDisagreeCount", &D::side_cam_disagree_count),
        json_field_default("sideCamCalibrations", &D::side_cam_calibrations),
        json_field_default("sideCamPlacement", &D::side_cam_placement),
        json_field_default("sideCamZMedianMm", &D::side_cam_z_median_mm),
        json_field("gradesCount", &D::grades_count),
        json_field("voiceChatsCount", &D::voice_chats_count),
        json_field("detectedIssues", &D::detected_issues),
        json_field_default("recommendedFixes", &D::recommended_fixes),
    };
  }
};

// Event logs are read up to this many bytes; later lines count for nothing.
inline constexpr std::size_t kMaxEventLogReadBytes = 72ull << 20;

// An event log's first kMaxEventLogReadBytes, ending after its last whole
// line when the read was cut; nothing when the log cannot be read.
std::optional<std::string> read_event_log(const std::filesystem::path& events_file);

// Calls fn with each line of the text (line feeds split, a carriage return
// before one dropped, a last line without one still a line).
template <typename Fn>
void for_each_log_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  }
}

// Whether a log line can name `text` as a JSON key or string: it appears as
// it is, or an escape in the line could spell it. Lines that cannot are
// skipped unparsed.
inline bool line_may_name(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos || line.find('\\') != std::string_view::npos;
}

// Never fails: what cannot be read counts as empty. No frames folder or no
// video path gives 0 frames or 0 video bytes.
SessionDiagnostics compute_diagnostics_from_file(
    const std::filesystem::path& events_file,
    const std::optional<std::filesystem::path>& frames_dir,
    const std::optional<std::filesystem::path>& video_file);

inline constexpr const char* kCleanSessionIssue =
    "Clean session (no major detection anomalies detected)";

}  // namespace sorvik::lab
