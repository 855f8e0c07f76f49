// The side camera's routes called as handlers (a LAN peer is set from the
// test) and, for the body limit, over HTTP against the engine: USB intake and
// disconnect, the live verdict, the flat sheet and the manual calibration.
#include "side_cam/side_cam_routes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "env_guard.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "side_cam/usb_intake.hpp"
#include "side_cam_frames.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "sorvik_image_test_support/ink_jpeg.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pixel i holds i * 7 modulo 256, so pixel 37 gets 259 - 256 = 3. The ramp decodes as an ordinary
// picture but shows no printed sheet, which is why the tests use it wherever no page may be
// located.
std::vector<std::uint8_t> grey_jpeg(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  return *sorvik_image::encode_jpeg(pixels, width, height, sorvik_image::PixelLayout::gray, 80);
}

// Built from the iterator range, not from a C string, so zero bytes inside the JPEG stay in the
// request body.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Each refused row passes the checks of the rows before it and fails at the next: start marker,
// third byte, header size, bounds, then the decode itself. Reordering the checks in the intake
// would change which message a row gets.
TEST(UsbIntake, ChecksInOrderAndShrinksPast640) {
  const auto vga = grey_jpeg(640, 480);
  // Half the file still holds the header with 640x480, so the size checks pass and the failure
  // comes from the decode.
  auto truncated = vga;
  truncated.resize(vga.size() / 2);
  const std::string soi = "USB Cam 2 frame must be a valid JPEG payload (missing SOI 0xFF 0xD8).";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: accepted
    // The size expected after normalizing; refused rows leave both at 0 and never reach the size
    // checks.
    std::uint32_t width = 0, height = 0;
  };
  // 1920x1200 has both sides within 1920 but is 2,304,000 pixels, over the 2.1 MP bound, while
  // 1920x1080 is 2,073,600 and passes. Shrinking brings the longer side to 640 and keeps the
  // proportions: 1080 / 3 = 360, and 480 * 640 / 641 = 479.25 becomes 479.
  const std::vector<Case> cases = {
      {"empty", {}, soi},
      {"one byte", {0xFF}, soi},
      {"no SOI", {0xFF, 0xD9, 0xFF, 0xE0}, soi},
      {"FF D8 not FF", {0xFF, 0xD8, 0x00, 0x01}, "USB Cam 2 frame must be encoded as JPEG."},
      {"no header",
       {0xFF, 0xD8, 0xFF, 0xE0, 0, 4},
       "USB Cam 2 JPEG header dimensions are invalid."},
      {"1920x1200", grey_jpeg(1920, 1200),
       "USB Cam 2 JPEG dimensions 1920x1200 outside safe bounds (16..=1920, <= 2.1 MP)."},
      {"15x100", grey_jpeg(15, 100),
       "USB Cam 2 JPEG dimensions 15x100 outside safe bounds (16..=1920, <= 2.1 MP)."},
      {"truncated", truncated, "USB Cam 2 JPEG decode failed (corrupt or truncated image)."},
      {"1920x1080", grey_jpeg(1920, 1080), "", 640, 360},
      {"640x480", vga, "", 640, 480},
      {"640x640", grey_jpeg(640, 640), "", 640, 640},
      {"641x480", grey_jpeg(641, 480), "", 640, 479},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_and_normalize_usb_jpeg(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain(), c.error);
      // A refusal is a judgement on the frame itself, so it must not be marked as one of the wait
      // answers that ask the client to post again.
      EXPECT_FALSE(got.error().not_a_verdict());
      continue;
    }
    // An ASSERT, because the lines below dereference the result; its failure ends the whole test,
    // not just this row.
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    // The size is read back from the returned bytes, so the reported width and height cannot drift
    // from the JPEG that goes with them.
    const auto size = sorvik_image::read_image_size(got->jpeg);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
    // Frames that fit are stored exactly as posted.
    EXPECT_EQ(got->jpeg == c.bytes, c.width == 640 && c.height >= 480);
  }
}

// Calls the route handlers directly on an AppState of its own, so each test starts with no rooms
// and an empty cache. Time comes from a manual clock: frames posted without an advance between
// them can share one millisecond, and ages and reuse windows pass only when a test moves the
// clock.
class SideCamRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_side_cam_hand_tracker_for_test([this](std::span<const std::uint8_t>) {
      ++hand_calls_;
      return std::vector<sorvik_cv::ScoredHandTouch>{};
    });
  }
  void TearDown() override { set_side_cam_hand_tracker_for_test({}); }

  HttpRequest request(std::string method, std::string query, std::string body = "",
                      std::string peer = "127.0.0.1") {
    HttpRequest r;
    r.method = std::move(method);
    r.raw_query = std::move(query);
    r.peer = PeerAddress{std::move(peer), 50000};
    r.body = std::move(body);
    r.headers.set("content-type", "application/json");
    return r;
  }
  // For replies that must be 200. It returns a value, so it cannot use ASSERT; a body that does
  // not parse becomes a default Json, and the caller's own comparisons then fail as well.
  Json json_of(const HttpResponse& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parse_json_strict(reply.body).value_or(Json());
  }
  Json usb_frame(const std::vector<std::uint8_t>& jpeg, std::string query = "",
                 std::string peer = "127.0.0.1") {
    return json_of(
        api_side_cam_usb_frame(*state_, request("POST", std::move(query), as_text(jpeg), peer)));
  }
  Json live(std::string query, std::string peer = "127.0.0.1") {
    return json_of(api_side_cam_live(*state_, request("GET", std::move(query), "", peer)));
  }
  Json flat(std::string query) {
    return json_of(api_side_cam_flat_sheet(*state_, request("GET", std::move(query))));
  }
  // Refusals such as reserved_usb_cam_room also come back with status 200 and ok false, so they
  // pass through here. Tests of 4xx answers call the handler themselves.
  Json calibrate(std::string body, std::string query = "", std::string peer = "127.0.0.1") {
    return json_of(
        api_side_cam_calibrate(*state_, request("POST", std::move(query), std::move(body), peer)));
  }
  // Puts the bytes straight into the room, past the USB checks and without judging them, so the
  // first verdict on the frame comes from a later live, flat sheet or calibrate request. It can
  // therefore store bytes that the USB route would refuse.
  void push(std::string_view room, const std::vector<std::uint8_t>& jpeg) {
    state_->phone_bridge->push_frame(room, std::vector<std::uint8_t>(jpeg), "wss");
  }
  // A USB frame posted on a thread of its own and held in its hands step,
  // the first time it gets there, until answer() lets it go.
  class HeldPost {
   public:
    // Covers a test that ends early, for instance on a failed ASSERT, before calling answer().
    // Without the release the thread, joined on destruction, would sit in the tracker until its
    // patience ran out.
    ~HeldPost() {
      if (!answered_) let_go_.set_value();
    }
    // Lets the frame go on and gives its reply.
    const std::optional<HttpResponse>& answer() {
      // Set first so that the destructor does not fulfil the promise again, which would throw. For
      // the same reason answer() may be called once per held post.
      answered_ = true;
      let_go_.set_value();
      // The join comes before the reply is read: the posting thread writes reply_ without a lock.
      thread_.join();
      return reply_;
    }

   private:
    friend class SideCamRoutes;
    std::promise<void> let_go_;
    // Tells the destructor whether the promise has already been fulfilled.
    bool answered_ = false;
    std::optional<HttpResponse> reply_;
    // Declared last, so it is destroyed and joined first, while the reply it writes and the
    // promise it waits on still exist.
    std::jthread thread_;
  };
  // Returns once the frame is inside the hands step, so whatever the test does next happens after
  // the post arrived and before its verdict. The JPEG is captured by reference and must outlive
  // the held post. The tracker installed here stays in place afterwards and does not add to
  // hand_calls_.
  std::unique_ptr<HeldPost> post_held(const std::vector<std::uint8_t>& jpeg,
                                      std::string query = "") {
    auto held = std::make_unique<HeldPost>();
    // Shared, because the tracker that uses the promise stays installed after this function
    // returns, and because a promise cannot be copied while a stored callable has to be.
    auto inside = std::make_shared<std::promise<void>>();
    auto seen = std::make_shared<std::atomic<bool>>(false);
    // A shared_future can be copied into the tracker and waited on from a const lambda; a plain
    // future allows neither a copy nor a call to wait_for through a const capture.
    std::shared_future<void> go = held->let_go_.get_future().share();
    set_side_cam_hand_tracker_for_test([&jpeg, inside, seen, go](std::span<const std::uint8_t> f) {
      // Other frames and the warped view of this one have different bytes and go straight through.
      // The exchange lets one arrival block, so the promise is set once. The match relies on
      // frames of 640x480 reaching the tracker as posted; a larger frame would be shrunk and not
      // recognised.
      if (std::ranges::equal(f, jpeg) && !seen->exchange(true)) {
        inside->set_value();
        // A bounded wait, so a test that goes wrong ends with a failure and does not hang.
        go.wait_for(sorvik::test_support::kPatience);
      }
      return std::vector<sorvik_cv::ScoredHandTouch>{};
    });
    auto entered = inside->get_future();
    // The thread writes through a plain pointer to the held post. That holds because the post owns
    // the thread and joins it before its other members go.
    held->thread_ = std::jthread([this, &jpeg, query = std::move(query), post = held.get()] {
      post->reply_ = api_side_cam_usb_frame(*state_, request("POST", query, as_text(jpeg)));
    });
    // The function returns a value, so this is an EXPECT; the text tells a frame that was answered
    // early from a later mismatch.
    EXPECT_EQ(entered.wait_for(sorvik::test_support::kPatience), std::future_status::ready)
        << "the frame never reached its hands step";
    return held;
  }
  // Runs the checks inside the cache's access to an entry that must already exist. Without the
  // ASSERT an absent entry would skip the callback, and the expectations in it would pass unseen.
  // An ASSERT that fails inside the callback leaves only the callback.
  template <typename Fn>
  void entry(std::string_view room, Fn&& fn) {
    ASSERT_TRUE(state_->side_cam_cache->with_existing_entry(room, std::forward<Fn>(fn)));
  }

  // Declared before the state, so the folder outlives everything that was given its path.
  testing::TempDir dir_;
  // The same clock object is handed to the state, which is how advance() in a test moves the time
  // the handlers see.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
  // Counts for as long as the tracker from SetUp is installed; a test that installs its own
  // tracker leaves it where it was.
  std::atomic<int> hand_calls_{0};
};

// The room follows from the peer, whatever the query names, and the status carries the webcam's
// label and frame rate after defaults and limits are applied.
TEST_F(SideCamRoutes, UsbFramesLandInThePeersRoomWithTheWebcamsStatus) {
  const auto vga = grey_jpeg(640, 480);
  // Both parameters are overruled: the frame does not go to kitchen, and a touch height of 2 mm is
  // raised to 4. The live route test shows the upper end, where 100 becomes 60.
  Json reply = usb_frame(vga, "room=kitchen&max_z_mm=2");
  EXPECT_EQ(reply["room"], "usb_cam2");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["frontStereo"], nullptr);
  EXPECT_EQ(reply["sideCam"]["maxTouchHeightMm"], 4.0);
  EXPECT_EQ(reply["status"]["width"], 640);
  EXPECT_EQ(reply["status"]["height"], 480);
  EXPECT_EQ(reply["status"]["frameCount"], 1);
  EXPECT_EQ(reply["status"]["transport"], "local-usb");
  EXPECT_EQ(reply["status"]["deviceName"], "Local USB Webcam 2");
  EXPECT_EQ(*state_->phone_bridge->latest_frame_jpeg("usb_cam2")->second, vga);

  struct Case {
    std::string query;
    std::string label;
    double fps;
  };
  // Without parameters the label and 12 fps are defaults. A label of three encoded spaces is empty
  // once trimmed and falls back too; 200 letters are cut to 96. The rate is held to 1 to 60, so 0
  // gives 1 and 240 gives 60, while 29.5 stays as it is.
  const std::vector<Case> cases = {
      {"", "USB Webcam 2", 12},
      {"label=%20%20%20&fps=0", "USB Webcam 2", 1},
      {"label=" + std::string(200, 'w') + "&fps=240", std::string(96, 'w'), 60},
      {"label=%20Logi%20C920%20&fps=29.5", "Logi C920", 29.5},
  };
  // Starts at 1 for the frame posted above; the rows share one room, so the last of the four
  // expects 5.
  std::uint64_t count = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    reply = usb_frame(vga, c.query);
    EXPECT_EQ(reply["status"]["cameraLabel"], c.label);
    EXPECT_EQ(reply["status"]["fps"], c.fps);
    EXPECT_EQ(reply["status"]["frameCount"], ++count);
  }
  // A LAN peer gets a room named after its address with the dots turned into underscores, so two
  // machines do not write into each other's room.
  EXPECT_EQ(usb_frame(vga, "", "192.168.1.9")["room"], "usb_cam2_lan_192_168_1_9");

  // The Cam 1 fingertip needs both coordinates; contact counts only as 1.
  usb_frame(vga, "cam1TipX=10&cam1ContactOk=2");
  entry("usb_cam2", [](SideCamRuntimeCache& e) {
    EXPECT_FALSE(e.cam1_tip);
    EXPECT_FALSE(e.cam1_contact_ok);
  });
  // Snake case and camel case names are accepted side by side, even for the two halves of one
  // point. cam1Locked is read as a number: 2 switches use_homography on here, whereas the word
  // true is refused with 400 in the next test.
  usb_frame(vga, "cam1_tip_x=10&cam1TipY=20&cam1ContactOk=1&cam1Locked=2");
  entry("usb_cam2", [](SideCamRuntimeCache& e) {
    EXPECT_EQ(e.cam1_tip, (std::array<double, 2>{10, 20}));
    EXPECT_TRUE(e.cam1_contact_ok);
    EXPECT_TRUE(e.cam1_hint && e.cam1_hint->use_homography);
  });
}

// The final checks want no room and no cache entry at all, so nothing in this test may post a
// frame that is accepted.
TEST_F(SideCamRoutes, RefusedOrBusyUsbFramesLeaveTheRoomUntouched) {
  auto truncated = grey_jpeg(640, 480);
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::vector<std::uint8_t> body;
    std::string query;
    int status;
  };
  // The first two bodies fail the image checks. The other three carry a good JPEG and fail on the
  // query: a word for a number, a word for a numeric flag, and one parameter given in both
  // spellings, which is refused even when the values agree.
  const std::vector<Case> cases = {
      {truncated, "", 400},
      {{0xFF}, "", 400},
      {grey_jpeg(640, 480), "width=abc", 400},
      {grey_jpeg(640, 480), "cam1Locked=true", 400},
      {grey_jpeg(640, 480), "study_mode=desk&studyMode=desk", 400},
  };
  for (const Case& c : cases) {
    HttpResponse reply = api_side_cam_usb_frame(*state_, request("POST", c.query, as_text(c.body)));
    EXPECT_EQ(reply.status, c.status) << c.query;
  }
  // The loop compares statuses only; this reads the code that a client would branch on.
  const Json refused =
      parse_json_strict(
          api_side_cam_usb_frame(*state_, request("POST", "", as_text(truncated))).body)
          .value_or(Json());
  EXPECT_EQ(refused["code"], "invalid_jpeg");
  {
    // The check's decode finding no room in the budget is a wait, not a refusal.
    sorvik::test_support::HeldDecodeBudget full;
    // If any part of the budget were left, the small frame might decode and the 429 below would
    // prove nothing.
    ASSERT_TRUE(full.holds_all());
    const HttpResponse busy =
        api_side_cam_usb_frame(*state_, request("POST", "", as_text(grey_jpeg(640, 480))));
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(parse_json_strict(busy.body).value_or(Json()),
              (Json{{"code", "rate_limited"},
                    {"error", std::string(sorvik_image::kDecodeBusyMessage)},
                    {"ok", false}}));
  }
  EXPECT_TRUE(state_->phone_bridge->with_rooms([](RoomMap& rooms) { return rooms.empty(); }));
  EXPECT_EQ(state_->side_cam_cache->size(), 0u);
}

TEST_F(SideCamRoutes, AUsbFrameAnsweredRetryIsStoredOnlyWithItsVerdict) {
  const auto& frame = testing::side_cam_sheet_jpeg(640, 480);
  PhoneBridgeHub& hub = *state_->phone_bridge;
  // Joining creates the room before any frame is posted. The checks in the loop thus look at a
  // room that exists and has stayed untouched, and the viewer would receive any frame that was
  // broadcast.
  auto viewer = hub.join_viewer("usb_cam2").first;
  // Drains the viewer's queue and counts the frame packets in it, passing over other kinds. Each
  // call therefore reports what arrived since the one before.
  auto frames_seen = [&] {
    int frames = 0;
    for (auto got = viewer.try_recv(); got.kind == RecvResult<ViewerPacket>::Kind::item;
         got = viewer.try_recv())
      frames += got.item.kind == ViewerPacket::Kind::frame;
    return frames;
  };
  struct Case {
    bool superseded;
    int status;
  };
  // Busy gives 429 and superseded 409. Both mean the frame got no verdict, so both must leave
  // nothing behind: no count, label, picture, viewer packet or cache entry.
  for (const Case& c : {Case{false, 429}, Case{true, 409}}) {
    SCOPED_TRACE(c.status);
    testing::side_cam_hands_must_wait(c.superseded, "wait");
    const HttpResponse reply =
        api_side_cam_usb_frame(*state_, request("POST", "label=Desk%20Cam", as_text(frame)));
    EXPECT_EQ(reply.status, c.status);
    const PhoneDeviceStatus status = hub.get_status("usb_cam2");
    EXPECT_EQ(status.frame_count, 0u);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.camera_label, "");
    EXPECT_FALSE(hub.latest_frame_jpeg("usb_cam2"));
    EXPECT_EQ(frames_seen(), 0);
    EXPECT_FALSE(state_->side_cam_cache->contains("usb_cam2"));
  }

  // The client's retry, answered with a verdict, is the room's once; time
  // passes while it is judged, so the room stamps it later than its verdict.
  set_side_cam_hand_tracker_for_test([this](std::span<const std::uint8_t>) {
    clock_->advance(5ms);
    return std::vector<sorvik_cv::ScoredHandTouch>{};
  });
  const Json reply = usb_frame(frame, "label=Desk%20Cam");
  EXPECT_EQ(reply["status"]["frameCount"], 1);
  EXPECT_EQ(reply["status"]["cameraLabel"], "Desk Cam");
  // One packet in total: the two attempts answered with a retry were not shown to viewers before
  // the verdict either.
  EXPECT_EQ(frames_seen(), 1);
  const auto stored = hub.latest_frame_jpeg("usb_cam2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->second, frame);
  entry("usb_cam2", [&](SideCamRuntimeCache& e) {
    EXPECT_TRUE(e.last_eval);
    EXPECT_EQ(e.last_frame_at_ms, stored->first) << "the verdict is the stored frame's";
  });
}

// What makes a frame newer is when it was posted, not when its verdict is ready. Here the
// finishing order is the reverse of the posting order, with both frames stamped in the same
// millisecond, so comparing clock times could not settle it.
TEST_F(SideCamRoutes, AUsbFrameJudgedAfterANewerOneIsSupersededAndNotStored) {
  // Frame A's hands are found only once frame B, posted after it, is answered.
  const auto& a = testing::side_cam_sheet_jpeg(640, 480);
  const auto b = grey_jpeg(640, 480);
  const auto held = post_held(a);
  // Within the same millisecond, as a fast camera's frames may be.
  const Json b_reply = usb_frame(b, "label=B");
  // Only now does A leave its hands step, with B already stored; its verdict comes too late to
  // count.
  const auto& a_reply = held->answer();
  ASSERT_TRUE(a_reply);
  EXPECT_EQ(a_reply->status, 409);
  EXPECT_EQ(parse_json_strict(a_reply->body).value_or(Json()),
            (Json{{"code", "frame_superseded"},
                  {"error", "USB Cam 2 frame superseded by a newer frame of its room"},
                  {"ok", false}}));
  EXPECT_EQ(b_reply["status"]["frameCount"], 1);
  const auto stored = state_->phone_bridge->latest_frame_jpeg("usb_cam2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->second, b) << "the older frame became the room's newest";
  const PhoneDeviceStatus status = state_->phone_bridge->get_status("usb_cam2");
  // One frame counted and B's label kept: the superseded post may not touch the status either.
  EXPECT_EQ(status.frame_count, 1u);
  EXPECT_EQ(status.camera_label, "B");
}

TEST_F(SideCamRoutes, ASupersededUsbFrameLeavesTheRoomsCacheToTheNewerOne) {
  // A (the sheet, tags found) is held in its hands step while B (plain grey),
  // posted 20 ms later, is judged and stored; A then finishes its verdict.
  const auto& a = testing::side_cam_sheet_jpeg(640, 480);
  const auto b = grey_jpeg(640, 480);
  const auto held = post_held(a);
  clock_->advance(20ms);
  const Json b_reply = usb_frame(b);
  // A full copy of the entry as B left it, taken while A is still held, so that each field A might
  // overwrite can be compared afterwards.
  SideCamRuntimeCache after_b;
  entry("usb_cam2", [&](SideCamRuntimeCache& e) { after_b = e; });
  const auto& a_reply = held->answer();
  ASSERT_TRUE(a_reply);
  EXPECT_EQ(a_reply->status, 409);
  EXPECT_EQ(parse_json_strict(a_reply->body).value_or(Json()),
            (Json{{"code", "frame_superseded"},
                  {"error", "USB Cam 2 frame superseded by a newer frame of its room"},
                  {"ok", false}}));
  entry("usb_cam2", [&](SideCamRuntimeCache& e) {
    EXPECT_EQ(e.last_frame_at_ms, after_b.last_frame_at_ms);
    EXPECT_EQ(e.last_eval_at_ms, after_b.last_eval_at_ms);
    EXPECT_EQ(e.last_eval, after_b.last_eval);
    EXPECT_EQ(e.swap_streak, after_b.swap_streak);
    // A shows the sheet and B does not, so a page found in A and written to the cache would show
    // up here.
    EXPECT_EQ(e.cam2_sheet.has_value(), after_b.cam2_sheet.has_value());
  });
  // The live verdict for B's frame, reused within its window, is B's.
  EXPECT_EQ(live("room=usb_cam2")["sideCam"], b_reply["sideCam"]);
}

// A disconnect counts as newer than a post that was already under way. If that post were stored,
// the room would appear connected again after its camera had been switched off.
TEST_F(SideCamRoutes, AUsbFramePostedBeforeADisconnectDoesNotReconnectTheRoom) {
  usb_frame(grey_jpeg(640, 480));
  // Moves past the window in which the first frame's verdict is reused; otherwise A could be
  // answered from it and not reach the hands step where it is to be held.
  clock_->advance(100ms);
  const auto& a = testing::side_cam_sheet_jpeg(640, 480);
  const auto held = post_held(a);
  json_of(api_side_cam_usb_disconnect(*state_, request("POST", "")));
  SideCamRuntimeCache at_disconnect;
  // Taken after the disconnect, because the disconnect itself edits the cached verdict; what is
  // tested is that A adds nothing on top.
  entry("usb_cam2", [&](SideCamRuntimeCache& e) { at_disconnect = e; });
  const auto& a_reply = held->answer();
  ASSERT_TRUE(a_reply);
  EXPECT_EQ(a_reply->status, 409) << a_reply->body;
  const PhoneDeviceStatus status = state_->phone_bridge->get_status("usb_cam2");
  EXPECT_FALSE(status.connected);
  // The count remains from the first frame: the disconnect does not reset it, and A is not added.
  EXPECT_EQ(status.frame_count, 1u);
  EXPECT_FALSE(state_->phone_bridge->latest_frame_jpeg("usb_cam2"));
  entry("usb_cam2", [&](SideCamRuntimeCache& e) {
    // The disconnect sets this stamp to 0, and a late frame must not put a time back in.
    EXPECT_EQ(e.last_frame_at_ms, 0u);
    EXPECT_EQ(e.last_eval_at_ms, at_disconnect.last_eval_at_ms);
    EXPECT_EQ(e.last_eval, at_disconnect.last_eval);
    EXPECT_FALSE(e.cam2_sheet);
  });
}

TEST_F(SideCamRoutes, AUsbFrameAnswered409LeavesTheRoomsCacheAsItWas) {
  const auto& p = testing::side_cam_sheet_jpeg(640, 480);
  // Another page tag makes the bytes differ from P's, so the held tracker stops A and lets P
  // through, while A still shows a sheet that can be located.
  const auto& a = testing::side_cam_sheet_jpeg(640, 480, 41);
  {
    SCOPED_TRACE("a room with no entry yet, disconnected meanwhile");
    (void)state_->phone_bridge->join_viewer("usb_cam2");  // the room, with no frame yet
    const auto held = post_held(a);
    json_of(api_side_cam_usb_disconnect(*state_, request("POST", "")));
    const auto& a_reply = held->answer();
    ASSERT_TRUE(a_reply);
    EXPECT_EQ(a_reply->status, 409) << a_reply->body;
    // Judging A needs cache data for the room, yet a room without an entry must still have none
    // after the 409.
    EXPECT_FALSE(state_->side_cam_cache->contains("usb_cam2"));
  }
  {
    SCOPED_TRACE("a newer frame answered from the reused verdict");
    usb_frame(p);
    SideCamRuntimeCache after_p;
    // Kept to show two things: that B was answered from this verdict, and that A's fresh one did
    // not replace it.
    entry("usb_cam2", [&](SideCamRuntimeCache& e) { after_p = e; });
    clock_->advance(10ms);
    // A asks for another touch height, so it is judged afresh; B, within the
    // reuse window, is answered from P's verdict and stored meanwhile.
    const auto held = post_held(a, "max_z_mm=20");
    const Json b_reply = usb_frame(p);
    // Checked before the next line dereferences it.
    ASSERT_TRUE(after_p.last_eval);
    EXPECT_EQ(b_reply["sideCam"], sorvik_cv::side_cam_eval_to_json(*after_p.last_eval))
        << "B was answered from P's verdict";
    const auto& a_reply = held->answer();
    ASSERT_TRUE(a_reply);
    EXPECT_EQ(a_reply->status, 409) << a_reply->body;
    entry("usb_cam2", [&](SideCamRuntimeCache& e) {
      ASSERT_TRUE(e.last_eval && e.cam2_sheet);
      EXPECT_EQ(e.last_eval, after_p.last_eval);
      EXPECT_EQ(e.last_eval_at_ms, after_p.last_eval_at_ms);
      EXPECT_EQ(e.cam2_sheet->at_ms, after_p.cam2_sheet->at_ms);
      // A located a sheet of its own. Had its pose been merged into the room, this streak would
      // have moved on by a frame that was answered as superseded.
      EXPECT_EQ(e.cam2_pose.full_lock_frames, after_p.cam2_pose.full_lock_frames);
    });
  }
}

// Through the fake helper's tracks: frame A, posted first, waits for room
// for its check's decode while B, posted after it, is judged and stored. A
// is the older frame: it is answered superseded before any of its hands are
// tracked, and the next frame is followed from B's.
TEST_F(SideCamRoutes, AUsbFramePostedFirstStaysTheOlderHoweverLongItsCheckWaits) {
  namespace av = sorvik_apple_vision;
  set_side_cam_hand_tracker_for_test({});
  const fs::path log = dir_.path() / "helper.log";
  testing::write_test_file(dir_.path() / "script.json", "{}");
  testing::EnvGuard env;
  env.set("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY);
  env.set("KAVRANO_FAKE_HELPER_SCRIPT", (dir_.path() / "script.json").string());
  env.set("KAVRANO_FAKE_HELPER_LOG", log.string());
  // A daemon that is already running keeps the environment it was started with. Dropping it makes
  // the next frame start one with the variables set above.
  av::drop_daemons_for_test();
  // A destructor, so the daemons also go when an ASSERT ends the test. It is declared after the
  // environment guard and therefore runs before it.
  struct Drop {
    ~Drop() { sorvik_apple_vision::drop_daemons_for_test(); }
  } drop_at_end;
  // The track counts of the frames the helper was sent, in order.
  auto tracks = [&] {
    std::vector<int> out;
    std::ifstream in(log);
    // The track count is the last word of each such line, so it is cut out after the final space;
    // other log lines are skipped.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("frame handDaemon "))
        out.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    return out;
  };
  const auto& b = testing::side_cam_sheet_jpeg(640, 480);
  usb_frame(b);  // the daemons started, both views found afresh
  // Two entries per frame, one for the frame and one for the warped view of its located sheet; 0
  // means there was no track yet to follow.
  ASSERT_EQ(tracks(), (std::vector<int>{0, 0}));
  // A's check decodes a full HD frame, for which the budget leaves no room
  // until B is judged, however long that takes; B's frame fits.
  const auto& a = testing::side_cam_sheet_jpeg(1920, 1080);
  // Long enough that A keeps queuing until B is judged; if A gave up first, it would be answered
  // as busy and the order of the two would not be tested.
  set_usb_check_wait_for_test(std::chrono::minutes(2));
  struct Restore {
    ~Restore() { set_usb_check_wait_for_test(std::chrono::milliseconds(0)); }
  } restore;
  auto& budget = sorvik_image::decode_budget();
  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task, so inside the block a failed ASSERT would wait for A while the reservations A needs
  // were still held. Out here they are released first.
  std::future<HttpResponse> a_reply;
  {
    // With the next line this leaves about 4 MiB free. At three bytes a pixel a 640x480 picture
    // takes 921,600 bytes and fits, while 1920x1080 takes 6,220,800 and has to wait.
    auto half = budget.reserve(budget.capacity() / 2, sorvik::deadline_in(1s));
    auto most = budget.reserve(budget.capacity() / 2 - 4 * 1024 * 1024, sorvik::deadline_in(1s));
    ASSERT_TRUE(half && most);
    // Takes the next frames past the reuse window, so B's second post is tracked afresh and not
    // answered from the first verdict.
    clock_->advance(100ms);
    a_reply = std::async(std::launch::async, [&] {
      return api_side_cam_usb_frame(*state_, request("POST", "", as_text(a)));
    });
    // Waiting until A is seen in the queue fixes the order: A has certainly arrived before B is
    // posted.
    ASSERT_TRUE(sorvik::test_support::eventually([&] { return budget.waiting() == 1; }));
    const Json b_reply = std::async(std::launch::async, [&] { return usb_frame(b); }).get();
    EXPECT_EQ(b_reply["status"]["frameCount"], 2);
  }
  const HttpResponse a_got = a_reply.get();
  EXPECT_EQ(a_got.status, 409) << a_got.body;
  EXPECT_EQ(*state_->phone_bridge->latest_frame_jpeg("usb_cam2")->second, b);
  // The two new entries with count 1 are B's second post. Had A been tracked as well, two more
  // entries would stand in the log.
  EXPECT_EQ(tracks(), (std::vector<int>{0, 0, 1, 1})) << "A's views were tracked";
  clock_->advance(100ms);
  usb_frame(b);
  // The count goes on to 2 without starting over, so A did not break the chain of tracks that B's
  // frames form.
  EXPECT_EQ(tracks(), (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

TEST_F(SideCamRoutes, UsbDisconnectSwitchesOffTheLiveFlagsOnly) {
  // Disconnecting a camera that was never there succeeds and creates neither a room nor a cache
  // entry.
  Json reply = json_of(api_side_cam_usb_disconnect(*state_, request("POST", "")));
  EXPECT_EQ(reply, Json::parse(R"({"ok":true,"room":"usb_cam2","status":"disconnected"})"));
  EXPECT_EQ(state_->side_cam_cache->size(), 0u);
  EXPECT_TRUE(state_->phone_bridge->with_rooms([](RoomMap& rooms) { return rooms.empty(); }));

  usb_frame(grey_jpeg(640, 480));
  sorvik_cv::SideCamEvalOutput before;
  entry("usb_cam2", [&](SideCamRuntimeCache& e) {
    // Set by hand, since a grey frame with no hands would leave nothing for the disconnect to
    // switch off.
    e.last_eval->active = e.last_eval->cam2_hand_visible = e.last_eval->tip_live_observed = true;
    e.last_eval->guidance_code = "tracking_3d_live";
    before = *e.last_eval;
  });
  json_of(api_side_cam_usb_disconnect(*state_, request("POST", "")));
  EXPECT_FALSE(state_->phone_bridge->get_status("usb_cam2").connected);
  entry("usb_cam2", [&](SideCamRuntimeCache& e) {
    // The expected verdict is the old one with these three flags cleared. Comparing the whole
    // object shows that everything else, the guidance code included, is left as it was.
    before.active = before.cam2_hand_visible = before.tip_live_observed = false;
    EXPECT_EQ(*e.last_eval, before);
    EXPECT_EQ(e.last_frame_at_ms, 0u);
  });
}

TEST_F(SideCamRoutes, AUsbSideCameraHasTwoHandStreamsUntilItDisconnects) {
  set_side_cam_hand_tracker_for_test({});
  testing::EnvGuard env;
  env.set("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY);
  sorvik_apple_vision::drop_daemons_for_test();
  // The sheet is located, so its warped view is tracked too.
  usb_frame(testing::side_cam_sheet_jpeg(640, 480));
  // Streams are keyed by a prefix and the room name: one follows the whole frame, the other the
  // flattened sheet.
  const auto frames = sorvik_apple_vision::hand_daemon_pid_for_test("side:usb_cam2");
  const auto warped = sorvik_apple_vision::hand_daemon_pid_for_test("side-warped:usb_cam2");
  ASSERT_TRUE(frames && warped);
  EXPECT_FALSE(sorvik_apple_vision::hand_daemon_pid_for_test()) << "the overhead stream is apart";

  json_of(api_side_cam_usb_disconnect(*state_, request("POST", "")));
  // Both streams are forgotten; their daemon serves on.
  EXPECT_FALSE(sorvik_apple_vision::hand_daemon_pid_for_test("side:usb_cam2"));
  EXPECT_FALSE(sorvik_apple_vision::hand_daemon_pid_for_test("side-warped:usb_cam2"));
  // Signal 0 is not delivered; the call just reports whether the process exists. The daemon serves
  // other streams too, so a disconnect must not end it.
  EXPECT_EQ(::kill(*frames, 0), 0);
  sorvik_apple_vision::drop_daemons_for_test();
}

// With neither a room parameter nor a pairing the room is unpaired, and the height defaults to 6
// mm.
TEST_F(SideCamRoutes, LiveRouteResolvesTheRoomAndTheTouchHeight) {
  Json reply = live("");
  EXPECT_EQ(reply["room"], "unpaired");
  EXPECT_EQ(reply["sideCam"]["guidanceCode"], "cam2_disconnected");
  EXPECT_EQ(reply["sideCam"]["maxTouchHeightMm"], 6.0);
  EXPECT_EQ(reply["frontStereo"], nullptr);
  // A name starting with usb_cam2 stands for the caller's own USB room: usb_cam2 on this machine,
  // the room of its address for a LAN peer.
  EXPECT_EQ(live("room=usb_cam2_xyz")["room"], "usb_cam2");
  EXPECT_EQ(live("room=usb_cam2_xyz", "192.168.1.9")["room"], "usb_cam2_lan_192_168_1_9");
  EXPECT_EQ(live("room=%20kitchen%20&max_z_mm=100")["sideCam"]["maxTouchHeightMm"], 60.0);
  // NaN is accepted as a number and then replaced by the default, in contrast to abc below, which
  // is refused with 400.
  EXPECT_EQ(live("room=kitchen&max_z_mm=NaN")["sideCam"]["maxTouchHeightMm"], 6.0);

  // Handheld once chosen stays, and brings the front verdict.
  EXPECT_TRUE(live("room=kitchen&studyMode=handheld")["frontStereo"].is_object());
  EXPECT_TRUE(live("room=kitchen")["frontStereo"].is_object());
  // A parameter given twice is refused, whether it repeats one spelling or mixes two.
  for (const char* bad : {"max_z_mm=abc", "room=a&room=b", "cam1_locked=1&cam1Locked=1"})
    EXPECT_EQ(api_side_cam_live(*state_, request("GET", bad)).status, 400) << bad;
}

// Walks through the errors in the order the route meets them: no frame, a frame that does not
// decode, a picture without the sheet. Only then comes a page that can be flattened.
TEST_F(SideCamRoutes, FlatSheetWarpsTheLocatedPageAndReusesItsPose) {
  EXPECT_EQ(flat("room=cam")["error"], "no_cam2_frame");
  // Starts like a JPEG but holds no image. push() stores it without the USB checks, so it is the
  // route's own decode that fails.
  push("cam", {0xFF, 0xD8, 0xFF, 0x00});
  EXPECT_EQ(flat("room=cam")["error"], "decode Cam 2 JPEG");
  push("cam", grey_jpeg(320, 240));
  EXPECT_EQ(flat("room=cam")["error"], "cam2_sheet_not_locked");

  push("cam", testing::side_cam_sheet_jpeg(1280, 720));
  Json reply = flat("room=cam");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["room"], "cam");
  EXPECT_EQ(reply["pageTagId"], 40);
  const std::string url = reply["imageBase64"];
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the data URL prefix checked just above.
  auto jpeg = decode_base64_strict(url.substr(23));
  ASSERT_TRUE(jpeg);
  // 740 by 1050 is an A5 page of 148 by 210 mm at 5 pixels per mm.
  EXPECT_EQ(sorvik_image::read_image_size(*jpeg).width, 740);
  EXPECT_EQ(sorvik_image::read_image_size(*jpeg).height, 1050);

  // Within 1,500 ms the stored pose is used as it is: shifted half a page
  // left, past the frame's edge, with a non-finite confidence, and no detection to correct either.
  entry("cam", [](SideCamRuntimeCache& e) {
    auto& h = e.cam2_sheet->homography;
    // Subtracting 600 times the third row from the first lowers every mapped x by 600 pixels,
    // because x is the first row's result divided by the third's. A fresh detection would undo the
    // shift, so its survival proves that the stored pose was used.
    for (int i = 0; i < 3; ++i) h[static_cast<std::size_t>(i)] -= 600 * h[6 + i];
    // JSON has no NaN, so the reply must carry null in its place, as checked below.
    e.cam2_sheet->confidence = std::nan("");
  });
  clock_->advance(1000ms);
  push("cam", testing::side_cam_sheet_jpeg(1280, 720));
  reply = flat("room=cam");
  ASSERT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["confidence"], nullptr);
  auto rgb = sorvik_image::decode_rgb(
      *decode_base64_strict(reply["imageBase64"].get<std::string>().substr(23)));
  ASSERT_TRUE(rgb);
  // The first pixel is the page's top left corner, which the shifted pose places outside the
  // frame. It must show the fill colour; the tolerance of 6 allows for JPEG loss.
  const std::uint8_t* corner = rgb->pixels.data();
  EXPECT_NEAR(corner[0], 30, 6);
  EXPECT_NEAR(corner[1], 34, 6);
  EXPECT_NEAR(corner[2], 40, 6);
}

TEST_F(SideCamRoutes, BusyOrSupersededFramesAreAnsweredAndChangeNoVerdict) {
  const auto& frame = testing::side_cam_sheet_jpeg(640, 480);
  push("kitchen", frame);
  ASSERT_EQ(live("room=kitchen")["ok"], true);
  // Gives both rooms a real verdict first, so that the loop can show it unchanged and not merely
  // absent.
  usb_frame(frame);
  std::optional<sorvik_cv::SideCamEvalOutput> kitchen, usb;
  entry("kitchen", [&](SideCamRuntimeCache& e) { kitchen = e.last_eval; });
  entry("usb_cam2", [&](SideCamRuntimeCache& e) { usb = e.last_eval; });
  // A recording session the calibration would write into.
  state_->recorder.turn_on();
  // Watched through the loop: a calibration that got no verdict must not leave an event behind.
  const fs::path events = state_->recorder.session_dir("s1").value() / "events.jsonl";
  fs::create_directories(events.parent_path());

  struct Case {
    bool superseded;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {false, 429, "rate_limited", "The hand helper is busy. Wait briefly and retry."},
      {true, 409, "frame_superseded", "frame superseded by a newer frame of its stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::side_cam_hands_must_wait(c.superseded, c.message);
    // Without this step the new frame could be answered from the reused verdict, and the tracker
    // that says wait would not be asked.
    clock_->advance(100ms);
    push("kitchen", frame);
    const Json answer = Json{{"code", c.code}, {"error", c.message}, {"ok", false}};
    const HttpResponse replies[] = {
        api_side_cam_live(*state_, request("GET", "room=kitchen")),
        api_side_cam_usb_frame(*state_, request("POST", "", as_text(frame))),
        // Saying the fingertip is unseen would be a verdict.
        api_side_cam_calibrate(*state_,
                               request("POST", "", R"({"room":"kitchen","sessionId":"s1"})")),
    };
    // All three routes pass the tracker's own message on with the same code and status, so a
    // client can treat them alike.
    for (const HttpResponse& reply : replies) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(parse_json_strict(reply.body).value_or(Json()), answer);
    }
    entry("kitchen", [&](SideCamRuntimeCache& e) {
      EXPECT_EQ(e.last_eval, kitchen);
      // The calibration named session s1, but a request answered with a wait must not tie the room
      // to it.
      EXPECT_FALSE(e.session_id);
    });
    entry("usb_cam2", [&](SideCamRuntimeCache& e) { EXPECT_EQ(e.last_eval, usb); });
    EXPECT_FALSE(fs::exists(events));
  }
  // Answered with a verdict, the calibration is recorded.
  set_side_cam_hand_tracker_for_test(
      [](std::span<const std::uint8_t>) { return std::vector<sorvik_cv::ScoredHandTouch>{}; });
  // The same request as in the loop. No hand is found now, but that is a verdict, so it is written
  // down.
  calibrate(R"({"room":"kitchen","sessionId":"s1"})");
  EXPECT_TRUE(fs::exists(events));

  // The flat sheet's decode finding no room is answered the same way.
  sorvik::test_support::HeldDecodeBudget full;
  const HttpResponse flat_reply = api_side_cam_flat_sheet(*state_, request("GET", "room=kitchen"));
  EXPECT_EQ(flat_reply.status, 429);
  EXPECT_EQ(parse_json_strict(flat_reply.body).value_or(Json()),
            (Json{{"code", "rate_limited"},
                  {"error", std::string(sorvik_image::kDecodeBusyMessage)},
                  {"ok", false}}));
}

TEST_F(SideCamRoutes, ARoomsLastFrameIsGivenBackOnceNoEvaluationCanReadIt) {
  const auto& frame = testing::side_cam_sheet_jpeg(640, 480);
  push("kitchen", frame);
  ASSERT_EQ(live("room=kitchen")["ok"], true);
  // A mark on the calibration, to show later that letting go of the picture leaves the tracker
  // alone.
  entry("kitchen", [](SideCamRuntimeCache& e) { e.tracker.vertical_px_per_mm = 3; });
  clock_->advance(2000ms);
  push("hall", frame);
  clock_->advance(201ms);
  // Tells whether the room still holds its picture. The time of the last frame must stay even when
  // the bytes are gone, so that the room still knows how old its frame was.
  auto held = [&](const std::string& room) {
    return state_->phone_bridge->with_rooms([&](RoomMap& rooms) {
      const RoomState& r = rooms.at(room);
      EXPECT_NE(r.last_frame_at_ms, 0u);
      return r.latest_jpeg != nullptr;
    });
  };
  ASSERT_TRUE(held("kitchen"));
  // Run directly, so the test does not depend on the task's schedule.
  side_cam_frame_release_task(state_).run();
  EXPECT_FALSE(held("kitchen"));  // 2,201 ms old
  EXPECT_TRUE(held("hall"));      // 201 ms old
  // The reply is the one the old frame gave, and the calibration stays.
  EXPECT_EQ(live("room=kitchen")["sideCam"]["guidanceCode"], "cam2_disconnected");
  entry("kitchen", [](SideCamRuntimeCache& e) { EXPECT_EQ(e.tracker.vertical_px_per_mm, 3); });

  // A room's own read past the age lets go of its frame as well.
  clock_->advance(2000ms);
  EXPECT_EQ(live("room=hall")["sideCam"]["guidanceCode"], "cam2_disconnected");
  EXPECT_FALSE(held("hall"));
  // A new frame fills the room again after a release.
  push("hall", frame);
  EXPECT_TRUE(held("hall"));
}

// A room whose last evaluation saw a live fingertip on the current frame,
// with the tracker's tip at row `tip_v`.
void live_tip(SideCamRuntimeCache& e, std::uint64_t frame_at, double tip_v) {
  // The frame and the evaluation get the same time, which makes this verdict current: calibration
  // then uses the tracker's tip as it stands and runs no evaluation. Only the row varies between
  // callers; the tip sits at the middle column and at (74, 105), the middle of an A5 page in mm.
  e.last_eval = sorvik_cv::SideCamEvalOutput::disconnected(12);
  e.last_eval->active = e.last_eval->tip_live_observed = true;
  e.last_frame_at_ms = frame_at;
  e.last_eval_at_ms = frame_at;
  e.tracker.image_width = 640;
  e.tracker.image_height = 480;
  e.tracker.tip_live = true;
  e.tracker.last_tip = sorvik_cv::LastTip{0.5, 0.5, true, 320, tip_v, sorvik_cv::Point2{74, 105}};
}

// Each row gives the room a calibration ends up in. Accepted rows still answer ok false, since
// these rooms have no fingertip to calibrate on.
TEST_F(SideCamRoutes, CalibrationRoomsAndReservedRooms) {
  struct Case {
    std::string body;
    std::string query;
    std::string peer;
    std::string room;
    std::string error;
  };
  state_->phone_bridge->open_pairing_window(std::nullopt, false);
  const std::string paired = state_->phone_bridge->pairing_status()->room;
  // On this machine desk-main in the body gives way to the query, and with no name at all the
  // paired room is used. From the LAN the body's kitchen is kept against a query naming the paired
  // room, and is refused for it. Reserved names are trimmed before the comparison but matched by
  // case, so USB_CAM2 fails as a mismatch and not as reserved.
  const std::vector<Case> cases = {
      {"{}", "room=kitchen", "127.0.0.1", "kitchen", ""},
      {"{}", "", "127.0.0.1", paired, ""},
      {R"({"room":"desk-main"})", "room=kitchen", "127.0.0.1", "kitchen", ""},
      {R"({"room":"usb_cam2_lan_10_0_0_5"})", "", "127.0.0.1", "usb_cam2", ""},
      {R"({"room":"usb_cam2"})", "", "10.0.0.5", "usb_cam2", "reserved_usb_cam_room"},
      {R"({"room":" usb_cam2 "})", "", "10.0.0.5", "usb_cam2", "reserved_usb_cam_room"},
      {R"({"room":"usb_cam2_lan_10_0_0_5"})", "", "10.0.0.5", "usb_cam2_lan_10_0_0_5",
       "reserved_usb_cam_room"},
      // A LAN caller reaches the paired room only, whatever the body names.
      {"{\"room\":\"" + paired + "\"}", "", "10.0.0.5", paired, ""},
      {R"({"room":"kitchen"})", "room=" + paired, "10.0.0.5", "kitchen", "pairing_room_mismatch"},
      {R"({"room":"USB_CAM2"})", "", "10.0.0.5", "USB_CAM2", "pairing_room_mismatch"},
      // A name no room can have: a clear refusal, not an empty message.
      {R"({"room":"my room","action":"reset"})", "", "127.0.0.1", "my room", "invalid_room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " ? " + c.query + " from " + c.peer);
    // Taken before each call: a refused room name must not create a cache entry.
    const std::size_t entries = state_->side_cam_cache->size();
    Json reply = calibrate(c.body, c.query, c.peer);
    EXPECT_EQ(reply["room"], c.room);
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(state_->side_cam_cache->size(), entries);
      continue;
    }
    // A body without an action means zero.
    EXPECT_EQ(reply["action"], "zero");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["messageVi"],
              "Cam 2 chưa thấy đầu ngón tay của bạn! Hãy chạm 1 ngón trỏ lên giấy trong khung "
              "hình Cam 2 rồi bấm lại.");
  }
  // A field of the wrong type, two spellings with different values or a point with one coordinate
  // is answered 422, unlike the refusals above, which are 200 with ok false.
  for (const char* bad : {R"({"room":5})", R"({"knownHeightMm":"a"})",
                          R"({"sessionId":"a","session_id":"b"})", R"({"cam1TipMm":[1]})"})
    EXPECT_EQ(api_side_cam_calibrate(*state_, request("POST", "", bad)).status, 422) << bad;
}

TEST_F(SideCamRoutes, CalibrationActionsPatchTheTrackerAndTheCachedVerdict) {
  push("desk", testing::side_cam_sheet_jpeg(1280, 720));
  // The room's own stamp is needed: live_tip must carry exactly this time for its verdict to count
  // as being on the current frame.
  const std::uint64_t t = state_->phone_bridge->latest_frame_jpeg("desk")->first;
  // with_entry creates the entry; the entry() helper would fail here, as no evaluation has run for
  // this room yet.
  state_->side_cam_cache->with_entry("desk", [&](SideCamRuntimeCache& e) { live_tip(e, t, 300); });

  // The action is trimmed and lowercased. The height step is refused because it measures from the
  // 0 mm row, which has not been set.
  Json reply = calibrate(R"({"room":"desk","action":" HOVER "})");
  EXPECT_EQ(reply["action"], "hover");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["messageVi"].get<std::string>().find("Hãy chạm chuẩn 0mm trước rồi"), 0u);

  // Works like zero but is echoed under the name it was sent with. It takes row 300 as the height
  // of the paper.
  reply = calibrate(R"({"room":"desk","action":"calib_0mm"})");
  EXPECT_EQ(reply, Json::parse(R"({"action":"calib_0mm","calibratedVerticalPxPerMm":null,
      "calibratedZero":true,"messageVi":"Đã khóa chuẩn 0mm chính xác ngay đầu ngón tay chạm giấy!",
      "ok":true,"room":"desk"})"));
  entry("desk", [&](SideCamRuntimeCache& e) {
    EXPECT_TRUE(e.last_eval->calibrated_zero && e.last_eval->surface_calibrated);
    EXPECT_EQ(e.last_eval->est_height_mm, 0.0);
    EXPECT_EQ(e.last_eval->guidance_code, "side_touch_confirmed");
    // Rows grow downwards, so a raised finger has a smaller one: 300 - 157.08 = 142.92.
    e.tracker.last_tip->v_px = 300 - 3.14159 * 50;  // the fingertip raised
  });

  // 157.08 px over 200 mm would be 0.79 px per mm. The request is refused, and the next call shows
  // that the zero point survives it.
  reply = calibrate(R"({"room":"desk","action":"hover","knownHeightMm":200})");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["messageVi"].get<std::string>().find("Hãy chạm chuẩn 0mm trước rồi"), 0u);
  // Without knownHeightMm the finger is taken to be 50 mm up, giving 157.0795 / 50 = 3.14159 px
  // per mm. The message rounds this to two places; the reply field does not.
  reply = calibrate(R"({"room":"desk","action":"hover"})");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["messageVi"], "Đã khóa tỉ lệ độ cao 2 điểm ở mức 50 mm (3.14 px/mm)!");
  EXPECT_NEAR(reply["calibratedVerticalPxPerMm"].get<double>(), 3.14159, 1e-9);
  // The cached verdict is patched along with the tracker, so a live request that reuses it cannot
  // still report the touch confirmed at 0 mm.
  entry("desk", [](SideCamRuntimeCache& e) {
    EXPECT_EQ(e.last_eval->est_height_mm, 50.0);
    EXPECT_EQ(e.last_eval->touch_confirmed, false);
    EXPECT_TRUE(e.last_eval->hover_vetoed);
  });
  EXPECT_EQ(hand_calls_, 0) << "a current live tip needs no fresh evaluation";

  // Reset needs no frame and runs no evaluation.
  clock_->advance(5000ms);
  reply = calibrate(R"({"room":"desk","action":"reset"})");
  EXPECT_EQ(reply, Json::parse(R"({"action":"reset","calibratedVerticalPxPerMm":null,
      "calibratedZero":false,"messageVi":"Đã đặt lại chuẩn độ cao 0mm — cần chạm chuẩn lại mặt bàn.",
      "ok":true,"room":"desk"})"));
  EXPECT_EQ(hand_calls_, 0);
  entry("desk", [](SideCamRuntimeCache& e) {
    EXPECT_FALSE(e.last_eval->calibrated_zero);
    EXPECT_FALSE(e.last_eval->calibrated_vertical_px_per_mm);
  });

  // A frame without a live fingertip, even after the evaluation it forces.
  push("desk", testing::side_cam_sheet_jpeg(1280, 720));
  reply = calibrate(R"({"room":"desk"})");
  EXPECT_EQ(reply["ok"], false);
  // The new frame is later than the cached evaluation, so this time the calibration had to have it
  // judged.
  EXPECT_GT(hand_calls_, 0);
  reply = calibrate(R"({"room":"desk","action":"hover"})");
  EXPECT_EQ(reply["ok"], false);
  // After the reset there is no zero point either, yet the message asks for the finger to be held
  // in view: the fingertip is checked before the zero point.
  EXPECT_NE(reply["messageVi"].get<std::string>().find("Hãy giữ 1 ngón trỏ"), std::string::npos);
}

TEST_F(SideCamRoutes, CalibrationRecordsIntoTheNamedSession) {
  const std::string session = "lesson-7";
  state_->recorder.open(state_->runtime_paths.lab_sessions_dir, true, clock_);
  // frame_count lists this folder, and the directory iterator would throw if it did not exist.
  fs::create_directories(*state_->recorder.session_dir(session) / "frames");
  // Reads the log anew on each call and keeps calibration events only, so other events in the
  // session do not disturb the counts. A log that has not been written yet gives an empty list.
  const auto events = [&] {
    std::vector<Json> out;
    std::ifstream in(*state_->recorder.session_dir(session) / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json event = *parse_json_strict(line);
      if (event["event"] == "side_cam_calibrate_server") out.push_back(event);
    }
    return out;
  };
  const auto frame_count = [&] {
    const auto d = *state_->recorder.session_dir(session) / "frames";
    return std::distance(fs::directory_iterator(d), fs::directory_iterator());
  };

  calibrate(R"({"room":"desk","action":"reset"})");
  EXPECT_TRUE(events().empty()) << "no session named yet";
  // The session name is trimmed before use, and the point is stored to one decimal: 1.26 becomes
  // 1.3.
  calibrate(R"({"room":"desk","action":"reset","sessionId":" lesson-7 ","cam1TipMm":[1.26,2]})");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(frame_count(), 0) << "no frame to save";
  const Json first = events()[0];
  EXPECT_EQ(first["cam1TipMm"], Json::parse("[1.3,2.0]"));
  EXPECT_EQ(first["action"], "reset");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["room"], "desk");
  // A reset runs no evaluation and the room has no verdict, so the placement is empty and the tip
  // is null.
  EXPECT_EQ(first["cam2Placement"], "");
  EXPECT_EQ(first["tipNorm"], nullptr);

  // The room keeps the session for requests that name none.
  push("desk", testing::side_cam_sheet_jpeg(1280, 720));
  calibrate(R"({"room":"desk","action":"zero"})");
  ASSERT_EQ(events().size(), 2u);
  EXPECT_TRUE(events()[1]["cam2Placement"].is_string());
  EXPECT_EQ(events()[1]["action"], "zero");
  // No hand is found, so this zero cannot succeed, yet the attempt is recorded together with the
  // frame it was made on.
  EXPECT_EQ(frame_count(), 1);
}

// A USB frame as image editors and print workflows write it in four inks is
// read as the colour frame is: stored, and its hand found by the real
// helper as in the colour one. Each frame comes from a machine of its own,
// so that each room sees its first frame.
TEST(UsbSideCamRealHelper, CmykAndYcckFramesAreReadAsTheColourOne) {
  testing::EnvGuard env;
  env.set("SORVIK_APPLE_VISION_BIN", SORVIK_REAL_HELPER_BINARY);
  // The hand model in a sanitizer build can take longer than a reply's usual limit.
  sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::seconds(120));
  // The timeout is not tied to this test's state, so it is put back on every way out, after the
  // daemons that ran with it are dropped.
  struct Restore {
    ~Restore() {
      sorvik_apple_vision::drop_daemons_for_test();
      sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::seconds(5));
    }
  } restore;
  testing::TempDir dir("usb-inks");
  const auto state = testing::make_test_app_state(dir.path());
  std::ifstream in(fs::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision" / "handSrc.jpg",
                   std::ios::binary);
  const std::vector<std::uint8_t> photo{std::istreambuf_iterator<char>(in), {}};
  // Both ink versions are made from these decoded pixels, so the three frames show the same
  // picture and differ just in how their colours are stored.
  const auto pixels = sorvik_image::decode_rgb(photo);
  ASSERT_TRUE(pixels);
  using sorvik::test_support::ink_jpeg;
  using sorvik::test_support::InkJpeg;
  // The colour frame has to come first: its verdict is the reference for the other two.
  const struct {
    const char* name;
    std::vector<std::uint8_t> jpeg;
    const char* peer;
  } frames[] = {
      {"colour", photo, "192.168.1.20"},
      {"Adobe CMYK", ink_jpeg(pixels->pixels, 640, 480, InkJpeg::adobe_cmyk), "192.168.1.21"},
      {"Adobe YCCK", ink_jpeg(pixels->pixels, 640, 480, InkJpeg::adobe_ycck), "192.168.1.22"}};
  Json colour;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    HttpRequest request;
    request.method = "POST";
    request.peer = PeerAddress{f.peer, 50000};
    request.body = as_text(f.jpeg);
    const HttpResponse reply = api_side_cam_usb_frame(*state, request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json body = *parse_json_strict(reply.body);
    EXPECT_EQ(body["status"]["width"], 640);
    EXPECT_EQ(body["status"]["height"], 480);
    const Json& side = body["sideCam"];
    if (colour.is_null()) {
      // If the helper saw no hand in the colour photo, there would be nothing to compare, so the
      // test stops here.
      ASSERT_EQ(side["cam2HandVisible"], true) << side;
      colour = side;
      continue;
    }
    EXPECT_EQ(side["cam2HandVisible"], true) << side;
    ASSERT_TRUE(side["tipNorm"].is_array()) << side;
    // Encoding again changes the pixels slightly, so the fingertip may move a little; swapped or
    // inverted inks would disturb the hand far more.
    for (int i = 0; i < 2; ++i)
      EXPECT_NEAR(side["tipNorm"][i].get<double>(), colour["tipNorm"][i].get<double>(), 0.03)
          << side;
  }
}

// Starts the engine as a process of its own, where trackers and clocks set in this one have no
// effect. It covers what calling a handler directly skips: the HTTP body limit and the routing.
TEST(SideCamRoutesHttp, UsbFrameBodyLimitAndReply) {
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  testing::HttpCall call;
  call.method = "POST";
  call.target = "/api/sorvik/side-cam/usb-frame";
  call.headers = {{"content-type", "image/jpeg"}};
  // One byte more than 512 KiB (524,288). The body is no JPEG either, which would give 400, so a
  // 413 shows that the limit is applied first.
  call.body = std::string(524'289, 'x');
  auto reply = testing::http_call((*engine)->port(), call);
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(reply->status, 413);

  call.body = as_text(grey_jpeg(640, 480));
  reply = testing::http_call((*engine)->port(), call);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json json = *parse_json_strict(reply->body);
  EXPECT_EQ(json["room"], "usb_cam2");
  EXPECT_EQ(json["status"]["width"], 640);
  // Shows that the query of a real request reaches the handler's parser: the same good frame is
  // now refused for its width.
  call.target += "?width=abc";
  EXPECT_EQ(testing::http_call((*engine)->port(), call)->status, 400);
}

}  // namespace
}  // namespace sorvik::lab
