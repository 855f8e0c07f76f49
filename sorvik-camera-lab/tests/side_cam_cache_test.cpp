/*
 * Checks the per-room state of the side camera and the helpers that feed it. Query strings, peer
 * addresses and camera labels are first turned into a room name and a Cam1SheetHint; the
 * evaluation then works on the room's cache entry, where the study mode, calibration and last
 * verdict persist between requests. The cache is bounded, so much of the testing concerns which
 * rooms may be pushed out, which are held, and when a new one is refused. The order of calls
 * matters in those tests, because each use of a room changes which one is oldest.
 */
#include "side_cam/side_cam_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "apple_vision/hand_track.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/http_types.hpp"
#include "side_cam/side_cam_routes.hpp"

namespace sorvik::lab {
namespace {

// An entry is made on first use with empty state, and a later call for the same room gets the same
// entry back. The return value tells whether the room has an entry; the callback runs only if it
// has.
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

  // Three ways for a name to fail: empty, a character outside the permitted set, and too long at
  // 49 characters. The callback must not run, as there is no entry to hand it.
  for (std::string bad : {std::string(), std::string("room.a"), std::string(49, 'a')}) {
    bool called = false;
    EXPECT_FALSE(cache.with_entry(bad, [&](SideCamRuntimeCache&) { called = true; })) << bad;
    EXPECT_FALSE(called);
    EXPECT_FALSE(cache.contains(bad));
  }
  // Still only room_a: refused names leave nothing behind.
  EXPECT_EQ(cache.size(), 1u);
}

// The callback here writes nothing, so these entries hold no learner's state and any of them may
// be pushed out.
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
  // With room0 refreshed and room1 gone, room2 is now the oldest, so it is the next to go.
  touch("room33");
  EXPECT_FALSE(cache.contains("room2"));
  EXPECT_EQ(cache.size(), 32u);

  // A calibrated room is never pushed out by strangers' rooms; when every
  // room holds something, a new one is simply not stored.
  SideCamCache held;
  // A calibration value alone is enough to hold a room. With the 31 session rooms below this fills
  // all 32 places with entries that may not be pushed out.
  held.with_entry("desk", [](SideCamRuntimeCache& e) { e.tracker.vertical_px_per_mm = 2.5; });
  for (int i = 0; i < 31; ++i)
    held.with_entry("s" + std::to_string(i), [](SideCamRuntimeCache& e) { e.session_id = "x"; });
  // Nothing can be evicted, so with_entry returns false for every new name.
  for (int i = 0; i < 40; ++i)
    EXPECT_FALSE(held.with_entry("other" + std::to_string(i), [](SideCamRuntimeCache&) {}));
  EXPECT_TRUE(held.contains("desk"));
  EXPECT_EQ(held.size(), 32u);

  // Rooms told they had a place, whose frames all come back once every entry
  // holds a learner's state, are stored past the bound only so far; a room
  // past that is refused before its frame is admitted (admit commits it).
  std::size_t kept = 0;
  // Counted separately from kept to show that the admit callback does not run for a refused room.
  // If it did, this would reach 40.
  std::size_t admitted = 0;
  // The bool result adds 1 for each room stored. The 40 tries have to outnumber
  // kSideCamRoomsPastBound, otherwise no refusal would be seen.
  for (int i = 0; i < 40; ++i)
    kept += held.with_kept_entry_if(
        "late" + std::to_string(i),
        [&](const SideCamRuntimeCache*) {
          ++admitted;
          return true;
        },
        [](SideCamRuntimeCache& e) { e.session_id = "y"; });
  EXPECT_EQ(kept, kSideCamRoomsPastBound);
  EXPECT_EQ(admitted, kSideCamRoomsPastBound);
  EXPECT_EQ(held.size(), kMaxSideCamRooms + kSideCamRoomsPastBound);
  // A room with an entry is still admitted when the cache is full.
  EXPECT_TRUE(held.with_kept_entry_if(
      "late0", [](const SideCamRuntimeCache* e) { return e != nullptr; },
      [](SideCamRuntimeCache&) {}));
}

// One room kept past the bound with nothing of a learner's: pushing it out
// would not bring the cache under its bound, so a new room has no place, and
// the kept room is not lost trying.
TEST(SideCamCache, ANewRoomHasAPlaceOnlyWhereEnoughEntriesCanGo) {
  // All 32 ordinary places are taken by rooms with a session, which cannot be pushed out.
  SideCamCache cache;
  for (int i = 0; i < 32; ++i)
    cache.with_entry("s" + std::to_string(i), [](SideCamRuntimeCache& e) { e.session_id = "x"; });
  // This callback writes nothing, so "kept" is the only entry that could be evicted.
  ASSERT_TRUE(cache.with_kept_entry_if(
      "kept", [](const SideCamRuntimeCache*) { return true; }, [](SideCamRuntimeCache&) {}));
  ASSERT_EQ(cache.size(), 33u);
  // Dropping "kept" would leave 33 - 1 = 32 entries, still a full cache, so a new room would not
  // fit even then. has_place_for and with_entry must agree on this.
  EXPECT_FALSE(cache.has_place_for("fresh"));
  EXPECT_FALSE(cache.with_entry("fresh", [](SideCamRuntimeCache&) {}));
  EXPECT_TRUE(cache.contains("kept")) << "pushed out for a room that was not stored";
  EXPECT_EQ(cache.size(), 33u);
}

// Words are trimmed and compared without regard to case, then reduced to "desk" or "handheld".
// Underscore and hyphen are not interchangeable, and an unknown word gives no value instead of a
// default, so that the caller can keep an earlier choice.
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

// Loopback peers share one room; any other peer gets a room named after its address, so two
// devices do not mix. The port plays no part. Each dot or colon becomes an underscore and a zone
// suffix is cut off, which keeps the result a valid room name. The IPv4-mapped form of loopback is
// not counted as loopback.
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

// Exactly nine finite decimal numbers are needed, with white space permitted around each. An empty
// field or a trailing comma counts as a wrong number of fields. A value too large for a double is
// refused, while one too small becomes 0 and is kept.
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
    // Text that fails leaves the matrix all zero, with no partly read values, so has_homography
    // has to be tested before the matrix is used.
    EXPECT_EQ(hint.homography, expected.value_or(std::array<double, 9>{})) << text;
  }
}

// Finite confidence is clamped to 0..1, so 1.7 becomes 1 and -0.2 becomes 0. NaN and infinity
// count as not given. The separate flag is what tells a clamped 0 from a missing value.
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
    // Confidence is the only field passed, so it alone decides emptiness; a given value of 0 still
    // makes the hint non-empty.
    EXPECT_EQ(hint.empty(), !c.confidence_given) << c.given;
  }

  // Any lock number other than zero means locked, not just 1.
  EXPECT_EQ(
      Cam1SheetHint::from_query(std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt).locked,
      true);
  // Zero gives a lock value of false, which is not the same as having no lock value.
  const Cam1SheetHint unlocked =
      Cam1SheetHint::from_query(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(unlocked.locked, false);
  EXPECT_FALSE(unlocked.empty()) << "a lock value counts, even false";
  EXPECT_FALSE(
      Cam1SheetHint::from_query(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7).empty());

  // "1,2" is not a full matrix and is dropped, so only the fields that do not count are left.
  const Cam1SheetHint bare =
      Cam1SheetHint::from_query("handheld", std::nullopt, "1,2", std::nullopt, std::nullopt)
          .with_cam1_optics(640, 480, "Cam 1");
  EXPECT_EQ(bare.study_mode, "handheld");
  EXPECT_FALSE(bare.locked);
  EXPECT_TRUE(bare.empty()) << "study mode, optics and label do not count";
}

TEST(Cam1SheetHint, OpticsAndLabel) {
  // The base is const: with_cam1_optics returns a changed copy, so no row below sees the result of
  // an earlier one.
  const Cam1SheetHint base;
  using Optics = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Each side must lie in 16..4096, both ends included, so 4096 x 16 passes while 4097 and 15
  // fail. Width and height are kept as a pair: one missing or bad side drops both.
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
  // Labels are trimmed and then cut to 96 characters, not bytes: 100 letters of three bytes keep
  // 288 of their 300 bytes, so the cut never splits a letter. A label of white space alone becomes
  // none.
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

// With no phone in the hub the verdict is "disconnected", carrying the 9.0 passed in as the touch
// limit, and there is no front result.
TEST(SideCamEval, DisconnectedVerdictStillCreatesTheRoomEntry) {
  PhoneBridgeHub phone_bridge;
  SideCamCache cache;
  const SideCamEval eval =
      eval_side_cam_3d(phone_bridge, cache, "room_a", std::array<double, 2>{10, 20}, true, false,
                       9.0, {}, false)
          .value();
  EXPECT_EQ(eval.side, sorvik_cv::SideCamEvalOutput::disconnected(9.0));
  EXPECT_FALSE(eval.front);
  EXPECT_TRUE(cache.contains("room_a"));

  // A space makes the room name invalid, so no entry is made; only the effect on the cache is
  // checked, not the verdict.
  eval_side_cam_3d(phone_bridge, cache, "room a", std::nullopt, false, false, 6.0, {}, false);
  EXPECT_FALSE(cache.contains("room a"));
  EXPECT_EQ(cache.size(), 1u);
  // Evaluating must not add rooms to the phone hub, even for the room that did get a cache entry.
  EXPECT_TRUE(phone_bridge.with_rooms([](RoomMap& rooms) { return rooms.empty(); }));
}

// A recognised word is stored in the entry and used until another one replaces it. "desk" is the
// answer when nothing was ever chosen.
TEST(SideCamHelpers, StudyModeStaysOnceChosen) {
  SideCamRuntimeCache entry;
  auto resolve = [&](std::optional<std::string> word) {
    Cam1SheetHint hint;
    hint.study_mode = std::move(word);
    return update_and_resolve_study_mode(entry, hint);
  };
  EXPECT_EQ(resolve(std::nullopt), "desk");
  // The default is returned but not stored, so an empty string still means that no choice has been
  // made.
  EXPECT_EQ(entry.study_mode, "") << "no word changes nothing";
  EXPECT_EQ(resolve(" Front_Dual "), "handheld");
  EXPECT_EQ(resolve(std::nullopt), "handheld");
  EXPECT_EQ(resolve("foo"), "handheld") << "an unknown word counts as none";
  EXPECT_EQ(resolve("table"), "desk");
  EXPECT_EQ(entry.study_mode, "desk");
}

// The match ignores case and outer white space, but the spelling must fit: "phone_stereo" is known
// and "phone-stereo" is not. No source at all counts as not explicit.
TEST(SideCamHelpers, ExplicitDistinctCam2Source) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {" iPhone ", true},      {"USB", true}, {"phone_stereo", true},
      {"phone-stereo", false}, {"", false},   {std::nullopt, false},
  };
  for (const auto& [source, expected] : cases)
    EXPECT_EQ(is_explicit_distinct_cam2_source(source), expected) << source.value_or("<none>");
}

// Keys may be written with underscores or in camel case, even mixed within one query. All three
// query types turn them into the same kind of hint.
TEST(SideCamHelpers, LiveQuerySpellingsAndRefusals) {
  auto q = read_query<SideCamLiveQuery>(
      "room=r1&cam1Locked=2&cam1_h=1,0,0,0,1,0,0,0,1&cam1W=4096&cam1HPx=16&studyMode=desk");
  ASSERT_TRUE(q) << q.error().chain();
  const Cam1SheetHint hint = q->hint();
  EXPECT_EQ(hint.locked, true);
  EXPECT_TRUE(hint.has_homography);
  EXPECT_EQ(hint.cam1_optics, (std::pair<std::uint32_t, std::uint32_t>{4096, 16}));
  EXPECT_EQ(hint.study_mode, "desk");
  // The hand-track route reads the same keys into the same hint.
  auto hand = read_query<HandTrackQuery>(
      "cam1Locked=2&cam1_h=1,0,0,0,1,0,0,0,1&cam1W=4096&cam1HPx=16&studyMode=desk");
  ASSERT_TRUE(hand) << hand.error().chain();
  const Cam1SheetHint same = hand->hint();
  EXPECT_EQ(same.locked, hint.locked);
  EXPECT_EQ(same.homography, hint.homography);
  EXPECT_EQ(same.cam1_optics, hint.cam1_optics);
  EXPECT_EQ(same.study_mode, hint.study_mode);
  // The lock must be a number, so "true" is refused. Giving both spellings of a key is a duplicate
  // even if the values differ, a width cannot be negative, and a limit must be numeric.
  for (const char* bad :
       {"cam1Locked=true", "cam1_locked=1&cam1Locked=0", "cam1_w=-1", "max_z_mm=x"})
    EXPECT_FALSE(read_query<SideCamLiveQuery>(bad)) << bad;
  // Keys the route does not know are skipped, so repeating one is not a duplicate error.
  EXPECT_TRUE(read_query<SideCamLiveQuery>("unknown=1&unknown=2"));
  // A key given in both spellings is named as each route names it.
  const char* twice = "cam1H=1&cam1_h=2";
  EXPECT_EQ(read_query<HandTrackQuery>(twice).error().message(), "duplicate field `cam1_h`");
  EXPECT_EQ(read_query<SideCamLiveQuery>(twice).error().message(), "duplicate field `cam1_h`");
  // This query type takes the camel-case spelling as the field's main name, and the error text
  // follows it.
  EXPECT_EQ(read_query<UsbSideCamFrameQuery>(twice).error().message(), "duplicate field `cam1H`");
  auto usb = read_query<UsbSideCamFrameQuery>("cam1_locked=1&cam1W=640&cam1_h_px=480&cam1TipX=3");
  ASSERT_TRUE(usb) << usb.error().chain();
  EXPECT_EQ(usb->hint().locked, true);
  EXPECT_EQ(usb->hint().cam1_optics, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  EXPECT_EQ(usb->cam1_tip_x, 3.0);
}

// Clears what belongs to the current picture, such as the height and the frame time, and keeps
// what took effort to obtain or is still shown: calibration, study mode, the last verdict and its
// time.
TEST(SideCamHelpers, LiveStateResetKeepsCalibrationAndVerdict) {
  SideCamRuntimeCache entry;
  entry.tracker.last_height_mm = 7.5;
  entry.tracker.tracking_mode = "tracking";
  entry.tracker.vertical_px_per_mm = 3.0;
  entry.last_frame_at_ms = 500;
  entry.last_eval_at_ms = 400;
  entry.study_mode = "handheld";
  entry.last_eval = sorvik_cv::SideCamEvalOutput::disconnected(9.0);
  entry.reset_live_state();
  EXPECT_FALSE(entry.tracker.last_height_mm);
  EXPECT_EQ(entry.tracker.vertical_px_per_mm, 3.0);
  EXPECT_EQ(entry.last_frame_at_ms, 0u);
  EXPECT_EQ(entry.last_eval_at_ms, 400u);
  EXPECT_EQ(entry.study_mode, "handheld");
  EXPECT_TRUE(entry.last_eval);
}

// The front pair's result overwrites the matching side fields in place. The front mode fills both
// tracking_mode and guidance_code, and active_source becomes the placement.
TEST(SideCamHelpers, FrontStereoCopiedIntoTheSideVerdict) {
  sorvik_cv::SideCamEvalOutput side = sorvik_cv::SideCamEvalOutput::disconnected(12.0);
  sorvik_cv::FrontStereoOutput front;
  front.mode = "front_stereo_touch";
  front.active_source = "fused";
  front.perp_height_mm = 1.5;
  front.touch_confirmed = true;
  front.stereo_angle_deg = 32.5;
  front.guidance_vi = "ok";
  apply_front_stereo_to_side_out(side, front, true);
  EXPECT_EQ(side.tracking_mode, "front_stereo_touch");
  EXPECT_EQ(side.guidance_code, "front_stereo_touch");
  EXPECT_EQ(side.cam2_placement, "fused");
  // The angle is written into the Vietnamese text, so 32.5 must appear with its one decimal and a
  // point, not a comma.
  EXPECT_EQ(side.cam2_placement_vi, "2-Cam Trước Mặt (32.5 độ)");
  EXPECT_TRUE(side.cam2_hand_visible);
  EXPECT_EQ(side.est_height_mm, 1.5);
  EXPECT_EQ(side.touch_confirmed, true);
  // The 12.0 came in through disconnected() and has no front counterpart here, so it has to
  // survive the copy.
  EXPECT_EQ(side.max_touch_height_mm, 12.0) << "other fields stay";
}

}  // namespace
}  // namespace sorvik::lab
