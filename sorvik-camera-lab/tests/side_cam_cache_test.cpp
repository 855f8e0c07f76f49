#include "side_cam/side_cam_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/http_types.hpp"

namespace sorvik::lab {
namespace {

TEST(SideCamCache, EntriesKeepTheirStateAndRefuseInvalidNames) {
  SideCamCache cache;
  EXPECT_TRUE(cache.with_entry("room_a", [](SideCamRuntimeCache& entry) {
    EXPECT_FALSE(entry.session_id);
    EXPECT_EQ(entry.last_sample_event_at_ms, 0u);
    EXPECT_EQ(entry.last_anomaly_frame_at_ms, 0u);
    EXPECT_FALSE(entry.last_sample_touch);
    entry.session_id = "s_1";
    entry.last_sample_touch = true;
  }));
  cache.with_entry("room_a", [](SideCamRuntimeCache& entry) {
    EXPECT_EQ(entry.session_id, "s_1");
    EXPECT_EQ(entry.last_sample_touch, true);
  });

  for (std::string bad : {std::string(), std::string("room.a"), std::string(49, 'a')}) {
    bool called = false;
    EXPECT_FALSE(cache.with_entry(bad, [&](SideCamRuntimeCache&) { called = true; })) << bad;
    EXPECT_FALSE(called);
    EXPECT_FALSE(cache.contains(bad));
  }
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SideCamCache, PastThe32ndRoomTheLeastRecentlyUsedGoes) {
  SideCamCache cache;
  auto touch = [&](const std::string& room) {
    cache.with_entry(room, [](SideCamRuntimeCache&) {});
  };
  for (int i = 0; i < 32; ++i) touch("room" + std::to_string(i));
  touch("room0");  // now the most recent; room1 is the oldest
  touch("room32");
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_TRUE(cache.contains("room0"));
  EXPECT_FALSE(cache.contains("room1"));
  EXPECT_TRUE(cache.contains("room32"));
  touch("room33");
  EXPECT_FALSE(cache.contains("room2"));
  EXPECT_EQ(cache.size(), 32u);
}

TEST(SideCamHelpers, NormalizeStudyMode) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> cases =
      {
          {"desk", "desk"},
          {"TABLE", "desk"},
          {" Show_And_Talk \t", "handheld"},
          {"handheld", "handheld"},
          {"Front_Dual", "handheld"},
          {"tabletop", std::nullopt},
          {"front-dual", std::nullopt},
          {"", std::nullopt},
          {std::nullopt, std::nullopt},
      };
  for (const auto& [word, expected] : cases)
    EXPECT_EQ(normalize_study_mode(word), expected) << (word ? *word : "<none>");
}

TEST(SideCamHelpers, UsbCam2RoomOfPeer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "usb_cam2"},
      {"127.0.0.5", "usb_cam2"},
      {"127.255.1.2", "usb_cam2"},
      {"::1", "usb_cam2"},
      {"::ffff:127.0.0.1", "usb_cam2_lan___ffff_127_0_0_1"},
      {"128.0.0.1", "usb_cam2_lan_128_0_0_1"},
      {"192.168.1.23", "usb_cam2_lan_192_168_1_23"},
      {"fe80::1", "usb_cam2_lan_fe80__1"},
      {"fe80::1%eth0", "usb_cam2_lan_fe80__1"},
      {"::2", "usb_cam2_lan___2"},
  };
  for (const auto& [ip, expected] : cases)
    EXPECT_EQ(resolve_usb_cam2_room(PeerAddress{ip, 50123}), expected) << ip;
}

TEST(Cam1SheetHint, HomographyText) {
  const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::vector<std::pair<std::string, std::optional<std::array<double, 9>>>> cases = {
      {"1,0,0,0,1,0,0,0,1", identity},
      {"  1 , 0,0,0 ,1,0,0,0,\t1 ", identity},
      {"1.5,-2,3e2,+4,.5,6.,0,0,1", std::array<double, 9>{1.5, -2, 300, 4, 0.5, 6, 0, 0, 1}},
      {"1,0,0,0,1,0,0,0,1,", std::nullopt},
      {"1,0,0,0,1,0,0,0", std::nullopt},
      {"1,0,0,0,1,0,0,0,1,0", std::nullopt},
      {"1,0,0,,1,0,0,0,1", std::nullopt},
      {"1,0,0,0,1,0,0,0,inf", std::nullopt},
      {"1,0,0,0,1,0,0,0,NaN", std::nullopt},
      {"1,0,0,0,1,0,0,0,1e999", std::nullopt},
      // Too small to hold is zero, still a finite number.
      {"1,0,0,0,1,0,0,0,1e-400", std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"1,0,0,0,1,0,0,0,0x1", std::nullopt},
      {"1,0,0,0,1,0,0,0,one", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const Cam1SheetHint hint =
        Cam1SheetHint::from_query(std::nullopt, std::nullopt, text, std::nullopt, std::nullopt);
    EXPECT_EQ(hint.has_homography, expected.has_value()) << text;
    EXPECT_EQ(hint.homography, expected.value_or(std::array<double, 9>{})) << text;
  }
}

TEST(Cam1SheetHint, ConfidenceLockAndEmptiness) {
  struct Case {
    double given;
    bool confidence_given;
    double confidence;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : std::vector<Case>{{1.7, true, 1},
                                         {-0.2, true, 0},
                                         {0.4, true, 0.4},
                                         {nan, false, 0},
                                         {std::numeric_limits<double>::infinity(), false, 0}}) {
    const Cam1SheetHint hint =
        Cam1SheetHint::from_query(std::nullopt, std::nullopt, std::nullopt, c.given, std::nullopt);
    EXPECT_EQ(hint.confidence_given, c.confidence_given) << c.given;
    EXPECT_EQ(hint.confidence, c.confidence) << c.given;
    EXPECT_EQ(hint.empty(), !c.confidence_given) << c.given;
  }

  EXPECT_EQ(
      Cam1SheetHint::from_query(std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt).locked,
      true);
  const Cam1SheetHint unlocked =
      Cam1SheetHint::from_query(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(unlocked.locked, false);
  EXPECT_FALSE(unlocked.empty()) << "a lock value counts, even false";
  EXPECT_FALSE(
      Cam1SheetHint::from_query(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7).empty());

  const Cam1SheetHint bare =
      Cam1SheetHint::from_query("handheld", std::nullopt, "1,2", std::nullopt, std::nullopt)
          .with_cam1_optics(640, 480, "Cam 1");
  EXPECT_EQ(bare.study_mode, "handheld");
  EXPECT_FALSE(bare.locked);
  EXPECT_TRUE(bare.empty()) << "study mode, optics and label do not count";
}

TEST(Cam1SheetHint, OpticsAndLabel) {
  const Cam1SheetHint base;
  using Optics = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::vector<std::tuple<std::optional<std::uint32_t>, std::optional<std::uint32_t>, Optics>>
      optics = {
          {4096, 16, Optics{{4096, 16}}},    {640, 480, Optics{{640, 480}}},
          {4097, 600, std::nullopt},         {16, 15, std::nullopt},
          {640, std::nullopt, std::nullopt},
      };
  for (const auto& [w, h, expected] : optics)
    EXPECT_EQ(base.with_cam1_optics(w, h, std::nullopt).cam1_optics, expected)
        << w.value_or(0) << "x" << h.value_or(0);

  std::string vietnamese;
  for (int i = 0; i < 100; ++i) vietnamese += "\xE1\xBB\x87";  // U+1EC7, three bytes
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> labels = {
      {std::string(100, 'c'), std::string(96, 'c')},
      {vietnamese, vietnamese.substr(0, 96 * 3)},
      {"  FaceTime HD Camera \n", "FaceTime HD Camera"},
      {" \t ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [label, expected] : labels)
    EXPECT_EQ(base.with_cam1_optics(640, 480, label).cam1_label, expected)
        << (label ? *label : "<none>");
}

TEST(SideCamEval, DisconnectedVerdictStillCreatesTheRoomEntry) {
  PhoneBridgeHub phone_bridge;
  SideCamCache cache;
  const SideCamEval eval = eval_side_cam_3d(
      phone_bridge, cache, "room_a", std::array<double, 2>{10, 20}, true, false, 9.0, {}, false);
  EXPECT_EQ(eval.side, sorvik_cv::SideCamEvalOutput::disconnected(9.0));
  EXPECT_FALSE(eval.front);
  EXPECT_TRUE(cache.contains("room_a"));

  eval_side_cam_3d(phone_bridge, cache, "room a", std::nullopt, false, false, 6.0, {}, false);
  EXPECT_FALSE(cache.contains("room a"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(phone_bridge.with_rooms([](RoomMap& rooms) { return rooms.empty(); }));
}

}  // namespace
}  // namespace sorvik::lab
