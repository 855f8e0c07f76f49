/*
 * Replays recorded hand-tracking sessions through the regression suite and checks the report that
 * comes back, the history kept in memory and the JSONL log on disk. A test fills a session with
 * add_sample, writes it with store, and only then runs the suite, which picks the sessions up from
 * disk at that moment. Hand tracking is replaced by a function given to open_hub, so a test
 * decides whether the tracker answers, reports busy or throws. The route tests reuse the same
 * fixture, share its hub with an app state and call the HTTP handlers directly, draining
 * background work before they count queued records.
 */
#include "hitl_flywheel/hitl_regression.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_regression_routes.hpp"
#include "hitl_test_store.hpp"
#include "journal/jsonl_journal.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::hitl_root;
using testing::TempDir;

constexpr const char* kScenario = "real_object_presentation";  // no golden case, no Cam 2

// Encodes a flat 64x48 picture and passes it through the normalizer, so the returned sha256
// belongs to the normalized bytes. Both results are dereferenced without a check, so this is meant
// only for input known to encode and validate.
NormalizedJpeg small_frame(std::uint8_t shade) {
  std::vector<std::uint8_t> rgb(64 * 48 * 3, shade);
  auto jpeg = sorvik_image::encode_jpeg(rgb, 64, 48, sorvik_image::PixelLayout::rgb, 90);
  auto frame = validate_and_normalize_jpeg_bytes(*jpeg, "cam1");
  return std::move(*frame);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers that
// compare two readings must first assert that one of them is not empty, or two missing files would
// count as equal.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

sorvik_cv::ScoredHandTouch resting_hand() {
  sorvik_cv::ScoredHandTouch hand;
  hand.index_tip = sorvik_cv::Point2Norm{0.5, 0.5};
  hand.pose_state = "fist_or_resting";
  hand.confidence = 0.8;
  return hand;
}

// A stored sample whose replay sees one resting hand: no touch. Its stored
// verdict is `was_passed`; the replay passes exactly when no touch was expected.
struct SampleSpec {
  bool was_passed = true;
  bool passes_now = true;
  // When false the sample carries no hands and the replay has to ask the tracker function, which
  // is how a test reaches the busy, retry and throwing paths.
  bool cached_hands = true;
};

class RegressionSuite : public ::testing::Test {
 protected:
  // The environment variable and both helper fallbacks are cleared before the hub is created, so
  // the hands come from the function passed to open_hub and not from a helper present on the
  // machine.
  RegressionSuite() {
    unsetenv("SORVIK_APPLE_VISION_BIN");
    sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
    open_hub();
  }
  // Replaces the hub with a new one over the same data directory. Stored sessions and the report
  // log stay on disk and are seen by the new hub, so a test can swap the tracker in the middle
  // without losing history. Without an argument the tracker counts its calls and succeeds with no
  // hands, which replays as no touch.
  void open_hub(HandTrackSeam seam = {}) {
    if (!seam)
      seam =
          [this](std::span<const std::uint8_t>) -> Result<std::vector<sorvik_cv::ScoredHandTouch>> {
        ++helper_calls;
        return std::vector<sorvik_cv::ScoredHandTouch>{};
      };
    hub = HitlFlywheelHub::create(data(), {.track_hands = std::move(seam)});
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path session_dir(const std::string& id) const { return hitl_root(data()) / "sessions" / id; }

  // Appends one sample and returns a reference to the stored element, so a test can damage it
  // further. Finish editing before the next call, since growing the container may move its
  // elements.
  HitlSampleRecord& add_sample(HitlSessionRecord& session, const SampleSpec& wanted) {
    const std::string id = "s" + std::to_string(session.samples.size());
    HitlSampleRecord sample;
    sample.sample_id = id;
    sample.session_id = session.session_id;
    sample.scenario_id = kScenario;
    // Taken before the push, so samples are stamped 0, 1, 2 in the order they are added, matching
    // the number in their id.
    sample.ts_ms = session.samples.size();
    // All samples of a session point at the same frame file, so store needs to write only one
    // picture however many samples there are.
    sample.cam1_rel_path = session_frame_rel_path(session.session_id, "cam1.jpg");
    sample.cam1_sha256 = frame_.sha256;
    sample.has_cached_hands = wanted.cached_hands;
    if (wanted.cached_hands) sample.cached_cam1_hands = {resting_hand()};
    // The replay sees no touch, so the expectation alone decides the new verdict: passes_now =
    // false sets expected_touch = true, and the missing touch then counts as a failure.
    sample.ground_truth.expected_touch = !wanted.passes_now;
    sample.ground_truth.expected_tool = "any";
    sample.errors.overall_passed = wanted.was_passed;
    session.samples.push_back(std::move(sample));
    return session.samples.back();
  }
  HitlSessionRecord session(const std::string& id, std::uint64_t started = 1) {
    HitlSessionRecord s;
    s.session_id = id;
    s.label = "label " + id;
    s.started_at_ms = started;
    s.max_touch_height_mm = 10;
    return s;
  }
  // Writes the frame and a copy of the session as it stands now; samples added or edited
  // afterwards do not reach the disk. The picture holds the very bytes that frame_.sha256 was
  // taken from, so a mismatch can only come from a hash that a test has changed in the record.
  void store(const HitlSessionRecord& s) {
    testing::write_test_file(session_dir(s.session_id) / "frames" / "cam1.jpg",
                             std::string(frame_.jpeg_bytes.begin(), frame_.jpeg_bytes.end()));
    testing::write_test_file(session_dir(s.session_id) / "session.json",
                             write_hitl_session_file(s));
  }
  // Returns a reference into the report, so the caller must keep the report in a named variable
  // while using it. An absent scenario throws, which gtest turns into a failed test.
  static const Json& scenario_entry(const Json& report, std::string_view id) {
    for (const Json& entry : report["perScenario"])
      if (entry["scenarioId"] == id) return entry;
    throw std::runtime_error("no scenario entry");
  }

  // Declared before the hub so that it is constructed first, as open_hub needs its path, and
  // destroyed last, after the hub has let go of its files.
  TempDir dir_{"hitl-regression"};
  NormalizedJpeg frame_ = small_frame(200);
  std::shared_ptr<HitlFlywheelHub> hub;
  // Raised only by the default tracker function. gtest builds a new fixture for each test, so it
  // starts at zero.
  int helper_calls = 0;
};

// With no human samples the accuracy fields are null and not 0, which keeps "nothing measured"
// apart from "everything failed". The ten scenarios are still all listed, though only eight golden
// cases ran.
TEST_F(RegressionSuite, NoSessionsGivesTheGoldenCasesAlone) {
  const Json report = hub->run_regression_suite("build").value();
  EXPECT_EQ(report["humanSessionsReplayed"], 0);
  EXPECT_EQ(report["humanSamplesReplayed"], 0);
  EXPECT_TRUE(report["humanAccuracyPct"].is_null());
  EXPECT_TRUE(report["humanBaselineAccuracyPct"].is_null());
  EXPECT_EQ(report["totalSamples"], 8);
  EXPECT_EQ(report["goldenResults"].size(), 8u);
  EXPECT_EQ(report["perScenario"].size(), 10u);
  const Json& untested = scenario_entry(report, kScenario);
  EXPECT_EQ(untested["status"], "untested");
  EXPECT_EQ(untested["source"], "None");
  // Every failed golden case is a reason, in case order; nothing else is.
  std::vector<std::string> expected_reasons;
  // Counted from the report itself, so the test checks that the totals agree with the single
  // results and does not demand that each golden case passes.
  std::uint64_t passed = 0;
  for (const Json& g : report["goldenResults"]) {
    if (g["passed"] == true)
      ++passed;
    else
      expected_reasons.push_back("golden_failed:" + g["id"].get<std::string>());
  }
  EXPECT_EQ(report["regressionReasons"], expected_reasons);
  EXPECT_EQ(report["regressionDetected"], !expected_reasons.empty());
  // Exact comparison of doubles holds here because one case in eight is 12.5 points, which binary
  // floating point represents exactly; 7 passed cases give 87.5.
  EXPECT_EQ(report["overallAccuracyPct"], passed * 100.0 / 8);
  EXPECT_EQ(report["storagePath"], "lab-sessions/hitl-dataset/regression-reports.jsonl");
  EXPECT_EQ(report["buildVersion"], "build");
}

TEST_F(RegressionSuite, BrokenFramesAreSkippedAndListed) {
  auto s = session("sess_a");
  add_sample(s, {}).cam1_sha256 = std::string(64, 'a');  // edited after capture
  // This sample is broken in two ways, a wrong Cam 1 hash and an absent Cam 2 file, so the one
  // error listed for it shows which camera is checked first.
  auto& cam2_missing = add_sample(s, {});
  cam2_missing.cam1_sha256 = std::string(64, 'b');
  cam2_missing.cam2_rel_path = session_frame_rel_path("sess_a", "absent_cam2.jpg");
  cam2_missing.cam2_sha256 = frame_.sha256;
  // Cam 2 points at a file that does exist, which leaves the empty hash as the only thing wrong
  // with the sample.
  auto& no_sha = add_sample(s, {});
  no_sha.cam2_rel_path = session_frame_rel_path("sess_a", "cam1.jpg");
  store(s);
  const Json report = hub->run_regression_suite("build").value();
  const Json& errors = report["artifactErrors"];
  // Stops the test here if the count is off, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["camera"], "cam1");
  EXPECT_EQ(errors[0]["reason"], "sha256_mismatch");
  EXPECT_EQ(errors[0]["sessionId"], "sess_a");
  // Cam 2 was not looked at: its missing file would have been the reason.
  EXPECT_EQ(errors[1]["camera"], "cam1");
  EXPECT_EQ(errors[1]["reason"], "sha256_mismatch");
  EXPECT_EQ(errors[2]["camera"], "cam2");
  EXPECT_EQ(errors[2]["reason"], "missing_cam2_sha256");
  EXPECT_EQ(report["skippedArtifactCount"], 3);
  EXPECT_EQ(report["humanSessionResults"][0]["skippedArtifacts"], 3);
}

// A frame that found no decode room, or hands that found no answer, is no
// verdict on the sample nor on the run: nothing is stored or listed (least
// of all as a corrupt frame), even for the session's samples replayed before
// it, and the caller is told to retry.
TEST_F(RegressionSuite, AReplayThatMeetsBusyStoresNothingAndSaysRetry) {
  const std::string hands_busy = "Hand tracking is busy. Wait briefly and retry.";
  // Busy can arise in two places, when the frame is decoded and when the tracker is asked. Both
  // must lead to the same refusal and differ only in the message.
  const struct {
    const char* name;
    bool decode_busy;
    std::string message;
  } cases[] = {{"decode", true, std::string(sorvik_image::kDecodeBusyMessage)},
               {"hands", false, hands_busy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store. The hub is reopened after the deletion, since the old
    // one still holds the previous case's report in memory and the count of 1 below would be
    // wrong.
    fs::remove_all(data());
    open_hub();
    auto s = session("sess_busy");
    // A stored pass first, scored on its stored hands, then one whose hands
    // the tracker is asked for.
    add_sample(s, {.was_passed = true, .passes_now = true, .cached_hands = true});
    add_sample(s, {.was_passed = true, .passes_now = true, .cached_hands = false});
    store(s);
    // One successful run first, so there is a history that the refused run could spoil. Its text
    // in the log and its listing are compared again after the refusal.
    ASSERT_TRUE(hub->run_regression_suite("build"));
    const std::string history = file_text(hub->regression_reports_path());
    ASSERT_FALSE(history.empty());

    // Swapped in only after the first run, which needed a tracker that answers. The new hub loads
    // the first report from disk, as the count of 1 below confirms.
    if (!c.decode_busy)
      open_hub(
          [hands_busy](std::span<const std::uint8_t>)
              -> Result<std::vector<sorvik_cv::ScoredHandTouch>> { return fail_busy(hands_busy); });
    // This thread holds the whole budget, so the replay's decode on it is
    // refused at once instead of waiting for itself.
    std::optional<sorvik::test_support::HeldDecodeBudget> full;
    if (c.decode_busy) {
      ASSERT_TRUE(full.emplace().holds_all());
    }
    const Json listed = hub->latest_regression_json(60);
    ASSERT_EQ(listed["totalReports"], 1);
    const auto refused = hub->run_regression_suite("build");
    // Given back as soon as the refused call has returned, so nothing later on this thread is
    // refused for lack of room.
    full.reset();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().busy());
    EXPECT_EQ(refused.error().root_message(), c.message);
    EXPECT_EQ(file_text(hub->regression_reports_path()), history);
    EXPECT_EQ(hub->latest_regression_json(60), listed);
  }
  // With room the same samples are replayed and pass.
  open_hub();
  // Runs over the session left by the last case. The sample without stored hands gets an empty
  // list from the default tracker, which is again no touch, so both samples pass.
  const auto replayed = hub->run_regression_suite("build");
  ASSERT_TRUE(replayed);
  EXPECT_EQ((*replayed)["humanPassedSamples"], 2);
  EXPECT_EQ((*replayed)["artifactErrors"], Json::array());
}

// Busy once is no reason to end the run: the sample is read again and scored.
TEST_F(RegressionSuite, ASampleToldBusyOnceIsTriedAgain) {
  // Counts all calls to the tracker, the refused one included.
  int asked = 0;
  open_hub(
      [&asked](std::span<const std::uint8_t>) -> Result<std::vector<sorvik_cv::ScoredHandTouch>> {
        if (++asked == 1) return fail_busy("Hand tracking is busy. Wait briefly and retry.");
        return std::vector<sorvik_cv::ScoredHandTouch>{resting_hand()};
      });
  auto s = session("sess_retry");
  add_sample(s, {.was_passed = true, .passes_now = true, .cached_hands = false});
  add_sample(s, {.was_passed = true, .passes_now = true, .cached_hands = false});
  store(s);
  const auto replayed = hub->run_regression_suite("build");
  ASSERT_TRUE(replayed) << replayed.error().chain();
  // Two calls for the first sample, busy and then answered, and one for the second.
  EXPECT_EQ(asked, 3);
  EXPECT_EQ((*replayed)["humanSamplesReplayed"], 2);
  EXPECT_EQ((*replayed)["humanPassedSamples"], 2);
  EXPECT_EQ(hub->latest_regression_json(60)["totalReports"], 1);
}

// The list of errors is capped at 200 entries while the counter goes on to 250, so the size of the
// list must not be taken for the number of skipped samples.
TEST_F(RegressionSuite, ListsTwoHundredOfTwoHundredFiftyBrokenSamples) {
  auto s = session("sess_many");
  for (int i = 0; i < 250; ++i) add_sample(s, {}).cam1_sha256 = std::string(64, 'c');
  store(s);
  const Json report = hub->run_regression_suite("build").value();
  EXPECT_EQ(report["artifactErrors"].size(), 200u);
  EXPECT_EQ(report["skippedArtifactCount"], 250);
}

// Compares the replay with the verdicts stored in the samples, not with the previous report. 4 of
// 4 falling to 3 of 4 is a drop of 25 points and is flagged; 25 of 50 falling to 24 is 50% to 48%
// and is tolerated; 2 of 4 rising to 4 is a gain of 50 points.
TEST_F(RegressionSuite, HumanAccuracyDrop) {
  const struct {
    int samples, was_passed, passes_now;
    bool drop;
    const char* reason;
  } cases[] = {{4, 4, 3, true, "human_accuracy_drop:real_object_presentation:100.00%->75.00%"},
               {50, 25, 24, false, nullptr},
               {4, 2, 4, false, nullptr}};
  for (const auto& c : cases) {
    // Only the sessions go; the reports of earlier cases stay. The second case falls from the 75%
    // of the first report to 48% and is still not flagged, as its own stored verdicts give 50%.
    fs::remove_all(hitl_root(data()) / "sessions");
    auto s = session("sess_drop");
    for (int i = 0; i < c.samples; ++i)
      add_sample(s, {.was_passed = i < c.was_passed, .passes_now = i < c.passes_now});
    store(s);
    const Json report = hub->run_regression_suite("build").value();
    const Json& entry = scenario_entry(report, kScenario);
    EXPECT_EQ(entry["regressed"], c.drop) << c.samples;
    EXPECT_EQ(entry["source"], "Human");
    const auto& reasons = report["regressionReasons"];
    // Cases without a reason search for an empty string, which no listed reason equals, so the
    // expected answer is "not found".
    const bool listed =
        std::find(reasons.begin(), reasons.end(), Json(c.reason ? c.reason : "")) != reasons.end();
    EXPECT_EQ(listed, c.reason != nullptr) << reasons.dump();
    if (c.drop) {
      EXPECT_EQ(entry["status"], "regressed");
      EXPECT_EQ(entry["accuracyDeltaPct"], -25.0);
    } else if (c.passes_now > c.was_passed) {
      EXPECT_EQ(entry["accuracyDeltaPct"], 50.0);
    }
  }
}

TEST_F(RegressionSuite, StoredHandsReusedOnlyWithoutTheHelper) {
  auto s = session("sess_hands");
  add_sample(s, {.cached_hands = true});
  add_sample(s, {.cached_hands = false});
  store(s);
  const Json report = hub->run_regression_suite("build").value();
  EXPECT_EQ(helper_calls, 1);  // only the sample without stored hands asked for them
  EXPECT_EQ(report["humanSamplesReplayed"], 2);
}

TEST_F(RegressionSuite, ReportsBoundedLogRotatedAndAllThreeEqual) {
  {
    // The hold ends with this block, before the run that appends to the same list.
    auto held = hub->lock();
    for (int i = 0; i < 60; ++i) hub->inner().regression_reports.push_back(Json{{"reportId", i}});
  }
  // A log just under 1 MiB: the new line does not fit and starts a fresh log.
  const fs::path log = hub->regression_reports_path();
  // The file is 1,048,001 bytes, which leaves 575 bytes below 1 MiB (1,048,576). A report line is
  // longer than that, so the append has to rotate the log first.
  testing::write_test_file(log, std::string(1'048'000, 'x') + "\n");
  const Json report = hub->run_regression_suite("build").value();
  {
    auto held = hub->lock();
    const auto& list = hub->inner().regression_reports;
    // The list was already full with ids 0 to 59, so adding the new report pushes out id 0 and
    // leaves id 1 in front.
    ASSERT_EQ(list.size(), 60u);
    EXPECT_EQ(list.front()["reportId"], 1);
    EXPECT_EQ(list.back(), report);
  }
  EXPECT_TRUE(fs::exists(rotated_jsonl_path(log)));
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(parse_json_strict(line).value(), report);
  // The fresh log holds the new report and nothing else; the filler went to the rotated file.
  EXPECT_FALSE(std::getline(in, line));
  EXPECT_TRUE(report["reportId"].get<std::string>().starts_with("reg_"));
}

TEST(RegressionSummary, FallbackKeysAndOutboxRecord) {
  // Holds only the alternate spellings of the keys, such as totalCases for totalSamples, so each
  // value found in the summary came through a fallback.
  const Json only_alternates = {{"totalCases", 12},       {"meanHeightMaeMm", 1.5},
                                {"passedCases", 7},       {"tsMs", 99},
                                {"humanTotalSamples", 4}, {"goldenTotalScenarios", 8}};
  const Json summary = regression_report_summary(only_alternates);
  // The summary has a fixed set of keys; what the report lacks is present as null. Input that is
  // not an object also yields nulls and no error.
  EXPECT_EQ(summary.size(), 28u);
  EXPECT_EQ(summary["totalSamples"], 12);
  EXPECT_EQ(summary["meanHeightErrMm"], 1.5);
  EXPECT_EQ(summary["passedSamples"], 7);
  EXPECT_EQ(summary["runAtMs"], 99);
  EXPECT_EQ(summary["humanSamplesReplayed"], 4);
  EXPECT_EQ(summary["goldenSamplesReplayed"], 8);
  EXPECT_TRUE(summary["reportId"].is_null());
  EXPECT_TRUE(regression_report_summary(Json::array())["tsMs"].is_null());

  const auto fallback = regression_outbox_record(only_alternates);
  // Without a report id the key ends in the plain word "reg", so all reports lacking an id share
  // one dedupe key.
  EXPECT_EQ(fallback.dedupe_key, "hitl_reg:reg");
  EXPECT_EQ(fallback.summary,
            "HITL Regression Replay [PASS]: 0.0% accuracy across 12 samples (0 false touches, 0 "
            "missed)");
  // A missing human accuracy stays null in the payload, whereas a missing golden accuracy becomes
  // 0.0.
  EXPECT_TRUE(fallback.payload["humanAccuracyPct"].is_null());
  EXPECT_EQ(fallback.payload["goldenAccuracyPct"], 0.0);
  EXPECT_EQ(fallback.payload["meanHeightMaeMm"], 1.5);
  EXPECT_EQ(fallback.payload.size(), 20u);

  // totalSamples is present but is text. The fallback to totalCases applies only to an absent key,
  // so the count becomes 0 and not 12.
  const Json odd = {
      {"totalSamples", "twelve"},     {"totalCases", 12},
      {"regressionDetected", true},   {"overallAccuracyPct", 87.456},
      {"reportId", "reg_1_abcdef01"}, {"regressedScenarios", {1, "", "touch_index_0mm"}}};
  const auto record = regression_outbox_record(odd);
  EXPECT_EQ(record.dedupe_key, "hitl_reg:reg_1_abcdef01");
  EXPECT_EQ(record.summary,
            "HITL Regression Replay [REGRESSION]: 87.5% accuracy across 0 samples (0 false "
            "touches, 0 missed)");
  // The payload keeps two decimals and the sentence above one, so 87.456 appears as 87.46 here and
  // as 87.5% there.
  EXPECT_EQ(record.payload["overallAccuracyPct"], 87.46);
  EXPECT_EQ(record.payload["totalSamples"], 0);
  // Entries that are not text, and empty text, are dropped from the list.
  EXPECT_EQ(record.payload["regressedScenarios"], Json::array({"touch_index_0mm"}));
}

// ---- routes ----

class RegressionRoutes : public RegressionSuite {
 protected:
  // The base constructor has already opened the hub, which is shared here and not copied. A later
  // open_hub changes only the fixture's pointer, so a test that reopens must assign state->hitl
  // again.
  RegressionRoutes() {
    state = testing::make_test_app_state(dir_.path());
    state->offline_sync = std::make_shared<OfflineSyncHub>(state->runtime_paths.lab_sessions_dir);
    state->hitl = hub;
  }
  HttpResponse get(std::string query) {
    HttpRequest r;
    r.method = "GET";
    r.path = "/api/sorvik/hitl/regression";
    r.raw_query = std::move(query);
    return api_hitl_regression_latest(*state, r);
  }
  HttpResponse run(std::string body = {}) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/sorvik/hitl/regression/run";
    r.body = std::move(body);
    return api_hitl_regression_run(*state, r);
  }
  // Records are queued by background work, so that is drained first; counting at once could miss
  // one still on its way. The count cannot exceed 100.
  std::size_t outbox_records() {
    state->background->drain();
    return state->offline_sync->oldest_batch(100).size();
  }
  std::shared_ptr<AppState> state;
};

TEST_F(RegressionRoutes, LimitsOfTheReportsView) {
  {
    auto held = hub->lock();
    // Direct pushes bypass the hub's own trimming, so the size check keeps the list at 60 entries
    // with ids 0 to 59.
    for (int i = 0; i < 70; ++i)
      if (hub->inner().regression_reports.size() < 60)
        hub->inner().regression_reports.push_back(Json{{"reportId", i}, {"totalCases", i}});
  }
  // No limit gives 12 entries, 0 is raised to 1 and 500 stops at the 60 that exist. Text and
  // negative numbers are refused below and not clamped.
  const struct {
    std::string query;
    std::size_t history;
  } cases[] = {{"", 12}, {"limit=0", 1}, {"limit=500", 60}, {"limit=5", 5}};
  for (const auto& c : cases) {
    const auto reply = get(c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    const Json view = Json::parse(reply.body);
    EXPECT_EQ(view["history"].size(), c.history) << c.query;
    EXPECT_EQ(view["recentHistory"], view["history"]);
    EXPECT_EQ(view["totalReports"], 60);
    EXPECT_EQ(view["historyCount"], 60);
    // Newest first: the last id pushed, 59, leads. Its totalSamples was stored as totalCases, so
    // the view passes through the same summary as the outbox.
    EXPECT_EQ(view["history"][0]["reportId"], 59);
    EXPECT_EQ(view["history"][0]["totalSamples"], 59);
    EXPECT_EQ(view["latest"]["reportId"], 59);
  }
  EXPECT_EQ(get("limit=abc").status, 400);
  EXPECT_EQ(get("limit=-1").status, 400);
}

TEST_F(RegressionRoutes, EmptyView) {
  const Json view = Json::parse(get("").body);
  EXPECT_TRUE(view["latest"].is_null());
  EXPECT_EQ(view["history"], Json::array());
  EXPECT_EQ(view["totalReports"], 0);
  EXPECT_EQ(view["ok"], true);
}

TEST_F(RegressionRoutes, TwoRunsAtOnceAnswerTheirOwnReportsAndQueueTwoRecords) {
  HttpResponse a, b;
  // Each thread writes its own reply, and both are joined before either is read. One sends a body
  // with an unknown key and the other none, and both are accepted.
  std::thread first([&] { a = run(R"({"ignored": true})"); });
  std::thread second([&] { b = run(); });
  first.join();
  second.join();
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  const Json ra = Json::parse(a.body), rb = Json::parse(b.body);
  EXPECT_EQ(ra["ok"], true);
  EXPECT_NE(ra["reportId"], rb["reportId"]);
  EXPECT_EQ(Json::parse(get("").body)["totalReports"], 2);
  EXPECT_EQ(outbox_records(), 2u);
}

TEST_F(RegressionRoutes, AFailedRunAnswersOkFalseAndQueuesNothing) {
  open_hub([](std::span<const std::uint8_t>) -> Result<std::vector<sorvik_cv::ScoredHandTouch>> {
    throw std::runtime_error("hand daemon exploded");
  });
  // The app state still holds the hub made in the constructor, whose tracker does not throw.
  state->hitl = hub;
  auto s = session("sess_fail");
  // Stored hands would be used as they are and the throwing tracker would not be called.
  add_sample(s, {.cached_hands = false});
  store(s);
  const auto reply = run();
  ASSERT_EQ(reply.status, 200);
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["ok"], false);
  // The thrown text is carried into the answer, still with status 200, so a client must look at
  // "ok" and not only at the status.
  EXPECT_EQ(body["error"], "HITL regression replay task error: hand daemon exploded");
  EXPECT_EQ(outbox_records(), 0u);
}

TEST_F(RegressionRoutes, ABusyRunAnswers429AndStoresAndQueuesNothing) {
  auto s = session("sess_busy");
  add_sample(s, {});
  store(s);
  // The handler runs on this thread, which holds the whole budget: its
  // decode is refused at once.
  sorvik::test_support::HeldDecodeBudget full;
  ASSERT_TRUE(full.holds_all());
  const auto refused = run();
  full.let_go();
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(Json::parse(refused.body),
            (Json{{"code", "rate_limited"},
                  {"error", std::string(sorvik_image::kDecodeBusyMessage)},
                  {"ok", false}}));
  // The log was not even created, as no run has succeeded in this test yet.
  EXPECT_FALSE(fs::exists(hub->regression_reports_path()));
  EXPECT_EQ(Json::parse(get("").body)["totalReports"], 0);
  EXPECT_EQ(outbox_records(), 0u);
  // With the budget released the same request goes through, so a refusal leaves nothing behind
  // that blocks the next run.
  EXPECT_EQ(run().status, 200);
}

}  // namespace
}  // namespace sorvik::lab
