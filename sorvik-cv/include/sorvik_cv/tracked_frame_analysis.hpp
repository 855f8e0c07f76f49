#pragma once
// Analysis of one overhead-camera frame of a stream: optics, tags and the page
// pose carried over from the stream's earlier frames by a caller-owned tracker.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/optics.hpp"
#include "sorvik_cv/pose_tracker.hpp"

namespace sorvik_cv {

struct TrackedFrameAnalysis {
  PageSolve page;
  std::vector<DetectedTag> tags;  // by id, then contrast descending
  std::string mode;
  double speed_px_s = 0;
  double shift_px = 0;
  std::uint32_t corner_count = 0;
  std::uint32_t anchor_count = 0;
  std::uint32_t anchors_known = 0;
  double confidence = 0;
  double reproj_err_mm = 0;  // camera pixels
  std::uint32_t coast_frames = 0;
  bool settling = false;
  bool frozen = false;
  OpticalMetrics optics;
  std::size_t width = 0;
  std::size_t height = 0;
};

// `dt_ms` is the time since the previous frame given to the same tracker. A
// frame too small or too short for detection finds no tags, so the tracker
// coasts or loses the sheet; nothing is reported as an error.
TrackedFrameAnalysis track_frame_rgba(PaperPoseTracker& tracker, std::span<const std::uint8_t> rgba,
                                      std::size_t width, std::size_t height, double dt_ms);

}  // namespace sorvik_cv
