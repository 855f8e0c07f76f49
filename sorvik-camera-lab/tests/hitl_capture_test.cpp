/*
 * Exercises the capture of one guided sample, from the request body to the reply, the session in
 * memory and the files on disk. Most tests open a session with start_id, adjust the body from
 * capture_body and send it through capture or capture_response; then they compare the reply with
 * the held session, the frame folder and the upload queue. The fixture's clock moves only when a
 * test advances it, so sample times and frame ages are exact. Refusal tests check that nothing is
 * left behind. The later ones cover live calibration of the side camera and a hand tracker that
 * stalls.
 */
#include "hitl_flywheel/hitl_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "build_info.hpp"
#include "hitl_flywheel/hitl_catalog.hpp"
#include "hitl_flywheel/hitl_upload_queue.hpp"
#include "hitl_guided_support.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "side_cam_frames.hpp"
#include "sorvik_cv/versioning.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of;
using testing::probe_frames;
using testing::read_test_file;
using testing::side_hands;

// A folder that does not exist sets the error code and counts as 0, so tests can ask about frames
// before any capture has created the folder.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Cam 1 looking straight down at the A5 sheet carrying the given page tag.
std::vector<std::uint8_t> overhead_sheet_jpeg(std::uint16_t page_tag) {
  namespace kit = sorvik_cv_testkit;
  const auto page = kit::render_a5_sheet({.page_tag_id = page_tag}, 6);
  kit::ViewPose pose;
  // The anchor is the centre of the 640 × 360 frame. At 1.6 pixels per millimetre the 210 mm side
  // of an A5 sheet spans 336 pixels, so the whole sheet, tag included, fits even when that side
  // runs down the frame.
  pose.anchor_px = {320, 180};
  pose.px_per_mm = 1.6;
  const kit::RgbaImage frame = kit::project_page(page, kit::view_homography(pose), 640, 360);
  return sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                   sorvik_image::PixelLayout::rgba, 90)
      .value();
}

class HitlCapture : public testing::HitlGuidedFixture {
 protected:
  fs::path frames_dir(const std::string& id) { return root() / "sessions" / id / "frames"; }
  // Reads the queue back from disk, so a test sees what a restart would find and not only what the
  // hub holds in memory. A file that does not parse makes value() throw and fails the test.
  PersistedCloudUploadQueue stored_queue() {
    return read_cloud_upload_queue_file(read_test_file(root() / "cloud-upload-queue.json")).value();
  }
};

TEST_F(HitlCapture, StoresTheSampleAndAnswersWithEveryKey) {
  const std::string id = start_id();
  Json body = capture_body(id, " touch_index_0mm ");
  body["clientContext"]["cam1Label"] = "Desk cam";
  const Json reply = capture(body);

  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  // Comparing the full key list catches an added key as well as a dropped one. Fields without a
  // value must still be present as null, which the checks further down rely on.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "activeLearning", "calibratedVerticalPxPerMm", "calibrationActionPerformed",
                      "cam1PreviewDataUrl", "cam1TipMm", "cam2PreviewDataUrl", "hitlCloudSync",
                      "liveCalibrationApplied", "ok", "queuePersistError", "queuedOfflineSync",
                      "sample", "sessionId", "sessionSummary"}));
  const HitlSessionRecord& held = session(id);
  ASSERT_EQ(held.samples.size(), 1u);
  const HitlSampleRecord& sample = held.samples[0];
  // Memory and reply must agree on the whole sample; the field checks that follow then hold for
  // both.
  EXPECT_EQ(reply["sample"], hitl_sample_to_json(sample));
  EXPECT_TRUE(sample.sample_id.starts_with("smp_1700000000000_"));
  EXPECT_EQ(sample.session_id, id);
  // The id was sent with spaces around it and is stored trimmed.
  EXPECT_EQ(sample.scenario_id, "touch_index_0mm");
  EXPECT_EQ(sample.ts_ms, 1'700'000'000'000u);
  EXPECT_EQ(sample.build_version, std::string(kBuildVersion).substr(0, 48));
  EXPECT_EQ(sample.cam1_rel_path, session_frame_rel_path(id, sample.sample_id + "_cam1.jpg"));
  // The hash is taken over the stored file, so it has to match the bytes on disk and not some
  // earlier form of the upload.
  EXPECT_EQ(
      sample.cam1_sha256,
      sorvik_cv::sha256_hex(read_test_file(frames_dir(id) / (sample.sample_id + "_cam1.jpg"))));
  EXPECT_EQ(sample.cam1_width, 640u);
  EXPECT_EQ(sample.cam1_height, 480u);
  ASSERT_TRUE(sample.cam2_sha256);
  EXPECT_EQ(
      *sample.cam2_sha256,
      sorvik_cv::sha256_hex(read_test_file(frames_dir(id) / (sample.sample_id + "_cam2.jpg"))));
  EXPECT_EQ(sample.cam2_width, 640u);
  EXPECT_EQ(sample.calibration_action, "zero_0mm");
  EXPECT_EQ(reply["calibrationActionPerformed"], "zero_0mm");
  EXPECT_TRUE(sample.cam1_tip_mm);
  EXPECT_TRUE(sample.has_cached_hands);
  // The hands come from the hints in the client context, at row 0.45 for Cam 1 and 0.72 for Cam 2.
  // They are kept as the sample's cached hands, and the Cam 1 hint itself is dropped from the
  // stored context.
  EXPECT_TRUE(sample.hands_from_synthetic_hint);
  EXPECT_EQ(sample.cached_cam1_hands, std::vector{make_synthetic_side_hand(0.45)});
  EXPECT_EQ(sample.cached_cam2_hands, std::vector{make_synthetic_side_hand(0.72)});
  EXPECT_FALSE(sample.client_context.cam1_hands_hint);
  EXPECT_EQ(sample.client_context.cam1_label, "Desk cam");
  const auto planned = scenario_by_id("touch_index_0mm").value();
  // Without an override the ground truth is the scenario's own plan.
  EXPECT_EQ(sample.ground_truth.expected_touch, planned.expected_touch);
  EXPECT_EQ(sample.ground_truth.target_height_mm, planned.target_height_mm);
  EXPECT_EQ(sample.ground_truth.expected_tool, planned.expected_tool);

  EXPECT_EQ(held.cam1_label, "Desk cam");
  EXPECT_EQ(held.updated_at_ms, sample.ts_ms);
  EXPECT_EQ(reply["sessionSummary"]["sampleCount"], 1);
  EXPECT_TRUE(reply["queuePersistError"].is_null());
  EXPECT_EQ(reply["queuedOfflineSync"], true);
  const std::string cam1_file = read_test_file(frames_dir(id) / (sample.sample_id + "_cam1.jpg"));
  EXPECT_EQ(reply["cam1PreviewDataUrl"],
            jpeg_to_data_url(std::vector<std::uint8_t>(cam1_file.begin(), cam1_file.end())));
  // The session's own zero step was performed, yet nothing was applied to the live side camera.
  // The two calibrations are reported separately.
  EXPECT_EQ(reply["liveCalibrationApplied"]["appliedZero"], false);
  EXPECT_TRUE(reply["liveCalibrationApplied"]["appliedHoverScalePxPerMm"].is_null());

  // On disk: the session file, the pending id, the learning count, the outbox record.
  auto file = read_hitl_session_file(read_test_file(root() / "sessions" / id / "session.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->samples, held.samples);
  // The same sample id links the session file, the upload queue and the outbox; the outbox dedupe
  // key is built from it.
  EXPECT_EQ(stored_queue().pending_sample_ids, std::deque<std::string>{sample.sample_id});
  EXPECT_EQ(hub().inner().active_learning.scenarios.at("touch_index_0mm").sample_count, 1u);
  const auto outbox = state_->offline_sync->state().envelopes;
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].kind, "hitl_guided_sample");
  EXPECT_EQ(outbox[0].dedupe_key, "hitl_smp:" + sample.sample_id);
}

TEST_F(HitlCapture, GroundTruthOverridesAreClampedAndRounded) {
  const std::string id = start_id();
  struct Case {
    const char* scenario;
    std::function<void(HitlGroundTruthOverride&)> patch;
    std::function<void(const HitlGroundTruth&, const HitlScenarioSpec&)> check;
  };
  const double nan = std::nan(""), inf = INFINITY;
  // Heights are held to 0 to 200 and rounded to two decimals, so 250 becomes 200 and 12.345
  // becomes 12.35. Tolerances are held to 1 to 60. A NaN, an infinity or a blank tool does not
  // reach the clamp's edge but falls back to the scenario's value, and a note is cut to 280
  // characters.
  const std::vector<Case> cases = {
      {"touch_index_0mm", [](auto& o) { o.target_height_mm = 250; },
       [](const auto& t, const auto&) { EXPECT_EQ(t.target_height_mm, 200); }},
      {"touch_index_0mm", [](auto& o) { o.target_height_mm = -3; },
       [](const auto& t, const auto&) { EXPECT_EQ(t.target_height_mm, 0); }},
      {"touch_index_0mm", [](auto& o) { o.target_height_mm = 12.345; },
       [](const auto& t, const auto&) { EXPECT_EQ(t.target_height_mm, 12.35); }},
      {"touch_index_0mm", [](auto& o) { o.height_tolerance_mm = 0.2; },
       [](const auto& t, const auto&) { EXPECT_EQ(t.height_tolerance_mm, 1); }},
      {"touch_index_0mm", [](auto& o) { o.height_tolerance_mm = 75; },
       [](const auto& t, const auto&) { EXPECT_EQ(t.height_tolerance_mm, 60); }},
      {"touch_index_0mm",
       [&](auto& o) {
         o.target_height_mm = nan;
         o.height_tolerance_mm = inf;
       },
       [](const auto& t, const auto& s) {
         EXPECT_EQ(t.target_height_mm, s.target_height_mm);
         EXPECT_EQ(t.height_tolerance_mm, s.height_tolerance_mm);
       }},
      {"touch_index_0mm",
       [](auto& o) {
         o.expected_tool = "   ";
         o.note = std::string(300, 'n');
       },
       [](const auto& t, const auto& s) {
         EXPECT_EQ(t.expected_tool, s.expected_tool);
         EXPECT_EQ(t.note, std::string(280, 'n'));
       }},
      {"real_object_presentation", [](auto& o) { o.target_height_mm = 5; },
       [](const auto& t, const auto&) { EXPECT_EQ(t.target_height_mm, 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Built anew for each case because capture_sample takes the request by move. The hub is called
    // directly since JSON has no way to write NaN or infinity.
    HitlCaptureSampleRequest request;
    request.session_id = id;
    request.scenario_id = c.scenario;
    request.cam1_jpeg_base64 = data_url_of(probe_frames().cam1_sheet);
    // The optional override must exist before the patch writes into it.
    request.ground_truth_override.emplace();
    c.patch(*request.ground_truth_override);
    auto outcome = hub().capture_sample(std::move(request), std::nullopt, "b");
    ASSERT_TRUE(outcome) << outcome.error().chain();
    c.check(outcome->sample.ground_truth, scenario_by_id(c.scenario).value());
  }
}

TEST_F(HitlCapture, SampleTimesIncreaseAndTheSixtyFirstIsRefused) {
  const std::string id = start_id();
  const Json body = capture_body(id, "hover_index_10mm");
  const std::uint64_t t = 1'700'000'000'000;
  EXPECT_EQ(capture(body)["sample"]["tsMs"], t);
  // The clock has not moved, so the second sample takes the last time plus one. After the clock
  // goes back ten seconds the third still gets t + 2: times in a session rise strictly whatever
  // the clock does.
  EXPECT_EQ(capture(body)["sample"]["tsMs"], t + 1);
  clock_->advance(std::chrono::milliseconds(-10'000));
  EXPECT_EQ(capture(body)["sample"]["tsMs"], t + 2);

  // Fills the session up in memory with copies of the last sample, which avoids 57 real captures.
  // The folder is counted afterwards, so the refused capture can be shown to write no frame.
  HitlSessionRecord& held = hub().inner().sessions.back();
  while (held.samples.size() < 60) held.samples.push_back(held.samples.back());
  const std::size_t frames = files_in(frames_dir(id));
  HttpResponse refused = capture_response(body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Session '" + id + "' reached max 60 samples.");
  EXPECT_EQ(held.samples.size(), 60u);
  EXPECT_EQ(files_in(frames_dir(id)), frames);
}

TEST_F(HitlCapture, RefusesBadIdsScenariosAndFrames) {
  const std::string id = start_id();
  struct Case {
    Json body;
    std::string error;
  };
  // The body is valid apart from its Cam 2 image, so the error has to name that field.
  Json bad_frame = capture_body(id);
  bad_frame["cam2JpegBase64"] = "bm90IGEganBlZw==";
  const std::vector<Case> cases = {
      {{{"scenarioId", "touch_index_0mm"}, {"cam1JpegBase64", "x"}}, "Invalid sessionId."},
      {capture_body(id, " nope "), "Unknown scenarioId ' nope '."},
      {capture_body("hitl_sess_1_deadbeef"), "Session 'hitl_sess_1_deadbeef' not found."},
      {bad_frame, "cam2JpegBase64"},
  };
  for (const Case& c : cases) {
    HttpResponse reply = capture_response(c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    const Json doc = Json::parse(reply.body);
    EXPECT_EQ(doc["code"], "hitl_capture_failed");
    // Only the start is compared, since the text after the field name comes from the image check.
    // The first case also carries a bad Cam 1 image, so the session id must be checked before the
    // frames. The unknown scenario is quoted as it was sent, spaces included.
    EXPECT_TRUE(doc["error"].get<std::string>().starts_with(c.error)) << doc["error"];
  }
  EXPECT_TRUE(session(id).samples.empty());
  // The body reader refuses these before the capture runs.
  Json both = capture_body(id);
  // Both names of the calibration switch in one body are refused, even though they agree. These
  // answers are 422, unlike the 400 of a capture that ran and failed.
  both["applyCalibration"] = true;
  both["applyLiveCalibration"] = true;
  Json no_scenario = capture_body(id);
  no_scenario.erase("scenarioId");
  for (const Json& body : {both, no_scenario}) EXPECT_EQ(capture_response(body).status, 422);
}

TEST_F(HitlCapture, NoRoomInTheDecodeBudgetIsAnswered429AndStoresNothing) {
  const std::string id = start_id();
  // This thread holds the whole budget, so the capture's frame check on it
  // is refused at once instead of waiting for itself.
  sorvik::test_support::HeldDecodeBudget full;
  ASSERT_TRUE(full.holds_all());
  HttpResponse refused = capture_response(capture_body(id));
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(Json::parse(refused.body),
            (Json{{"code", "rate_limited"},
                  {"error", std::string(sorvik_image::kDecodeBusyMessage)},
                  {"ok", false}}));
  EXPECT_TRUE(session(id).samples.empty());
  // The same body succeeds once the budget is free, so the refusal left nothing that blocks a
  // retry.
  full.let_go();
  EXPECT_EQ(capture_response(capture_body(id)).status, 200);
}

TEST_F(HitlCapture, HandsWithNoAnswerStoreAndCountNothing) {
  const std::string busy = "Hand tracking is busy. Wait briefly and retry.";
  const std::string superseded = "hands frame superseded by a newer frame of its stream";
  // Two kinds of failure mean "no answer yet" and refuse the capture: busy gives 429 and
  // superseded gives 409, so the client can tell them apart. Any other tracker error counts as an
  // answer with no hands. A null code marks that last case.
  const struct {
    const char* name;
    Error error;
    bool cam1_hinted;  // then only Cam 2's hands are asked for
    int status;
    const char* code;
  } cases[] = {
      {"busy", fail_busy(busy).error(), false, 429, "rate_limited"},
      {"superseded", fail_superseded(superseded).error(), true, 409, "frame_superseded"},
      {"failed", Error("helper exited"), false, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen([&](std::span<const std::uint8_t>) {
      return Result<std::vector<sorvik_cv::ScoredHandTouch>>(std::unexpected(c.error));
    });
    const std::string id = start_id();
    // Taken before the capture, so the later comparison shows that a refused capture adds nothing
    // to the learning figures.
    const Json learning_before = hub().active_learning_snapshot();
    Json body = capture_body(id);
    // A hint would stand in for the tracker. Without one for Cam 2 the tracker has to be asked,
    // and the injected error reaches the capture.
    body["clientContext"].erase("cam2HandsHint");
    if (!c.cam1_hinted) body["clientContext"].erase("cam1HandsHint");
    HttpResponse reply = capture_response(body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.code == nullptr) {
      // A helper that fails finds no hands; the sample is still scored.
      ASSERT_EQ(session(id).samples.size(), 1u);
      EXPECT_TRUE(session(id).samples[0].cached_cam1_hands.empty());
      continue;
    }
    EXPECT_EQ(Json::parse(reply.body),
              (Json{{"code", c.code}, {"error", c.error.root_message()}, {"ok", false}}));
    EXPECT_TRUE(session(id).samples.empty());
    // The session, the frames, the learning state and the queue must all be untouched; a leftover
    // in one of them would make a retry count twice or leave orphaned images.
    EXPECT_EQ(files_in(frames_dir(id)), 0u);
    EXPECT_EQ(hub().active_learning_snapshot(), learning_before);
    EXPECT_TRUE(hub().inner().cloud_queue.pending_sample_ids.empty());
  }
}

TEST_F(HitlCapture, PhoneFrameStandsInForAMissingCam2OnlyForLocalPages) {
  const std::string id = start_id();
  struct Case {
    const char* name;
    const char* source;
    std::optional<std::string> room;
    std::optional<std::string> cam2_text;
    const char* frame_room;
    int age_ms;
    const char* peer;
    bool cam2;
  };
  // A phone frame is used only if the source is known, a room is given, the frame is recent and
  // the request comes from the same machine. One second old is accepted, three seconds is not. The
  // source ignores case, and a blank Cam 2 text counts as missing. In the usb case a longer room
  // name still finds the frame stored under usb_cam2.
  const std::vector<Case> cases = {
      {"fresh phone frame", "Phone", "room1", std::nullopt, "room1", 1000, "127.0.0.1", true},
      {"too old", "phone", "room1", std::nullopt, "room1", 3000, "127.0.0.1", false},
      {"no room", "phone", std::nullopt, std::nullopt, "room1", 0, "127.0.0.1", false},
      {"unknown source", "webcam", "room1", std::nullopt, "room1", 0, "127.0.0.1", false},
      {"blank cam2 text", "phone", "room1", "   ", "room1", 0, "127.0.0.1", true},
      {"another machine", "phone", "room1", std::nullopt, "room1", 0, "192.168.1.20", false},
      {"usb from loopback", "usb", "usb_cam2_lan_10_0_0_9", std::nullopt, "usb_cam2", 0,
       "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = capture_body(id, "hover_index_10mm");
    body.erase("cam2JpegBase64");
    if (c.cam2_text) body["cam2JpegBase64"] = *c.cam2_text;
    body["clientContext"]["cam2Source"] = c.source;
    if (c.room) body["room"] = *c.room;
    // The frame is pushed before the clock moves, so age_ms is its exact age when the capture
    // looks for it.
    state_->phone_bridge->push_frame(c.frame_room, probe_frames().cam2_touching, "https-post");
    clock_->advance(std::chrono::milliseconds(c.age_ms));
    HttpResponse reply = capture_response(body, c.peer);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json doc = Json::parse(reply.body);
    EXPECT_EQ(!doc["sample"]["cam2Sha256"].is_null(), c.cam2);
    EXPECT_EQ(!doc["cam2PreviewDataUrl"].is_null(), c.cam2);
    if (std::string(c.frame_room) == "usb_cam2") {
      // The reply names the short room the frame was found under, not the longer one that was
      // sent.
      EXPECT_EQ(doc["liveCalibrationApplied"]["room"], "usb_cam2");
    }
    // Ages this case's frame past the three seconds shown to be too old, so it cannot serve a
    // later case that uses the same room.
    clock_->advance(std::chrono::milliseconds(5000));
  }
}

TEST_F(HitlCapture, AKnownPageTagNamesTheSheet) {
  const std::string id = start_id({{"sheetId", "page-said"}});
  Json body = capture_body(id, "hover_index_10mm");
  body["cam1JpegBase64"] = data_url_of(overhead_sheet_jpeg(18));
  body.erase("cam2JpegBase64");
  body["clientContext"]["sheetId"] = "sent-sheet";
  const Json reply = capture(body);
  EXPECT_EQ(reply["sample"]["prediction"]["pageTagId"], 18);
  // Tag 18 wins over both the sheet named at the start of the session and the one sent with the
  // capture, and the session itself is renamed too.
  EXPECT_EQ(reply["sample"]["clientContext"]["sheetId"], "en_jobs_people");
  EXPECT_EQ(session(id).sheet_id, "en_jobs_people");
}

TEST_F(HitlCapture, AnUnwritableQueueIsReportedAndRewrittenNextTime) {
  const std::string id = start_id();
  const fs::path queue = root() / "cloud-upload-queue.json";
  // A folder with something in it at the file's path cannot be replaced by a file, so writing the
  // queue fails whatever rights the test runs with.
  fs::create_directories(queue / "held");
  const Json first = capture(capture_body(id));
  // The capture itself still succeeds; only the queue error is reported. The id is not kept as
  // pending in memory, so memory does not claim more than the disk holds.
  EXPECT_TRUE(first["queuePersistError"].is_string());
  EXPECT_TRUE(hub().inner().cloud_queue.pending_sample_ids.empty());
  fs::remove_all(queue);
  const Json second = capture(capture_body(id, "hover_index_10mm"));
  EXPECT_TRUE(second["queuePersistError"].is_null());
  // Two ids, not one: the next successful write also picks up the sample whose write failed
  // before.
  EXPECT_EQ(stored_queue().pending_sample_ids.size(), 2u);
}

TEST_F(HitlCapture, AnUnwritableSessionFileKeepsNothingSoARetryStoresOnce) {
  const std::string id = start_id();
  const fs::path file = root() / "sessions" / id / "session.json";
  fs::remove(file);
  // The same obstacle as for the queue, but a session file that cannot be written is fatal to the
  // capture, because the sample would be lost on restart.
  fs::create_directories(file / "held");
  HttpResponse failed = capture_response(capture_body(id));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(Json::parse(failed.body)["code"], "hitl_capture_failed");
  EXPECT_TRUE(session(id).samples.empty());
  // The update time goes back too. If a trace of the failed attempt stayed, the session would look
  // changed without holding a new sample.
  EXPECT_EQ(session(id).updated_at_ms, session(id).started_at_ms);
  EXPECT_EQ(files_in(frames_dir(id)), 0u);
  EXPECT_TRUE(hub().inner().cloud_queue.pending_sample_ids.empty());

  fs::remove_all(file);
  capture(capture_body(id));
  EXPECT_EQ(session(id).samples.size(), 1u);
  EXPECT_EQ(read_hitl_session_file(read_test_file(file)).value().samples.size(), 1u);
  // Two frames, one for each camera, all from the retry.
  EXPECT_EQ(files_in(frames_dir(id)), 2u);
}

// The side camera's hand tracker of the live evaluation, pointed at one row.
class SideHandRow {
 public:
  // The callback holds this object's address, so the tracker may be used only while the object
  // lives. The destructor removes it again, because the tracker setting outlasts the test. The
  // atomic member also makes the class impossible to copy, which keeps that address valid.
  explicit SideHandRow(double row) : row_(row) {
    set_side_cam_hand_tracker_for_test([this](std::span<const std::uint8_t>) {
      return std::vector{make_synthetic_side_hand(row_)};
    });
  }
  ~SideHandRow() { set_side_cam_hand_tracker_for_test({}); }
  void set(double row) { row_ = row; }

 private:
  // Atomic so that set() can change the row while the tracker reads it on another thread.
  std::atomic<double> row_;
};

TEST_F(HitlCapture, CalibrationStepsReachTheLiveSideCamera) {
  SideHandRow side(0.72);
  const std::string id = start_id();
  Json zero = capture_body(id, "touch_index_0mm");
  zero["room"] = "room1";
  // The live calibration works on the room's phone frame, while the session uses the posted image
  // and its hints. Both have to be supplied.
  state_->phone_bridge->push_frame("room1", probe_frames().cam2_touching, "https-post");
  const Json zeroed = capture(zero);
  EXPECT_EQ(zeroed["calibrationActionPerformed"], "zero_0mm");
  EXPECT_EQ(zeroed["liveCalibrationApplied"]["appliedZero"], true);

  // A smaller row is higher in the image. The live tracker and the session's hint are both moved
  // from 0.72 to 0.42, so both see the same lift. The zero step has to come first, as the lift is
  // measured against it.
  side.set(0.42);
  clock_->advance(std::chrono::milliseconds(1000));
  state_->phone_bridge->push_frame("room1", probe_frames().cam2_lifted_50mm, "https-post");
  Json lift = capture_body(id, "lift_index_50mm");
  lift["cam2JpegBase64"] = data_url_of(probe_frames().cam2_lifted_50mm);
  lift["clientContext"]["cam2HandsHint"] = side_hands(0.42);
  lift["room"] = "room1";
  const Json lifted = capture(lift);
  EXPECT_EQ(lifted["calibrationActionPerformed"], "hover_50mm");
  EXPECT_EQ(lifted["sample"]["calibrationAction"], "hover_50mm");
  EXPECT_TRUE(lifted["liveCalibrationApplied"]["appliedHoverScalePxPerMm"].is_number());
  EXPECT_EQ(lifted["liveCalibrationApplied"]["sessionHoverScalePxPerMm"],
            lifted["calibratedVerticalPxPerMm"]);
  // Stays empty if the room has no cache entry, and the comparison below then fails instead of
  // passing by chance.
  std::optional<double> live_scale;
  state_->side_cam_cache->with_existing_entry("room1", [&](SideCamRuntimeCache& entry) {
    live_scale = entry.last_eval->calibrated_vertical_px_per_mm;
  });
  EXPECT_EQ(live_scale, lifted["liveCalibrationApplied"]["appliedHoverScalePxPerMm"].get<double>());

  // Told not to: neither the session nor the live tracker calibrates.
  const std::string other = start_id();
  lift["sessionId"] = other;
  lift["applyCalibration"] = false;
  lift["room"] = "room2";
  const Json plain = capture(lift);
  EXPECT_TRUE(plain["calibrationActionPerformed"].is_null());
  EXPECT_TRUE(plain["sample"]["calibrationAction"].is_null());
  EXPECT_EQ(plain["liveCalibrationApplied"]["appliedZero"], false);
  EXPECT_TRUE(plain["liveCalibrationApplied"]["appliedHoverScalePxPerMm"].is_null());
  // The live cache is not touched at all: not even an empty entry for the room appears.
  EXPECT_FALSE(state_->side_cam_cache->contains("room2"));
}

TEST_F(HitlCapture, ALiveCalibrationThatMustWaitSaysSoAndKeepsTheSample) {
  const std::string message = "The hand helper is busy. Wait briefly and retry.";
  for (bool superseded : {false, true}) {
    SCOPED_TRACE(superseded ? "superseded" : "busy");
    // Only the live tracker has to wait. The session calibrates from the hints in the body, so its
    // zero step still succeeds and the sample is kept.
    testing::side_cam_hands_must_wait(superseded, message);
    const std::string id = start_id();
    // A separate room for each case, so an entry left by one could not hide in the check of the
    // other.
    const std::string room = superseded ? "room_s" : "room_b";
    Json zero = capture_body(id, "touch_index_0mm");
    zero["room"] = room;
    state_->phone_bridge->push_frame(room, probe_frames().cam2_touching, "https-post");
    const Json reply = capture(zero);
    EXPECT_EQ(reply["calibrationActionPerformed"], "zero_0mm");
    // The whole object is compared. The reason appears as a key of its own, busy or superseded,
    // and the other key must be absent.
    EXPECT_EQ(reply["liveCalibrationApplied"],
              (Json{{"appliedHoverScalePxPerMm", nullptr},
                    {"appliedZero", false},
                    {superseded ? "superseded" : "busy", true},
                    {"message", message},
                    {"room", room},
                    {"sessionHoverScalePxPerMm", reply["calibratedVerticalPxPerMm"]}}));
    EXPECT_EQ(session(id).samples.size(), 1u);
    EXPECT_FALSE(state_->side_cam_cache->contains(room)) << "the wait left no room entry";
  }
  // Removes the waiting tracker, which would otherwise stay in force for the tests that follow.
  set_side_cam_hand_tracker_for_test({});
}

TEST_F(HitlCapture, AStallingHandTrackerHoldsNoListingUp) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  // The tracker reports that it was entered and then blocks until released. Waiting on a condition
  // guards against spurious wakeups, and since released stays true, a second call for the other
  // camera passes straight through.
  reopen([&](std::span<const std::uint8_t>) {
    std::unique_lock held(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(held, [&] { return released; });
    return Result<std::vector<sorvik_cv::ScoredHandTouch>>(
        std::vector<sorvik_cv::ScoredHandTouch>{});
  });
  const std::string id = start_id();
  Json body = capture_body(id);
  // Without hints the capture has to ask the tracker, which is where it stalls.
  body["clientContext"] = Json::object();
  auto capturing = std::async(std::launch::async, [&] { return capture_response(body); });
  {
    std::unique_lock held(mutex);
    // Listing starts only once the capture is known to be inside the tracker; otherwise it might
    // finish before the stall and prove nothing.
    ASSERT_TRUE(changed.wait_for(held, testing::kSettleLimit, [&] { return entered; }));
  }
  auto listing = std::async(std::launch::async,
                            [&] { return api_hitl_sessions(*state_, request("GET", {})).status; });
  // The result is stored and checked only after the release. A future from std::async waits for
  // its task when destroyed, so the tracker must be let go before the test can end, even when the
  // listing was held up.
  const bool listed = listing.wait_for(testing::kSettleLimit) == std::future_status::ready;
  {
    std::lock_guard held(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(listed);
  EXPECT_EQ(listing.get(), 200);
  EXPECT_EQ(capturing.get().status, 200);
}

}  // namespace
}  // namespace sorvik::lab
