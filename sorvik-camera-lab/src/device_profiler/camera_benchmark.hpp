#pragma once
// The camera benchmark: one still frame of a printed A5 sheet measured for
// sharpness, contrast, brightness, glare, tags and page lock, the camera
// tiered and its profile record updated.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "server/http_types.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct AppState;
class DeviceProfilerHub;
struct CameraProfileRecord;

inline constexpr const char* kCameraBenchmarkCloudPath = "/api/v1/beta/cameras/benchmark";

struct CameraBenchmarkEndpointRequest {
  bool sync_to_cloud = false;
  std::optional<std::string> camera_key;
  std::string camera_name;
  std::string image_base64;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  double measured_fps = 0;
  std::optional<std::string> focus_capability;
  bool has_lidar = false;

  static constexpr const char* json_name = "CameraBenchmarkEndpointRequest";
  static constexpr auto json_fields() {
    using R = CameraBenchmarkEndpointRequest;
    return std::tuple{
        json_field_default("syncToCloud", &R::sync_to_cloud),
        json_field("cameraKey", &R::camera_key),
        json_field_default("cameraName", &R::camera_name),
        json_field_aliases("imageBase64", &R::image_base64, true, "frameBase64", "image_base64"),
        json_field("width", &R::width),
        json_field("height", &R::height),
        json_field_default("measuredFps", &R::measured_fps),
        json_field("focusCapability", &R::focus_capability),
        json_field_default("hasLidar", &R::has_lidar)};
  }
};

struct CameraBenchmarkEvaluation {
  std::string camera_key;
  std::string camera_name;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double measured_fps = 0;
  double cv_ms = 0;
  double sharpness_laplacian = 0;
  double optics_sharpness_var = 0;
  double glare_pct = 0;
  double contrast_score = 0;
  std::int32_t dynamic_range = 0;
  double mean_luma = 0;
  std::string focus_status;
  std::uint64_t tags_detected = 0;
  bool page_locked = false;
  std::uint64_t anchor_count = 0;
  std::uint64_t corner_count = 0;
  double reproj_err_mm = 0;
  std::string focus_capability;
  bool has_lidar = false;
  std::string compatibility_tier;
  std::string verdict_reason;
  std::string coaching_en;
  std::string coaching_vi;

  static constexpr auto json_fields() {
    using E = CameraBenchmarkEvaluation;
    return std::tuple{json_field("cameraKey", &E::camera_key),
                      json_field("cameraName", &E::camera_name),
                      json_field("width", &E::width),
                      json_field("height", &E::height),
                      json_field("measuredFps", &E::measured_fps),
                      json_field("cvMs", &E::cv_ms),
                      json_field("sharpnessLaplacian", &E::sharpness_laplacian),
                      json_field("opticsSharpnessVar", &E::optics_sharpness_var),
                      json_field("glarePct", &E::glare_pct),
                      json_field("contrastScore", &E::contrast_score),
                      json_field("dynamicRange", &E::dynamic_range),
                      json_field("meanLuma", &E::mean_luma),
                      json_field("focusStatus", &E::focus_status),
                      json_field("tagsDetected", &E::tags_detected),
                      json_field("pageLocked", &E::page_locked),
                      json_field("anchorCount", &E::anchor_count),
                      json_field("cornerCount", &E::corner_count),
                      json_field("reprojErrMm", &E::reproj_err_mm),
                      json_field("focusCapability", &E::focus_capability),
                      json_field("hasLidar", &E::has_lidar),
                      json_field("compatibilityTier", &E::compatibility_tier),
                      json_field("verdictReason", &E::verdict_reason),
                      json_field("coachingEn", &E::coaching_en),
                      json_field("coachingVi", &E::coaching_vi)};
  }
};

// Standard deviation of the 4-neighbour Laplacian and of the grey level
// (two decimals) and the mean grey level (one decimal), sampled inside a
// 1/12 margin about 480 times along the longer side. All 0 under 4 x 4.
struct GreyFrameStats {
  double sharpness = 0;
  double contrast = 0;
  double mean_luma = 0;
};
GreyFrameStats measure_grey_frame_stats(const std::uint8_t* grey, int width, int height);

struct CameraBenchmarkResult {
  CameraBenchmarkEvaluation evaluation;
  Json profile;  // the camera's record after the update, keys sorted
};

// The benchmark work, on a blocking worker: decode, measure, tier and file
// the result under the camera's record (saved).
Result<CameraBenchmarkResult> run_camera_benchmark(DeviceProfilerHub& hub,
                                                   const CameraBenchmarkEndpointRequest& request);

// POST /api/sorvik/desktop/cameras/benchmark
HttpResponse api_desktop_cameras_benchmark(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
