// POST "/api/sorvik/hand-track": the query, the room and LiDAR reading, the
// reply's shape, and the helper's frames over HTTP through the fake helper.
#include "apple_vision/hand_track.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "http/http_server.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "side_cam_frames.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "sorvik_image_test_support/ink_jpeg.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/overhead_frames.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

constexpr const char* kEmptyReply = R"({"elapsedMs":0.0,"hands":[],"ok":false})";

// Handler calls with no helper anywhere: every frame gives ok false at once.
struct FakeHelper;

class HandTrackRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("SORVIK_APPLE_VISION_BIN");
    sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
  }

  HttpResponse call(std::string query, std::string body = "", std::string peer = "127.0.0.1") {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/sorvik/hand-track";
    request.raw_path = request.path;
    request.raw_query = std::move(query);
    request.peer = PeerAddress{std::move(peer), 50000};
    request.body = std::move(body);
    return api_hand_track(*state_, request);
  }
  // The route's helper is `fake`, whose daemon answers every frame with two raw hands.
  void serve_two_hands(FakeHelper& fake);
  Json call_json(std::string query, std::string peer = "127.0.0.1") {
    HttpResponse reply = call(std::move(query), "", std::move(peer));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parse_json_strict(reply.body).value_or(Json());
  }

  // A LiDAR reading in `room`, taken `age_ms` ago (negative: in the future).
  void put_lidar(const std::string& room, std::int64_t age_ms, std::optional<double> z,
                 bool connected = true, bool has_depth = true) {
    state_->phone_bridge->with_rooms([&](RoomMap& rooms) {
      RoomState& r = ensure_room_entry(rooms, room);
      r.status.connected = connected;
      r.status.lidar.has_lidar_depth = has_depth;
      r.status.lidar.fingertip_z_mm = z;
      r.last_lidar_at_ms = static_cast<std::uint64_t>(now_unix_ms() - age_ms);
    });
  }

  testing::EnvGuard env_;
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(HandTrackRoute, EmptyBodyWithoutHelperIsAnEmptyResultNotAFailure) {
  HttpResponse reply = call("");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kEmptyReply);
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  // A frame with no helper installed is the same.
  EXPECT_EQ(call("roi=leafmark", "\xFF\xD8 not really a jpeg").body, kEmptyReply);
}

TEST_F(HandTrackRoute, QueryDecidesStereoAndTheTouchHeight) {
  struct Case {
    const char* query;
    bool stereo;
    double max_height_mm;
    bool handheld = false;
  };
  const Case cases[] = {
      {"stereo=1&study_mode=desk", false, 0},
      {"stereo=1&study_mode=handheld", true, 6, true},
      {"stereo=1&studyMode=front_dual", true, 6, true},
      {"stereo=1&study_mode=%20Show_And_Talk", true, 6, true},
      {"stereo=1&roi=leafmark&study_mode=desk", true, 6},
      {"stereo=1&roi=Leafmark", false, 0},
      {"stereo=1&roi=leafmark%20", false, 0},
      {"stereo=2&roi=leafmark&cam1_contact_ok=2", false, 0},
      {"stereo=1&roi=leafmark&max_z_mm=1", true, 4},
      {"stereo=1&roi=leafmark&max_z_mm=100", true, 60},
      {"stereo=1&roi=leafmark&max_z_mm=12.5", true, 12.5},
      {"stereo=1&roi=leafmark&max_z_mm=NaN", true, 6},
      {"stereo=1&roi=leafmark&unknown=yes", true, 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case in a room of its own: a handheld choice stays with its room.
    Json reply = call_json(std::string(c.query) + "&room=q" + std::to_string(++n));
    ASSERT_EQ(reply.contains("stereo"), c.stereo);
    // Without a side-camera frame, only handheld study has a front verdict,
    // made from Cam 1 alone.
    EXPECT_EQ(reply.contains("frontStereo"), c.handheld);
    if (c.stereo) {
      EXPECT_EQ(reply["stereo"]["maxTouchHeightMm"], c.max_height_mm);
      EXPECT_EQ(reply["stereo"]["active"], false);
      if (c.handheld)
        EXPECT_EQ(reply["stereo"]["trackingMode"], reply["frontStereo"]["mode"]);
      else
        EXPECT_EQ(reply["stereo"]["trackingMode"], "disconnected");
    }
  }
}

TEST_F(HandTrackRoute, UnreadableQueryIsRefusedBeforeAnyWork) {
  // Each would otherwise evaluate the side camera for room "probe".
  for (const char* query :
       {"stereo=true&roi=leafmark&room=probe", "stereo=256&roi=leafmark&room=probe",
        "stereo=1&roi=leafmark&room=probe&cam1_page_tag=70000",
        "stereo=1&roi=leafmark&room=probe&max_z_mm=abc",
        "stereo=1&roi=leafmark&room=probe&session_id=a&sessionId=b",
        "stereo=1&roi=leafmark&room=probe&roi=leafmark",
        "stereo=1&roi=leafmark&room=probe&cam1_w=-1"}) {
    SCOPED_TRACE(query);
    HttpResponse reply = call(query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
  }
  EXPECT_FALSE(state_->side_cam_cache->contains("probe"));
  call_json("stereo=1&roi=leafmark&room=probe");
  EXPECT_TRUE(state_->side_cam_cache->contains("probe"));
}

TEST_F(HandTrackRoute, RoomNamesResolveBeforeTheLidarLookup) {
  put_lidar("usb_cam2", 0, 1.0);
  put_lidar("usb_cam2_lan_192_168_1_5", 0, 2.0);
  put_lidar("unpaired", 0, 3.0);
  put_lidar("lab-3", 0, 4.0);
  struct Case {
    const char* query;
    const char* peer;
    std::optional<double> z;  // which room answered
  };
  const Case cases[] = {
      {"room=usb_cam2_x", "127.0.0.1", 1.0},
      {"room=usb_cam2", "::1", 1.0},
      {"room=usb_cam2_other", "192.168.1.5", 2.0},
      // Any white space around the name, not only ASCII, before the USB rule.
      {"room=%C2%A0usb_cam2", "192.168.1.5", 2.0},
      {"room=%20desk-main%20", "127.0.0.1", 3.0},
      {"", "127.0.0.1", 3.0},
      {"room=%20lab-3", "127.0.0.1", 4.0},
      {"room=usb_cam2x", "127.0.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Json reply = call_json(c.query, c.peer);
    if (c.z)
      EXPECT_EQ(reply["lidarZMm"], *c.z);
    else
      EXPECT_FALSE(reply.contains("lidarZMm"));
  }
  // The side camera is evaluated for the resolved room too.
  call_json("stereo=1&roi=leafmark&room=usb_cam2_desk", "127.0.0.1");
  EXPECT_TRUE(state_->side_cam_cache->contains("usb_cam2"));
  EXPECT_FALSE(state_->side_cam_cache->contains("usb_cam2_desk"));
}

TEST_F(HandTrackRoute, SessionIsTrimmedOfAnyWhiteSpace) {
  auto session_of = [&](const char* query) {
    call_json(query, "127.0.0.1");
    std::optional<std::string> session = "untouched";
    state_->side_cam_cache->with_entry("probe",
                                       [&](SideCamRuntimeCache& e) { session = e.session_id; });
    return session;
  };
  EXPECT_EQ(session_of("stereo=1&roi=leafmark&room=probe&session_id=%C2%A0%20"), std::nullopt);
  EXPECT_EQ(session_of("stereo=1&roi=leafmark&room=probe&sessionId=%20s_1%C2%A0"), "s_1");
}

TEST_F(HandTrackRoute, LidarReadingCountsOnlyWhenFreshAndMeasured) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    std::optional<double> z;
    bool connected;
    bool has_depth;
    const char* expected;  // the two LiDAR keys as a JSON object, or "" for none
  };
  const Case cases[] = {
      {"1400 ms old", 1400, 9.5, true, true, R"({"lidarTouchConfirmed":true,"lidarZMm":9.5})"},
      {"1600 ms old", 1600, 9.5, true, true, ""},
      {"from the future", -60'000, 9.5, true, true,
       R"({"lidarTouchConfirmed":true,"lidarZMm":9.5})"},
      {"at 12.0 mm", 0, 12.0, true, true, R"({"lidarTouchConfirmed":true,"lidarZMm":12.0})"},
      {"at 12.1 mm", 0, 12.1, true, true, R"({"lidarTouchConfirmed":false,"lidarZMm":12.1})"},
      {"no height", 0, std::nullopt, true, true,
       R"({"lidarTouchConfirmed":false,"lidarZMm":null})"},
      {"phone gone", 0, 9.5, false, true, ""},
      {"no depth", 0, 9.5, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_lidar("lab-1", c.age_ms, c.z, c.connected, c.has_depth);
    Json reply = call_json("room=lab-1");
    Json lidar = Json::object();
    for (const char* key : {"lidarTouchConfirmed", "lidarZMm"})
      if (reply.contains(key)) lidar[key] = reply[key];
    EXPECT_EQ(dump_json(lidar), *c.expected ? c.expected : "{}");
  }
  // A room without any reading time has none, whatever its telemetry says.
  state_->phone_bridge->with_rooms([](RoomMap& rooms) { rooms.at("lab-1").last_lidar_at_ms = 0; });
  EXPECT_FALSE(call_json("room=lab-1").contains("lidarZMm"));
}

TEST_F(HandTrackRoute, HelperThatCannotStartGivesTheFailureObjectOnly) {
  // A regular file without execute permission: found, but the start fails.
  fs::path helper = dir_.path() / "not-a-program";
  testing::write_test_file(helper, "plain text");
  ::chmod(helper.c_str(), 0644);
  env_.set("SORVIK_APPLE_VISION_BIN", helper.string());
  put_lidar("lab-1", 0, 5.0);
  HttpResponse reply = call("room=lab-1&stereo=1&roi=leafmark", "frame bytes");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"elapsedMs":0.0,"error":"spawn persistent apple-vision --hand-daemon","hands":[],"ok":false})");
}

// ---- over HTTP, with the fake helper answering from a script ----

struct FakeHelper {
  testing::TempDir dir{"hand-track-fake"};
  fs::path script = dir.path() / "script.json";
  fs::path log = dir.path() / "helper.log";

  void set_script(const Json& value) const { testing::write_test_file(script, dump_json(value)); }
  std::vector<std::pair<std::string, std::string>> env(
      const char* binary = SORVIK_FAKE_HELPER_BINARY) const {
    return {{"SORVIK_APPLE_VISION_BIN", binary},
            {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()},
            {"KAVRANO_FAKE_HELPER_LOG", log.string()}};
  }
  std::size_t log_count(std::string_view prefix) const {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
    return n;
  }
};

void HandTrackRoute::serve_two_hands(FakeHelper& fake) {
  fake.set_script(
      {{"handDaemon", Json::array({testing::hand_daemon_reply(testing::two_raw_hands(), 2.5)})}});
  for (const auto& [name, value] : fake.env()) env_.set(name, value);
}

// What the engine should make of the script's hands on this frame; an empty
// frame scores them without pixels.
Json expected_hands(const Json& raw, std::span<const std::uint8_t> jpeg) {
  auto hands = sorvik_cv::read_raw_hands(raw);
  EXPECT_TRUE(hands) << hands.error().chain();
  sorvik_image::GrayImage grey;
  if (!jpeg.empty()) grey = sorvik_image::decode_gray(jpeg).value_or(grey);
  std::vector<sorvik_cv::ScoredHandTouch> scored;
  for (const auto& hand : hands.value_or(std::vector<sorvik_cv::RawHandPose>{}))
    scored.push_back(sorvik_cv::score_hand_touch(hand, grey.pixels, grey.width, grey.height));
  sorvik_cv::rank_bimanual_desk_hands(scored, sorvik_cv::kOverheadDeskMapping);
  return sorvik_cv::scored_hands_to_value(scored);
}

bool keys_sorted_everywhere(const OrderedJson& value) {
  if (value.is_array()) return std::ranges::all_of(value, keys_sorted_everywhere);
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first && !(previous < key)) return false;
    if (!keys_sorted_everywhere(member)) return false;
    previous = key;
    first = false;
  }
  return true;
}

// The engine's start-up self-tests send frames of their own to the hand
// daemon: counts are taken once the run has printed its line.
void wait_for_startup_self_tests(const testing::EngineProcess& engine) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (engine.stdout_text().find("Self-Tests:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Result<testing::HttpReply> post_frame(std::uint16_t port, std::string target,
                                      std::span<const std::uint8_t> jpeg,
                                      std::chrono::seconds timeout = std::chrono::seconds(10)) {
  auto connection = testing::HttpConnection::open(port, timeout);
  if (!connection) return fail(connection.error());
  testing::HttpCall post{.method = "POST", .target = std::move(target)};
  post.headers = {{"Content-Type", "image/jpeg"}};
  post.body.assign(jpeg.begin(), jpeg.end());
  return connection->send(post);
}

TEST(HandTrackHttp, ScriptedHandsComeBackScoredAgainstTheFrameAndRanked) {
  const auto& jpeg = testing::sheet_frame_jpeg();
  ASSERT_FALSE(jpeg.empty());
  FakeHelper fake;
  fake.set_script(
      {{"handDaemon", Json::array({testing::hand_daemon_reply(testing::two_raw_hands(), 2.5)})}});
  auto engine = testing::EngineProcess::start({.env = fake.env()});
  ASSERT_TRUE(engine) << engine.error().chain();
  wait_for_startup_self_tests(**engine);
  const std::size_t starts = fake.log_count("start handDaemon");
  ASSERT_LE(starts, 1u);

  auto reply = post_frame((*engine)->port(), "/api/sorvik/hand-track?roi=leafmark", jpeg);
  ASSERT_TRUE(reply) << reply.error().chain();
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(keys_sorted_everywhere(OrderedJson::parse(reply->body))) << reply->body;
  Json body = *parse_json_strict(reply->body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_GE(body["elapsedMs"].get<double>(), 2.5);
  EXPECT_EQ(body["hands"], expected_hands(testing::two_raw_hands(), jpeg));
  ASSERT_EQ(body["hands"].size(), 2u);
  EXPECT_EQ(body["hands"][0]["chirality"], "right");
  // The frame's pixels took part: without them the fingers have no width.
  EXPECT_NE(body["hands"], expected_hands(testing::two_raw_hands(), {}));
  // Which daemon serves it in each layout: TheRouteFindsItsDaemonInEitherLayout.
  EXPECT_LE(fake.log_count("start handDaemon"), 2u) << "at most two hand daemons";
}

TEST_F(HandTrackRoute, TheRouteFindsItsDaemonInEitherLayout) {
  const auto& jpeg = testing::sheet_frame_jpeg();
  const std::string frame(jpeg.begin(), jpeg.end());
  FakeHelper fake;
  serve_two_hands(fake);
  namespace av = sorvik_apple_vision;
  for (std::size_t daemons : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(daemons) + " daemons");
    av::set_hand_daemon_count_for_test(daemons);
    fs::remove(fake.log);
    // A still first, as the start-up self-tests send.
    ASSERT_TRUE(av::detect_hands_fast(jpeg).has_value());
    for (int i = 0; i < 2; ++i) {
      Json body = parse_json_strict(call("roi=leafmark", frame).body).value_or(Json());
      EXPECT_EQ(body["ok"], true) << body.dump();
      EXPECT_EQ(body["hands"], expected_hands(testing::two_raw_hands(), jpeg));
    }
    // On one daemon the stills' serves the camera too; on two the camera has
    // the other, started by its first frame; neither starts one per frame.
    EXPECT_EQ(fake.log_count("start handDaemon"), daemons);
    // The overhead camera's daemon alone has a frame pool.
    EXPECT_EQ(fake.log_count("args --hand-daemon --streams --threads 1 --pixel-slot"), 1u);
    EXPECT_EQ(fake.log_count("args --hand-daemon --streams --threads 1"), daemons);
    const auto overhead = av::hand_daemon_pid_for_test();
    const auto stills = av::stills_hand_daemon_pid_for_test();
    ASSERT_TRUE(overhead && stills);
    EXPECT_EQ(*overhead == *stills, daemons == 1);
  }
  av::set_hand_daemon_count_for_test(0);
}

// What a busy wait answers: 429 with the wait's own message.
std::string busy_body(std::string_view message) {
  return dump_json(Json{{"code", "rate_limited"}, {"error", message}, {"ok", false}});
}

TEST_F(HandTrackRoute, AFrameThatFindsNoTurnOrNoDecodeRoomIsAnswered429) {
  namespace av = sorvik_apple_vision;
  const auto& jpeg = testing::sheet_frame_jpeg();
  const std::string frame(jpeg.begin(), jpeg.end());
  FakeHelper fake;
  const fs::path release = fake.dir.path() / "release-frame";
  // The daemon's second frame is answered only once the test makes the file.
  fake.set_script(
      {{"handDaemon", Json::array({testing::hand_daemon_reply(testing::two_raw_hands()),
                                   Json{{"waitForFile", release.string()}},
                                   testing::hand_daemon_reply(testing::two_raw_hands())})}});
  for (const auto& [name, value] : fake.env()) env_.set(name, value);
  av::set_hand_daemon_count_for_test(1);
  ASSERT_TRUE(av::detect_hands_fast(jpeg).has_value());

  // A still holds the one daemon's turn for as long as the test likes; the
  // route's frame may wait no time at all for it.
  av::set_daemon_reply_timeout_for_test(std::chrono::minutes(10));
  std::jthread held([&jpeg] { EXPECT_TRUE(av::detect_hands_fast(jpeg).has_value()); });
  struct Release {
    const fs::path& file;
    ~Release() {
      std::ofstream(file).put('\n');
      av::set_daemon_reply_timeout_for_test(std::chrono::milliseconds(5000));
    }
  };
  std::optional<Release> release_at_end(std::in_place, release);
  ASSERT_TRUE(testing::wait_until([&] { return fake.log_count("frame handDaemon") == 2; }));
  av::set_daemon_reply_timeout_for_test(std::chrono::milliseconds(0));
  HttpResponse no_turn = call("roi=leafmark", frame);
  release_at_end.reset();
  held.join();
  EXPECT_EQ(no_turn.status, 429);
  EXPECT_EQ(no_turn.body, busy_body(av::kHandTurnBusyMessage));
  EXPECT_EQ(fake.log_count("frame handDaemon"), 2u) << "the frame never reached the daemon";

  // This thread holds the whole budget, so scoring the hands' decode on it is
  // refused at once instead of waiting for itself. The frame is one of its
  // own (a comment after the start marker): no decode of it is kept yet.
  std::string unseen = frame;
  unseen.insert(2, std::string("\xFF\xFE\x00\x03\x01", 5));
  sorvik::test_support::HeldDecodeBudget full;
  ASSERT_TRUE(full.holds_all());
  HttpResponse no_room = call("roi=leafmark", unseen);
  EXPECT_EQ(no_room.status, 429);
  EXPECT_EQ(no_room.body, busy_body(sorvik_image::kDecodeBusyMessage));
  full.let_go();
  Json answered = parse_json_strict(call("roi=leafmark", unseen).body).value_or(Json());
  EXPECT_EQ(answered["hands"], expected_hands(testing::two_raw_hands(), jpeg));
  av::set_hand_daemon_count_for_test(0);
}

TEST_F(HandTrackRoute, ASideStepThatMustWaitLeavesTheOverheadHandsAndSaysSo) {
  const auto& jpeg = testing::sheet_frame_jpeg();
  const std::string frame(jpeg.begin(), jpeg.end());
  FakeHelper fake;
  serve_two_hands(fake);
  state_->phone_bridge->push_frame(
      "kitchen", std::vector<std::uint8_t>(testing::side_cam_sheet_jpeg(640, 480)), "wss");
  // A recording session the step would write into.
  state_->recorder.turn_on();
  const fs::path events = state_->recorder.session_dir("s1").value() / "events.jsonl";
  fs::create_directories(events.parent_path());
  const std::string message = "The hand helper is busy. Wait briefly and retry.";
  for (bool superseded : {false, true}) {
    SCOPED_TRACE(superseded ? "superseded" : "busy");
    testing::side_cam_hands_must_wait(superseded, message);
    HttpResponse reply = call("roi=leafmark&stereo=1&room=kitchen&session_id=s1", frame);
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json body = parse_json_strict(reply.body).value_or(Json());
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["hands"], expected_hands(testing::two_raw_hands(), jpeg));
    EXPECT_EQ(body["stereo"],
              (Json{{superseded ? "superseded" : "busy", true}, {"message", message}}));
    EXPECT_FALSE(body.contains("frontStereo"));
    // No verdict, sample or session reached the room: it has no entry yet.
    EXPECT_FALSE(state_->side_cam_cache->contains("kitchen"));
    EXPECT_FALSE(fs::exists(events));
  }
  // The same frame evaluated: the room's entry holds the session.
  set_side_cam_hand_tracker_for_test(
      [](std::span<const std::uint8_t>) { return std::vector<sorvik_cv::ScoredHandTouch>{}; });
  ASSERT_EQ(call("roi=leafmark&stereo=1&room=kitchen&session_id=s1", frame).status, 200);
  ASSERT_TRUE(state_->side_cam_cache->contains("kitchen"));
  state_->side_cam_cache->with_entry("kitchen", [](SideCamRuntimeCache& e) {
    EXPECT_TRUE(e.last_eval);
    EXPECT_EQ(e.session_id, "s1");
  });
  set_side_cam_hand_tracker_for_test({});
}

TEST(HandTrackHttp, MisbehavingDaemonGivesTheFailureObjectAfterOneRespawn) {
  const auto& jpeg = testing::sheet_frame_jpeg();
  struct Case {
    const char* kind;
    const char* error;  // exact message, or "" for the JSON reader's own
  };
  for (const Case& c : {Case{"exit-now", "hand-daemon ended: exit status: 0"}, Case{"garbage", ""},
                        Case{"two-objects", ""}}) {
    SCOPED_TRACE(c.kind);
    FakeHelper fake;
    fake.set_script({{"handDaemon", Json::array({{{"misbehave", c.kind}}})}});
    auto engine = testing::EngineProcess::start({.env = fake.env()});
    ASSERT_TRUE(engine) << engine.error().chain();
    wait_for_startup_self_tests(**engine);
    const std::size_t starts = fake.log_count("start handDaemon");
    const std::string frame_line = "frame handDaemon " + std::to_string(jpeg.size());

    auto reply = post_frame((*engine)->port(), "/api/sorvik/hand-track?roi=leafmark", jpeg);
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->status, 200);
    Json body = *parse_json_strict(reply->body);
    ASSERT_EQ(body.size(), 4u) << reply->body;
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(dump_json(body["elapsedMs"]), "0.0");
    EXPECT_EQ(body["hands"], Json::array());
    if (*c.error)
      EXPECT_EQ(body["error"], c.error);
    else
      EXPECT_FALSE(body["error"].get<std::string>().empty());
    // The overhead stream's daemon fails the frame, then one fresh daemon
    // fails it too (a daemon the start-up run's stills left ended is replaced
    // before the frame, not counted as its failure).
    EXPECT_EQ(fake.log_count("start handDaemon") - starts, 2u);
    EXPECT_EQ(fake.log_count(frame_line), 2u);

    // A helper that behaves again serves the next request.
    fake.set_script({{"handDaemon", Json::array({testing::hand_daemon_reply(Json::array())})}});
    reply = post_frame((*engine)->port(), "/api/sorvik/hand-track", jpeg);
    ASSERT_TRUE(reply) << reply.error().chain();
    body = *parse_json_strict(reply->body);
    EXPECT_EQ(body["ok"], true) << reply->body;
    EXPECT_FALSE(body.contains("error"));
  }
}

TEST(HandTrackHttp, StalledDaemonTimesOutAndSaysSo) {
  FakeHelper fake;
  fake.set_script({{"handDaemon", Json::array({{{"misbehave", "stall"}}})}});
  auto engine = testing::EngineProcess::start({.env = fake.env()});
  ASSERT_TRUE(engine) << engine.error().chain();
  wait_for_startup_self_tests(**engine);
  const std::size_t starts = fake.log_count("start handDaemon");
  auto reply = post_frame((*engine)->port(), "/api/sorvik/hand-track", testing::sheet_frame_jpeg(),
                          std::chrono::seconds(30));
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(reply->body,
            R"({"elapsedMs":0.0,"error":"hand-daemon timed out","hands":[],"ok":false})");
  // As above: the stream's daemon, then one fresh one.
  EXPECT_EQ(fake.log_count("start handDaemon") - starts, 2u);
}

// The frame in colour and as image editors and print workflows write it in
// four inks: each gives the same hand.
TEST(HandTrackHttp, RealHelperFindsTheHandOverTheSheetAndNoneWithoutIt) {
  // The photo lies at (560, 180) of the frame.
  const auto with_hand = testing::hand_over_sheet_jpeg(fs::path(SORVIK_FIXTURE_DIR) /
                                                       "kavrano-apple-vision" / "handSrc.jpg");
  ASSERT_FALSE(with_hand.empty());
  const auto pixels = sorvik_image::decode_rgb(with_hand);
  ASSERT_TRUE(pixels);
  using sorvik::test_support::ink_jpeg;
  using sorvik::test_support::InkJpeg;
  const struct {
    const char* name;
    std::vector<std::uint8_t> jpeg;
  } frames[] = {{"colour", with_hand},
                {"Adobe CMYK", ink_jpeg(pixels->pixels, 1280, 720, InkJpeg::adobe_cmyk)},
                {"Adobe YCCK", ink_jpeg(pixels->pixels, 1280, 720, InkJpeg::adobe_ycck)}};
  FakeHelper fake;
  auto engine = testing::EngineProcess::start({.env = fake.env(SORVIK_REAL_HELPER_BINARY)});
  ASSERT_TRUE(engine) << engine.error().chain();
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.name);
    ASSERT_FALSE(frame.jpeg.empty());
    auto reply = post_frame((*engine)->port(), "/api/sorvik/hand-track?roi=leafmark", frame.jpeg,
                            std::chrono::seconds(60));
    ASSERT_TRUE(reply) << reply.error().chain();
    Json body = *parse_json_strict(reply->body);
    EXPECT_EQ(body["ok"], true) << reply->body;
    ASSERT_EQ(body["hands"].size(), 1u) << reply->body;
    const Json& hand = body["hands"][0];
    EXPECT_EQ(hand["chirality"], "left");
    // The index fingertip near the finger's end in the photo, (494, 140) there.
    const double tip_x = hand["indexTip"]["x"].get<double>() * 1280;
    const double tip_y = hand["indexTip"]["y"].get<double>() * 720;
    EXPECT_LT(std::hypot(tip_x - (560 + 494), tip_y - (180 + 140)), 40) << reply->body;
    // Each finger is scored against the frame's pixels.
    ASSERT_EQ(hand["fingers"].size(), 4u);
    for (const Json& finger : hand["fingers"]) {
      EXPECT_TRUE(finger["score"].is_number());
      EXPECT_GT(finger["widthPx"].get<double>(), 0.0) << finger.dump();
    }

    // The next frame with a hand is found afresh.
    reply = post_frame((*engine)->port(), "/api/sorvik/hand-track?roi=leafmark",
                       testing::sheet_frame_jpeg(), std::chrono::seconds(60));
    ASSERT_TRUE(reply) << reply.error().chain();
    body = *parse_json_strict(reply->body);
    EXPECT_EQ(body["ok"], true) << reply->body;
    EXPECT_EQ(body["hands"], Json::array());
  }
}

// ---- a frame whose client leaves, through an in-process server ----

// The hand-track route on the frame pool, and "/hold", frame work that waits
// until the test lets it go.
class LeavingClientsService final : public HttpService {
 public:
  explicit LeavingClientsService(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  RequestPlan plan(const HttpRequest&) const override {
    return {.body_limit = 4 << 20, .blocking = true, .frame_work = true};
  }
  HttpResponse handle(HttpRequest request) const override {
    if (request.path != "/hold") return api_hand_track(*state_, request);
    std::unique_lock lock(mutex_);
    holding = true;
    changed_.notify_all();
    changed_.wait_for(lock, 2 * testing::kSettleLimit, [&] { return released_; });
    return HttpResponse{};
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool is_holding() const {
    std::lock_guard lock(mutex_);
    return holding;
  }

 private:
  std::shared_ptr<AppState> state_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool holding = false;
  mutable bool released_ = false;
};

// The sheet frame with a comment of its own after the start marker: a frame
// no other call has decoded.
std::string frame_of_its_own(char mark) {
  const auto& jpeg = testing::sheet_frame_jpeg();
  std::string frame(jpeg.begin(), jpeg.end());
  frame.insert(2, std::string("\xFF\xFE\x00\x03", 4) + mark);
  return frame;
}

// A connection that has sent its whole hand-track request and reads nothing.
int post_unread(std::uint16_t port, const std::string& frame) {
  auto fd = testing::connect_loopback(port, std::chrono::seconds(10));
  if (!fd) return -1;
  const std::string request =
      "POST /api/sorvik/hand-track HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: image/jpeg\r\nContent-Length: " +
      std::to_string(frame.size()) + "\r\n\r\n" + frame;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return *fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Whether the server's end of the loopback connection from `client_port` has
// had the client's FIN: the kernel's table no longer shows it established
// (CLOSE_WAIT, or later once the server closed it too).
bool server_end_saw_close(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", server_port);
  std::snprintf(remote, sizeof remote, ":%04X", client_port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from.ends_with(local) && to.ends_with(remote)) return state != "01";
  }
  return true;
}

// Closes a connection from post_unread once its request is queued or waits,
// and waits until the server's end has had the close.
void leave(std::uint16_t server_port, int fd) {
  const std::uint16_t port = local_port(fd);
  ::close(fd);
  ASSERT_TRUE(testing::wait_until([&] { return server_end_saw_close(server_port, port); }))
      << "the server's end never had the client's close";
}

Result<testing::HttpReply> post_live(std::uint16_t port, const std::string& frame) {
  return testing::http_call(port, {.method = "POST",
                                   .target = "/api/sorvik/hand-track",
                                   .headers = {{"Content-Type", "image/jpeg"}},
                                   .body = frame});
}

class HandTrackLeavingClient : public HandTrackRoute {
 protected:
  void SetUp() override {
    HandTrackRoute::SetUp();
    serve_two_hands(fake_);
    sorvik_apple_vision::set_hand_daemon_count_for_test(1);
    HttpServerOptions options;
    options.worker_threads = 1;
    options.frame_threads = 1;  // one frame computes at a time
    auto bound = HttpServer::bind(options, service_);
    ASSERT_TRUE(bound) << bound.error().chain();
    server_ = std::move(*bound);
    server_->start();
  }
  void TearDown() override {
    service_->release();
    server_.reset();
    sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::milliseconds(5000));
    sorvik_apple_vision::set_hand_daemon_count_for_test(0);
  }
  std::size_t frames_sent() const { return fake_.log_count("frame handDaemon"); }

  FakeHelper fake_;
  std::shared_ptr<LeavingClientsService> service_ = std::make_shared<LeavingClientsService>(state_);
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HandTrackLeavingClient, AFrameWhoseClientLeftWhileItWaitedForACoreIsNeverComputed) {
  const std::uint16_t port = server_->port();
  // Two live frames first: the second, with hands seen before it, costs what
  // the live frame after the gone one costs.
  ASSERT_TRUE(post_live(port, frame_of_its_own('a')));
  const std::uint64_t before_live = sorvik_image::jpeg_decodes_for_test();
  auto live = post_live(port, frame_of_its_own('b'));
  ASSERT_TRUE(live && live->status == 200);
  const std::uint64_t live_decodes = sorvik_image::jpeg_decodes_for_test() - before_live;
  const std::size_t sent = frames_sent();

  std::jthread holder([port] {
    (void)testing::http_call(port, {.method = "POST", .target = "/hold"},
                             3 * testing::kSettleLimit);
  });
  ASSERT_TRUE(testing::wait_until([&] { return service_->is_holding(); }));
  const std::uint64_t decodes = sorvik_image::jpeg_decodes_for_test();
  const std::string gone_frame = frame_of_its_own('c');
  const int leaving = post_unread(port, gone_frame);
  ASSERT_GE(leaving, 0);
  leave(port, leaving);
  service_->release();
  holder.join();
  // The one core goes to the gone frame first, then to this one.
  live = post_live(port, frame_of_its_own('d'));
  ASSERT_TRUE(live) << live.error().chain();
  EXPECT_EQ(live->status, 200) << live->body;
  EXPECT_EQ(frames_sent(), sent + 1) << "the gone frame reached the helper";
  EXPECT_EQ(sorvik_image::jpeg_decodes_for_test() - decodes, live_decodes)
      << "the gone frame was decoded";
  sorvik::test_support::HeldDecodeBudget full;
  ASSERT_TRUE(full.holds_all());
  EXPECT_FALSE(sorvik_image::recent_frames().gray(
      std::span(reinterpret_cast<const std::uint8_t*>(gone_frame.data()), gone_frame.size()),
      Deadline{}))
      << "the gone frame joined the recent frames";
}

TEST_F(HandTrackLeavingClient, AFrameWhoseClientLeftWhileItWaitedForItsTurnIsNotSent) {
  namespace av = sorvik_apple_vision;
  const std::uint16_t port = server_->port();
  const auto& jpeg = testing::sheet_frame_jpeg();
  const fs::path release = fake_.dir.path() / "release-frame";
  // The daemon's second frame (a still) is answered once the test makes the file.
  fake_.set_script(
      {{"handDaemon", Json::array({testing::hand_daemon_reply(testing::two_raw_hands()),
                                   Json{{"waitForFile", release.string()}},
                                   testing::hand_daemon_reply(testing::two_raw_hands())})}});
  ASSERT_TRUE(av::detect_hands_fast(jpeg).has_value());
  av::set_daemon_reply_timeout_for_test(std::chrono::minutes(10));
  std::jthread held([&jpeg] { EXPECT_TRUE(av::detect_hands_fast(jpeg).has_value()); });
  struct Release {
    const fs::path& file;
    ~Release() { std::ofstream(file).put('\n'); }
  } release_at_end{release};
  ASSERT_TRUE(testing::wait_until([&] { return frames_sent() == 2; }));

  const int leaving = post_unread(port, frame_of_its_own('e'));
  ASSERT_GE(leaving, 0);
  ASSERT_TRUE(testing::wait_until([] { return av::hand_frames_waiting_for_test() == 1; }));
  leave(port, leaving);
  std::ofstream(release).put('\n');
  held.join();
  // Behind the gone frame in the daemon's line.
  auto live = post_live(port, frame_of_its_own('f'));
  ASSERT_TRUE(live) << live.error().chain();
  EXPECT_EQ(live->status, 200) << live->body;
  EXPECT_EQ(frames_sent(), 3u) << "the gone frame reached the helper";
}

// ---- two cameras' frames on one daemon, through the router ----

// The routes as the desk serves them, on one core and one hand daemon for
// both cameras. A frame queued for a core is never answered busy here: every
// frame is answered once the daemon lets go.
class HandTrackSharedDaemon : public HandTrackRoute {
 protected:
  void SetUp() override {
    HandTrackRoute::SetUp();
    for (const auto& [name, value] : fake_.env()) env_.set(name, value);
    sorvik_apple_vision::set_hand_daemon_count_for_test(1);
    sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::minutes(10));
    HttpServerOptions options;
    options.worker_threads = 3;
    options.frame_threads = 1;  // one core: three frames of one line begin at once
    options.frame_slot_wait = std::chrono::minutes(10);
    auto bound = HttpServer::bind(options, std::make_shared<Router>(state_, core_route_table()));
    ASSERT_TRUE(bound) << bound.error().chain();
    server_ = std::move(*bound);
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::milliseconds(5000));
    sorvik_apple_vision::set_hand_daemon_count_for_test(0);
  }
  struct Sent {
    std::size_t length = 0;
    std::uint32_t stream = 0;
  };
  // The frames the daemon was sent, in the order it read them.
  std::vector<Sent> frames_sent() const {
    std::vector<Sent> out;
    std::ifstream in(fake_.log);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("frame handDaemon ")) continue;
      std::istringstream words(line.substr(std::string_view("frame handDaemon ").size()));
      Sent sent;
      std::string stream_word;
      words >> sent.length >> stream_word >> sent.stream;
      out.push_back(sent);
    }
    return out;
  }

  FakeHelper fake_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HandTrackSharedDaemon, ASideFrameBeginsAndReachesTheDaemonAheadOfAnOverheadBurst) {
  namespace av = sorvik_apple_vision;
  const std::uint16_t port = server_->port();
  const fs::path release = fake_.dir.path() / "release-frame";
  const Json answer = testing::hand_daemon_reply(testing::two_raw_hands());
  Json held = answer;
  held["waitForFile"] = release.string();
  // The daemon's third frame, the burst's first, is answered once the test
  // makes the file.
  fake_.set_script({{"handDaemon", Json::array({answer, answer, held, answer})}});
  auto bytes = [](const std::string& frame) {
    return std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  };
  const auto patience = std::chrono::duration_cast<std::chrono::seconds>(3 * testing::kSettleLimit);
  // Two frames before the burst: its first is then the overhead camera's
  // third turn in a row, the most it takes while another line waits, so the
  // side frame has the next turn as soon as it waits.
  for (char mark : {'a', 'b'}) {
    auto before = post_frame(port, "/api/sorvik/hand-track", bytes(frame_of_its_own(mark)));
    ASSERT_TRUE(before) << before.error().chain();
    ASSERT_EQ(before->status, 200) << before->body;
  }

  constexpr std::size_t kBurst = 8;
  std::vector<std::string> burst;
  for (std::size_t i = 0; i < kBurst; ++i)
    burst.push_back(frame_of_its_own(static_cast<char>('c' + i)));
  const auto& side = testing::side_cam_sheet_jpeg(640, 480);
  std::vector<std::optional<Result<testing::HttpReply>>> replies(kBurst + 1);
  struct Release {
    const fs::path& file;
    ~Release() { std::ofstream(file).put('\n'); }
  };
  {
    // Joined after the daemon is let go, whatever fails first.
    std::vector<std::jthread> clients;
    const Release release_at_end{release};
    for (std::size_t i = 0; i < kBurst; ++i)
      clients.emplace_back([&, i] {
        replies[i] = post_frame(port, "/api/sorvik/hand-track", bytes(burst[i]), patience);
      });
    // The daemon has the burst's first frame and two wait in its line: the
    // overhead camera's allowance is taken, the rest of the burst queued.
    ASSERT_TRUE(testing::wait_until(
        [&] { return frames_sent().size() == 3 && av::hand_frames_waiting_for_test() == 2; }));
    clients.emplace_back([&] {
      replies[kBurst] = post_frame(port, "/api/sorvik/side-cam/usb-frame", side, patience);
    });
    ASSERT_TRUE(testing::wait_until([] { return av::hand_frames_waiting_for_test() == 3; }))
        << "the side frame never began beside the overhead burst";
  }
  for (std::size_t i = 0; i <= kBurst; ++i) {
    SCOPED_TRACE(i == kBurst ? "side frame" : "overhead frame " + std::to_string(i));
    ASSERT_TRUE(replies[i] && *replies[i]) << (replies[i] ? replies[i]->error().chain() : "");
    EXPECT_EQ((*replies[i])->status, 200) << (*replies[i])->body;
  }

  // What the daemon was sent, in order: the side frame's two views on the
  // turn after the held frame's, ahead of the burst's other seven.
  const std::vector<Sent> sent = frames_sent();
  ASSERT_FALSE(sent.empty());
  const std::uint32_t overhead = sent.front().stream;
  std::vector<std::string> seen;
  for (const Sent& frame : sent)
    seen.push_back(frame.stream == overhead      ? "overhead"
                   : frame.length == side.size() ? "side"
                                                 : "side warped");
  std::vector<std::string> expected(3, "overhead");
  expected.insert(expected.end(), {"side", "side warped"});
  expected.insert(expected.end(), kBurst - 1, "overhead");
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace sorvik::lab
