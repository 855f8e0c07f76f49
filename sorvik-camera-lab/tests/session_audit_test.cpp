// The latest-session and pending-session audits.
#include <gtest/gtest.h>

#include "recorder/flight_recorder.hpp"
#include "recorder/recorder_routes.hpp"
#include "recorder/session_records.hpp"
#include "recorder/user_calibration.hpp"
#include "recorder_test_support.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using testing::append_lines;
using testing::read_text;

class SessionAuditTest : public ::testing::Test {
 protected:
  fs::path session(const std::string& id) const {
    return testing::make_session_folder(state_->recorder.sessions_dir(), id);
  }
  // Frames named as the recorder names them; `ms` orders them.
  void frames(const fs::path& folder, std::vector<std::string> names) const {
    for (const std::string& name : names) testing::write_test_file(folder / "frames" / name, "jpg");
  }
  // Every part of the session last changed `age_ms` before the clock's now.
  void age(const fs::path& folder, std::int64_t age_ms) const {
    for (const fs::path& part :
         {folder / kLabTelemetryLogName, folder / kSessionVideoName, folder / "frames"})
      if (fs::exists(part)) testing::set_mtime_ms(part, clock_->unix_ms() - age_ms);
  }
  Json pending(const std::string& query = "") {
    HttpRequest request;
    request.raw_query = query;
    const HttpResponse reply = api_recorder_audit_pending(*state_, request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }
  Json latest() {
    const HttpResponse reply = api_recorder_audit_latest(*state_, HttpRequest{});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
  static std::vector<std::string> ids_of(const Json& reply) {
    std::vector<std::string> ids;
    for (const Json& entry : reply["sessions"]) ids.push_back(entry["session"]["sessionId"]);
    return ids;
  }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
};

TEST_F(SessionAuditTest, NoSessions) {
  EXPECT_EQ(latest(), (Json{{"error", "no recorded sessions yet"}, {"ok", false}}));
  const Json reply = pending();
  EXPECT_EQ(reply["pendingCount"], 0);
  EXPECT_EQ(reply["sessions"], Json::array());
  EXPECT_TRUE(reply["newestSessionId"].is_null());
  EXPECT_TRUE(reply["afterSessionId"].is_null());
  EXPECT_EQ(reply["learningScoreboardPath"],
            (state_->recorder.root_dir() / kLearningScoreboardName).string());
  EXPECT_FALSE(fs::exists(state_->recorder.root_dir() / kUserCalibrationName));
}

TEST_F(SessionAuditTest, SelectsTheSessionsAfterTheLastReviewed) {
  for (int i = 0; i < 10; ++i) session("s_a" + std::to_string(i));
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> ids;
    Json after;
  };
  const std::vector<std::string> newest_six = {"s_a4", "s_a5", "s_a6", "s_a7", "s_a8", "s_a9"};
  const std::vector<Case> cases = {
      {"none given", "", newest_six, nullptr},
      {"the newest", "after=s_a9", {}, "s_a9"},
      {"greater than all", "after=s_b", {}, "s_b"},
      {"the middle", "after=s_a6&other=1", {"s_a7", "s_a8", "s_a9"}, "s_a6"},
      {"a prefix keeps every longer name",
       "after=s_a",
       {"s_a0", "s_a1", "s_a2", "s_a3", "s_a4", "s_a5", "s_a6", "s_a7", "s_a8", "s_a9"},
       "s_a"},
      {"only punctuation", "after=%2E%2F%20%C3%A9", newest_six, nullptr},
      {"cleaned", "after=s_a8%2F..", {"s_a9"}, "s_a8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = pending(c.query);
    EXPECT_EQ(ids_of(reply), c.ids);
    EXPECT_EQ(reply["pendingCount"], c.ids.size());
    EXPECT_EQ(reply["afterSessionId"], c.after);
    EXPECT_EQ(reply["newestSessionId"], c.ids.empty() ? Json(nullptr) : Json(c.ids.back()));
  }
  HttpRequest repeated;
  repeated.raw_query = "after=s_a1&after=s_a2";
  EXPECT_EQ(api_recorder_audit_pending(*state_, repeated).status, 400);
  // Auditing sessions rewrote the ledger and the calibration.
  EXPECT_TRUE(fs::exists(state_->recorder.root_dir() / kUsageHistoryName));
  EXPECT_TRUE(fs::exists(state_->recorder.root_dir() / kUserCalibrationName));
}

TEST_F(SessionAuditTest, ClosesOnlySessionsWhoseFilesAllWentQuiet) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    bool fresh_video;
    bool fresh_frame;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"119 s", 119'000, false, false, false},
      {"121 s", 121'000, false, false, true},
      {"log quiet, video still arriving", 121'000, true, false, false},
      {"log quiet, frames still arriving", 121'000, false, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path folder = session("s_" + std::to_string(i));
    append_lines(folder / kLabTelemetryLogName, {R"({"event":"session_started"})"});
    testing::write_test_file(folder / kSessionVideoName, "webm");
    age(folder, c.age_ms);
    if (c.fresh_video) testing::set_mtime_ms(folder / kSessionVideoName, clock_->unix_ms() - 1'000);
    if (c.fresh_frame) testing::set_mtime_ms(folder / "frames", clock_->unix_ms() - 1'000);
  }
  const Json reply = pending();
  ASSERT_EQ(reply["sessions"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json& meta = reply["sessions"][i]["session"];
    EXPECT_EQ(meta["sessionId"], "s_" + std::to_string(i));
    EXPECT_EQ(meta["active"], !c.ends);
    EXPECT_EQ(meta["endedAtMs"], c.ends ? Json(clock_->unix_ms()) : Json(nullptr));
  }
}

TEST_F(SessionAuditTest, GroupsAnomalyFramesNewestFirst) {
  const fs::path folder = session("s_1");
  std::vector<std::string> names = {
      "1000_cam2raw_anomaly_cam2_disagree.jpg",  // side camera
      "1001_dual_near_miss.jpg",                 // dual screen and a near miss
      "1002_stage_near_miss_tick.jpg",           // periodic: no category
      "1003_dual_snap_tick.jpg",                 // dual-screen tick: only tops up
      "1004_stage_blocked_palm.jpg",
      "1005_stage_multi_finger.jpg",
  };
  for (int i = 0; i < 9; ++i)  // both a tracking drop and a hit
    names.push_back(std::to_string(2000 + i) + "_stage_tracking_drop_hit_x.jpg");
  for (int i = 0; i < 5; ++i) names.push_back(std::to_string(3000 + i) + "_cam2_snap.jpg");
  for (int i = 0; i < 10; ++i) names.push_back(std::to_string(4000 + i) + "_cam2_tick.jpg");
  frames(folder, names);
  const fs::path frames_dir = folder / "frames";
  auto paths = [&](std::vector<std::string> list) {
    Json out = Json::array();
    for (const std::string& name : list) out.push_back((frames_dir / name).string());
    return out;
  };
  std::vector<std::string> drops,
      side = {"3004_cam2_snap.jpg", "3003_cam2_snap.jpg", "3002_cam2_snap.jpg",
              "3001_cam2_snap.jpg", "3000_cam2_snap.jpg", "1000_cam2raw_anomaly_cam2_disagree.jpg"};
  for (int i = 8; i >= 1; --i)
    drops.push_back(std::to_string(2000 + i) + "_stage_tracking_drop_hit_x.jpg");
  for (int i = 9; i >= 4; --i) side.push_back(std::to_string(4000 + i) + "_cam2_tick.jpg");
  const Json reply = pending();
  ASSERT_EQ(reply["sessions"].size(), 1u);
  const Json& entry = reply["sessions"][0];
  EXPECT_EQ(entry["anomalyFrames"],
            (Json{{"trackingDrops", paths(drops)},
                  {"fingerSwitches", Json::array()},
                  {"multiFinger", paths({"1005_stage_multi_finger.jpg"})},
                  {"blockedPointing", paths({"1004_stage_blocked_palm.jpg"})},
                  {"nearMiss", paths({"1001_dual_near_miss.jpg"})},
                  {"hits", paths({"2000_stage_tracking_drop_hit_x.jpg"})},
                  {"sideCam", paths(side)},
                  {"dualScreen", paths({"1001_dual_near_miss.jpg", "1003_dual_snap_tick.jpg"})}}));
  EXPECT_EQ(entry["framesDir"], frames_dir.string());
  EXPECT_EQ(entry["eventsPath"], (folder / kLabTelemetryLogName).string());
  EXPECT_EQ(entry["reportPath"], (folder / kSessionReportName).string());

  // Fifteen side-camera frames: the twelve newest.
  const fs::path many = session("s_2");
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(std::to_string(5000 + i) + "_cam2raw_snap.jpg");
  frames(many, fifteen);
  const Json side_cam = pending("after=s_1")["sessions"][0]["anomalyFrames"]["sideCam"];
  ASSERT_EQ(side_cam.size(), 12u);
  EXPECT_EQ(side_cam[0], (many / "frames" / "5014_cam2raw_snap.jpg").string());
  EXPECT_EQ(side_cam[11], (many / "frames" / "5003_cam2raw_snap.jpg").string());
}

TEST_F(SessionAuditTest, LatestRefreshesTheNewestAndListsItsKeyFrames) {
  session("s_1");
  const fs::path folder = session("s_2");
  append_lines(folder / kLabTelemetryLogName, {R"({"event":"leafmark_trigger","id":"A"})"});
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back(std::to_string(1000 + i) + (i % 3 ? "_stage_snap.jpg" : "_stage_tick.jpg"));
  frames(folder, names);
  const Json reply = latest();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["session"]["sessionId"], "s_2");
  EXPECT_EQ(reply["session"]["active"], true);
  EXPECT_EQ(reply["session"]["diagnostics"]["triggersTotal"], 1);
  EXPECT_EQ(reply["reportPath"], (folder / kSessionReportName).string());
  EXPECT_EQ(reply["reportMarkdown"], read_text(folder / kSessionReportName));
  ASSERT_EQ(reply["keyFrames"].size(), 20u);
  EXPECT_EQ(reply["keyFrames"][0], "1299_stage_snap.jpg");
  EXPECT_EQ(reply["keyFrames"][1], "1298_stage_snap.jpg");
  EXPECT_EQ(reply["keyFrames"][2], "1296_stage_snap.jpg");
  EXPECT_TRUE(fs::exists(state_->recorder.root_dir() / kUsageHistoryName));
}

}  // namespace
}  // namespace sorvik::lab
