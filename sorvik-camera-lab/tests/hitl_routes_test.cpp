/*
 * Tests the learning, configuration, catalog and field-feedback handlers by calling them directly,
 * then once more through a real engine process that is killed and started again. The HitlRoutes
 * fixture keeps one temporary directory and one manual clock, and reopen builds a new app state
 * and hub over them, so whatever is still there afterwards was read from disk. Requests go in
 * through small helpers such as observe, config and feedback, and the tests then look at the
 * reply, the hub's inner state and the files. Cases in a table mostly run against the same hub, so
 * counters and settings carry over from one to the next.
 */
#include "hitl_flywheel/hitl_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_test_store.hpp"
#include "journal/jsonl_journal.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/app_state_fixture.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::hitl_root;
using testing::snapshot_tree;
using testing::TempDir;
using testing::write_test_file;

// Fills the picture with a repeating pattern by letting i * 7 wrap at 256, so byte 37 is 259 - 256
// = 3. The width is widened before multiplying, so the size is not computed in int.
std::vector<std::uint8_t> camera_jpeg(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  return sorvik_image::encode_jpeg(rgb, width, height, sorvik_image::PixelLayout::rgb, 90).value();
}

// Returns only the permission bits; the mask removes the file type. A missing file gives 0, so
// comparing with 0600 also fails when the file was not written.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts wall-clock reads, to show that a refused report read nothing at all.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
  std::int64_t unix_ms() const override {
    ++reads;
    return inner_->unix_ms();
  }
  // Passed on without counting, as only wall-clock reads are of interest.
  SteadyTime steady() const override { return inner_->steady(); }
  // Mutable because unix_ms is const in the interface, and atomic so that reads from several
  // threads are all counted.
  mutable std::atomic<int> reads{0};

 private:
  std::shared_ptr<ManualClock> inner_;
};

class HitlRoutes : public ::testing::Test {
 protected:
  HitlRoutes() { reopen(); }
  // Acts as a restart: state and hub are new, while the directory and the clock stay the same. The
  // app state gets the plain clock and the hub the counting wrapper around it, so advancing clock_
  // moves both while only the hub's reads are counted.
  void reopen() {
    state_ = testing::make_test_app_state(dir_.path(), clock_);
    state_->offline_sync = std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir);
    state_->hitl = HitlFlywheelHub::create(data(), {.clock = hub_clock_});
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path root() const { return hitl_root(data()); }
  // The peer defaults to loopback, which the phone-frame fallback requires; a test for a remote
  // caller must pass another address.
  HttpRequest request(std::string method, std::string path, std::string body = {},
                      std::string query = {}, std::string peer = "127.0.0.1") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    r.body = std::move(body);
    r.headers.set("content-type", "application/json");
    r.peer = PeerAddress{std::move(peer), 50000};
    return r;
  }
  HttpResponse observe(const std::string& body) {
    return api_hitl_active_learning_observe(*state_, request("POST", "/observe", body));
  }
  HttpResponse config(const std::string& body) {
    return api_hitl_active_learning_config(*state_, request("POST", "/config", body));
  }
  HttpResponse feedback(const Json& body, std::string peer = "127.0.0.1") {
    return api_hitl_field_feedback_submit(*state_,
                                          request("POST", "/ff", body.dump(), {}, std::move(peer)));
  }
  Json recent(std::string query = {}) {
    return Json::parse(
        api_hitl_field_feedback_recent(*state_, request("GET", "/ff", {}, std::move(query))).body);
  }
  // Returns a reference into the hub's live state, which must not be used after reopen. An unknown
  // id throws and does not create an entry.
  const ScenarioLearningStats& stats(const std::string& id) {
    return state_->hitl->inner().active_learning.scenarios.at(id);
  }

  // The order of these members matters: hub_clock_ is built from clock_, and state_ comes last so
  // that the hub is gone before its directory is removed.
  TempDir dir_{"hitl-routes"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<CountingClock> hub_clock_ = std::make_shared<CountingClock>(clock_);
  std::shared_ptr<AppState> state_;
};

TEST_F(HitlRoutes, ObserveAppliesEveryMatchingRule) {
  struct Case {
    const char* body;
    // Only the scenarios named here are checked when the list is not empty. An empty list is
    // stricter: the whole scenario map must equal what it was before the request.
    std::vector<std::pair<const char*, const char*>> reasons;  // scenario, lastReasonCode
  };
  // Neighbouring cases mark the edges of the rules. A sheet lost twice is ignored and three times
  // counts; a Cam 1 touch matters only when Cam 2 is reported as well; a reason code is trimmed
  // but must match in case.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"estHeightMm":12})",
       {{"hover_index_10mm", "height_near_threshold"},
        {"touch_index_0mm", "height_near_threshold"}}},
      {R"({"heightMm":13.6})", {}},
      {R"({"estHeightMm":17,"maxTouchHeightMm":20})",
       {{"hover_index_10mm", "height_near_threshold"}}},
      {R"({"cam1Touch":true,"cam2Touch":false})", {{"up_down_motion_sweep", "cam2_disagree"}}},
      {R"({"cam1Touch":true})", {}},
      {R"({"reasonCode":" cam2_disagree "})", {{"up_down_motion_sweep", "cam2_disagree"}}},
      {R"({"reasonCode":"CAM2_DISAGREE"})", {}},
      {R"({"sheetLostCount":2})", {}},
      {R"({"sheetLostCount":3})",
       {{"reading_rest_margin", "sheet_lost_burst"},
        {"real_object_presentation", "sheet_lost_burst"}}},
      {R"({"reasonCode":"pen_ambiguous"})", {{"pen_touch_write_0mm", "pen_ambiguous"}}},
      {R"({"scenarioHint":" pen_hover_10mm "})", {{"pen_hover_10mm", "runtime_signal"}}},
      {R"({"scenarioHint":"no_such_scenario"})", {}},
      // Rules 1 and 2 both boost touch_index_0mm; the later one stamps it last.
      {R"({"guidanceCode":"needs_up_down_calibration","estHeightMm":10})",
       {{"lift_index_50mm", "needs_up_down_calibration"},
        {"touch_index_0mm", "height_near_threshold"}}},
  };
  // Grows with each accepted request, also when no rule matches, so it counts signals received and
  // not boosts made.
  std::uint64_t signals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Removed before each request, so finding it afterwards proves that this very request wrote
    // it. Requests that match no rule must leave the disk alone.
    fs::remove(root() / "active-learning-state.json");
    // A copy, not a reference, as the request changes the live state.
    const ActiveLearningState before = state_->hitl->inner().active_learning;
    HttpResponse reply = observe(c.body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body)["totalRuntimeSignals"], ++signals);
    for (const auto& [id, reason] : c.reasons) EXPECT_EQ(stats(id).last_reason_code, reason) << id;
    EXPECT_EQ(fs::exists(root() / "active-learning-state.json"), !c.reasons.empty());
    if (c.reasons.empty()) {
      EXPECT_EQ(state_->hitl->inner().active_learning.scenarios, before.scenarios);
    }
  }
  // Rule 5 raised it to 0.68 before the hint's 0.75.
  EXPECT_DOUBLE_EQ(stats("pen_hover_10mm").runtime_uncertainty_ema, 0.712);
  // Refused bodies: two spellings of the same field together, a count one past the largest 32-bit
  // value (4294967296), a fractional count, and JSON that is not an object.
  for (const char* bad :
       {R"({"uncertainty":0.5,"uncertaintyOverride":0.5})", R"({"estHeightMm":1,"heightMm":2})",
        R"({"sheetLostCount":4294967296})", R"({"sheetLostCount":1.5})", "\"text\"", "null"}) {
    HttpResponse reply = observe(bad);
    EXPECT_EQ(reply.status, 422) << bad;
  }
  // The refused bodies did not count as signals.
  EXPECT_EQ(state_->hitl->inner().active_learning.total_runtime_signals, signals);
}

TEST_F(HitlRoutes, ConfigClampsSnoozesAndAlwaysSaves) {
  // The manual clock moves only when told to, so the snooze and prompt times below can be compared
  // exactly.
  const std::uint64_t now = unix_ms_or_zero(*clock_);
  struct Case {
    const char* body;
    std::function<void(const HitlActiveLearningConfig&)> check;
  };
  // The order counts, because the cases share one hub: "{}" must come first to meet the defaults,
  // and the false acknowledgement must come before the true one. An interval of 0 is kept as 0,
  // while 5 is raised to 15. With both snooze fields given, snoozeMinutes wins, so 60 seconds
  // beside 0 minutes means no snooze. Either unit stops at one day: 5000 minutes become 1440.
  const std::vector<Case> cases = {
      {"{}", [](const auto& c) { EXPECT_EQ(c, HitlActiveLearningConfig{}); }},
      {R"({"promptIntervalSec":5})", [](const auto& c) { EXPECT_EQ(c.prompt_interval_sec, 15u); }},
      {R"({"promptIntervalSec":100000})",
       [](const auto& c) { EXPECT_EQ(c.prompt_interval_sec, 3600u); }},
      {R"({"promptIntervalSec":0})", [](const auto& c) { EXPECT_EQ(c.prompt_interval_sec, 0u); }},
      {R"({"uncertaintyThreshold":0.05})",
       [](const auto& c) { EXPECT_DOUBLE_EQ(c.uncertainty_threshold, 0.1); }},
      {R"({"uncertaintyThreshold":0.99})",
       [](const auto& c) { EXPECT_DOUBLE_EQ(c.uncertainty_threshold, 0.95); }},
      {R"({"uncertaintyThreshold":0.4567})",
       [](const auto& c) { EXPECT_DOUBLE_EQ(c.uncertainty_threshold, 0.457); }},
      {R"({"snoozeMinutes":5000})",
       [&](const auto& c) { EXPECT_EQ(c.snooze_until_ms, now + 1440 * 60'000); }},
      {R"({"snoozeSec":60,"snoozeMinutes":0})",
       [](const auto& c) { EXPECT_EQ(c.snooze_until_ms, 0u); }},
      {R"({"snoozeSec":100000})",
       [&](const auto& c) { EXPECT_EQ(c.snooze_until_ms, now + 86'400'000); }},
      {R"({"acknowledgePrompt":false})", [](const auto& c) { EXPECT_EQ(c.last_prompt_ms, 0u); }},
      {R"({"acknowledgePrompt":true,"promptIntervalSec":60})",
       [&](const auto& c) { EXPECT_EQ(c.last_prompt_ms, now); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Even an empty change writes the file again, unlike an observed signal that matches nothing.
    fs::remove(root() / "active-learning-state.json");
    HttpResponse reply = config(c.body);
    ASSERT_EQ(reply.status, 200);
    c.check(state_->hitl->inner().active_learning.config);
    EXPECT_TRUE(fs::exists(root() / "active-learning-state.json"));
  }
  // An acknowledged prompt is not due, whatever the priorities.
  config(R"({"uncertaintyThreshold":0.1,"snoozeSec":0})");
  EXPECT_FALSE(Json::parse(config(R"({"acknowledgePrompt":true})").body)["promptDue"]);
  // The last case left the interval at 60 seconds and the snooze has just been cleared, so 61
  // seconds after the acknowledgement the prompt is due again.
  clock_->advance(std::chrono::seconds(61));
  EXPECT_TRUE(state_->hitl->active_learning_snapshot()["promptDue"]);
}

TEST_F(HitlRoutes, ReadsNeverWriteAndTheCatalogIsExact) {
  // Gives the store some content first, so the comparison below covers a saved state and not just
  // an empty folder.
  observe(R"({"scenarioHint":"pen_hover_10mm"})");
  const auto before = snapshot_tree(dir_.path());
  // Every path other than "/catalog" goes to the active-learning handler, so that one is read
  // twice.
  for (const char* path : {"/catalog", "/active-learning", "/queue"}) {
    HttpRequest r = request("GET", path);
    HttpResponse reply = std::string(path) == "/catalog" ? api_hitl_catalog(*state_, r)
                                                         : api_hitl_active_learning(*state_, r);
    EXPECT_EQ(reply.status, 200);
  }
  recent();
  EXPECT_EQ(snapshot_tree(dir_.path()), before);

  const HttpResponse reply = api_hitl_catalog(*state_, request("GET", "/catalog"));
  const Json doc = Json::parse(reply.body);
  // rfind with position 0 tests only the beginning of the text. The raw body is examined because
  // the order of keys can no longer be seen once it is parsed.
  EXPECT_EQ(reply.body.rfind("{\"activeLearning\":", 0), 0u);
  ASSERT_EQ(doc["scenarios"].size(), 10u);
  ASSERT_EQ(doc["packs"].size(), 4u);
  EXPECT_EQ(doc["storagePath"], "lab-sessions/hitl-dataset");
  EXPECT_EQ(doc["packs"][2]["scenarioIds"][0], "pen_hover_10mm");
  const Json& first = doc["scenarios"][0];
  EXPECT_EQ(first["titleVi"], "Ngón trỏ chạm thẳng mặt giấy (0 mm)");
  EXPECT_EQ(first["calibrationAction"], "zero_0mm");
  EXPECT_EQ(first.size(), 14u);
  const Json& pen = doc["scenarios"][4];
  // Null means that the scenario expects nothing about this field. Scenario 8 below expects 0
  // fingers, which is a real value and must not be confused with it.
  EXPECT_EQ(pen["expectedPointing"], nullptr);
  EXPECT_EQ(pen["expectedFingerCount"], nullptr);
  EXPECT_EQ(doc["scenarios"][8]["expectedFingerCount"], 0);
  EXPECT_EQ(doc["scenarios"][8]["targetHeightMm"], nullptr);
  EXPECT_EQ(doc["scenarios"][9]["instructionVi"],
            "Đặt tay thả lỏng ở lề ngoài trang giấy như khi đang đọc sách bình thường.");
  EXPECT_EQ(doc["packs"][1]["titleVi"],
            "Bộ 3 Bước 1-Camera Trên Cao (Đồ vật, Xòe 5 Ngón & Nghỉ Tay)");
  EXPECT_NE(reply.body.find("{\"calibrationAction\":\"zero_0mm\",\"category\":"),
            std::string::npos);
}

TEST_F(HitlRoutes, ConsentRefusalMintsNothingWritesNothingAndAsksNoOne) {
  const auto before = snapshot_tree(dir_.path());
  // Creating the hub may have read the clock already, so only the change from this value counts.
  const int reads = hub_clock_->reads;
  // Everything but the consent would lead further: images are opted in and the second picture is
  // to come from the phone. The refusal must therefore happen before any of these fields is acted
  // on.
  HttpResponse reply = feedback({{"userConsent", false},
                                 {"includeImagesOptIn", true},
                                 {"correctionCode", "false_touch"},
                                 {"cam2Source", "phone"},
                                 {"room", "room1"}});
  EXPECT_EQ(reply.status, 400);
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["code"], "consent_required");
  EXPECT_EQ(body["error"],
            "Explicit user consent (userConsent: true) is required before submitting field "
            "feedback.");
  // A counter still at 0 means that no feedback id was used up by the refused report.
  EXPECT_EQ(state_->hitl->inner().id_counter, 0u);
  EXPECT_EQ(hub_clock_->reads, reads);  // neither the fallback nor the store ran
  EXPECT_EQ(snapshot_tree(dir_.path()), before);
}

TEST_F(HitlRoutes, CorrectionCodesAndFrameOptIn) {
  struct Case {
    Json body;
    int status;
    const char* outcome;  // canonical code, or the error text
  };
  // Codes are trimmed and lowercased, and known aliases are translated, so " WRONG_ZONE " becomes
  // wrong_button_zone. The hyphen in "wrong-zone" makes it an unknown code, which is stored as
  // "other" and not refused. issueType is accepted in place of correctionCode.
  const std::vector<Case> cases = {
      {{{"userConsent", true}, {"correctionCode", " WRONG_ZONE "}}, 200, "wrong_button_zone"},
      {{{"userConsent", true}, {"correctionCode", "wrong-zone"}}, 200, "other"},
      {{{"userConsent", true}, {"issueType", "missed_touch"}}, 200, "missed_real_touch"},
      {{{"userConsent", true}, {"correctionCode", " \t"}},
       400,
       "correctionCode must not be empty."},
      // Without the opt-in frames are never decoded.
      {{{"userConsent", true}, {"correctionCode", "height_drift"}, {"cam1JpegBase64", "!!"}},
       200,
       "height_drift"},
      {{{"userConsent", true},
        {"includeImagesOptIn", true},
        {"correctionCode", "height_drift"},
        {"cam1JpegBase64", "!!"}},
       400,
       "cam1JpegBase64 is not valid base64."},
  };
  // Raised only for accepted reports: a refused one must not consume an id, not even when it fails
  // as late as the decoding of its picture.
  std::uint64_t minted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    HttpResponse reply = feedback(c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    const Json body = Json::parse(reply.body);
    if (c.status == 200) {
      ++minted;
      EXPECT_EQ(body["correctionCode"], c.outcome);
      EXPECT_EQ(body["record"]["correctionCode"], c.outcome);
      EXPECT_FALSE(body["storedImages"]);
      EXPECT_EQ(body["privacyTier"], "results_only_zero_pii");
      // A field that was not sent is left out of the record altogether, not written as null.
      EXPECT_FALSE(body["record"].contains("cam2Source"));
      EXPECT_TRUE(body["queuedOfflineSync"]);
    } else {
      EXPECT_EQ(body["code"], "invalid_field_feedback");
      // A refused picture is recognized by the field name at the start of the message, the other
      // refusals by their whole text.
      EXPECT_TRUE(body["error"].get<std::string>().starts_with("cam1JpegBase64") ||
                  body["error"] == c.outcome)
          << body["error"];
    }
    EXPECT_EQ(state_->hitl->inner().id_counter, minted);
  }
  EXPECT_FALSE(fs::exists(root() / "field-optin-frames"));
  // Without any code, or with both spellings at once, the body itself is rejected with 422. That
  // differs from the 400 given above to a code that is present but blank.
  EXPECT_EQ(feedback({{"userConsent", true}}).status, 422);
  EXPECT_EQ(feedback({{"userConsent", true}, {"correctionCode", "a"}, {"issueType", "b"}}).status,
            422);
  EXPECT_EQ(stats("touch_index_0mm").field_wrong_count, 2u);
}

TEST_F(HitlRoutes, PhoneFrameFallbackOnlyWhenFreshAndLocal) {
  const std::vector<std::uint8_t> jpeg = camera_jpeg(64, 48);
  // Cam 1 comes with the report and Cam 2 is only named, so a second stored picture can come from
  // nowhere but the phone bridge.
  const Json report = {{"userConsent", true},
                       {"includeImagesOptIn", true},
                       {"correctionCode", "height_drift"},
                       {"cam1JpegBase64", encode_base64(jpeg)},
                       {"cam2Source", " Phone "},
                       {"room", "room1"}};
  struct Case {
    int age_ms;
    const char* peer;
    std::uint64_t stored;
  };
  // A phone frame one second old is used and one three seconds old is not. The last case has a
  // fresh frame again, so its missing picture is due to the remote peer alone. In each case the
  // report itself is accepted with the pictures it has.
  for (const Case& c : std::vector<Case>{
           {1000, "127.0.0.1", 2}, {3000, "127.0.0.1", 1}, {1000, "192.168.1.20", 1}}) {
    SCOPED_TRACE(std::to_string(c.age_ms) + " " + c.peer);
    // Pushed anew in each round, before the clock moves, so the frame's age when the report
    // arrives is exactly age_ms.
    state_->phone_bridge->push_frame("room1", jpeg, "https-post");
    clock_->advance(std::chrono::milliseconds(c.age_ms));
    HttpResponse reply = feedback(report, c.peer);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["storedImageCount"], c.stored);
    EXPECT_EQ(body["privacyTier"], "opt_in_frames_local");
    const std::string id = body["feedbackId"];
    EXPECT_EQ(body["record"]["optInFrameRelPaths"][0],
              "lab-sessions/hitl-dataset/field-optin-frames/" + id + "_cam1.jpg");
    // The file name is built from the feedback id, which ties the picture on disk to its record.
    EXPECT_EQ(fs::exists(root() / "field-optin-frames" / (id + "_cam2.jpg")), c.stored == 2);
    // The pictures are readable by their owner only, and the folder, checked at the end, can be
    // entered by the owner only.
    EXPECT_EQ(mode_of(root() / "field-optin-frames" / (id + "_cam1.jpg")), 0600u);
    // Stored trimmed but with its capital letter, although the source was recognized as the phone
    // whatever its case.
    EXPECT_EQ(body["record"]["cam2Source"], "Phone");
  }
  EXPECT_EQ(mode_of(root() / "field-optin-frames"), 0700u);
}

TEST_F(HitlRoutes, OptInFolderKeepsItsNewest120Files) {
  const fs::path dir = root() / "field-optin-frames";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 120; ++i) {
    const fs::path p = dir / ("old_" + std::to_string(i) + ".jpg");
    write_test_file(p, "x");
    // Times are set by hand one second apart, because files written in a quick loop could share a
    // time and leave the oldest undecided. All of them lie well in the past, so the new picture is
    // the newest.
    fs::last_write_time(p, old + std::chrono::seconds(i));
  }
  HttpResponse reply = feedback({{"userConsent", true},
                                 {"includeImagesOptIn", true},
                                 {"correctionCode", "other"},
                                 {"cam1JpegBase64", encode_base64(camera_jpeg(32, 32))}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  // The new picture made 121 files, so one had to go, and that is the oldest, old_0.
  EXPECT_EQ(count, 120u);
  EXPECT_FALSE(fs::exists(dir / "old_0.jpg"));
  EXPECT_TRUE(fs::exists(dir / "old_1.jpg"));
}

TEST_F(HitlRoutes, LinkedOptInFolderIsNotPruned) {
  const fs::path outside = dir_.path() / "outside";
  // One file more than the folder may keep, so pruning through the link would certainly delete
  // something here.
  for (int i = 0; i < 121; ++i) write_test_file(outside / ("old_" + std::to_string(i)), "x");
  fs::create_directory_symlink(outside, root() / "field-optin-frames");
  HttpResponse reply = feedback({{"userConsent", true},
                                 {"includeImagesOptIn", true},
                                 {"correctionCode", "other"},
                                 {"cam1JpegBase64", encode_base64(camera_jpeg(32, 32))}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (int i = 0; i < 121; ++i) EXPECT_TRUE(fs::exists(outside / ("old_" + std::to_string(i))));
}

TEST_F(HitlRoutes, JournalRollsOverAtTheBoundary) {
  const fs::path journal = root() / "field-feedback.jsonl";
  // The old journal is 1,048,500 bytes with its newline, close enough to the limit that one more
  // record no longer fits. The whole file moves to ".1" unchanged and the record starts a new one.
  const std::string old_text = std::string(1'048'499, 'x') + "\n";
  write_test_file(journal, old_text);
  ASSERT_EQ(feedback({{"userConsent", true}, {"correctionCode", "other"}}).status, 200);
  EXPECT_EQ(snapshot_tree(root())["field-feedback.jsonl.1"], old_text);
  const std::string live = snapshot_tree(root())["field-feedback.jsonl"];
  // The parser takes a single line, so the newline at the end is cut off first.
  EXPECT_TRUE(read_field_feedback_line(live.substr(0, live.size() - 1)));
}

TEST_F(HitlRoutes, RecentCountsLimitsAndTheNewestAfterARestart) {
  Json empty = recent();
  EXPECT_EQ(empty["totalFeedback"], 0);
  EXPECT_EQ(empty["countsByCorrectionCode"], Json::object());
  EXPECT_EQ(empty["topCorrectionCode"], nullptr);
  EXPECT_EQ(empty["items"], Json::array());
  // Two codes with three reports each make a tie, which goes to the code that comes first in the
  // alphabet and not to the one reported first.
  for (int i = 0; i < 3; ++i) {
    feedback({{"userConsent", true}, {"correctionCode", "missed_real_touch"}});
    feedback({{"userConsent", true}, {"correctionCode", "height_drift"}});
  }
  Json tie = recent();
  EXPECT_EQ(tie["topCorrectionCode"], "height_drift");
  EXPECT_EQ(tie["countsByCorrectionCode"], (Json{{"height_drift", 3}, {"missed_real_touch", 3}}));
  // Six reports exist already and 395 follow, 401 in all. The store keeps 400, so the very first
  // one drops out.
  for (int i = 6; i < 401; ++i)
    feedback({{"userConsent", true}, {"note", std::to_string(i)}, {"correctionCode", "other"}});
  // Runs once on the live hub and once after reopen, so the list rebuilt from disk must have the
  // same size, order and limits as the one in memory.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const Json all = recent("limit=500");
    EXPECT_EQ(all["totalFeedback"], 400);
    EXPECT_EQ(all["resultsOnlyCount"], 400);
    // The view stops at 100 items whatever is asked for, raises 0 to 1 and gives 20 by default,
    // while the totals go on counting all 400.
    EXPECT_EQ(all["items"].size(), 100u);
    EXPECT_EQ(all["items"][0]["note"], "400");
    EXPECT_EQ(all["items"], all["recent"]);
    EXPECT_EQ(recent("limit=0")["items"].size(), 1u);
    EXPECT_EQ(recent()["items"].size(), 20u);
    EXPECT_EQ(state_->hitl->inner().field_feedback.front().note, std::nullopt);  // a tie report
  };
  check("running");
  reopen();
  check("after a restart");
  HttpResponse refused =
      api_hitl_field_feedback_recent(*state_, request("GET", "/ff", {}, "limit=1e3"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "Failed to deserialize query string: limit: invalid digit found in string");
}

TEST_F(HitlRoutes, StoredFieldsAndTheResultsOnlyPayload) {
  struct Case {
    double height;
    double stored;
  };
  // Heights are held between 0 and 300 and rounded to two decimals. 7.125 is exact in binary, so
  // it is a true half and shows that halves round up.
  for (const Case& c : std::vector<Case>{{-4, 0}, {512.3, 300}, {7.125, 7.13}}) {
    const Json body = Json::parse(
        feedback(
            {{"userConsent", true}, {"correctionCode", "other"}, {"predictedHeightMm", c.height}})
            .body);
    EXPECT_EQ(body["record"]["predictedHeightMm"], c.stored) << c.height;
  }
  HitlFieldFeedbackRecord record;
  record.feedback_id = "fb_1_00000001";
  record.build_version = "v2";
  record.correction_code = "other";
  record.note = "n";
  record.predicted_height_mm = 7.13;
  struct SheetCase {
    const char* sheet;
    Json payload;
  };
  // Sheet ids are trimmed and may contain the signs - : . and _. Any other sign, such as / or @,
  // turns the whole id into null; it is not removed from the text.
  for (const SheetCase& c : std::vector<SheetCase>{{" page-12:a.b_c ", "page-12:a.b_c"},
                                                   {"page/12", nullptr},
                                                   {"a@b", nullptr},
                                                   {"", nullptr}}) {
    record.sheet_id = c.sheet;
    EXPECT_EQ(field_feedback_offline_payload(record)["sheetId"], c.payload) << c.sheet;
  }
  // 49 characters, all of them allowed, so it is the length alone that makes this id null.
  record.sheet_id = std::string(49, 's');
  const Json payload = field_feedback_offline_payload(record);
  EXPECT_EQ(payload["sheetId"], nullptr);
  // Compared as a whole, so a field added to the payload by mistake fails here. Free text stays
  // out of it: the note appears only as hasNote.
  EXPECT_EQ(payload, (Json{{"buildVersion", "v2"},
                           {"correctionCode", "other"},
                           {"expectedTouch", nullptr},
                           {"feedbackId", "fb_1_00000001"},
                           {"hasCam1Label", false},
                           {"hasCam2Label", false},
                           {"hasNote", true},
                           {"predictedHeightMm", 7.13},
                           {"predictedTouch", nullptr},
                           {"privacyTier", "results_only_zero_pii"},
                           {"sheetId", nullptr},
                           {"storedImages", false},
                           {"tsMs", 0}}));
  // A note that scrubs to nothing is no note.
  const Json blank = Json::parse(
      feedback({{"userConsent", true}, {"correctionCode", "other"}, {"note", " \t\u0007 "}}).body);
  EXPECT_EQ(blank["record"]["note"], nullptr);
  // The request named no build, so the record carries a default one.
  EXPECT_EQ(blank["record"]["buildVersion"], "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corp");
}

// The real engine over HTTP: a report answered is a report kept, even when
// the engine is killed in the middle of taking more.
TEST(HitlEngine, ServesTheRoutesAndKeepsEveryAnsweredReportThroughAKill) {
  // Outlives both engine processes, which are pointed at the same data directory through their
  // environment; the second can only know what the first wrote there.
  TempDir shared("hitl-engine");
  const std::string data_dir = (shared.path() / "data").string();
  // Filled by the posting thread while the main thread waits for its size, so both go through the
  // mutex until that thread has been joined.
  std::vector<std::string> answered;
  std::mutex answered_mutex;
  auto answered_count = [&] {
    const std::lock_guard<std::mutex> held(answered_mutex);
    return answered.size();
  };
  {
    auto engine = testing::EngineProcess::start(
        {.env = {{"SORVIK_APP_DATA_DIR", data_dir}}, .start_timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(engine) << engine.error().chain();
    const std::uint16_t port = (*engine)->port();
    auto catalog = testing::http_get(port, "/api/sorvik/hitl/catalog");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->status, 200);
    EXPECT_EQ(Json::parse(catalog->body)["scenarios"].size(), 10u);
    auto observed = testing::http_post_json(port, "/api/sorvik/hitl/active-learning/observe",
                                            R"({"reasonCode":"pen_ambiguous"})");
    ASSERT_TRUE(observed);
    EXPECT_EQ(Json::parse(observed->body)["totalRuntimeSignals"], 1);

    std::atomic<bool> stop{false};
    std::thread poster([&] {
      // Ends by itself when a request fails, which is what the kill brings about; the stop flag
      // covers the case where it does not.
      while (!stop) {
        auto reply = testing::http_post_json(port, "/api/sorvik/hitl/field-feedback",
                                             R"({"userConsent":true,"correctionCode":"other"})");
        if (!reply || reply->status != 200) break;
        // Only an id that arrived in a complete 200 answer is noted. A report saved just before
        // the kill but not answered may turn up later as an extra, so the comparison at the end
        // goes one way only.
        const std::string id = Json::parse(reply->body)["feedbackId"];
        const std::lock_guard<std::mutex> held(answered_mutex);
        answered.push_back(id);
      }
    });
    while (answered_count() < 25) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill((*engine)->pid(), SIGKILL);
    // Set after the signal, so that reports are still being posted when the engine dies. SIGKILL
    // cannot be caught, which leaves the process no chance to write anything on its way out.
    stop = true;
    poster.join();
  }
  auto engine = testing::EngineProcess::start(
      {.env = {{"SORVIK_APP_DATA_DIR", data_dir}}, .start_timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(engine) << engine.error().chain();
  auto reply = testing::http_get((*engine)->port(), "/api/sorvik/hitl/field-feedback?limit=100");
  ASSERT_TRUE(reply);
  std::set<std::string> kept;
  EXPECT_EQ(reply->status, 200) << reply->body;
  const Json doc = Json::parse(reply->body);
  for (const Json& item : doc["items"]) kept.insert(item["feedbackId"].get<std::string>());
  // The request returns at most the newest 100 reports. With more answered than that, older ones
  // would be missing from the reply without having been lost, so the check below would mean
  // nothing.
  ASSERT_LT(answered.size(), 100u);
  for (const std::string& id : answered) EXPECT_TRUE(kept.contains(id)) << id;
}

}  // namespace
}  // namespace sorvik::lab
