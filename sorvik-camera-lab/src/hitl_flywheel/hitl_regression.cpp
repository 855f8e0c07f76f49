/*
 * Replays stored capture sessions through the current evaluation, adds the golden cases, and
 * reports whether accuracy fell. A run loads the session records, feeds each session's samples in
 * time order through one set of trackers, and collects everything in a single RunCounters, from
 * which the rates, per-scenario entries and regression reasons are derived. A sample that stays
 * busy ends the run before anything is stored. A finished report gets its id, is scrubbed, logged,
 * and kept in a bounded list under the hub's lock. The remaining functions read such reports: one
 * lists the history, one condenses a report, and one turns it into an outbox record.
 */
#include "hitl_flywheel/hitl_regression.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "hitl_flywheel/hitl_catalog.hpp"
#include "hitl_flywheel/hitl_evaluation.hpp"
#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_golden.hpp"
#include "hitl_flywheel/hitl_records.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "journal/jsonl_journal.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_image/decode_budget.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;

// Limits only the listed details. The skip counters go on beyond it, so with 250 skipped artifacts
// the list has 200 entries and skippedArtifactCount says 250.
constexpr std::size_t kMaxArtifactErrors = 200;
constexpr std::size_t kHistoryDefault = 12;

double round2(double v) {
  return round_half_away_or_zero(v, 2);
}
// b must not be 0, so callers test their total first. 2 of 3 gives 66.67.
double pct(std::uint64_t a, std::uint64_t b) {
  return round2(static_cast<double>(a) / static_cast<double>(b) * 100.0);
}

// Tallies for one scenario. Replayed human samples and golden cases are counted apart because only
// the human ones have a baseline, while touch errors and height errors pool both kinds.
struct ScenarioAgg {
  std::vector<double> height_errors;
  std::uint64_t human_total = 0;
  std::uint64_t human_passed = 0;
  // Samples that passed according to their stored metrics. They are counted over the same samples
  // as human_passed, so human_total divides both.
  std::uint64_t baseline_passed = 0;
  std::uint64_t incomplete_count = 0;
  std::uint64_t golden_total = 0;
  std::uint64_t golden_passed = 0;
  std::uint64_t false_touches = 0;
  std::uint64_t missed_touches = 0;
};

// Totals of one run, filled first by the session replay and then by the golden loop. negatives
// divides the false touches and positives the missed ones; a sample without an expected touch is
// in neither.
struct RunCounters {
  std::uint64_t human_scored = 0;
  std::uint64_t human_passed = 0;
  std::uint64_t baseline_passed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t positives = 0;
  std::uint64_t negatives = 0;
  std::uint64_t false_touches = 0;
  std::uint64_t missed_touches = 0;
  std::uint64_t golden_passed = 0;
  std::vector<double> heights;
  Json artifact_errors = Json::array();
  Json session_results = Json::array();
  // An ordered map, so the per-scenario entries and the accuracy-drop reasons come out sorted by
  // id.
  std::map<std::string, ScenarioAgg> scenarios;
};

struct LoadedSession {
  std::string folder;
  HitlSessionRecord record;
};

// Entries that cannot be used are passed over silently, and an unreadable or missing directory
// gives an empty list, so a store without sessions still gets a run over the golden cases.
std::vector<LoadedSession> load_sessions(const fs::path& sessions_dir) {
  std::vector<LoadedSession> sessions;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec);
  if (ec) return sessions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A separate error code, so that a failed type query skips just this entry and does not
    // disturb the one that controls the loop.
    std::error_code type_ec;
    if (!is_valid_utf8(name) || !is_safe_id(name) || !fs::is_directory(it->path(), type_ec))
      continue;
    auto bytes = read_file_bounded(it->path() / "session.json", kHitlSessionFileMaxBytes);
    if (!bytes) continue;
    auto record = read_hitl_session_file(*bytes);
    // The record has to name the folder it lies in; otherwise a copied folder would be replayed as
    // a second session and its samples counted twice.
    if (!record || record->session_id != name) continue;
    sessions.push_back({name, std::move(*record)});
  }
  // Directory order is unspecified, so the sort gives the report a time order. Sessions with the
  // same start keep the order in which they were found.
  std::ranges::stable_sort(sessions, {},
                           [](const LoadedSession& s) { return s.record.started_at_ms; });
  return sessions;
}

// The decoded frame, or the reason code for the artifact error list.
std::expected<NormalizedJpeg, std::string> load_frame(const fs::path& sessions_dir,
                                                      std::string_view session,
                                                      std::string_view rel_path,
                                                      std::string_view sha256) {
  auto path = resolve_session_frame_path_in_dir(sessions_dir, session, rel_path);
  if (!path) return std::unexpected(std::string(path.error()));
  auto bytes = read_file_bounded(*path, kFrameMaxBytes);
  // The read's own error is replaced by one fixed code, so the report does not tell a missing file
  // from one that could not be read.
  if (!bytes) return std::unexpected(std::string("missing_or_unreadable_artifact"));
  auto frame = decode_stored_canonical_jpeg_bytes(
      std::vector<std::uint8_t>(bytes->begin(), bytes->end()), sha256);
  // Passed on unchanged, because read_sample compares this code with kStoredFrameDecodeBusy to
  // tell a busy decoder from a bad artifact.
  if (!frame) return std::unexpected(std::string(frame.error()));
  return std::move(*frame);
}

// The value is computed by the caller even when present is false, so a percentage passed here
// still needs its own guard against a zero total.
Json optional_number(bool present, double value) {
  return present ? Json(value) : Json(nullptr);
}

std::optional<double> mean_of(const std::vector<double>& values) {
  // No errors measured is reported as null; a mean of 0 would look like perfect heights.
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  return round2(sum / static_cast<double>(values.size()));
}

Json or_null(std::optional<double> v) {
  return v ? Json(*v) : Json(nullptr);
}

// Replays sessions for one run. It stores references to the directory path and the tracking
// function, so both must outlive it.
class Replay {
 public:
  Replay(const fs::path& sessions_dir, const HandTrackSeam& track_hands)
      : sessions_dir_(sessions_dir), track_hands_(track_hands) {}

  // Busy or superseded as soon as one sample's frame or hands found no
  // answer in time on its second try: the session's trackers carry over
  // from sample to sample, so the rest would be scored on other terms than
  // at capture.
  Status session(const LoadedSession& loaded, bool helper_found, RunCounters& run) {
    // Created anew for each session, so no tracker state passes from one session into the next.
    SessionCvTrackers trackers;
    std::uint64_t scored = 0, passed = 0, baseline = 0, skipped = 0, incomplete = 0;
    Json incomplete_list = Json::array();
    std::vector<const HitlSampleRecord*> samples;
    // Sorting pointers copies no records and leaves the const session as it is. The time order
    // matters because each evaluation builds on the trackers' state from the samples before it.
    for (const auto& s : loaded.record.samples) samples.push_back(&s);
    std::ranges::stable_sort(samples, {}, [](const HitlSampleRecord* s) { return s->ts_ms; });

    for (const HitlSampleRecord* sample : samples) {
      const auto skip = [&](std::string_view camera, std::string reason, std::string_view rel) {
        if (run.artifact_errors.size() < kMaxArtifactErrors)
          run.artifact_errors.push_back({{"camera", camera},
                                         {"reason", std::move(reason)},
                                         {"relPath", rel},
                                         {"sampleId", sample->sample_id},
                                         {"scenarioId", sample->scenario_id},
                                         {"sessionId", loaded.folder}});
        ++skipped;
        ++run.skipped;
      };
      // Under steady load a sample gets a second try before the run ends
      // busy; nothing of it reaches the trackers until it is read.
      auto read = read_sample(loaded.folder, *sample, helper_found);
      if (!read && read.error().not_a_verdict())
        read = read_sample(loaded.folder, *sample, helper_found);
      // An error that is left here ends the whole run, since the caller returns it at once. A bad
      // artifact is not an error: it arrives as a successful read holding Skipped and costs only
      // this sample.
      if (!read) return fail(std::move(read).error());
      if (const auto* artifact = std::get_if<Skipped>(&*read)) {
        skip(artifact->camera, artifact->reason, artifact->rel_path);
        continue;
      }
      const auto& [cam1, cam2, hands] = std::get<SampleInputs>(*read);
      // Comes before every evaluation, so what this call clears cannot pass between samples, while
      // the trackers themselves live on.
      trackers.clear_carried_side_state();
      // The stored calibration step decides, as it did at capture.
      const std::optional<std::string_view> action =
          sample->calibration_action ? std::optional<std::string_view>(*sample->calibration_action)
                                     : std::nullopt;
      // Context, calibration action and touch height are the stored ones while the evaluation is
      // the current code; comparing the outcome with the stored verdict therefore shows what a
      // code change did.
      const DualFrameEvalResult eval =
          evaluate_dual_frame_sample(cam1, cam2 ? &*cam2 : nullptr, hands, sample->client_context,
                                     action, true, loaded.record.max_touch_height_mm, trackers);
      const auto scenario = scenario_by_id(sample->scenario_id);
      // A scenario id that the catalog does not know counts as not needing the second camera.
      const bool requires_cam2 = scenario && scenario->requires_cam2;
      const HitlErrorMetrics m =
          compute_error_metrics(sample->ground_truth, eval.prediction, requires_cam2,
                                cam2.has_value(), eval.calibration_action_performed == "zero_0mm");
      // Creates the entry when the id is not in the catalog, so such samples are still reported,
      // with the id as their title.
      ScenarioAgg& agg = run.scenarios[sample->scenario_id];
      // Leaves before human_total is raised, so an incomplete capture lowers neither the new
      // accuracy nor the baseline. The evaluation has already run by then, so the sample's effect
      // on the trackers remains.
      if (m.incomplete_capture) {
        ++agg.incomplete_count;
        ++incomplete;
        ++run.incomplete;
        incomplete_list.push_back({{"failureReasons", m.failure_reasons},
                                   {"incomplete", true},
                                   {"sampleId", sample->sample_id},
                                   {"scenarioId", sample->scenario_id}});
        continue;
      }
      // The baseline is the verdict stored with the sample, counted only for samples that are
      // scored now. Of 10 scored samples, 9 stored passes and 8 new ones give 90 against 80
      // percent.
      const bool was_passed = sample->errors.overall_passed;
      ++agg.human_total;
      if (was_passed) ++agg.baseline_passed;
      if (m.overall_passed) {
        ++passed;
        ++run.human_passed;
        ++agg.human_passed;
      }
      // Comparing an optional with false holds only when it contains false, so an absent
      // expectation matches neither branch. Writing !expected_touch instead would count absent
      // ones as negatives.
      if (sample->ground_truth.expected_touch == false) {
        ++run.negatives;
        if (m.false_touch) ++run.false_touches, ++agg.false_touches;
      } else if (sample->ground_truth.expected_touch == true) {
        ++run.positives;
        if (m.missed_touch) ++run.missed_touches, ++agg.missed_touches;
      }
      if (m.height_abs_error_mm) {
        run.heights.push_back(*m.height_abs_error_mm);
        agg.height_errors.push_back(*m.height_abs_error_mm);
      }
      ++scored;
      ++run.human_scored;
      if (was_passed) ++baseline, ++run.baseline_passed;
    }
    // A session with nothing scored shows 0 here, whereas the run's human accuracy is null in that
    // case; totalSamples tells the two kinds of 0 apart.
    run.session_results.push_back({{"accuracyPct", scored ? pct(passed, scored) : 0.0},
                                   {"baselineAccuracyPct", scored ? pct(baseline, scored) : 0.0},
                                   {"baselinePassedSamples", baseline},
                                   {"incomplete", incomplete > 0},
                                   {"incompleteCaptureCount", incomplete},
                                   {"incompleteSamples", std::move(incomplete_list)},
                                   {"label", loaded.record.label},
                                   {"passedSamples", passed},
                                   {"sessionId", loaded.folder},
                                   {"skippedArtifacts", skipped},
                                   {"totalSamples", scored}});
    return {};
  }

 private:
  struct SampleInputs {
    NormalizedJpeg cam1;
    std::optional<NormalizedJpeg> cam2;
    StoredHands hands;
  };
  // An artifact the sample cannot be scored without.
  struct Skipped {
    // camera and rel_path are views, the latter into the sample record, so a Skipped may be used
    // only while that record lives. The reason is owned, as it can come from a temporary error.
    std::string_view camera;
    std::string reason;
    std::string_view rel_path;
  };

  // The sample's frames and hands, or the artifact that stops it; busy or
  // superseded when a frame or its hands found no answer in time.
  Result<std::variant<SampleInputs, Skipped>> read_sample(std::string_view session,
                                                          const HitlSampleRecord& sample,
                                                          bool helper_found) const {
    auto cam1 = load_frame(sessions_dir_, session, sample.cam1_rel_path, sample.cam1_sha256);
    // Busy is tested before the general failure because it says nothing about the file; treated as
    // an artifact error, it would quietly drop a good sample from the score.
    if (!cam1 && cam1.error() == kStoredFrameDecodeBusy) return decode_busy();
    if (!cam1) return Skipped{"cam1", std::move(cam1.error()), sample.cam1_rel_path};
    std::optional<NormalizedJpeg> cam2;
    // A recorded second frame must load. If it does not, the whole sample is skipped instead of
    // being scored on the first camera alone.
    if (sample.cam2_rel_path) {
      if (!sample.cam2_sha256) return Skipped{"cam2", "missing_cam2_sha256", *sample.cam2_rel_path};
      auto frame = load_frame(sessions_dir_, session, *sample.cam2_rel_path, *sample.cam2_sha256);
      if (!frame && frame.error() == kStoredFrameDecodeBusy) return decode_busy();
      if (!frame) return Skipped{"cam2", std::move(frame.error()), *sample.cam2_rel_path};
      cam2 = std::move(*frame);
    }

    StoredHands hands;
    // Cached hands are used when no helper was found or when they came from a synthetic hint.
    // Otherwise hands are obtained again, so the replay covers that step too: a cached,
    // non-synthetic sample with a helper present goes to the else branch, and so does a sample
    // without a cache even when there is no helper.
    if (sample.has_cached_hands && (!helper_found || sample.hands_from_synthetic_hint)) {
      hands = StoredHands{sample.cached_cam1_hands, sample.cached_cam2_hands};
    } else {
      const auto& context = sample.client_context;
      auto cam1_hands = frame_hands(context.cam1_hands_hint, cam1->jpeg_bytes, track_hands_);
      // A failure to get hands is returned as an error, not as Skipped, so after the retry it ends
      // the run.
      if (!cam1_hands) return fail(std::move(cam1_hands).error());
      hands.cam1 = std::move(*cam1_hands);
      if (cam2) {
        auto cam2_hands = frame_hands(context.cam2_hands_hint, cam2->jpeg_bytes, track_hands_);
        if (!cam2_hands) return fail(std::move(cam2_hands).error());
        hands.cam2 = std::move(*cam2_hands);
      }
    }
    return SampleInputs{std::move(*cam1), std::move(cam2), std::move(hands)};
  }

  // Turns the loader's busy code, a plain string, into the Error that session() examines when it
  // decides on a second try.
  static std::unexpected<Error> decode_busy() {
    return fail_busy(std::string(sorvik_image::kDecodeBusyMessage));
  }

  const fs::path& sessions_dir_;
  const HandTrackSeam& track_hands_;
};

// Builds the report entry for one scenario. Percentages are null where their group has no samples,
// so an untested scenario does not look like one at 0 percent.
Json scenario_entry(const std::string& id, const ScenarioAgg& a, const std::string& title,
                    bool regressed) {
  const bool human = a.human_total > 0, golden = a.golden_total > 0;
  const double human_acc = human ? pct(a.human_passed, a.human_total) : 0;
  const double base_acc = human ? pct(a.baseline_passed, a.human_total) : 0;
  const std::uint64_t scored = a.human_total + a.golden_total;
  const std::uint64_t passed = a.human_passed + a.golden_passed;
  const auto mean = mean_of(a.height_errors);
  std::string_view source = human && golden ? "Mixed"
                            : human         ? "Human"
                            : golden        ? "Golden"
                                            : "None";
  // The order of the tests matters. Without golden cases, 8 of 10 passed with a baseline of 8 is
  // warn, the same 8 with a baseline of 9 is regressed, and 10 of 10 is pass.
  std::string_view status = scored == 0       ? "untested"
                            : regressed       ? "regressed"
                            : passed < scored ? "warn"
                                              : "pass";
  // Negative when the replay does worse: 80 against a baseline of 90 gives -10. The delta and the
  // human figures leave golden cases out, while accuracyPct pools both kinds. The two mean height
  // keys carry the same value.
  return {{"accuracyDeltaPct", optional_number(human, round2(human_acc - base_acc))},
          {"accuracyPct", optional_number(scored > 0, scored ? pct(passed, scored) : 0)},
          {"baselineAccuracyPct", optional_number(human, base_acc)},
          {"falseTouches", a.false_touches},
          {"goldenAccuracyPct",
           optional_number(golden, golden ? pct(a.golden_passed, a.golden_total) : 0)},
          {"goldenPassed", a.golden_passed},
          {"goldenTotal", a.golden_total},
          {"humanAccuracyPct", optional_number(human, human_acc)},
          {"humanPassed", a.human_passed},
          {"humanTotal", a.human_total},
          {"incompleteCount", a.incomplete_count},
          {"meanHeightErrMm", or_null(mean)},
          {"meanHeightMaeMm", or_null(mean)},
          {"missedTouches", a.missed_touches},
          {"passedSamples", passed},
          {"regressed", regressed},
          {"scenarioId", id},
          {"scoredSamples", scored},
          {"source", source},
          {"status", status},
          {"titleEn", title},
          {"totalSamples", scored}};
}

Json golden_entry(const GoldenRegressionCase& g) {
  return golden_case_to_json(g);
}

// Finds the first listed key that exists, even if its value is null, so a null under the first
// name hides the fallbacks. The pointer leads into the report and is valid only as long as that
// is.
const Json* first_present(const Json& report, std::span<const std::string_view> keys) {
  if (!report.is_object()) return nullptr;
  for (std::string_view key : keys) {
    // Ends the search at the first unused slot of a shorter source list.
    if (key.empty()) break;
    auto it = report.find(key);
    if (it != report.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

// A regression is not a failure of the call: the report comes back with ok true and
// regressionDetected set. An error is returned only when a session could not be replayed to its
// end.
Result<Json> HitlFlywheelHub::run_regression_suite(std::string_view build_version) {
  // One run at a time per hub; a second one waits and then runs in full.
  std::lock_guard gate(regression_gate_);
  // The steady clock measures the duration, so a change of the wall clock during the run does not
  // distort it; run_at is the time shown in the report.
  const SteadyTime started = clock_->steady();
  const std::uint64_t run_at = now_ms();
  const std::string build = sanitize_text_strict(build_version, 48);

  const std::vector<LoadedSession> sessions = load_sessions(sessions_dir_);
  RunCounters run;
  const auto catalog = scenarios_catalog();
  // Looking up each id creates an empty tally, so catalog scenarios without any sample appear in
  // the report as untested.
  for (const auto& scenario : catalog) run.scenarios[scenario.scenario_id];
  // Asked once per run, so all samples follow the same rule for cached against fresh hands.
  const bool helper_found = sorvik_apple_vision::resolve_helper_bin().has_value();

  Replay replay(sessions_dir_, track_hands_);
  // A run that met busy is no verdict: it ends here, storing nothing.
  for (const auto& loaded : sessions)
    if (Status replayed = replay.session(loaded, helper_found, run); !replayed)
      return fail(std::move(replayed).error());

  // Golden cases.
  const auto golden = run_golden_seed_regression_suite();
  std::vector<std::string> reasons;
  Json golden_results = Json::array();
  for (const auto& g : golden) {
    ScenarioAgg& agg = run.scenarios[g.scenario_id];
    ++agg.golden_total;
    if (g.passed) ++agg.golden_passed, ++run.golden_passed;
    // Golden cases enter the same divisors and height list as the replayed samples, so the touch
    // rates and height figures of the report cover both.
    if (g.expected_touch == false) {
      ++run.negatives;
      if (g.predicted_touch) ++run.false_touches, ++agg.false_touches;
    } else if (g.expected_touch == true) {
      ++run.positives;
      if (!g.predicted_touch) ++run.missed_touches, ++agg.missed_touches;
    }
    if (g.height_abs_error_mm) {
      run.heights.push_back(*g.height_abs_error_mm);
      agg.height_errors.push_back(*g.height_abs_error_mm);
    }
    golden_results.push_back(golden_entry(g));
  }
  // There is no tolerance here: one failed golden case is enough to set regressionDetected.
  for (const auto& g : golden)
    if (!g.passed) reasons.push_back("golden_failed:" + g.id);

  std::map<std::string, std::string> titles;
  for (const auto& scenario : catalog) titles.emplace(scenario.scenario_id, scenario.title_en);
  Json per_scenario = Json::array();
  std::vector<std::string> regressed_ids;
  for (const auto& [id, agg] : run.scenarios) {
    bool drop = false;
    if (agg.human_total > 0) {
      const double human_acc = pct(agg.human_passed, agg.human_total);
      const double base_acc = pct(agg.baseline_passed, agg.human_total);
      // The drop must exceed 2 percentage points: from 90 to 88 is tolerated, from 90 to 87 is
      // not. In a small scenario a single sample decides, as 9 of 10 falling to 8 of 10 is already
      // 10 points. A gain is negative and does not count.
      drop = base_acc - human_acc > 2.0;
      if (drop)
        reasons.push_back("human_accuracy_drop:" + id + ":" + format_fixed(base_acc, 2) + "%->" +
                          format_fixed(human_acc, 2) + "%");
    }
    const bool regressed = drop || agg.golden_passed < agg.golden_total;
    if (regressed) regressed_ids.push_back(id);
    const auto title = titles.find(id);
    per_scenario.push_back(
        scenario_entry(id, agg, title != titles.end() ? title->second : id, regressed));
  }

  // The percentile below picks by position and needs sorted values.
  std::ranges::sort(run.heights);
  const auto mean = mean_of(run.heights);
  std::optional<double> p95;
  if (!run.heights.empty()) {
    const std::size_t n = run.heights.size();
    // Nearest-rank percentile: the rank is rounded up and then made zero-based. 30 values give
    // 28.5, rank 29 and index 28; 10 values give 9.5, rank 10 and index 9, the largest. The bounds
    // keep the index inside the list.
    const auto ceiling = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 0.95));
    const std::size_t k = std::min(ceiling == 0 ? 0 : ceiling - 1, n - 1);
    p95 = round2(run.heights[k]);
  }
  const std::uint64_t golden_total = golden.size();
  // Skipped and incomplete samples are in neither total, so they do not affect the overall
  // accuracy.
  const std::uint64_t total = run.human_scored + golden_total;
  const std::uint64_t total_passed = run.human_passed + run.golden_passed;
  const bool human = run.human_scored > 0;
  const double duration = std::max(
      0.0, round2(std::chrono::duration<double, std::milli>(clock_->steady() - started).count()));

  // Several figures appear under more than one key, such as passedSamples, passedCases and
  // totalPassed. The two report readers below use some of these as fallbacks, so check their key
  // lists before removing one. The lists in run are moved out here and must not be read
  // afterwards.
  Json report = {
      {"artifactErrors", std::move(run.artifact_errors)},
      {"buildVersion", build},
      {"durationMs", duration},
      {"falseTouchCount", run.false_touches},
      {"falseTouchRatePct", run.negatives ? pct(run.false_touches, run.negatives) : 0.0},
      {"goldenAccuracyPct", golden_total ? pct(run.golden_passed, golden_total) : 0.0},
      {"goldenPassedScenarios", run.golden_passed},
      {"goldenResults", std::move(golden_results)},
      {"goldenSamplesReplayed", golden_total},
      {"goldenTotalScenarios", golden_total},
      {"humanAccuracyPct",
       optional_number(human, human ? pct(run.human_passed, run.human_scored) : 0)},
      {"humanBaselineAccuracyPct",
       optional_number(human, human ? pct(run.baseline_passed, run.human_scored) : 0)},
      {"humanIncompleteCount", run.incomplete},
      {"humanPassedSamples", run.human_passed},
      {"humanSamplesReplayed", run.human_scored},
      {"humanSessionResults", std::move(run.session_results)},
      {"humanSessionsReplayed", sessions.size()},
      {"humanTotalSamples", run.human_scored},
      {"incompleteCaptureCount", run.incomplete},
      {"meanHeightErrMm", or_null(mean)},
      {"meanHeightMaeMm", or_null(mean)},
      {"missedTouchCount", run.missed_touches},
      {"missedTouchRatePct", run.positives ? pct(run.missed_touches, run.positives) : 0.0},
      {"ok", true},
      {"overallAccuracyPct", total ? pct(total_passed, total) : 0.0},
      {"p95HeightErrMm", or_null(p95)},
      {"p95HeightMaeMm", or_null(p95)},
      {"passedCases", total_passed},
      {"passedSamples", total_passed},
      {"perScenario", std::move(per_scenario)},
      {"regressedScenarios", regressed_ids},
      {"regressionDetected", !reasons.empty()},
      {"regressionReasons", reasons},
      {"runAtMs", run_at},
      {"skippedArtifactCount", run.skipped},
      {"storagePath", kRegressionStoragePath},
      {"totalCases", total},
      {"totalPassed", total_passed},
      {"totalSamples", total},
      {"tsMs", run_at}};

  // Taken only now, so the long replay does not hold up calls that need this lock;
  // regression_gate_ alone keeps runs apart until here.
  auto held = lock();
  // Set before scrubbing and logging, so that the log line, the kept report and the returned one
  // carry the same id.
  report["reportId"] = inner_.next_id("reg", run_at);
  Json scrubbed = sanitize_json_value_depth(std::move(report), 0);
  // A failed append loses only the log line; the report is still listed and returned.
  (void)append_jsonl_rotated(regression_reports_path_, scrubbed.dump());
  // Room is made before the push, so the list does not grow past kMaxRegressionReports; the oldest
  // report goes first.
  if (inner_.regression_reports.size() >= kMaxRegressionReports)
    inner_.regression_reports.pop_front();
  inner_.regression_reports.push_back(scrubbed);
  return scrubbed;
}

Json HitlFlywheelHub::latest_regression_json(std::optional<std::size_t> limit) {
  // Without a limit 12 entries are asked for, and a limit of 0 becomes 1.
  const std::size_t effective =
      std::clamp<std::size_t>(limit.value_or(kHistoryDefault), 1, kMaxRegressionReports);
  auto held = lock();
  const auto& reports = inner_.regression_reports;
  Json history = Json::array();
  // Walks from the back, so the newest report comes first. The history holds condensed reports
  // while latest is the full one, and the two count fields give the number kept, not the number
  // listed.
  for (auto it = reports.rbegin(); it != reports.rend() && history.size() < effective; ++it)
    history.push_back(regression_report_summary(*it));
  return {{"history", history},
          {"historyCount", reports.size()},
          {"latest", reports.empty() ? Json(nullptr) : reports.back()},
          {"ok", true},
          {"recentHistory", history},
          {"storagePath", kRegressionStoragePath},
          {"totalReports", reports.size()}};
}

Json regression_report_summary(const Json& report) {
  // One output key with up to three report keys to try in order. Unused slots of the array are
  // empty views, which first_present takes as the end of the list.
  struct Source {
    std::string_view key;
    std::array<std::string_view, 3> sources;
  };
  static constexpr std::array<Source, 28> kSources{{
      {"buildVersion", {"buildVersion"}},
      {"durationMs", {"durationMs"}},
      {"falseTouchCount", {"falseTouchCount"}},
      {"falseTouchRatePct", {"falseTouchRatePct"}},
      {"goldenAccuracyPct", {"goldenAccuracyPct"}},
      {"goldenPassedScenarios", {"goldenPassedScenarios"}},
      {"goldenSamplesReplayed", {"goldenSamplesReplayed", "goldenTotalScenarios"}},
      {"goldenTotalScenarios", {"goldenTotalScenarios"}},
      {"humanAccuracyPct", {"humanAccuracyPct"}},
      {"humanSamplesReplayed", {"humanSamplesReplayed", "humanTotalSamples"}},
      {"humanSessionsReplayed", {"humanSessionsReplayed"}},
      {"humanTotalSamples", {"humanTotalSamples"}},
      {"incompleteCaptureCount", {"incompleteCaptureCount"}},
      {"meanHeightErrMm", {"meanHeightErrMm", "meanHeightMaeMm"}},
      {"meanHeightMaeMm", {"meanHeightMaeMm"}},
      {"missedTouchCount", {"missedTouchCount"}},
      {"missedTouchRatePct", {"missedTouchRatePct"}},
      {"overallAccuracyPct", {"overallAccuracyPct"}},
      {"p95HeightErrMm", {"p95HeightErrMm", "p95HeightMaeMm"}},
      {"p95HeightMaeMm", {"p95HeightMaeMm"}},
      {"passedSamples", {"passedSamples", "passedCases", "totalPassed"}},
      {"regressedScenarios", {"regressedScenarios"}},
      {"regressionDetected", {"regressionDetected"}},
      {"reportId", {"reportId"}},
      {"runAtMs", {"runAtMs", "tsMs"}},
      {"skippedArtifactCount", {"skippedArtifactCount"}},
      {"totalSamples", {"totalSamples", "totalCases"}},
      {"tsMs", {"tsMs", "runAtMs"}},
  }};
  Json summary = Json::object();
  for (const Source& source : kSources) {
    // A report that has only totalCases still fills totalSamples. A key with no source at all is
    // written as null, so each summary has the same set of keys.
    const Json* value = first_present(report, source.sources);
    summary[std::string(source.key)] = value ? *value : Json(nullptr);
  }
  return summary;
}

// Builds the record from JSON whose shape is not assumed. Each member is read through one of the
// helpers below, which give 0, null, false or empty text when it is missing or of the wrong type,
// so a malformed report still yields a complete payload.
RegressionOutboxRecord regression_outbox_record(const Json& report) {
  // Takes the place of a report that is not an object. It is a named local because r refers to it
  // until the function ends.
  const Json empty = Json::object();
  const Json& r = report.is_object() ? report : empty;
  // A member of the wrong type counts as missing without trying the fallback.
  const auto member = [&](std::initializer_list<std::string_view> keys) -> const Json* {
    return first_present(r, std::span<const std::string_view>(keys.begin(), keys.size()));
  };
  const auto count = [&](std::initializer_list<std::string_view> keys) -> std::uint64_t {
    const Json* v = member(keys);
    // A floating-point value such as 12.0 counts as 0 here, not as 12.
    if (!v || !v->is_number_integer()) return 0;
    // Unsigned values are read on their own path, so those above the signed range survive.
    // Negative ones become 0 below; converted directly they would wrap to huge counts.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(v->get<std::int64_t>(), 0));
  };
  const auto number = [&](std::initializer_list<std::string_view> keys) -> std::optional<double> {
    const Json* v = member(keys);
    // Integers are accepted as well. The result stays optional so that each caller can choose
    // between 0 and null for a missing figure.
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
  };
  const auto text = [&](std::string_view key, std::size_t cap) -> std::string {
    const Json* v = member({key});
    return v && v->is_string() ? sanitize_text_strict(v->get<std::string>(), cap) : std::string();
  };
  std::string id = text("reportId", 80);
  // Reports without a usable id therefore share one dedupe key, hitl_reg:reg.
  if (id.empty()) id = "reg";
  const bool regression = [&] {
    const Json* v = member({"regressionDetected"});
    // Only a JSON true counts; the number 1 or the text "true" is read as no regression.
    return v && v->is_boolean() && v->get<bool>();
  }();
  // Kept unrounded because the summary shows it with one decimal and the payload with two.
  const double accuracy = number({"overallAccuracyPct"}).value_or(0);
  const std::uint64_t total = count({"totalSamples", "totalCases"});
  const std::uint64_t false_touches = count({"falseTouchCount"});
  const std::uint64_t missed = count({"missedTouchCount"});
  Json scenarios = Json::array();
  // Items that are not text, or are empty after scrubbing, are dropped, so this list can be
  // shorter than the report's.
  if (const Json* list = member({"regressedScenarios"}); list && list->is_array())
    for (const Json& item : *list)
      if (item.is_string())
        if (auto id_text = sanitize_text_strict(item.get<std::string>(), 64); !id_text.empty())
          scenarios.push_back(std::move(id_text));
  // Keeps a missing figure as null. It serves the human accuracy and the heights, which a run can
  // lack; the golden accuracy and the false touch rate fall back to 0 instead.
  const auto rounded = [&](std::initializer_list<std::string_view> keys) {
    const auto v = number(keys);
    return v ? Json(round2(*v)) : Json(nullptr);
  };
  Json payload = {
      {"reportId", id},
      {"runAtMs", count({"runAtMs", "tsMs"})},
      {"buildVersion", text("buildVersion", 48)},
      {"totalSamples", total},
      {"passedSamples", count({"passedSamples", "passedCases", "totalPassed"})},
      {"humanSessionsReplayed", count({"humanSessionsReplayed"})},
      {"humanSamplesReplayed", count({"humanSamplesReplayed", "humanTotalSamples"})},
      {"goldenSamplesReplayed", count({"goldenSamplesReplayed", "goldenTotalScenarios"})},
      {"falseTouchCount", false_touches},
      {"falseTouchRatePct", round2(number({"falseTouchRatePct"}).value_or(0))},
      {"missedTouchCount", missed},
      {"overallAccuracyPct", round2(accuracy)},
      {"humanAccuracyPct", rounded({"humanAccuracyPct"})},
      {"goldenAccuracyPct", round2(number({"goldenAccuracyPct"}).value_or(0))},
      {"meanHeightMaeMm", rounded({"meanHeightMaeMm", "meanHeightErrMm"})},
      {"p95HeightMaeMm", rounded({"p95HeightMaeMm", "p95HeightErrMm"})},
      {"regressionDetected", regression},
      {"regressedScenarios", std::move(scenarios)},
      {"skippedArtifactCount", count({"skippedArtifactCount"})},
      {"incompleteCaptureCount", count({"incompleteCaptureCount"})}};
  RegressionOutboxRecord record;
  // Derived from the report id alone, so building the record twice from one report gives the same
  // key.
  record.dedupe_key = "hitl_reg:" + id;
  // Contains only fixed words and numbers, no text from the report. An accuracy of 95 over 40
  // samples starts as "HITL Regression Replay [PASS]: 95.0% accuracy across 40 samples".
  record.summary = "HITL Regression Replay [" + std::string(regression ? "REGRESSION" : "PASS") +
                   "]: " + format_fixed(accuracy, 1) + "% accuracy across " +
                   std::to_string(total) + " samples (" + std::to_string(false_touches) +
                   " false touches, " + std::to_string(missed) + " missed)";
  record.payload = sanitize_json_value_depth(std::move(payload), 0);
  return record;
}

}  // namespace sorvik::lab
