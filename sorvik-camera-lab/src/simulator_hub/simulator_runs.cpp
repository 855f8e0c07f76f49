/*
 * Runs virtual scenarios and turns the outcome into a stored record and a JSON reply. A single run
 * first merges the request's overrides into a built-in scenario; a suite renders the whole list in
 * order and totals it. Both take a hub slot before rendering and give it back before record_run,
 * so waiting for the history lock does not keep other renders out. The outbox entry is read back
 * from the suite's reply by key name, so renaming a reply key affects that entry too.
 */
#include "simulator_hub/simulator_runs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "simulator_hub/simulator_run_helpers.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::simulator_hub {
namespace {

using sorvik_cv::VirtualRenderOutput;
using sorvik_cv::VirtualScenarioConfig;

// Holds one slot of a counting semaphore for a scope.
template <typename Semaphore>
class SlotHold {
 public:
  // Blocks until a slot is free. The destructor returns it even when a render throws; without
  // that, one failed run would take a slot away for good.
  explicit SlotHold(Semaphore& slots) : slots_(slots) { slots_.acquire(); }
  ~SlotHold() { slots_.release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Semaphore& slots_;
};

double milliseconds_between(SteadyTime start, SteadyTime end) {
  return round_half_away_or_zero(std::chrono::duration<double, std::milli>(end - start).count(), 2);
}

// A frame that cannot be encoded becomes null, so a failed preview does not fail the run.
Json data_url_or_null(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                      std::uint32_t height) {
  auto url = encode_rgba_jpeg_data_url(rgba, width, height);
  return url ? Json(std::move(*url)) : Json(nullptr);
}

Json cam2_data_url_or_null(const VirtualRenderOutput& out) {
  if (!out.cam2_rgba) return nullptr;
  return data_url_or_null(*out.cam2_rgba, out.cam2_width, out.cam2_height);
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay whole and the locale plays
// no part.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The denominator must not be zero; run_full_suite passes at least 1. For example, 11 of 12 gives
// 91.67.
double percent_of(std::uint64_t count, std::uint64_t denominator) {
  return round_half_away_or_zero(
      static_cast<double>(count) * 100.0 / static_cast<double>(denominator), 2);
}

Json recommendation(std::string_view severity, std::string_view code, std::string en,
                    std::string vi) {
  return Json{{"code", code}, {"en", std::move(en)}, {"severity", severity}, {"vi", std::move(vi)}};
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

std::uint64_t whole_or_zero(const Json& reply, std::string_view key) {
  return json_uint(reply, key).value_or(0);
}

Json copy_or_null(const Json& reply, std::string_view key) {
  const Json* value = json_member(reply, key);
  return value != nullptr ? *value : Json(nullptr);
}

}  // namespace

// Starts from a copy of one scenario and lays the given overrides on top; fields absent from the
// request keep the scenario's values. Out-of-range angles, heights and counts are clamped, not
// refused. An error comes from an empty scenario list or from a lighting or side value that cannot
// be read.
Result<VirtualScenarioConfig> effective_single_scenario(
    const std::vector<VirtualScenarioConfig>& scenarios, const SimulatorSingleRequest& request) {
  if (scenarios.empty()) return fail("no built-in simulator scenario");
  VirtualScenarioConfig config = scenarios.front();
  if (request.scenario_id) {
    const std::string_view wanted = trim_unicode(*request.scenario_id);
    if (!wanted.empty()) {
      // An unknown id is no error: the first scenario stays in use, as it does for a blank id.
      const auto it = std::find_if(scenarios.begin(), scenarios.end(),
                                   [&](const auto& s) { return s.scenario_id == wanted; });
      if (it != scenarios.end()) config = *it;
    }
  }

  std::optional<sorvik_cv::SimLightingPreset> lighting;
  if (request.lighting) {
    auto read = sorvik_cv::read_sim_lighting_preset_override(*request.lighting, "lighting");
    if (!read) return std::unexpected(std::move(read.error()));
    lighting = *read;
  }
  std::optional<sorvik_cv::SimCam2Side> cam2_side;
  if (request.cam2_side) {
    auto read = sorvik_cv::read_sim_cam2_side_override(*request.cam2_side, "cam2Side");
    if (!read) return std::unexpected(std::move(read.error()));
    cam2_side = *read;
  }

  if (request.pitch_deg) config.pitch_deg = std::clamp(*request.pitch_deg, -50.0, 50.0);
  if (request.yaw_deg) config.yaw_deg = std::clamp(*request.yaw_deg, -35.0, 35.0);
  if (request.roll_deg) config.roll_deg = std::clamp(*request.roll_deg, -45.0, 45.0);
  if (lighting) config.lighting = *lighting;
  // A given height implies a finger. The touch expectation follows the clamped height: -5 becomes
  // 0 and expects a commit, 12 expects none. Left alone, it would still describe the scenario's
  // old height.
  if (request.finger_z_mm) {
    config.finger_z_mm = std::clamp(*request.finger_z_mm, 0.0, 80.0);
    config.finger_present = true;
    // A scenario that re-anchors the page keeps its own touch expectation.
    if (config.reanchor_shift_px < 35.0) config.expect_touch_commit = config.finger_z_mm <= 10.0;
  }
  if (request.blur_radius_px)
    config.blur_radius_px = std::min<std::uint8_t>(*request.blur_radius_px, 3);
  if (request.occluded_anchor_count)
    config.occluded_anchor_count = std::min<std::uint64_t>(*request.occluded_anchor_count, 6);
  // Turning a side camera on with an angle under 8 raises the angle to 22. This comes before the
  // explicit angle so that a requested value wins: with 0 in the scenario and 30 in the request,
  // the result is 30.
  if (cam2_side) {
    config.cam2_side = *cam2_side;
    if (*cam2_side != sorvik_cv::SimCam2Side::None && config.cam2_angle_deg < 8.0)
      config.cam2_angle_deg = 22.0;
  }
  if (request.cam2_angle_deg)
    config.cam2_angle_deg = std::clamp(*request.cam2_angle_deg, 8.0, 55.0);
  if (request.lens_preset) {
    // The first group wins, so a name with both ultra and main gets -0.045. The text 1x has to
    // match whole, while the other words may stand anywhere. A name that matches nothing keeps the
    // scenario's own k1.
    const std::string lens = lower_ascii(trim_unicode(*request.lens_preset));
    if (lens.find("0.5") != std::string::npos || lens.find("ultra") != std::string::npos ||
        lens.find("13mm") != std::string::npos) {
      config.lens_k1 = -0.045;
    } else if (lens == "1x" || lens.find("main") != std::string::npos ||
               lens.find("24mm") != std::string::npos) {
      config.lens_k1 = -0.01;
    }
  }
  if (request.competing_side_sheet) config.competing_side_sheet = *request.competing_side_sheet;
  if (request.ten_anchor_layout) config.ten_anchor_layout = *request.ten_anchor_layout;
  return config;
}

// The timestamp is read before waiting for a slot and the record is stored after the render, so
// overlapping runs can enter the history out of tsMs order.
Json run_single_scenario(VirtualSimulatorHub& hub, const VirtualScenarioConfig& config) {
  const Clock& clock = hub.clock();
  const std::uint64_t ts_ms = unix_ms_or_zero(clock);
  VirtualRenderOutput out;
  double duration_ms = 0;
  Json cam1_url;
  Json cam2_url;
  {
    // The slot also covers the JPEG encoding, but not the record. The clock starts once the slot
    // is held, so time spent queueing is not counted in the duration.
    SlotHold hold(hub.single_slots());
    const SteadyTime start = clock.steady();
    out = hub.render(config);
    duration_ms = milliseconds_between(start, clock.steady());
    cam1_url = data_url_or_null(out.cam1_rgba, out.cam1_width, out.cam1_height);
    cam2_url = cam2_data_url_or_null(out);
  }

  const sorvik_cv::VirtualScenarioMetrics& m = out.metrics;
  // This callback runs under the hub's lock and so works on local data alone. A single run has one
  // frame, which is why pipeline and total time are the same number.
  const std::string run_id = hub.record_run("sim", ts_ms, [&](std::string id) {
    return SimulatorRunRecord{
        .run_id = std::move(id),
        .kind = "single",
        .ts_ms = ts_ms,
        .scenario_id = sanitize_compact_str(out.config.scenario_id, 96),
        .title = sanitize_compact_str(out.config.title, 128),
        .passed = out.passed,
        .total_scenarios = 1,
        .passed_scenarios = out.passed ? 1u : 0u,
        .failed_scenarios = out.passed ? 0u : 1u,
        .pass_rate_pct = out.passed ? 100.0 : 0.0,
        .page_locked = m.page_locked,
        .homography_reproj_err_mm = m.homography_reproj_err_mm,
        .side_cam_measured_z_mm = m.side_cam_measured_z_mm,
        .ground_truth_z_mm = m.ground_truth_z_mm,
        .touch_triggered = m.touch_triggered,
        .hover_vetoed = m.hover_vetoed,
        .dwell_anomalies_caught = m.dwell_anomalies_caught,
        .pipeline_frame_ms = duration_ms,
        .total_duration_ms = duration_ms,
        .summary_en = sanitize_compact_str(out.summary_en, 240),
    };
  });

  // The reply carries the renderer's full texts, while the record keeps cleaned copies cut to a
  // limit.
  return Json{{"cam1PreviewDataUrl", std::move(cam1_url)},
              {"cam2PreviewDataUrl", std::move(cam2_url)},
              {"explanationEn", out.summary_en},
              {"explanationVi", out.summary_vi},
              {"metrics", metrics_with_frame_ms_json(m, duration_ms)},
              {"ok", true},
              {"passed", out.passed},
              {"runId", run_id},
              {"scenario", Json(out.config)},
              {"tsMs", ts_ms}};
}

// One entry for pass or fail comes first, then up to two notices that do not depend on it, so a
// suite with no failure can still carry a warning.
Json suite_recommendations(std::uint64_t total, const std::vector<std::string>& failed_ids,
                           double mean_homography_err_mm, double mean_frame_ms) {
  Json out = Json::array();
  if (!failed_ids.empty()) {
    const std::string count = std::to_string(failed_ids.size());
    const std::string ids = join_ids(failed_ids);
    out.push_back(recommendation(
        "warn", "scenario_regressions_detected",
        count + " scenario(s) failed (" + ids +
            "): inspect lighting contrast, anchor occlusion budget, or side-camera 3D "
            "calibration.",
        "Có " + count + " kịch bản chưa đạt (" + ids +
            "): hãy kiểm tra độ tương phản ánh sáng, số mã neo bị che hoặc cân chỉnh độ cao 3D "
            "Cam-2."));
  } else {
    const std::string n = std::to_string(total);
    const std::string err = format_fixed(mean_homography_err_mm, 2);
    const std::string frame = format_fixed(mean_frame_ms, 1);
    out.push_back(recommendation(
        "ok", "all_scenarios_verified",
        "All " + n + "/" + n + " virtual vivozoze scenarios passed (mean homography error " + err +
            " mm, mean frame " + frame + " ms).",
        "Tất cả " + n + "/" + n + " kịch bản bàn học ảo đều đạt (sai số homography trung bình " +
            err + " mm, thời gian xử lý trung bình " + frame + " ms)."));
  }
  if (mean_homography_err_mm > 1.5) {
    const std::string err = format_fixed(mean_homography_err_mm, 2);
    out.push_back(recommendation(
        "warn", "homography_precision_watch",
        "Mean homography reprojection error is " + err +
            " mm (> 1.5 mm): verify lens radial k1 undistortion and corner sub-pixel refinement.",
        "Sai số tái chiếu homography trung bình là " + err +
            " mm (> 1.5 mm): hãy kiểm tra khử méo ống kính k1 và tinh chỉnh góc sub-pixel."));
  }
  if (mean_frame_ms > 33.3) {
    const std::string frame = format_fixed(mean_frame_ms, 1);
    out.push_back(recommendation(
        "info", "frame_budget_notice",
        "Mean simulated frame pipeline time is " + frame +
            " ms (debug builds run slower than --release; verify release build stays < 16 ms).",
        "Thời gian khung hình mô phỏng trung bình là " + frame +
            " ms (bản debug chạy chậm hơn bản --release; hãy kiểm tra bản release đạt < 16 ms)."));
  }
  return out;
}

// Renders one scenario after another in a single slot, so results has the same order and indexes
// as scenarios; the preview step relies on that. If a render throws, the slot is released, nothing
// is recorded and the failure goes to the caller.
Json run_full_suite(VirtualSimulatorHub& hub) {
  const Clock& clock = hub.clock();
  const std::vector<VirtualScenarioConfig> scenarios = hub.scenarios();
  const std::uint64_t ts_ms = unix_ms_or_zero(clock);

  // Keeps one full render output alive, not one per scenario, since a single entry gets preview
  // images. The index is the position of that entry in results.
  struct Preview {
    std::size_t index = 0;
    int rank = 0;
    VirtualRenderOutput output;
  };
  std::optional<Preview> preview;
  Json results = Json::array();
  std::vector<std::string> failed_ids;
  std::uint64_t passed = 0;
  std::uint64_t lock_matches = 0;
  std::uint64_t touch_correct = 0;
  std::uint64_t error_count = 0;
  std::uint64_t dwell_sum = 0;
  double error_sum = 0;
  double frame_sum = 0;
  double total_duration_ms = 0;
  {
    SlotHold hold(hub.suite_slot());
    const SteadyTime suite_start = clock.steady();
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      const SteadyTime start = clock.steady();
      VirtualRenderOutput out = hub.render(scenarios[i]);
      const double frame_ms = milliseconds_between(start, clock.steady());
      const sorvik_cv::VirtualScenarioMetrics& m = out.metrics;

      if (out.passed)
        ++passed;
      else
        failed_ids.push_back(scenarios[i].scenario_id);
      // A match with the expectation is what counts: a scenario that expects no lock adds one when
      // the page stays unlocked.
      if (m.page_locked == scenarios[i].expect_page_lock) ++lock_matches;
      if (m.touch_decision_correct) ++touch_correct;
      // The mean covers scenarios that have a measured error: 0.4 and 0.8 with a third unmeasured
      // give 0.6, not 0.4.
      if (m.homography_reproj_err_mm) {
        error_sum += *m.homography_reproj_err_mm;
        ++error_count;
      }
      dwell_sum = saturating_add(dwell_sum, m.dwell_anomalies_caught);
      frame_sum += frame_ms;

      results.push_back(Json{{"explanationEn", out.summary_en},
                             {"explanationVi", out.summary_vi},
                             {"metrics", metrics_with_frame_ms_json(m, frame_ms)},
                             {"passed", out.passed},
                             {"scenario", Json(out.config)},
                             {"scenarioId", scenarios[i].scenario_id},
                             {"title", scenarios[i].title}});

      // A failure says most, then a side-camera frame; the earlier one wins a tie.
      const int rank = !out.passed ? 2 : out.cam2_rgba ? 1 : 0;
      // This must stay the last use of out in the loop, because the move takes its contents and m
      // refers into it. With ranks 0, 1, 2, 2 the third scenario is kept.
      if (!preview || rank > preview->rank) preview = Preview{i, rank, std::move(out)};
    }
    // Read before the preview is encoded, so that encoding does not count as suite time.
    total_duration_ms = milliseconds_between(suite_start, clock.steady());

    // The winner is known once the loop ends, so its frames are encoded here; the other results
    // get no preview keys at all.
    if (preview) {
      Json& chosen = results[preview->index];
      const VirtualRenderOutput& out = preview->output;
      chosen["cam1PreviewDataUrl"] =
          data_url_or_null(out.cam1_rgba, out.cam1_width, out.cam1_height);
      chosen["cam2PreviewDataUrl"] = cam2_data_url_or_null(out);
    }
  }

  const std::uint64_t n = scenarios.size();
  // Stands in for n as the divisor, so an empty suite reports rates of 0 and not NaN.
  const std::uint64_t d = n == 0 ? 1 : n;
  const std::uint64_t failed = n - passed;
  const double pass_rate = percent_of(passed, d);
  const double lock_rate = percent_of(lock_matches, d);
  const double touch_rate = percent_of(touch_correct, d);
  const double mean_err =
      error_count == 0 ? 0.0
                       : round_half_away_or_zero(error_sum / static_cast<double>(error_count), 3);
  const double mean_frame = round_half_away_or_zero(frame_sum / static_cast<double>(d), 2);

  // Reads like: Suite 11/12 passed (lock 100.0%, touch 91.7%, mean err 0.42 mm).
  const std::string summary = "Suite " + std::to_string(passed) + "/" + std::to_string(n) +
                              " passed (lock " + format_fixed(lock_rate, 1) + "%, touch " +
                              format_fixed(touch_rate, 1) + "%, mean err " +
                              format_fixed(mean_err, 2) + " mm)";
  // In a suite record page_locked means that the lock results matched the expectations throughout,
  // not that every page locked. Optional fields that describe one scenario, such as
  // touch_triggered, stay unset.
  const std::string suite_id = hub.record_run("suite", ts_ms, [&](std::string id) {
    return SimulatorRunRecord{
        .run_id = std::move(id),
        .kind = "suite",
        .ts_ms = ts_ms,
        .scenario_id = std::string(kSuiteScenarioId),
        .title = std::string(kSuiteTitle),
        .passed = failed == 0,
        .total_scenarios = n,
        .passed_scenarios = passed,
        .failed_scenarios = failed,
        .pass_rate_pct = pass_rate,
        .page_locked = lock_matches == n,
        .homography_reproj_err_mm = mean_err,
        .dwell_anomalies_caught = dwell_sum,
        .pipeline_frame_ms = mean_frame,
        .total_duration_ms = total_duration_ms,
        .summary_en = sanitize_compact_str(summary, 240),
    };
  });

  // Copied before results is moved into the reply; afterwards there would be nothing left to
  // index.
  Json latest_preview = preview ? results[preview->index] : Json(nullptr);
  return Json{{"failedScenarios", failed},
              {"latestPreview", std::move(latest_preview)},
              {"lockRatePct", lock_rate},
              {"meanFrameMs", mean_frame},
              {"meanHomographyErrMm", mean_err},
              {"ok", true},
              {"passRatePct", pass_rate},
              {"passedScenarios", passed},
              {"recommendations", suite_recommendations(n, failed_ids, mean_err, mean_frame)},
              {"results", std::move(results)},
              {"suiteId", suite_id},
              {"totalDurationMs", total_duration_ms},
              {"totalScenarios", n},
              {"touchDecisionAccuracyPct", touch_rate},
              {"tsMs", ts_ms}};
}

// Works from the reply's JSON alone, with a fallback for members that are missing. The dedupe key
// is built on the suite id, so the same reply yields the same key, while a new run with its own id
// yields another.
SuiteOutboxEntry suite_outbox_entry(const Json& reply) {
  const Json* id_value = json_member(reply, "suiteId");
  const std::string suite_id =
      id_value != nullptr && id_value->is_string() ? id_value->get<std::string>() : "suite";
  const std::uint64_t passed = whole_or_zero(reply, "passedScenarios");
  const std::uint64_t total = whole_or_zero(reply, "totalScenarios");
  const Json* rate_value = json_member(reply, "passRatePct");
  const double pass_rate =
      rate_value != nullptr && rate_value->is_number() ? rate_value->get<double>() : 0.0;

  Json payload{{"lockRatePct", copy_or_null(reply, "lockRatePct")},
               {"meanFrameMs", copy_or_null(reply, "meanFrameMs")},
               {"meanHomographyErrMm", copy_or_null(reply, "meanHomographyErrMm")},
               {"passRatePct", pass_rate},
               {"passedScenarios", passed},
               {"suiteId", suite_id},
               {"totalScenarios", total},
               {"touchDecisionAccuracyPct", copy_or_null(reply, "touchDecisionAccuracyPct")}};
  // A suite with a failure must not read as a pass to anyone scanning the outbox.
  const char* verdict = passed == total ? "PASS" : "FAIL";
  // For 11 of 12 the summary ends in 11/12 FAIL (91.7%).
  return SuiteOutboxEntry{.dedupe_key = "sim_suite:" + suite_id,
                          .summary = "Virtual Vare Simulator suite " + std::to_string(passed) +
                                     "/" + std::to_string(total) + " " + verdict + " (" +
                                     format_fixed(pass_rate, 1) + "%)",
                          .payload = std::move(payload)};
}

}  // namespace sorvik::lab::simulator_hub
