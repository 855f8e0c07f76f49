#include "hitl_flywheel/hitl_sessions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>

#include "build_info.hpp"
#include "hitl_flywheel/hitl_catalog.hpp"
#include "hitl_flywheel/hitl_upload_queue.hpp"
#include "hitl_guided_support.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::snapshot_tree;
using testing::write_hitl_session;

class HitlSessions : public testing::HitlGuidedFixture {
 protected:
  Json list(std::string query = {}) {
    HttpResponse reply = api_hitl_sessions(*state_, request("GET", {}, std::move(query)));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
  Json overview() { return Json::parse(api_hitl_overview(*state_, request("GET", {})).body); }
  // 60 sessions on disk, each with `samples` samples; the store reopened over them.
  std::vector<std::string> fill_store(std::size_t samples,
                                      const PersistedCloudUploadQueue* queue = nullptr) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kMaxHitlSessions; ++i) {
      const std::string id =
          "hitl_sess_" + std::to_string(1000 + i) + "_0000000" + std::to_string(i % 10);
      std::vector<std::string> sample_ids;
      for (std::size_t k = 0; k < samples; ++k)
        sample_ids.push_back("smp_" + std::to_string(i) + "_" + std::to_string(k));
      write_hitl_session(data(), id, 1000 + i, sample_ids);
      ids.push_back(id);
    }
    if (queue)
      testing::write_test_file(root() / "cloud-upload-queue.json",
                               write_cloud_upload_queue_file(*queue));
    reopen();
    return ids;
  }
  std::vector<std::string> held_ids() {
    std::vector<std::string> ids;
    for (const HitlSessionRecord& s : hub().inner().sessions) ids.push_back(s.session_id);
    return ids;
  }
};

TEST_F(HitlSessions, StartResolvesPacksAndFields) {
  const std::string build48 = std::string(kBuildVersion).substr(0, 48);
  struct Case {
    Json body;
    std::function<void(const Json& reply, const Json& summary)> check;
  };
  const std::vector<Case> cases = {
      {Json::object(),
       [&](const Json& reply, const Json& s) {
         EXPECT_EQ(s["packId"], "cam2_up_down_3step");
         EXPECT_EQ(s["label"], "Cam-2 Up/Down 3-Step Calibration");
         EXPECT_EQ(s["plannedScenarios"],
                   Json::array({"touch_index_0mm", "lift_index_50mm", "hover_index_10mm"}));
         EXPECT_EQ(s["maxTouchHeightMm"], 10.0);
         EXPECT_TRUE(s["cam1Label"].is_null() && s["cam2Label"].is_null() &&
                     s["sheetId"].is_null());
         EXPECT_EQ(s["buildVersion"], build48);
         EXPECT_EQ(s["sampleCount"], 0);
         EXPECT_EQ(s["accuracyPct"], 0);
         EXPECT_EQ(s["incomplete"], false);
         EXPECT_EQ(s["completedScenarios"], Json::array());
         EXPECT_EQ(reply["pack"]["packId"], "cam2_up_down_3step");
       }},
      {{{"scenarioId", " hover_index_10mm "}},
       [](const Json& reply, const Json& s) {
         EXPECT_EQ(s["packId"], "single_scenario");
         EXPECT_EQ(reply["pack"]["titleEn"],
                   "Focused Capture: " + scenario_by_id("hover_index_10mm")->title_en);
         EXPECT_EQ(s["plannedScenarios"], Json::array({"hover_index_10mm"}));
         EXPECT_EQ(reply["pack"]["requiresCam2"], true);
       }},
      {{{"packId", "single_scenario"},
        {"plannedScenarios", {"pen_hover_10mm", " pen_hover_10mm ", "", "touch_index_0mm"}}},
       [](const Json& reply, const Json& s) {
         EXPECT_EQ(s["plannedScenarios"], Json::array({"pen_hover_10mm", "touch_index_0mm"}));
         EXPECT_EQ(reply["pack"]["titleEn"], "Focused Capture (2 scenarios)");
         EXPECT_EQ(reply["pack"]["descriptionEn"],
                   "Focused human ground-truth capture for selected scenarios.");
         EXPECT_EQ(reply["pack"]["requiresCam2"], true);
       }},
      {{{"packId", "single_scenario"},
        {"plannedScenarios", {"five_fingers_open_palm", "reading_rest_margin"}}},
       [](const Json& reply, const Json&) { EXPECT_EQ(reply["pack"]["requiresCam2"], false); }},
      {{{"packId", "cam1_overhead_3step"}, {"scenarioId", "nope"}},
       [](const Json&, const Json& s) { EXPECT_EQ(s["packId"], "cam1_overhead_3step"); }},
      {{{"plannedScenarios", {"pen_hover_10mm"}}},
       [](const Json&, const Json& s) { EXPECT_EQ(s["packId"], "cam2_up_down_3step"); }},
      {{{"maxTouchHeightMm", 2}},
       [](const Json&, const Json& s) { EXPECT_EQ(s["maxTouchHeightMm"], 4.0); }},
      {{{"maxTouchHeightMm", 75}},
       [](const Json&, const Json& s) { EXPECT_EQ(s["maxTouchHeightMm"], 60.0); }},
      {{{"maxTouchHeightMm", 12.34}},
       [](const Json&, const Json& s) { EXPECT_EQ(s["maxTouchHeightMm"], 12.3); }},
      {{{"maxTouchHeightMm", 12.25}},
       [](const Json&, const Json& s) { EXPECT_EQ(s["maxTouchHeightMm"], 12.3); }},
      {{{"label", "   "},
        {"cam1Label", " \t "},
        {"cam2Label", "Side cam"},
        {"sheetId", "s1"},
        {"buildVersion", "b-1"}},
       [](const Json&, const Json& s) {
         EXPECT_EQ(s["label"], "Cam-2 Up/Down 3-Step Calibration");
         EXPECT_TRUE(s["cam1Label"].is_null());
         EXPECT_EQ(s["cam2Label"], "Side cam");
         EXPECT_EQ(s["sheetId"], "s1");
         EXPECT_EQ(s["buildVersion"], "b-1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Json reply = start(c.body);
    EXPECT_EQ(reply["ok"], true);
    c.check(reply, reply["session"]);
    const std::string id = reply["sessionId"];
    // The file holds what the reply says.
    auto file = testing::read_test_file(root() / "sessions" / id / "session.json");
    auto stored = read_hitl_session_file(file);
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_EQ(HitlFlywheelHub::session_summary_json(*stored), reply["session"]);
    EXPECT_TRUE(hub().inner().session_cv_trackers.contains(id));
  }
}

TEST_F(HitlSessions, StartRefusalsChangeNothing) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"packId", "single_scenario"}, {"plannedScenarios", {" ", ""}}},
       "Capture pack 'single_scenario' requires scenarioId or non-empty plannedScenarios."},
      {{{"packId", "single_scenario"}, {"plannedScenarios", {"touch_index_0mm", "bogus"}}},
       "Unknown scenarioId 'bogus' in plannedScenarios."},
      {{{"scenarioId", " bogus "}}, "Unknown scenarioId 'bogus' for single_scenario pack."},
      {{{"packId", "Single_Scenario"}}, "Unknown capture pack 'Single_Scenario'."},
  };
  const auto before = snapshot_tree(root());
  for (const auto& [body, message] : cases) {
    HttpResponse reply = start_response(body);
    EXPECT_EQ(reply.status, 400);
    const Json doc = Json::parse(reply.body);
    EXPECT_EQ(doc["code"], "hitl_session_start_failed");
    EXPECT_EQ(doc["error"], message);
  }
  EXPECT_EQ(snapshot_tree(root()), before);
  EXPECT_TRUE(hub().inner().sessions.empty());
}

TEST_F(HitlSessions, StartTimesIncreaseWhenTheClockStandsOrGoesBack) {
  const Json first = start()["session"];
  const Json second = start()["session"];
  clock_->advance(std::chrono::milliseconds(-60'000));
  const Json third = start()["session"];
  EXPECT_EQ(first["startedAtMs"], 1'700'000'000'000);
  EXPECT_EQ(second["startedAtMs"], 1'700'000'000'001);
  EXPECT_EQ(third["startedAtMs"], 1'700'000'000'002);
  EXPECT_TRUE(second["sessionId"].get<std::string>().starts_with("hitl_sess_1700000000001_"));
}

TEST_F(HitlSessions, EvictionPrefersSettledSessions) {
  // The oldest waits for upload; the second oldest was uploaded whole.
  PersistedCloudUploadQueue queue;
  queue.synced_sample_ids = {"smp_1_0", "smp_1_1"};
  const auto ids = fill_store(2, &queue);
  const std::string queue_before = testing::read_test_file(root() / "cloud-upload-queue.json");
  const std::string fresh = start_id();
  EXPECT_EQ(hub().inner().sessions.size(), 60u);
  EXPECT_EQ(held_ids().front(), ids[0]);
  EXPECT_EQ(held_ids()[1], ids[2]);
  EXPECT_FALSE(fs::exists(root() / "sessions" / ids[1]));
  EXPECT_EQ(testing::read_test_file(root() / "cloud-upload-queue.json"), queue_before);
  EXPECT_EQ(held_ids().back(), fresh);
}

TEST_F(HitlSessions, EvictingAWaitingSessionTakesItsSamplesOutOfTheQueue) {
  const auto ids = fill_store(2);
  hub().inner().unreadable_samples["smp_0_1"] = "Local frame read failed";
  ASSERT_EQ(hub().inner().cloud_queue.pending_sample_ids.size(), 120u);
  start_id();
  EXPECT_EQ(held_ids().front(), ids[1]);
  EXPECT_FALSE(fs::exists(root() / "sessions" / ids[0]));
  auto stored =
      read_cloud_upload_queue_file(testing::read_test_file(root() / "cloud-upload-queue.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pending_sample_ids.size(), 118u);
  EXPECT_EQ(stored->pending_sample_ids.front(), "smp_1_0");
  EXPECT_EQ(stored->evicted_unsynced_count, 2u);
  EXPECT_TRUE(hub().inner().unreadable_samples.empty());
}

TEST_F(HitlSessions, AFailedQueueCommitKeepsTheOldSessionsAndDropsTheNewOne) {
  fs::create_directories(root() / "cloud-upload-queue.json");
  const auto ids = fill_store(1);
  const auto dirs_before = snapshot_tree(root() / "sessions");
  HttpResponse reply = start_response(Json::object());
  EXPECT_EQ(reply.status, 400);
  const Json doc = Json::parse(reply.body);
  EXPECT_EQ(doc["code"], "hitl_session_start_failed");
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with(
      "Failed to persist cloud upload queue during session eviction: "))
      << doc["error"];
  EXPECT_EQ(held_ids(), ids);
  EXPECT_EQ(snapshot_tree(root() / "sessions"), dirs_before);
  EXPECT_TRUE(hub().inner().queue_storage_degraded);
}

// A start whose session file cannot be written leaves no folder behind
// (start-up would skip it and eviction never see it).
TEST_F(HitlSessions, AFailedSessionWriteLeavesNoFolder) {
  start_id();
  const auto dirs_before = snapshot_tree(root() / "sessions");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  HttpResponse reply = start_response(Json::object());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(snapshot_tree(root() / "sessions"), dirs_before);
  EXPECT_EQ(hub().inner().sessions.size(), 1u);
}

HitlSampleRecord scored_sample(std::string scenario, bool incomplete, bool passed,
                               bool false_touch = false) {
  HitlSampleRecord sample;
  sample.scenario_id = std::move(scenario);
  sample.errors.incomplete_capture = incomplete;
  sample.errors.overall_passed = passed;
  sample.errors.false_touch = false_touch;
  return sample;
}

TEST(HitlSessionSummary, CountsScoredSamplesOnly) {
  struct Case {
    std::vector<HitlSampleRecord> samples;
    double accuracy;
    std::uint64_t incomplete, scored, passed, false_touches;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, 0, 0, 0},
      {{scored_sample("a", true, false, true), scored_sample("b", false, true),
        scored_sample("b", false, false)},
       50,
       1,
       2,
       1,
       0},
      {{scored_sample("a", false, true), scored_sample("a", false, true),
        scored_sample("c", false, false, true)},
       66.67,
       0,
       3,
       2,
       1},
  };
  for (const Case& c : cases) {
    HitlSessionRecord record;
    record.samples = c.samples;
    const Json s = HitlFlywheelHub::session_summary_json(record);
    EXPECT_EQ(s["accuracyPct"], c.accuracy);
    EXPECT_EQ(s["incompleteCaptureCount"], c.incomplete);
    EXPECT_EQ(s["incomplete"], c.incomplete > 0);
    EXPECT_EQ(s["scoredSampleCount"], c.scored);
    EXPECT_EQ(s["passedCount"], c.passed);
    EXPECT_EQ(s["falseTouchCount"], c.false_touches);
    Json scenarios = Json::array();
    for (const auto& sample : c.samples) scenarios.push_back(sample.scenario_id);
    EXPECT_EQ(s["completedScenarios"], scenarios);
    EXPECT_EQ(s.size(), 20u);
  }
}

TEST_F(HitlSessions, ListsTheNewestWithinTheLimit) {
  for (int i = 0; i < 25; ++i) start_id();
  hub().inner().sessions.front().samples.push_back(scored_sample("a", false, true));
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 20}, {"limit=0", 1}, {"limit=500", 25}, {"limit=3", 3}};
  for (const auto& [query, expected] : cases) {
    const Json doc = list(query);
    EXPECT_EQ(doc["sessions"].size(), expected) << query;
    EXPECT_EQ(doc["totalSessions"], 25);
    EXPECT_EQ(doc["totalSamples"], 1);
    EXPECT_EQ(doc["maxSessions"], 60);
    EXPECT_EQ(doc["storagePath"], "lab-sessions/hitl-dataset");
    EXPECT_EQ(doc["sessions"][0]["sessionId"], hub().inner().sessions.back().session_id);
  }
  EXPECT_EQ(api_hitl_sessions(*state_, request("GET", {}, "limit=-1")).status, 400);
}

TEST_F(HitlSessions, OverviewReportsTheNewestRegressionAndTheFolder) {
  start_id();
  Json doc = overview();
  EXPECT_TRUE(doc["latestRegression"].is_null());
  EXPECT_EQ(doc["guidedSessions"], 1);
  EXPECT_EQ(doc["datasetDirExists"], true);
  EXPECT_TRUE(doc["activeLearning"].is_object());
  EXPECT_TRUE(doc["cloudSync"].is_object());

  hub().inner().regression_reports.push_back(
      Json{{"reportId", "reg_1"}, {"tsMs", 5}, {"regressionDetected", false}});
  doc = overview();
  EXPECT_EQ(doc["regressionReportCount"], 1);
  EXPECT_EQ(doc["latestRegression"], (Json{{"goldenAccuracyPct", nullptr},
                                           {"overallAccuracyPct", nullptr},
                                           {"regressionDetected", false},
                                           {"reportId", "reg_1"},
                                           {"runAtMs", 5},
                                           {"tsMs", 5}}));
  hub().inner().regression_reports.push_back(Json::array({1}));
  doc = overview();
  for (const auto& [key, value] : doc["latestRegression"].items())
    EXPECT_TRUE(value.is_null()) << key;

  fs::remove_all(root() / "sessions");
  doc = overview();
  EXPECT_EQ(doc["datasetDirExists"], false);
  EXPECT_EQ(doc["guidedSessions"], 1);
}

}  // namespace
}  // namespace sorvik::lab
