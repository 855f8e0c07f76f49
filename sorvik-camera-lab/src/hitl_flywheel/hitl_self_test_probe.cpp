#include "hitl_flywheel/hitl_self_test_probe.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "hitl_flywheel/hitl_evaluation.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/apriltag.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr int kProbeWidth = 640;
constexpr int kProbeHeight = 480;
constexpr const char* kProbeBuild = "self-test-probe";
constexpr int kMaxDirAttempts = 8;

struct Rgb {
  std::uint8_t r, g, b;
};

struct ProbeTag {
  std::uint16_t id;
  double left, top, size;
};

constexpr ProbeTag kProbeTags[] = {
    {0, 18, 10, 14}, {1, 122, 10, 14}, {2, 122, 186, 14}, {3, 18, 186, 14}, {4, 71.5, 10.5, 11}};

void put(std::vector<std::uint8_t>& rgb, int x, int y, Rgb c) {
  const std::size_t at = (static_cast<std::size_t>(y) * kProbeWidth + x) * 3;
  rgb[at] = c.r;
  rgb[at + 1] = c.g;
  rgb[at + 2] = c.b;
}

Rgb sheet_colour(double u, double v) {
  constexpr Rgb kPaper{250, 247, 238}, kDark{16, 18, 22}, kLight{252, 252, 250};
  for (const ProbeTag& tag : kProbeTags) {
    if (u < tag.left || u > tag.left + tag.size || v < tag.top || v > tag.top + tag.size) continue;
    auto cell = [&](double offset) {
      return static_cast<int>(std::clamp(std::floor(offset / tag.size * 8), 0.0, 7.0));
    };
    const std::uint64_t grid = sorvik_cv::code_to_grid(sorvik_cv::tag36h11_code(tag.id));
    const bool white = (grid >> (cell(v - tag.top) * 8 + cell(u - tag.left))) & 1;
    return white ? kLight : kDark;
  }
  return kPaper;
}

Result<std::vector<std::uint8_t>> cam2_frame(int bottom_row) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kProbeWidth) * kProbeHeight * 3);
  for (int y = 0; y < kProbeHeight; ++y)
    for (int x = 0; x < kProbeWidth; ++x) {
      Rgb c{238, 236, 232};
      if (y <= 109) c = {54, 58, 64};
      if (x >= 306 && x <= 334 && y >= 140 && y <= bottom_row) c = {214, 154, 124};
      put(rgb, x, y, c);
    }
  auto jpeg =
      sorvik_image::encode_jpeg(rgb, kProbeWidth, kProbeHeight, sorvik_image::PixelLayout::rgb, 82);
  if (!jpeg) return fail("encode synthetic cam2 jpeg: " + jpeg.error().chain());
  return std::move(*jpeg);
}

std::string data_url(const std::vector<std::uint8_t>& jpeg) {
  return "data:image/jpeg;base64," + encode_base64(jpeg);
}

std::string hex_of(std::uint64_t value) {
  return fmt::format("{:x}", value);
}

// A fresh directory of our own: never one that already exists, since a name
// in the shared temporary folder may have been made by someone else.
Result<fs::path> make_probe_dir(const ProbeSeams& seams) {
  std::error_code ec;
  fs::path root = seams.temp_root.empty() ? fs::temp_directory_path(ec) : seams.temp_root;
  if (root.empty()) root = "/tmp";
  for (int attempt = 0; attempt < kMaxDirAttempts; ++attempt) {
    Result<std::string> random =
        seams.random_hex ? seams.random_hex(6) : runtime_paths::random_hex(6);
    std::string suffix = random
                             ? *random
                             : hex_of(static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()) +
                                      static_cast<std::uint64_t>(attempt));
    fs::path dir = root / fmt::format("kavrano_hitl_probe_{}_{}", ::getpid(), suffix);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST)
      return fail(fmt::format("create probe dir {}: {}", dir.string(), std::strerror(errno)));
  }
  return fail("create probe dir: every name was taken");
}

// Removes the probe's directory on every path out.
struct DirRemover {
  fs::path dir;
  ~DirRemover() {
    if (!dir.empty()) (void)remove_tree_no_follow(dir);
  }
};

std::uint64_t array_size(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_array() ? value->size() : 0;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value ? *value : Json(nullptr);
}

HitlClientContext probe_context(double cam2_tip_row, bool contact_ok) {
  HitlClientContext context;
  context.cam1_tip_mm = HitlPair{74, 105};
  context.grazing_angle_deg = 26;
  context.roll_deg = 0;
  context.gravity_down_2d = HitlPair{0, 1};
  context.max_touch_height_mm = 8;
  context.dt_ms = 50;
  context.cam1_hands_hint = std::vector{make_synthetic_side_hand(0.45)};
  context.cam2_hands_hint = std::vector{make_synthetic_side_hand(cam2_tip_row)};
  context.cam1_monocular_contact_ok = contact_ok;
  context.cam1_monocular_hover_veto = false;
  return context;
}

Result<Json> run_probe_checks(HitlFlywheelHub& hub, const fs::path& store, const ProbeSeams& seams,
                              std::chrono::steady_clock::time_point started) {
  // 2. Catalog.
  const Json catalog = hub.catalog_json();
  const std::uint64_t scenarios = array_size(catalog, "scenarios");
  const std::uint64_t packs = array_size(catalog, "packs");
  if (scenarios != 10 || packs != 4)
    return fail(
        fmt::format("unexpected HITL catalog counts: scenarios={}, packs={}", scenarios, packs));

  // 3 and 4.
  auto frames = synthesize_probe_cam1_and_cam2_jpegs();
  if (!frames) return fail(std::move(frames.error()));
  const std::string a = data_url(frames->cam1_sheet);
  const std::string b = data_url(frames->cam2_touching);
  const std::string c = data_url(frames->cam2_lifted_50mm);

  HitlStartSessionRequest start;
  start.max_touch_height_mm = 8;
  start.pack_id = "cam2_up_down_3step";
  start.label = "Self-Test Probe Session";
  auto session = hub.start_session(std::move(start), kProbeBuild);
  if (!session) return fail(std::move(session.error()));
  const auto session_id = json_string(*session, "sessionId");
  if (!session_id) return fail("missing sessionId from start_session");

  // 5 and 6.
  auto capture = [&](const char* scenario, const std::string& cam2, double tip_row,
                     bool contact_ok) {
    HitlCaptureSampleRequest request;
    request.session_id = *session_id;
    request.scenario_id = scenario;
    request.cam1_jpeg_base64 = a;
    request.cam2_jpeg_base64 = cam2;
    request.client_context = probe_context(tip_row, contact_ok);
    request.apply_calibration = true;
    return hub.capture_sample(std::move(request), std::nullopt, kProbeBuild);
  };
  auto zero = capture("touch_index_0mm", b, 0.72, true);
  if (!zero) return fail(std::move(zero.error()));
  if (zero->calibration_action_performed != "zero_0mm")
    return fail("probe touch_index_0mm did not perform zero_0mm calibration");
  auto hover = capture("lift_index_50mm", c, 0.42, false);
  if (!hover) return fail(std::move(hover.error()));
  if (hover->calibration_action_performed != "hover_50mm" || !hover->calibrated_vertical_px_per_mm)
    return fail("probe lift_index_50mm did not lock 50mm vertical calibration");

  // 7.
  auto decoded = decode_jpeg_base64_input("probeCam2", b);
  if (!decoded) return fail(std::move(decoded.error()));

  // 8. Consent gate.
  const fs::path dataset = store / "lab-sessions" / "hitl-dataset";
  auto feedback = [&](bool consent, bool images, std::optional<std::string> note) {
    HitlFieldFeedbackRequest request;
    request.correction_code = "not_touching_hover";
    request.cam1_jpeg_base64 = b;
    request.user_consent = consent;
    request.include_images_opt_in = images;
    request.note = std::move(note);
    return hub.submit_field_feedback(std::move(request), *decoded, kProbeBuild);
  };
  auto refused = feedback(false, true, std::nullopt);
  if (refused || refused.error().kind != FieldFeedbackError::Kind::consent_required)
    return fail("consent gate failed to reject user_consent=false");
  std::error_code ec;
  if (fs::exists(dataset / "field-feedback.jsonl", ec) ||
      fs::exists(dataset / "field-optin-frames", ec))
    return fail("consent rejection leaked files onto disk");

  // 9 to 11. Zero images by default, and nothing personal in the payload.
  const std::string email = "probe@example.com";
  auto stored = feedback(true, false, "Hovered over /Users/tester/secret.png " + email);
  if (!stored) return fail("probe zero-image field feedback failed: " + stored.error().message);
  const Json& reply = stored->first;
  const Json* count = json_member(reply, "storedImageCount");
  if (json_bool(reply, "storedImages") != false || count == nullptr ||
      !count->is_number_unsigned() || count->get<std::uint64_t>() != 0 ||
      json_string(reply, "privacyTier") != "results_only_zero_pii")
    return fail("default zero-image enforcement failed in probe");
  if (fs::exists(dataset / "field-optin-frames", ec))
    return fail("field-optin-frames directory created despite include_images_opt_in=false");
  const Json& payload = stored->second;
  const std::string compact = payload.dump();
  if (compact.find("/Users/") != std::string::npos || compact.find(email) != std::string::npos ||
      json_member(payload, "note") != nullptr || json_member(payload, "cam1Label") != nullptr ||
      json_bool(payload, "hasNote") != true)
    return fail("Zero-PII scrub failed on offline sync payload");

  // 12. Ranking.
  const Json snapshot = hub.active_learning_snapshot();
  const std::uint64_t ranked = array_size(snapshot, "rankedScenarios");
  const std::uint64_t top3 = array_size(snapshot, "top3ScenarioIds");
  if (ranked != 10 || top3 != 3)
    return fail(
        fmt::format("unexpected active learning ranking counts: ranked={}, top3={}", ranked, top3));

  // 13. Regression replay with the golden cases. A replay that met busy is
  // a wait, passed on as a capture's is, never a failed check.
  if (seams.before_replay) seams.before_replay();
  auto replayed = hub.run_regression_suite(kProbeBuild);
  if (!replayed) return fail(std::move(replayed).error());
  const Json& report = *replayed;
  auto is_uint = [&](std::string_view key, std::uint64_t expected) {
    const Json* value = json_member(report, key);
    return value != nullptr && value->is_number_unsigned() &&
           value->get<std::uint64_t>() == expected;
  };
  if (!is_uint("humanTotalSamples", 2) || !is_uint("goldenTotalScenarios", 8) ||
      !is_uint("goldenPassedScenarios", 8) || json_bool(report, "regressionDetected") != false)
    return fail(fmt::format(
        "regression probe check failed: regressionDetected={}, golden={}/{}, reasons={}",
        member_or_null(report, "regressionDetected").dump(),
        member_or_null(report, "goldenPassedScenarios").dump(),
        member_or_null(report, "goldenTotalScenarios").dump(),
        member_or_null(report, "regressionReasons").dump()));

  // 14.
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  Json result = Json::object();
  result["calibratedVerticalPxPerMm"] = std::isfinite(*hover->calibrated_vertical_px_per_mm)
                                            ? Json(*hover->calibrated_vertical_px_per_mm)
                                            : Json(nullptr);
  result["checksPassed"] = std::uint64_t{5};
  result["durationMs"] = round_half_away_or_zero(elapsed_ms, 2);
  result["goldenPassedScenarios"] = member_or_null(report, "goldenPassedScenarios");
  result["goldenTotalScenarios"] = member_or_null(report, "goldenTotalScenarios");
  result["humanAccuracyPct"] = member_or_null(report, "humanAccuracyPct");
  result["humanReplayedSamples"] = member_or_null(report, "humanTotalSamples");
  result["ok"] = true;
  result["overallAccuracyPct"] = member_or_null(report, "overallAccuracyPct");
  result["regressionDetected"] = member_or_null(report, "regressionDetected");
  result["topActiveLearningScenarios"] = member_or_null(snapshot, "top3ScenarioIds");
  return result;
}

}  // namespace

Result<ProbeJpegs> synthesize_probe_cam1_and_cam2_jpegs() {
  const std::array<sorvik_cv::Point2, 4> image{{{165, 36}, {475, 44}, {520, 448}, {120, 442}}};
  const std::array<sorvik_cv::Point2, 4> sheet{{{0, 0}, {148, 0}, {148, 210}, {0, 210}}};
  const auto h = sorvik_cv::compute_homography(image, sheet);
  if (!h) return fail("failed to compute synthetic A5 homography");
  const sorvik_cv::Homography& m = *h;

  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kProbeWidth) * kProbeHeight * 3);
  for (int y = 0; y < kProbeHeight; ++y)
    for (int x = 0; x < kProbeWidth; ++x) {
      const double w = m[6] * x + m[7] * y + m[8];
      double u = 0, v = 0;
      if (std::fabs(w) >= 1e-9) {
        u = (m[0] * x + m[1] * y + m[2]) / w;
        v = (m[3] * x + m[4] * y + m[5]) / w;
      }
      Rgb c{148, 122, 94};
      if (u >= 0 && u <= 148 && v >= 0 && v <= 210) c = sheet_colour(u, v);
      put(rgb, x, y, c);
    }
  auto cam1 =
      sorvik_image::encode_jpeg(rgb, kProbeWidth, kProbeHeight, sorvik_image::PixelLayout::rgb, 86);
  if (!cam1) return fail("encode synthetic cam1 jpeg: " + cam1.error().chain());
  auto touching = cam2_frame(345);
  if (!touching) return fail(std::move(touching.error()));
  auto lifted = cam2_frame(202);
  if (!lifted) return fail(std::move(lifted.error()));
  return ProbeJpegs{std::move(*cam1), std::move(*touching), std::move(*lifted)};
}

Result<Json> run_non_mutating_self_test_probe(const ProbeSeams& seams) {
  const auto started = std::chrono::steady_clock::now();
  auto dir = make_probe_dir(seams);
  if (!dir) return fail(std::move(dir.error()));
  DirRemover remover{*dir};
  // The hub goes before its directory does.
  auto hub = HitlFlywheelHub::create(*dir);
  if (seams.after_store_opened) seams.after_store_opened(*dir);
  return run_probe_checks(*hub, *dir, seams, started);
}

}  // namespace sorvik::lab
