// The side-camera evaluation on rendered frames in phone-bridge rooms: frame
// freshness, verdict reuse, the Cam 1 hint, sheet identity and scale, the
// phone's tilt, the desk sheet reference, the overhead swap and frame size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "side_cam_frames.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "sorvik_test_support/eventually.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sorvik_cv::SideCamEvalOutput;

class SideCamEvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_side_cam_hand_tracker_for_test([this](std::span<const std::uint8_t>) {
      ++hand_calls_;
      return std::vector<sorvik_cv::ScoredHandTouch>{};
    });
  }
  void TearDown() override { set_side_cam_hand_tracker_for_test({}); }

  void push(std::string_view room, const std::vector<std::uint8_t>& jpeg,
            std::string_view transport = "wss") {
    hub_.push_frame(room, std::vector<std::uint8_t>(jpeg), transport);
  }
  Result<SideCamEval> try_eval(std::string_view room, const Cam1SheetHint& hint = {},
                               std::optional<std::array<double, 2>> tip = std::nullopt,
                               double max_mm = 6, bool force = false) {
    return eval_side_cam_3d(hub_, cache_, room, tip, false, false, max_mm, hint, force);
  }
  SideCamEval eval(std::string_view room, const Cam1SheetHint& hint = {},
                   std::optional<std::array<double, 2>> tip = std::nullopt, double max_mm = 6,
                   bool force = false) {
    auto got = try_eval(room, hint, tip, max_mm, force);
    if (!got) ADD_FAILURE() << got.error().chain();
    return got.value_or(SideCamEval{});
  }
  template <typename Fn>
  void entry(std::string_view room, Fn&& fn) {
    ASSERT_TRUE(cache_.with_existing_entry(room, std::forward<Fn>(fn)));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  PhoneBridgeHub hub_{clock_};
  SideCamCache cache_;
  std::atomic<int> hand_calls_{0};
};

// The engine's helper is the fake one, playing `script` and logging what it
// is sent to the path returned, while `env` lives.
fs::path use_fake_helper(testing::EnvGuard& env, const fs::path& dir, const std::string& script) {
  testing::write_test_file(dir / "script.json", script);
  env.set("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY);
  env.set("KAVRANO_FAKE_HELPER_SCRIPT", (dir / "script.json").string());
  env.set("KAVRANO_FAKE_HELPER_LOG", (dir / "helper.log").string());
  return dir / "helper.log";
}

// How many frames the fake helper's hand daemons were sent.
std::size_t hand_frames_sent(const fs::path& log) {
  std::size_t n = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) n += line.starts_with("frame handDaemon ");
  return n;
}

Cam1SheetHint handheld_hint() {
  Cam1SheetHint hint;
  hint.study_mode = "handheld";
  return hint;
}

Cam1SheetHint desk_hint(const sorvik_cv::Homography& h, std::optional<std::uint16_t> tag = {}) {
  std::string text;
  for (double v : h) text += (text.empty() ? "" : ",") + std::to_string(v);
  return Cam1SheetHint::from_query("desk", 1, text, 0.9, tag);
}

TEST_F(SideCamEvalTest, WithoutAFreshFrameTheVerdictIsDisconnected) {
  const auto& frame = testing::side_cam_sheet_jpeg(1280, 720);
  push("room_a", frame);
  clock_->advance(2201ms);
  const SideCamEval desk = eval("room_a", {}, std::nullopt, 2);
  EXPECT_EQ(desk.side, SideCamEvalOutput::disconnected(4));
  EXPECT_FALSE(desk.front);
  EXPECT_EQ(eval("room_a", {}, std::nullopt, 75).side.max_touch_height_mm, 60);
  entry("room_a", [](SideCamRuntimeCache& e) {
    EXPECT_EQ(e.last_frame_at_ms, 0u);
    EXPECT_FALSE(e.last_front_stereo);
  });
  // Handheld still fuses what Cam 1 alone knows.
  const SideCamEval handheld = eval("room_a", handheld_hint());
  ASSERT_TRUE(handheld.front);
  EXPECT_FALSE(handheld.side.active);
  EXPECT_EQ(handheld.side.tracking_mode, handheld.front->mode);
  EXPECT_EQ(hand_calls_, 0);

  // A header that declares more pixels than the decoder's cap is no frame.
  auto huge = testing::side_cam_sheet_jpeg(320, 240);
  for (std::size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 0x1F;  // 8000 x 8000
      huge[i + 6] = huge[i + 8] = 0x40;
      break;
    }
  ASSERT_EQ(sorvik_image::read_image_size(huge).width, 8000);
  push("room_b", huge);
  EXPECT_EQ(eval("room_b").side.guidance_code, "cam2_disconnected");
  entry("room_b", [](SideCamRuntimeCache& e) { EXPECT_EQ(e.last_frame_at_ms, 0u); });
}

TEST_F(SideCamEvalTest, VerdictsAreReusedForTheSameFrameOrWithin67Ms) {
  const auto& frame = testing::side_cam_sheet_jpeg(1280, 720);
  push("room_a", frame);
  // The disconnected verdict (inactive) is never reused, so mark the first
  // one active as a live tracker would.
  eval("room_a");
  const int full = hand_calls_;
  ASSERT_GT(full, 0);
  entry("room_a", [](SideCamRuntimeCache& e) { e.last_eval->active = true; });

  struct Step {
    std::chrono::milliseconds advance;
    bool new_frame;
    bool own_tip;
    bool fresh;
  };
  const Step steps[] = {
      {40ms, false, false, false},  // same frame, 40 ms later
      {60ms, false, false, false},  // same frame, 100 ms after the evaluation
      {0ms, false, true, true},     // ... unless the request brings a fingertip
      {30ms, true, false, false},   // new frame within 67 ms
      {70ms, true, false, true},    // new frame 100 ms after
      {80ms, false, true, false},   // own fingertip, 80 ms: still reused
      {10ms, false, true, true},    // 90 ms: evaluated afresh
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance.count());
    clock_->advance(s.advance);
    if (s.new_frame) push("room_a", frame);
    SideCamEvalOutput before;
    entry("room_a", [&](SideCamRuntimeCache& e) {
      e.last_eval->active = true;
      before = *e.last_eval;
    });
    const int calls = hand_calls_;
    const SideCamEval got = eval(
        "room_a", {}, s.own_tip ? std::optional(std::array<double, 2>{70, 100}) : std::nullopt);
    EXPECT_EQ(hand_calls_ > calls, s.fresh);
    if (!s.fresh) {
      EXPECT_EQ(got.side, before);
    }
  }
  // A changed touch height or the force flag always evaluates.
  for (auto [max_mm, force] : {std::pair{6.3, false}, std::pair{6.0, true}}) {
    entry("room_a", [](SideCamRuntimeCache& e) { e.last_eval->active = true; });
    const int calls = hand_calls_;
    eval("room_a", {}, std::nullopt, max_mm, force);
    EXPECT_GT(hand_calls_, calls) << max_mm << force;
  }
}

TEST_F(SideCamEvalTest, LockZeroHintDropsTheHomographyAndItsPageTag) {
  push("room_a", testing::side_cam_sheet_jpeg(1280, 720));
  Cam1SheetHint hint = desk_hint(testing::side_cam_view(1280, 720), 21);
  hint.locked = false;
  eval("room_a", hint);
  entry("room_a", [](SideCamRuntimeCache& e) {
    ASSERT_TRUE(e.cam1_hint);
    EXPECT_FALSE(e.cam1_hint->use_homography);
    EXPECT_FALSE(e.cam1_hint->page_tag);
    EXPECT_EQ(e.cam1_hint->confidence, 0);
    EXPECT_FALSE(e.cam1_sheet_corners);
  });
}

TEST_F(SideCamEvalTest, SheetIdentityAndScaleFollowThePageTags) {
  // The rendered sheet carries page tag 22.
  const auto& frame = testing::side_cam_sheet_jpeg(1280, 720, 22);
  struct Case {
    std::uint16_t cam1_tag;
    bool mismatch;
    double scale;
  };
  for (const Case& c :
       {Case{22, false, 210.0 / 148}, Case{21, true, 210.0 / 148}, Case{44, true, 1.0}}) {
    SCOPED_TRACE(c.cam1_tag);
    const std::string room = "tag" + std::to_string(c.cam1_tag);
    push(room, frame);
    Cam1SheetHint hint;
    hint.page_tag = c.cam1_tag;
    const SideCamEval got = eval(room, hint);
    entry(room, [&](SideCamRuntimeCache& e) {
      EXPECT_EQ(e.tracker.cam2_page_tag, std::optional<std::uint16_t>(22));
      EXPECT_EQ(e.tracker.sheet_mismatch, c.mismatch);
      EXPECT_DOUBLE_EQ(e.tracker.camera_context.sheet_scale, c.scale);
      // A mismatch keeps Cam 2's sheet away from the tracker.
      EXPECT_EQ(e.tracker.cam2_sheet_homography.has_value(), !c.mismatch);
      EXPECT_EQ(e.cam2_sheet.has_value(), true);
    });
    EXPECT_EQ(got.side.sheet_mismatch, c.mismatch);
    EXPECT_EQ(got.side.recommended_primary_cam, "cam1");
  }
}

TEST_F(SideCamEvalTest, PhoneTiltAndTheIosGravityFlip) {
  struct Case {
    const char* os;
    std::optional<std::string> convention;
    std::optional<double> gx;
    std::optional<double> roll;
    std::optional<std::array<double, 2>> gravity;
    std::optional<double> roll_out;
  };
  const Case cases[] = {
      {"IOS", std::nullopt, 0.5, 10, std::array<double, 2>{-0.5, -0.5}, -135.0},
      {"ios", "w3c-v2", 0.5, 10, std::array<double, 2>{0.5, 0.5}, 10},
      {"android", std::nullopt, 0.5, 10, std::array<double, 2>{0.5, 0.5}, 10},
      // Without gravity the iOS roll turns half a circle.
      {"ios", std::nullopt, std::nullopt, 30, std::nullopt, -150},
      {"ios", std::nullopt, 0.00005, -170, std::nullopt, 10},
      {"ios", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.convention.value_or("-"));
    PhoneMetaUpdate meta;
    meta.os_hint = c.os;
    meta.lidar = PhoneLidarTelemetry{};
    meta.lidar->pitch_deg = 33;
    meta.lidar->roll_deg = c.roll;
    meta.lidar->gravity_convention = c.convention;
    if (c.gx) {
      meta.lidar->gravity_down_x = *c.gx;
      meta.lidar->gravity_down_y = *c.gx;
    }
    hub_.update_meta("phone", meta);
    hub_.push_frame("phone", std::vector<std::uint8_t>{0xFF, 0xD8}, "wss");
    const PhoneOrientation o = read_phone_orientation(hub_, "phone", hub_.now_ms());
    EXPECT_EQ(o.pitch_deg, 33);
    EXPECT_EQ(o.gravity, c.gravity);
    EXPECT_EQ(o.roll_deg, c.roll_out);
  }
  clock_->advance(12'001ms);
  EXPECT_FALSE(read_phone_orientation(hub_, "phone", hub_.now_ms()).pitch_deg);
}

TEST_F(SideCamEvalTest, AMovedDeskSheetForgetsTheManualCalibration) {
  const auto& frame = testing::side_cam_sheet_jpeg(1280, 720);
  const sorvik_cv::Homography h = testing::side_cam_view(1280, 720);
  struct Case {
    double shift_px;
    bool forgotten;
  };
  for (const Case& c : {Case{10, false}, Case{20, true}}) {
    SCOPED_TRACE(c.shift_px);
    const std::string room = "desk" + std::to_string(static_cast<int>(c.shift_px));
    push(room, frame);
    eval(room, desk_hint(h));
    std::array<std::array<double, 2>, 4> first{};
    entry(room, [&](SideCamRuntimeCache& e) {
      ASSERT_TRUE(e.cam1_sheet_corners);
      first = *e.cam1_sheet_corners;
      e.tracker.vertical_px_per_mm = 3.0;
      e.tracker.calibrated_zero = true;
    });
    sorvik_cv::Homography moved = h;
    for (int i = 0; i < 3; ++i) moved[static_cast<std::size_t>(i)] += c.shift_px * h[6 + i];
    clock_->advance(100ms);
    push(room, frame);
    eval(room, desk_hint(moved));
    entry(room, [&](SideCamRuntimeCache& e) {
      EXPECT_EQ(!e.tracker.vertical_px_per_mm, c.forgotten);
      EXPECT_EQ(!e.tracker.calibrated_zero, c.forgotten);
      EXPECT_EQ((*e.cam1_sheet_corners)[0][0] != first[0][0], c.forgotten);
      EXPECT_TRUE(e.tracker.desk_sheet);
    });
  }
}

TEST_F(SideCamEvalTest, FourQualifyingUsbEvaluationsRecommendCam2) {
  // A USB camera straight above the sheet, with no Cam 1 homography.
  const auto& overhead = testing::side_cam_sheet_jpeg(1280, 720);
  const std::vector<bool> qualifying = {true, true, false, true, true, true, true};
  const std::vector<const char*> expected = {"cam1", "cam1", "cam1", "cam1",
                                             "cam1", "cam1", "cam2"};
  for (std::size_t i = 0; i < qualifying.size(); ++i) {
    SCOPED_TRACE(i);
    clock_->advance(100ms);
    // An undecodable frame fails the evaluation and restarts the count.
    push("usb_cam2", qualifying[i] ? overhead : std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0},
         "local-usb");
    const SideCamEval got = eval("usb_cam2");
    EXPECT_EQ(got.side.recommended_primary_cam, expected[i]);
    EXPECT_EQ(got.side.role_inverted, std::string_view(expected[i]) == "cam2");
    if (qualifying[i]) {
      EXPECT_GE(got.side.cam2_overhead_score, 68);
    }
  }
  // The same frames from a phone room never qualify.
  for (int i = 0; i < 5; ++i) {
    clock_->advance(100ms);
    push("phone", overhead);
    EXPECT_EQ(eval("phone").side.recommended_primary_cam, "cam1");
  }
}

TEST_F(SideCamEvalTest, LargeFramesAreEvaluatedShrunkWithTheSheetInFullFramePixels) {
  const sorvik_cv::Homography rendered = testing::side_cam_view(1920, 1080);
  push("room_a", testing::side_cam_sheet_jpeg(1920, 1080));
  eval("room_a");
  entry("room_a", [&](SideCamRuntimeCache& e) {
    EXPECT_EQ(e.tracker.image_width, 640u);
    EXPECT_EQ(e.tracker.image_height, 360u);
    ASSERT_TRUE(e.cam2_sheet);
    for (auto [x, y] : {std::pair{0.0, 0.0}, std::pair{148.0, 210.0}}) {
      const auto& h = e.cam2_sheet->homography;
      const double w = h[6] * x + h[7] * y + h[8];
      const double rw = rendered[6] * x + rendered[7] * y + rendered[8];
      EXPECT_NEAR((h[0] * x + h[1] * y + h[2]) / w,
                  (rendered[0] * x + rendered[1] * y + rendered[2]) / rw, 6);
      EXPECT_NEAR((h[3] * x + h[4] * y + h[5]) / w,
                  (rendered[3] * x + rendered[4] * y + rendered[5]) / rw, 6);
      // The tracker measures the shrunk frame, so its homography is a third.
      ASSERT_TRUE(e.tracker.cam2_sheet_homography);
      const auto& t = *e.tracker.cam2_sheet_homography;
      const double tw = t[6] * x + t[7] * y + t[8];
      EXPECT_NEAR((t[0] * x + t[1] * y + t[2]) / tw * 3, (h[0] * x + h[1] * y + h[2]) / w, 1e-6);
      EXPECT_NEAR((t[3] * x + t[4] * y + t[5]) / tw * 3, (h[3] * x + h[4] * y + h[5]) / w, 1e-6);
    }
  });
  const std::array<double, 9> h{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(scale_sheet_homography(h, 1920, 1080, 640, 360),
            (std::array<double, 9>{3, 6, 9, 12, 15, 18, 7, 8, 9}));
}

// What of a room's entry an evaluation may change.
struct EntryMarks {
  std::optional<SideCamEvalOutput> last_eval;
  std::uint64_t last_eval_at_ms, last_frame_at_ms, cam1_tip_at_ms;
  std::optional<std::array<double, 2>> cam1_tip;
  std::optional<std::uint64_t> cam1_hint_at_ms, cam2_sheet_at_ms;
  std::string study_mode;
  std::optional<bool> hold_state;
  bool tip_live;
  std::optional<double> last_height_mm;
  std::size_t tip_history;
  std::uint32_t pose_coast_frames;
  std::uint16_t pose_full_lock_frames;
  double pose_settle_ms;
  std::uint8_t swap_streak;
  bool operator==(const EntryMarks&) const = default;

  static EntryMarks of(const SideCamRuntimeCache& e) {
    return {e.last_eval,
            e.last_eval_at_ms,
            e.last_frame_at_ms,
            e.cam1_tip_at_ms,
            e.cam1_tip,
            e.cam1_hint ? std::optional(e.cam1_hint->at_ms) : std::nullopt,
            e.cam2_sheet ? std::optional(e.cam2_sheet->at_ms) : std::nullopt,
            e.study_mode,
            e.tracker.hold_state,
            e.tracker.tip_live,
            e.tracker.last_height_mm,
            e.tracker.tip_history.size(),
            e.cam2_pose.coast_frames,
            e.cam2_pose.full_lock_frames,
            e.cam2_pose.settle_ms,
            e.swap_streak};
  }
};

TEST_F(SideCamEvalTest, ABusyOrSupersededStepLeavesTheRoomAsItWas) {
  const auto& frame = testing::side_cam_sheet_jpeg(640, 480);
  push("room_a", frame);
  eval("room_a", {}, std::nullopt, 6, true);
  // A touch held by the live track, as the fault dropped it.
  EntryMarks before{};
  entry("room_a", [&](SideCamRuntimeCache& e) {
    ASSERT_TRUE(e.cam2_sheet) << "the sheet is located, so its warped view is tracked too";
    e.tracker.hold_state = true;
    e.tracker.tip_live = true;
    e.tracker.last_height_mm = 1.5;
    e.last_eval->active = e.last_eval->tip_live_observed = true;
    e.last_eval->touch_confirmed = true;
    before = EntryMarks::of(e);
  });

  enum class Fails { frame_hands, warped_hands, decode };
  struct Case {
    const char* name;
    Fails fails;
    bool superseded;
  };
  const Case cases[] = {
      {"the frame's hands busy", Fails::frame_hands, false},
      {"the frame's hands superseded", Fails::frame_hands, true},
      {"the warped view's hands busy", Fails::warped_hands, false},
      {"the warped view's hands superseded", Fails::warped_hands, true},
      {"the decode busy", Fails::decode, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Which views' hands were asked for, in order: a helper's track follows
    // every frame it is sent, so no view is sent one before a step that may
    // still end busy or superseded, but for the frame's own turn (its
    // scoring room is taken before the warped view is tracked: see
    // TheFramesScoringRoomIsTakenBeforeItsWarpedViewIsTracked).
    std::vector<Fails> asked;
    set_side_cam_hand_tracker_for_test(
        [&](std::span<const std::uint8_t> jpeg) -> Result<std::vector<sorvik_cv::ScoredHandTouch>> {
          const Fails view =
              std::ranges::equal(jpeg, frame) ? Fails::frame_hands : Fails::warped_hands;
          asked.push_back(view);
          if (view == c.fails && c.superseded)
            return fail_superseded("superseded by a newer frame");
          if (view == c.fails)
            return fail_busy("the helper's turn was not free. Wait briefly and retry.");
          return std::vector<sorvik_cv::ScoredHandTouch>{};
        });
    clock_->advance(100ms);
    push("room_a", frame);
    std::optional<sorvik::test_support::HeldDecodeBudget> full;
    if (c.fails == Fails::decode) full.emplace();
    // The request's own fingertip and hint are not kept either.
    Cam1SheetHint hint = handheld_hint();
    hint.locked = true;
    auto got = try_eval("room_a", hint, std::array<double, 2>{10, 20});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().superseded(), c.superseded);
    EXPECT_EQ(got.error().busy(), !c.superseded);
    const std::vector<Fails> expected =
        c.fails == Fails::decode ? std::vector<Fails>{}
        : c.fails == Fails::warped_hands
            ? std::vector<Fails>{Fails::warped_hands}
            : std::vector<Fails>{Fails::warped_hands, Fails::frame_hands};
    EXPECT_EQ(asked, expected);
    entry("room_a", [&](SideCamRuntimeCache& e) { EXPECT_EQ(EntryMarks::of(e), before); });
  }

  // A helper that fails for any other reason still finds no hands, a verdict.
  set_side_cam_hand_tracker_for_test([](std::span<const std::uint8_t>) {
    return Result<std::vector<sorvik_cv::ScoredHandTouch>>(fail("the helper exited"));
  });
  clock_->advance(100ms);
  push("room_a", frame);
  ASSERT_TRUE(try_eval("room_a"));
  entry("room_a", [&](SideCamRuntimeCache& e) {
    EXPECT_EQ(e.last_eval_at_ms, hub_.now_ms());
    EXPECT_NE(e.last_frame_at_ms, before.last_frame_at_ms);
    EXPECT_FALSE(e.last_eval->cam2_hand_visible);
  });
}

// A frame judged before it is stored lands with its verdict or not at all.
TEST_F(SideCamEvalTest, ACommittedFrameIsStoredWithItsVerdictOrChangesNothing) {
  const auto& frame = testing::side_cam_sheet_jpeg(640, 480);
  push("room_a", frame);
  eval("room_a", {}, std::nullopt, 6, true);
  entry("room_a", [](SideCamRuntimeCache& e) { e.newest_arrival = 10; });
  Cam1SheetHint desk;
  desk.has_homography = true;
  desk.homography = testing::side_cam_view(640, 480);
  struct Case {
    const char* name;
    std::uint64_t arrival;
    bool stores;
    std::chrono::milliseconds later;  // since the last verdict: within 67 ms it is reused
    int stores_asked, hands_asked;
  };
  const Case cases[] = {
      {"refused by the room, its verdict reused", 11, false, 0ms, 1, 0},
      {"older than the room's newest", 5, true, 100ms, 0, 0},
      {"refused by the room, judged afresh", 11, false, 100ms, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(c.later);
    if (c.later > 0ms) push("room_a", frame);
    EntryMarks before{};
    entry("room_a", [&](SideCamRuntimeCache& e) { before = EntryMarks::of(e); });
    int stores = 0;
    const FrameCommit commit{.arrival = c.arrival, .store = [&]() -> std::optional<std::uint64_t> {
                               ++stores;
                               if (c.stores) return hub_.now_ms();
                               return std::nullopt;
                             }};
    hand_calls_ = 0;
    auto got = eval_side_cam_3d(hub_, cache_, "room_a", std::array<double, 2>{10, 20}, false, false,
                                6, desk, false, &commit);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().superseded());
    EXPECT_EQ(stores, c.stores_asked);
    EXPECT_EQ(hand_calls_, c.hands_asked);
    entry("room_a", [&](SideCamRuntimeCache& e) {
      EXPECT_EQ(EntryMarks::of(e), before);
      EXPECT_EQ(e.newest_arrival, 10u);
    });
  }
  // Stored: the verdict names the frame by the time the room stored it at.
  clock_->advance(100ms);
  push("room_a", frame);
  const FrameCommit commit{.arrival = 12,
                           .store = [&] { return std::optional(hub_.now_ms() + 5); }};
  ASSERT_TRUE(
      eval_side_cam_3d(hub_, cache_, "room_a", std::nullopt, false, false, 6, {}, false, &commit));
  entry("room_a", [&](SideCamRuntimeCache& e) {
    EXPECT_EQ(e.newest_arrival, 12u);
    EXPECT_EQ(e.last_eval_at_ms, hub_.now_ms());
    EXPECT_EQ(e.last_frame_at_ms, hub_.now_ms() + 5);
  });
}

// Through the fake helper: the frame's scoring room is taken before its
// warped view is tracked, so the budget filling while that view is in the
// helper cannot make the frame busy after the warped track moved on.
TEST_F(SideCamEvalTest, TheFramesScoringRoomIsTakenBeforeItsWarpedViewIsTracked) {
  namespace av = sorvik_apple_vision;
  set_side_cam_hand_tracker_for_test({});
  testing::TempDir dir("side-cam-fake");
  const fs::path release = dir.path() / "release";
  testing::EnvGuard env;
  const fs::path log = use_fake_helper(
      env, dir.path(),
      Json{{"handDaemon", Json::array({Json{{"waitForFile", release.string()}}, Json::object()})}}
          .dump());
  av::set_hand_daemon_count_for_test(1);
  struct Drop {
    ~Drop() { sorvik_apple_vision::set_hand_daemon_count_for_test(0); }
  } drop_at_end;
  auto frames_logged = [&] { return hand_frames_sent(log); };
  push("room_a", testing::side_cam_sheet_jpeg(1280, 720));
  auto judged = std::async(std::launch::async, [&] { return try_eval("room_a", {}, {}, 6, true); });
  struct LetGo {
    fs::path release;
    ~LetGo() { std::ofstream(release).put('\n'); }
  } let_go{release};
  ASSERT_TRUE(sorvik::test_support::eventually([&] { return frames_logged() == 1; }))
      << "the warped view never reached the helper";
  {
    // All but a sliver of the budget, while the warped view is in the helper.
    auto& budget = sorvik_image::decode_budget();
    auto half = budget.reserve(budget.capacity() / 2, sorvik::deadline_in(1s));
    auto rest =
        budget.reserve(budget.capacity() - budget.held() - 256 * 1024, sorvik::deadline_in(1s));
    ASSERT_TRUE(half && rest);
    std::ofstream(release).put('\n');
    ASSERT_EQ(judged.wait_for(sorvik::test_support::kPatience), std::future_status::ready);
  }
  auto got = judged.get();
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(frames_logged(), 2u);
}

// Through the fake helper: with room for the frame's scoring decode but not
// for its warped view's as the step takes them, the step waits for both,
// since a thread holding one may not wait for the other.
TEST_F(SideCamEvalTest, TheWarpedViewsRoomIsWaitedForWithTheFrames) {
  namespace av = sorvik_apple_vision;
  using sorvik::test_support::eventually;
  set_side_cam_hand_tracker_for_test({});
  testing::TempDir dir("side-cam-fake");
  testing::EnvGuard env;
  const fs::path log = use_fake_helper(env, dir.path(), "{}");
  av::drop_daemons_for_test();
  // However slow the machine, the step waits for its rooms until they come.
  set_side_cam_rooms_wait_for_test(std::chrono::minutes(2));
  std::promise<void> at_rooms, short_of_room;
  std::shared_future<void> budget_short = short_of_room.get_future().share();
  set_side_cam_before_rooms_hook_for_test([&] {
    at_rooms.set_value();
    budget_short.wait_for(sorvik::test_support::kPatience);
  });
  struct Drop {
    ~Drop() {
      set_side_cam_before_rooms_hook_for_test({});
      set_side_cam_rooms_wait_for_test(std::chrono::milliseconds(0));
      sorvik_apple_vision::drop_daemons_for_test();
    }
  } drop_at_end;
  const auto& frame = testing::side_cam_sheet_jpeg(1280, 720);
  push("room_a", frame);
  auto judged = std::async(std::launch::async, [&] { return try_eval("room_a", {}, {}, 6, true); });
  ASSERT_EQ(at_rooms.get_future().wait_for(sorvik::test_support::kPatience),
            std::future_status::ready);
  {
    // Everything but the frame's own scoring room.
    auto& budget = sorvik_image::decode_budget();
    std::size_t frame_room = 0;
    if (auto probe = sorvik_image::recent_frames().reserve_gray(frame, sorvik::deadline_in(1s)))
      frame_room = probe->bytes();
    ASSERT_GT(frame_room, 0u);
    auto half = budget.reserve(budget.capacity() / 2, sorvik::deadline_in(1s));
    auto rest =
        budget.reserve(budget.capacity() - budget.held() - frame_room, sorvik::deadline_in(1s));
    ASSERT_TRUE(half && rest);
    short_of_room.set_value();
    ASSERT_TRUE(eventually(
        [&] { return budget.waiting() == 1 || judged.wait_for(0s) == std::future_status::ready; }));
    ASSERT_EQ(budget.waiting(), 1u) << "the step did not wait for room";
  }
  ASSERT_EQ(judged.wait_for(sorvik::test_support::kPatience), std::future_status::ready);
  auto got = judged.get();
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(hand_frames_sent(log), 2u) << "both views are tracked";
}

// Through the fake helper, one hand daemon held by an overhead frame: a side
// frame told busy or superseded has sent neither of its views, whatever told
// it so. Where the frame's first view could go ahead, a frame of another
// stream queues behind it, holding the daemon when its second view would
// follow.
TEST_F(SideCamEvalTest, ASideFrameToldBusyOrSupersededSentNoView) {
  namespace av = sorvik_apple_vision;
  using sorvik::test_support::eventually;
  set_side_cam_hand_tracker_for_test({});
  testing::TempDir dir("side-cam-fake");
  const fs::path release = dir.path() / "release", release_other = dir.path() / "release-other";
  testing::EnvGuard env;
  const fs::path log = use_fake_helper(
      env, dir.path(),
      Json{{"handDaemon",
            Json::array({Json{{"waitForFile", release.string()}}, Json::object(),
                         Json{{"waitForFile", release_other.string()}}, Json::object()})}}
          .dump());
  struct Drop {
    ~Drop() {
      set_side_cam_turn_wait_for_test(std::chrono::milliseconds(0));
      av::set_waiting_room_cap_for_test(0);
      av::set_hand_daemon_count_for_test(0);
    }
  } drop_at_end;
  auto grey_jpeg = [](int width, int height, std::uint8_t shade) {
    const std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height, shade);
    return sorvik_image::encode_jpeg(grey, width, height, sorvik_image::PixelLayout::gray, 90)
        .value_or(std::vector<std::uint8_t>{});
  };
  const auto& sheet = testing::side_cam_sheet_jpeg(640, 480);
  const auto overhead = grey_jpeg(64, 48, 10), other = grey_jpeg(48, 64, 200),
             plain = grey_jpeg(640, 480, 90);
  const std::vector<std::size_t> not_the_frames{overhead.size(), other.size(), plain.size()};
  ASSERT_EQ(std::ranges::count(not_the_frames, sheet.size()), 0);
  // Frames the helper was sent of the side frame's two views.
  auto views_sent = [&] {
    std::size_t n = 0;
    std::ifstream in(log);
    const std::string prefix = "frame handDaemon ";
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(prefix)) continue;
      const std::size_t length = std::stoul(line.substr(prefix.size()));
      n += std::ranges::count(not_the_frames, length) == 0;
    }
    return n;
  };
  auto waiting = [] { return av::hand_frames_waiting_for_test(); };

  enum class Why { turn_deadline, share, superseded, rooms_full };
  for (const Why why : {Why::turn_deadline, Why::share, Why::superseded, Why::rooms_full}) {
    SCOPED_TRACE(static_cast<int>(why));
    av::set_hand_daemon_count_for_test(1);
    fs::remove(log);
    fs::remove(release);
    fs::remove(release_other);
    struct LetGo {
      const fs::path& a;
      const fs::path& b;
      ~LetGo() {
        std::ofstream(a).put('\n');
        std::ofstream(b).put('\n');
      }
    } let_go{release, release_other};
    const std::string room = "room_" + std::to_string(static_cast<int>(why));
    if (why == Why::rooms_full)
      for (std::size_t i = 0; i < kMaxSideCamRooms; ++i)
        cache_.with_entry("learner" + std::to_string(i),
                          [](SideCamRuntimeCache& e) { e.session_id = "s_1"; });
    if (why == Why::turn_deadline) set_side_cam_turn_wait_for_test(50ms);
    if (why == Why::share) {
      // Room for the warped view and another stream's frame, not for the frame.
      auto frame_room = sorvik_image::recent_frames().reserve_gray(sheet, deadline_in(1s));
      ASSERT_TRUE(frame_room && frame_room->bytes() > 0);
      av::set_waiting_room_cap_for_test(frame_room->bytes() - 1);
    }
    std::jthread held([&] { (void)av::track_hands_fast(overhead); });
    ASSERT_TRUE(eventually([&] { return hand_frames_sent(log) == 1; }));
    auto commit_at = [&](std::uint64_t arrival) {
      return FrameCommit{.arrival = arrival, .store = [&] { return std::optional(hub_.now_ms()); }};
    };
    const FrameCommit first = commit_at(1), second = commit_at(2);
    push(room, sheet);
    auto judged = std::async(std::launch::async, [&] {
      return eval_side_cam_3d(hub_, cache_, room, std::nullopt, false, false, 6, {}, true, &first);
    });
    auto ready = [&] { return judged.wait_for(0s) == std::future_status::ready; };
    // Its wait for the turn ends while the daemon is held.
    if (why == Why::turn_deadline) {
      ASSERT_TRUE(eventually(ready));
    }
    ASSERT_TRUE(eventually([&] { return ready() || waiting() == 1; }));
    std::future<void> behind;
    if (why == Why::superseded) {
      // The room's newer frame, with no sheet to warp.
      push(room, plain);
      behind = std::async(std::launch::async, [&] {
        (void)eval_side_cam_3d(hub_, cache_, room, std::nullopt, false, false, 6, {}, true,
                               &second);
      });
    } else {
      behind = std::async(std::launch::async, [&] { (void)av::track_hands_fast(other, "other"); });
    }
    ASSERT_TRUE(eventually([&] { return waiting() == (ready() ? 1u : 2u); }));
    std::ofstream(release).put('\n');
    ASSERT_EQ(judged.wait_for(sorvik::test_support::kPatience), std::future_status::ready);
    std::ofstream(release_other).put('\n');
    behind.wait();
    held.join();

    auto got = judged.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().superseded(), why == Why::superseded) << got.error().chain();
    EXPECT_EQ(got.error().busy(), why != Why::superseded) << got.error().chain();
    EXPECT_EQ(views_sent(), 0u) << got.error().chain();
    const std::string_view message = why == Why::share        ? av::kFramesWaitingBusyMessage
                                     : why == Why::rooms_full ? kSideCamRoomsFullText
                                                              : got.error().root_message();
    EXPECT_EQ(got.error().root_message(), message);
    EXPECT_EQ(av::waiting_room_held_for_test(), 0u);
    set_side_cam_turn_wait_for_test(std::chrono::milliseconds(0));
    av::set_waiting_room_cap_for_test(0);
  }
}

TEST_F(SideCamEvalTest, AStepThatMustWaitTakesNoRoomsPlace) {
  // A full cache of rooms with nothing of a learner's: a new room's entry
  // would push the least recently used one out.
  for (std::size_t i = 0; i < kMaxSideCamRooms; ++i)
    cache_.with_entry("room" + std::to_string(i), [](SideCamRuntimeCache&) {});
  push("newcomer", testing::side_cam_sheet_jpeg(640, 480));
  for (bool decode_busy : {false, true}) {
    SCOPED_TRACE(decode_busy ? "the decode busy" : "the hands busy");
    set_side_cam_hand_tracker_for_test(
        [&](std::span<const std::uint8_t>) -> Result<std::vector<sorvik_cv::ScoredHandTouch>> {
          if (!decode_busy)
            return fail_busy("the helper's turn was not free. Wait briefly and retry.");
          return std::vector<sorvik_cv::ScoredHandTouch>{};
        });
    std::optional<sorvik::test_support::HeldDecodeBudget> full;
    if (decode_busy) full.emplace();
    auto got = try_eval("newcomer", handheld_hint(), std::array<double, 2>{10, 20});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().busy());
    EXPECT_FALSE(cache_.contains("newcomer"));
    EXPECT_TRUE(cache_.contains("room0"));
    EXPECT_EQ(cache_.size(), kMaxSideCamRooms);
  }
  // The verdict is stored, in the oldest room's place.
  set_side_cam_hand_tracker_for_test(
      [](std::span<const std::uint8_t>) { return std::vector<sorvik_cv::ScoredHandTouch>{}; });
  ASSERT_TRUE(try_eval("newcomer"));
  entry("newcomer", [](SideCamRuntimeCache& e) { EXPECT_TRUE(e.last_eval); });
  EXPECT_FALSE(cache_.contains("room0"));
}

TEST_F(SideCamEvalTest, ANewRoomWithNoEntryToBeHadIsBusyAndItsFrameNotStored) {
  // Every entry holds a learner's session: none may go for a stranger's room.
  for (std::size_t i = 0; i < kMaxSideCamRooms; ++i)
    cache_.with_entry("room" + std::to_string(i),
                      [](SideCamRuntimeCache& e) { e.session_id = "s_1"; });
  push("newcomer", testing::side_cam_sheet_jpeg(640, 480));
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    int stores = 0;
    const FrameCommit commit{.arrival = 1, .store = [&] {
                               ++stores;
                               return std::optional(hub_.now_ms());
                             }};
    auto got = eval_side_cam_3d(hub_, cache_, "newcomer", std::nullopt, false, false, 6, {}, true,
                                committed ? &commit : nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().busy());
    EXPECT_EQ(stores, 0);
    EXPECT_FALSE(cache_.contains("newcomer"));
    EXPECT_EQ(cache_.size(), kMaxSideCamRooms);
  }
}

// Through the fake helper, whose log tells each frame's track: the side
// stream's daemon is sent no frame of a step whose decode finds no room.
TEST_F(SideCamEvalTest, ADecodeWithoutRoomSendsTheSideStreamNoFrame) {
  namespace av = sorvik_apple_vision;
  set_side_cam_hand_tracker_for_test({});
  testing::TempDir dir("side-cam-fake");
  testing::EnvGuard env;
  const fs::path log = use_fake_helper(env, dir.path(), "{}");
  av::drop_daemons_for_test();
  struct Drop {
    ~Drop() { sorvik_apple_vision::drop_daemons_for_test(); }
  } drop_at_end;
  const auto& frame = testing::side_cam_sheet_jpeg(640, 480);
  // The tracks the side stream's frames were followed on, in order.
  auto side_tracks = [&] {
    std::vector<int> tracks;
    std::ifstream in(log);
    const std::string prefix = "frame handDaemon " + std::to_string(frame.size()) + " stream ";
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) tracks.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    return tracks;
  };
  push("room_a", frame);
  {
    sorvik::test_support::HeldDecodeBudget full;
    ASSERT_TRUE(full.holds_all());
    auto got = try_eval("room_a", {}, std::nullopt, 6, true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().busy());
  }
  EXPECT_EQ(side_tracks(), std::vector<int>{});
  ASSERT_TRUE(try_eval("room_a", {}, std::nullopt, 6, true));
  EXPECT_EQ(side_tracks(), std::vector<int>{0}) << "the stream's first frame is found afresh";
}

}  // namespace
}  // namespace sorvik::lab
