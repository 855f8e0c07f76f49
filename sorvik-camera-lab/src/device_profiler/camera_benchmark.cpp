/*
 * Measures one camera frame sent as base64 and files the outcome under that camera's profile. The
 * handler admits the request, runs the benchmark and, if asked, uploads the resulting profile. The
 * benchmark visits the profiler state twice: first to settle the camera's key and hints, and at
 * the end to merge the evaluation into the record and save it. Decoding, scaling and tag detection
 * run between the visits, so the slow work does not hold up the profiler. The record may change
 * meanwhile, which is why the second visit looks it up again by key.
 */
#include "device_profiler/camera_benchmark.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "device_profiler/camera_classify.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_client.hpp"
#include "offline_sync/cloud_post.hpp"
#include "server/app_state.hpp"
#include "server/busy_reply.hpp"
#include "server/escaping_failure.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/image.hpp"
#include "sorvik_cv/optics.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace {

namespace dp = device_profiler;

constexpr std::size_t kBenchmarkWriteMax = 120;
// Bounds the cost of the measurements: a larger frame is scaled down until neither side passes
// this.
constexpr int kMeasureSidePx = 1280;
constexpr std::chrono::seconds kCloudTimeout{30};
constexpr const char* kFallbackKey = "native:benchmarked_camera";

// What the first look at the profiler gives: where the result is filed and
// the hints the request leaves out.
struct ResolvedCamera {
  std::string key;
  std::string display_name;
  // Empty when neither the request nor a stored record says anything useful about focus.
  std::optional<std::string> focus_hint;
  bool lidar = false;
  // Zero means no hint, and the decoded frame's own size is used.
  std::int32_t width_hint = 0;
  std::int32_t height_hint = 0;
};

// Tries the most specific source first: the key given, the USB ids in the name, the name itself,
// and only then whichever camera the profiler knows. The result may hold text straight from the
// request, so resolve_camera cleans it before use.
std::string raw_camera_key(const DeviceProfilerInner& inner,
                           const CameraBenchmarkEndpointRequest& request,
                           const std::string& clean_name, const dp::UsbIds& ids) {
  if (request.camera_key) {
    std::string_view given = trim_unicode(*request.camera_key);
    if (!given.empty()) return std::string(given);
  }
  // Both ids are needed: 1234 and abcd give "usb:1234:abcd", while a lone id falls through to the
  // name.
  if (!ids.first.empty() && !ids.second.empty()) return "usb:" + ids.first + ":" + ids.second;
  // Once a name is given the choice ends in this block, so the fallbacks for a nameless request
  // are not reached.
  if (!clean_name.empty()) {
    if (auto key = inner.find_matching_key_by_name(dp::strip_trailing_vid_pid(clean_name)))
      return *key;
    return dp::build_camera_key(ids.first, ids.second, clean_name);
  }
  const auto connected = [&](const std::string& key) {
    auto it = inner.cameras.find(key);
    return it != inner.cameras.end() && it->second.currently_connected;
  };
  // An active camera counts here only while it is connected; a disconnected one is used near the
  // end, after every connected candidate has failed.
  if (inner.active_camera_key && connected(*inner.active_camera_key))
    return *inner.active_camera_key;
  if (!inner.native_cameras.empty() && !inner.native_cameras.front().camera_key.empty())
    return inner.native_cameras.front().camera_key;
  for (const auto& [key, record] : inner.cameras)
    if (record.currently_connected) return key;
  if (inner.active_camera_key && !inner.active_camera_key->empty()) return *inner.active_camera_key;
  return kFallbackKey;
}

// Fills each value from the request first, then from the stored record, then from a default. It
// returns copies, because the stored record must not be referred to once the with_inner call is
// over.
ResolvedCamera resolve_camera(const DeviceProfilerInner& inner,
                              const CameraBenchmarkEndpointRequest& request) {
  const std::string clean_name = sanitize_single_line(request.camera_name, 120);
  const dp::UsbIds ids = dp::parse_usb_vid_pid("", clean_name);
  ResolvedCamera out;
  // The cleaned key both finds the hints and files the result, so the two
  // never name different records.
  out.key = sanitize_single_line(raw_camera_key(inner, request, clean_name, ids), 128);
  // Stays null for a camera seen for the first time, so each use below tests it.
  const CameraProfileRecord* stored = nullptr;
  if (auto it = inner.cameras.find(out.key); it != inner.cameras.end()) stored = &it->second;
  if (!clean_name.empty())
    out.display_name = dp::strip_trailing_vid_pid(clean_name);
  else if (stored && !stored->camera_name.empty())
    out.display_name = stored->camera_name;
  out.display_name = sanitize_single_line(out.display_name, 120);
  if (out.display_name.empty()) out.display_name = "Camera";
  // A key can clean down to nothing. By now the display name is never empty, so a key can be built
  // from it.
  if (trim_unicode(out.key).empty()) {
    const dp::UsbIds name_ids = dp::parse_usb_vid_pid(out.display_name, out.display_name);
    out.key = dp::build_camera_key(name_ids.first, name_ids.second, out.display_name);
  }
  // A stored "unknown" is not passed on as a hint, which leaves the classifier to see that nothing
  // is known.
  if (request.focus_capability)
    out.focus_hint = *request.focus_capability;
  else if (stored && stored->focus_capability != "unknown")
    out.focus_hint = stored->focus_capability;
  // Either source is enough, so a request that leaves the flag false does not hide a sensor the
  // record already has.
  out.lidar = request.has_lidar || (stored && stored->has_lidar);
  // A width in the request is taken as it stands, even 0, and then the stored maximum is not used;
  // run_camera_benchmark ignores a hint that is not above 0. Height follows the same rule.
  if (request.width)
    out.width_hint = *request.width;
  else if (stored && stored->max_width > 0)
    out.width_hint = stored->max_width;
  if (request.height)
    out.height_hint = *request.height;
  else if (stored && stored->max_height > 0)
    out.height_hint = stored->max_height;
  return out;
}

double non_negative_rounded(double value, int places) {
  if (std::isnan(value) || value < 0) return 0;
  return round_half_away_or_zero(value, places);
}

double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0;
}

// Merges one evaluation into a record, new or old. Sizes and frame rate keep their maximum, the
// lidar flag once set stays set, lock rate and visible tags are running means, and the other
// figures take the latest sample.
void update_record(CameraProfileRecord& r, const CameraBenchmarkEvaluation& e,
                   std::pair<double, double> cv_percentiles, std::uint64_t now) {
  r.max_width = std::max(r.max_width, e.width);
  r.max_height = std::max(r.max_height, e.height);
  if (e.measured_fps > 0) {
    // std::max returns its first argument when a comparison with NaN fails, so a stored NaN would
    // otherwise never be replaced.
    r.max_fps = std::isnan(r.max_fps) ? e.measured_fps : std::max(r.max_fps, e.measured_fps);
    r.measured_fps = e.measured_fps;
  }
  // A frame that could not settle the focus type leaves the earlier finding in place.
  if (e.focus_capability != "unknown") {
    r.focus_capability = e.focus_capability;
    if (e.focus_capability == "continuous_autofocus") r.supports_continuous_af = true;
  }
  r.has_lidar = r.has_lidar || e.has_lidar;
  r.cv_ms_p50 = cv_percentiles.first;
  r.cv_ms_p95 = cv_percentiles.second;
  r.sharpness_laplacian = e.sharpness_laplacian;
  r.contrast_score = e.contrast_score;
  r.mean_luma = e.mean_luma;
  // Saturating, so the count cannot wrap to 0 and make the divisor n below zero.
  const std::uint64_t t = saturating_add(r.sample_count, 1);
  r.sample_count = t;
  // The lock rate is the mean of 100 for a locked page and 0 for an unlocked one.
  const double u = e.page_locked ? 100 : 0;
  if (!e.page_locked) r.tracking_drops = saturating_add(r.tracking_drops, 1);
  const auto tags = static_cast<double>(e.tags_detected);
  // The first sample sets both means directly, so nothing the fields held before enters the
  // average.
  if (t == 1) {
    r.anchor_lock_pct = u;
    r.avg_anchors_visible = tags;
  } else {
    const auto prior = static_cast<double>(t - 1), n = static_cast<double>(t);
    // Rebuilds the old total from the mean and the earlier count. With two samples at 50 and a
    // third that locks, (2 * 50 + 100) / 3 gives 66.7. The rounded value is what the next sample
    // builds on.
    r.anchor_lock_pct =
        round_half_away_or_zero(finite_or_zero((prior * r.anchor_lock_pct + u) / n), 1);
    r.avg_anchors_visible =
        round_half_away_or_zero(finite_or_zero((prior * r.avg_anchors_visible + tags) / n), 2);
  }
  // Without a lock there is no meaningful error, so the last good one is kept.
  if (e.page_locked && e.reproj_err_mm > 0) r.reproj_err_mm = e.reproj_err_mm;
  r.compatibility_tier = e.compatibility_tier;
  r.verdict_reason = e.verdict_reason;
  r.coaching_en = e.coaching_en;
  r.coaching_vi = e.coaching_vi;
  r.updated_at = now;
}

// Fills in identity and capabilities only. The sample count, means, timings and image figures come
// from update_record, which both callers run straight afterwards.
CameraProfileRecord new_benchmarked_record(const CameraBenchmarkEvaluation& e,
                                           const CameraBenchmarkEndpointRequest& request) {
  CameraProfileRecord r;
  r.camera_key = e.camera_key;
  r.camera_name = e.camera_name;
  const dp::UsbIds ids = dp::parse_usb_vid_pid("", request.camera_name);
  r.usb_vendor_id = ids.first;
  r.usb_product_id = ids.second;
  r.manufacturer = dp::infer_vendor_name(ids.first).value_or("");
  r.transport_type =
      dp::classify_transport_type("", "", request.camera_name, ids.first, ids.second);
  r.position = "unspecified";
  r.focus_capability = e.focus_capability;
  r.supports_continuous_af = e.focus_capability == "continuous_autofocus";
  r.has_lidar = e.has_lidar;
  r.max_width = e.width;
  r.max_height = e.height;
  r.max_fps = r.measured_fps = e.measured_fps;
  // Depends on the transport type and the autofocus flag, so it has to follow their assignments.
  r.touch_precision_mode =
      dp::default_touch_precision_mode(e.has_lidar, r.transport_type, r.supports_continuous_af);
  r.reproj_err_mm = e.reproj_err_mm;
  r.compatibility_tier = e.compatibility_tier;
  r.verdict_reason = e.verdict_reason;
  r.coaching_en = e.coaching_en;
  r.coaching_vi = e.coaching_vi;
  return r;
}

// The cloud's receipt, or nothing when the upload could not be made or failed.
std::optional<Json> upload_benchmark(AppState& state, const Json& profile,
                                     const std::string& install_id, bool* synced) {
  *synced = false;
  if (!state.cloud_beta) return std::nullopt;
  // One copy serves both the checks and the request, so a settings change in between cannot pair
  // one address with another key.
  const CloudBetaConfig config = state.cloud_beta->get();
  // The key goes only to an https address the cloud parser accepts, through
  // the pinned public-only client.
  if (config.cloud_base_url.empty() || config.beta_ingest_key.empty() ||
      !parse_cloud_hub_base_url(config.cloud_base_url))
    return std::nullopt;
  auto reply = post_json_to_public_https(
      config.cloud_base_url + kCameraBenchmarkCloudPath, {{kBetaKeyHeader, config.beta_ingest_key}},
      dump_json(Json{{"camera", profile}, {"installId", install_id}}), kCloudTimeout,
      state.cloud_transport);
  // Only a 2xx status counts as delivered; any other outcome leaves synced false.
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  *synced = true;
  // From here the upload has succeeded, so an unreadable or malformed body loses the receipt but
  // synced stays true.
  if (!reply->body_read) return std::nullopt;
  auto parsed = parse_json_strict(reply->body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Computes the spread of a four-neighbour Laplacian as sharpness, the spread of the grey values as
// contrast, and their mean as brightness. The buffer must hold w * h bytes with no row padding. A
// frame under 4 pixels on either side gives the default stats.
GreyFrameStats measure_grey_frame_stats(const std::uint8_t* grey, int w, int h) {
  GreyFrameStats out;
  if (w < 4 || h < 4) return out;
  // Leaves out a twelfth at each edge, and at least one pixel so that every sampled point has all
  // four neighbours. A width of 1280 samples x from 106 up to 1173; a width of 4 samples 1 and 2.
  const int x0 = std::max(w / 12, 1), x1 = std::min(w - w / 12, w - 1);
  const int y0 = std::max(h / 12, 1), y1 = std::min(h - h / 12, h - 1);
  if (x1 <= x0 || y1 <= y0) return out;
  // Thins the grid on large frames: at 1280 by 720 the inner area is 1068 by 600, so the step is
  // 2. The Laplacian still reads directly adjacent pixels, so thinning does not change what counts
  // as sharp.
  const int step = std::max(std::max(x1 - x0, y1 - y0) / 480, 1);
  const auto stride = static_cast<std::ptrdiff_t>(w);
  double n = 0, sum_c = 0, sq_c = 0, sum_l = 0, sq_l = 0;
  for (int y = y0; y < y1; y += step) {
    const std::uint8_t* row = grey + y * stride;
    for (int x = x0; x < x1; x += step) {
      const int c = row[x];
      // Zero on a flat area or an even slope, and large at edges, so blur shrinks its spread.
      const int lap = row[x - 1] + row[x + 1] + row[x - stride] + row[x + stride] - 4 * c;
      n += 1;
      sum_c += c;
      sq_c += static_cast<double>(c) * c;
      sum_l += lap;
      sq_l += static_cast<double>(lap) * lap;
    }
  }
  if (n == 0) return out;
  const double mean_c = sum_c / n, mean_l = sum_l / n;
  // Rounding can push the variance of a uniform frame just below zero, and the square root would
  // then be NaN.
  const double var_c = std::max(sq_c / n - mean_c * mean_c, 0.0);
  const double var_l = std::max(sq_l / n - mean_l * mean_l, 0.0);
  out.sharpness = round_half_away_or_zero(std::sqrt(var_l), 2);
  out.contrast = round_half_away_or_zero(std::sqrt(var_c), 2);
  out.mean_luma = round_half_away_or_zero(mean_c, 1);
  return out;
}

// Returns a failure for a bad payload before any record is touched; the profile is changed only in
// the last with_inner call, once every measurement exists.
Result<CameraBenchmarkResult> run_camera_benchmark(DeviceProfilerHub& hub,
                                                   const CameraBenchmarkEndpointRequest& request) {
  std::string_view text = request.image_base64;
  // Accepts a data URL as well as bare base64: "data:image/png;base64,AAAA" becomes "AAAA". Base64
  // itself has no comma, so a bare payload is left whole.
  if (auto comma = text.rfind(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  auto bytes = decode_base64_strict(trim(text));
  if (!bytes) return fail("decode base64 frame for camera benchmark");
  if (bytes->empty()) return fail("benchmark image payload is empty");

  const ResolvedCamera camera =
      hub.with_inner([&](DeviceProfilerInner& inner) { return resolve_camera(inner, request); });

  // The codec refuses a header that declares more than 40 Mpixel before it
  // allocates anything.
  auto decoded = sorvik_image::decode_within_budget(
      *bytes, sorvik_image::decode_rgba, sorvik::deadline_in(sorvik_image::kPictureDecodeWait));
  // Has to come before the general failure below, which would replace the error that busy_reply in
  // the handler needs to recognise.
  SORVIK_PASS_ON_NOT_A_VERDICT(decoded);
  if (!decoded) return fail("decode benchmark frame image");
  bytes->clear();
  // Kept apart from w and h because the evaluation reports the size the camera delivered, not the
  // reduced one.
  const int decoded_w = decoded->width, decoded_h = decoded->height;
  int w = decoded_w, h = decoded_h;
  sorvik_image::PixelBytes rgba = std::move(decoded->pixels);
  if (w > kMeasureSidePx || h > kMeasureSidePx) {
    // The smaller ratio fits both sides and keeps the shape: 4032 by 3024 gives about 0.3175,
    // hence 1280 by 960.
    const double factor =
        std::min(static_cast<double>(kMeasureSidePx) / w, static_cast<double>(kMeasureSidePx) / h);
    // A very thin frame could round to nothing: 5000 by 1 scales to a height of 0.256, which is
    // raised to 1.
    const int nw = std::max(1, static_cast<int>(std::lround(w * factor)));
    const int nh = std::max(1, static_cast<int>(std::lround(h * factor)));
    const auto resized = sorvik_image::resize_triangle(rgba, w, h, 4, nw, nh);
    rgba.assign(resized.begin(), resized.end());
    w = nw;
    h = nh;
  }
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  // Four bytes per pixel in, one out, in the tightly packed layout that measure_grey_frame_stats
  // expects.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = sorvik_cv::luma(&rgba[i * 4]);

  // The timed span covers the optics, grey statistics, tag detection and page solve. Decoding,
  // scaling and the grey conversion are left out, so cv_ms does not depend on the upload's format.
  // A steady clock is immune to changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  const auto uw = static_cast<std::size_t>(w), uh = static_cast<std::size_t>(h);
  const sorvik_cv::OpticalMetrics optics = sorvik_cv::measure_optical_metrics(rgba, uw, uh);
  const GreyFrameStats stats = measure_grey_frame_stats(grey.data(), w, h);
  const std::vector<sorvik_cv::DetectedTag> tags =
      sorvik_cv::detect_april_tags(rgba, uw, uh, sorvik_cv::DetectOptions{8, 5, 2, false});
  // Tags and frame size are both in pixels of the reduced image, so they must be passed together.
  const sorvik_cv::PageSolve page = sorvik_cv::solve_a5_page_homography_with_frame(
      tags, sorvik_cv::a5_sheet_spec(), static_cast<double>(w), static_cast<double>(h));
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  CameraBenchmarkEvaluation e;
  // A hint can raise the size but never lower it: for a frame 1920 wide, a hint of 3840 gives 3840
  // and a hint of 640 gives 1920.
  e.width = camera.width_hint > 0 ? std::max(camera.width_hint, decoded_w) : decoded_w;
  e.height = camera.height_hint > 0 ? std::max(camera.height_hint, decoded_h) : decoded_h;
  e.focus_capability =
      dp::classify_focus_capability(std::nullopt, std::nullopt, {}, camera.focus_hint);
  const bool autofocus =
      e.focus_capability == "autofocus" || e.focus_capability == "continuous_autofocus";
  // Judged by the longer side, so a portrait frame rates the same as a landscape one.
  const dp::TierVerdict verdict = dp::classify_compatibility_tier(
      std::max(e.width, e.height), autofocus, camera.lidar, page.locked, tags.size(),
      stats.sharpness, stats.contrast, stats.mean_luma);
  e.camera_name = camera.display_name;
  e.camera_key = camera.key;
  // The frame rate is the client's own figure, so NaN, infinite and negative values are turned
  // into 0 before they can reach the record.
  e.measured_fps = non_negative_rounded(finite_or_zero(request.measured_fps), 1);
  e.cv_ms = non_negative_rounded(finite_or_zero(elapsed_ms), 2);
  e.sharpness_laplacian = stats.sharpness;
  // Two sharpness and two contrast figures are kept side by side: these from the optics pass, and
  // the others from the grey statistics that the tier was judged on.
  e.optics_sharpness_var = optics.sharpness;
  e.glare_pct = optics.glare_pct;
  e.contrast_score = stats.contrast;
  e.dynamic_range = optics.contrast;
  e.mean_luma = stats.mean_luma;
  e.focus_status = optics.focus_status;
  e.tags_detected = tags.size();
  e.page_locked = page.locked;
  e.anchor_count = page.anchor_count;
  e.corner_count = page.corner_count;
  e.reproj_err_mm = non_negative_rounded(finite_or_zero(page.reproj_err_mm), 2);
  e.has_lidar = camera.lidar;
  e.compatibility_tier = verdict.tier;
  e.verdict_reason = verdict.verdict_reason;
  e.coaching_en = verdict.coaching_en;
  e.coaching_vi = verdict.coaching_vi;

  const std::uint64_t now = hub.now_ms();
  // Finds or creates the record, merges, saves and copies within one call, so no other change can
  // come between the update and the profile that is returned.
  Json profile = hub.with_inner([&](DeviceProfilerInner& inner) {
    // The timing is added under the camera's key even if no record can be kept for it below.
    const auto percentiles = inner.push_cv_ms(e.camera_key, e.cv_ms);
    CameraProfileRecord* record = nullptr;
    if (auto it = inner.cameras.find(e.camera_key); it != inner.cameras.end())
      record = &it->second;
    else if (inner.make_room_for_new_record())
      record =
          &inner.cameras.emplace(e.camera_key, new_benchmarked_record(e, request)).first->second;
    if (record == nullptr) {
      // Every kept camera is connected or active: report the result unkept.
      CameraProfileRecord unkept = new_benchmarked_record(e, request);
      update_record(unkept, e, percentiles, now);
      return Json(unkept);
    }
    update_record(*record, e, percentiles, now);
    // A benchmark of a camera that is not connected updates its record but does not make it the
    // active one.
    if (record->currently_connected) inner.active_camera_key = e.camera_key;
    // Copied to JSON here because the record pointer must not be used after this call ends.
    Json copy(*record);
    hub.persist_locked(inner);
    return copy;
  });
  return CameraBenchmarkResult{std::move(e), std::move(profile)};
}

// Checks run from cheap to costly: a body that does not decode is refused before it uses up any of
// the rate limit, and the limit is tested before the image work starts.
HttpResponse api_desktop_cameras_benchmark(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<CameraBenchmarkEndpointRequest>(request);
  if (!body) return std::move(body.error());
  if (!state.rate_limiter->check(kDiskWriteBucket, kBenchmarkWriteMax))
    return api_error(429, "rate_limited", "Benchmark rate limit exceeded. Wait briefly and retry.");
  auto worked = catch_escaping_failure(
      "unknown failure", [&] { return run_camera_benchmark(*state.device_profiler, *body); });
  // Two layers of result: the outer one fails when something escaped the benchmark and gives 500,
  // the inner one when the benchmark itself refused the frame.
  if (!worked) return api_error(500, "benchmark_worker_error", "Camera benchmark worker failed.");
  if (!*worked) {
    // No decode room is no benchmark: the write it was admitted for never happened.
    if (auto answer = busy_reply(worked->error())) {
      state.rate_limiter->give_back(kDiskWriteBucket);
      return std::move(*answer);
    }
    // A frame that fails to decode is answered with 400 and, unlike the busy case, still counts
    // against the rate limit.
    return api_error(400, "benchmark_failed",
                     "Camera frame benchmark failed: " + worked->error().message());
  }
  CameraBenchmarkResult& result = **worked;
  bool synced = false;
  std::optional<Json> receipt;
  // The local result already stands by now, so a failed upload changes only cloudSynced and
  // cloudReceipt, not the 200 status.
  if (body->sync_to_cloud)
    receipt = upload_benchmark(state, result.profile,
                               state.device_profiler->host_device().install_id, &synced);
  // The receipt can be null while cloudSynced is true, when the cloud accepted the profile but its
  // reply could not be read. The profile is moved out here, after the upload has finished with it.
  return json_response(200, Json{{"cloudReceipt", receipt ? std::move(*receipt) : Json(nullptr)},
                                 {"cloudSynced", synced},
                                 {"evaluation", Json(result.evaluation)},
                                 {"ok", true},
                                 {"profile", std::move(result.profile)}});
}

}  // namespace sorvik::lab
