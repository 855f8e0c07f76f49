/*
 * Drives the phone bridge hub, which keeps a bounded set of rooms, takes in a phone's frames and
 * meta, passes them on to viewers and hands commands back to the phone. Pushes and meta updates
 * change a room's state and publish packets, which the tests read back through a viewer's
 * receiver, the status getters or the room map itself. Where age matters, a manual clock is moved
 * by hand, so limits are checked to the millisecond. Many tests are one long sequence: an added
 * push, drain or clock step shifts what the later expectations see.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "phone_bridge/phone_sockets.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
using namespace std::chrono_literals;

// The bytes are filler and not a decodable image; the tests look at size and at pointer identity,
// to tell sharing from copying.
SharedJpeg jpeg_of(std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, 0xFF);
}

// Sets the two fields that eviction weighs. ensure_room_entry runs first, so an eviction it
// triggers judges the other rooms by what earlier calls stored, not by the values given here.
void set_room(PhoneBridgeHub& hub, const std::string& room, bool connected,
              std::uint64_t last_seen_ms) {
  hub.with_rooms([&](RoomMap& rooms) {
    RoomState& state = ensure_room_entry(rooms, room);
    state.status.connected = connected;
    state.status.last_seen_ms = last_seen_ms;
  });
}

// Names are copied out and sorted, so expected lists do not depend on the map's order and callers
// can go back into the hub while looping over them.
std::vector<std::string> room_names(PhoneBridgeHub& hub) {
  return hub.with_rooms([](RoomMap& rooms) {
    std::vector<std::string> names;
    for (const auto& [name, state] : rooms) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  });
}

TEST(PhoneBridgeRooms, NewRoomStartsEmpty) {
  PhoneBridgeHub hub;
  hub.with_rooms([](RoomMap& rooms) {
    RoomState& state = ensure_room_entry(rooms, "room_a");
    EXPECT_EQ(state.status.room, "room_a");
    EXPECT_FALSE(state.status.connected);
    EXPECT_EQ(state.status.transport, "none");
    EXPECT_FALSE(state.status.lidar.has_lidar_depth);
    EXPECT_FALSE(state.status.lidar.fingertip_z_mm);
    EXPECT_EQ(state.last_frame_at_ms, 0u);
    EXPECT_EQ(state.last_lidar_at_ms, 0u);
    EXPECT_FALSE(state.latest_jpeg);
    // Acts as a marker: had the second call rebuilt the entry, the flag would be false again.
    state.status.connected = true;
    EXPECT_TRUE(ensure_room_entry(rooms, "room_a").status.connected)
        << "an existing room is returned as it is";
    EXPECT_EQ(rooms.size(), 1u);
  });
}

TEST(PhoneBridgeRooms, NinthRoomEvictsOldestDisconnectedElseOldestOfAll) {
  PhoneBridgeHub hub;
  // The connected room is the oldest of all, yet a disconnected one goes first.
  set_room(hub, "r0", true, 100);
  // Even numbers are connected. With r0 this makes eight rooms, which still fit; the next new name
  // forces one out.
  for (int i = 1; i < 8; ++i) set_room(hub, "r" + std::to_string(i), i % 2 == 0, 1000 + 100 * i);
  // Disconnected: r1 (1100), r3 (1300), r5, r7.
  set_room(hub, "r8", true, 5000);
  // r1, seen at 1100, is the oldest of the disconnected rooms and goes, while r0 stays although it
  // was seen at 100.
  EXPECT_EQ(room_names(hub),
            (std::vector<std::string>{"r0", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}));

  // Every room is now connected, so there is no disconnected one to prefer and r6, seen at 50, is
  // next to go. These names already exist, so the loop itself evicts nothing.
  for (const std::string& name : room_names(hub))
    set_room(hub, name, true, name == "r6" ? 50 : 9000);
  set_room(hub, "r9", true, 9000);
  EXPECT_EQ(room_names(hub),
            (std::vector<std::string>{"r0", "r2", "r3", "r4", "r5", "r7", "r8", "r9"}));
}

class LatestFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { store_fresh_frame(); }
  // Writes the room's fields directly instead of pushing a frame, so that a test can spoil one
  // condition and leave the others intact.
  void store_fresh_frame() {
    hub_.with_rooms([&](RoomMap& rooms) {
      RoomState& state = ensure_room_entry(rooms, "room_a");
      state.status.connected = true;
      state.last_frame_at_ms = static_cast<std::uint64_t>(clock_->unix_ms());
      state.latest_jpeg = jpeg_;
    });
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Must stay below clock_, because members are initialised in the order of declaration and the
  // hub is built from the clock.
  PhoneBridgeHub hub_{clock_};
  SharedJpeg jpeg_ = jpeg_of(16);
};

// The limit is inclusive: a frame aged 2200 ms is served and one aged 2201 ms is not. The first
// half of the result is the time of receipt, not of the read.
TEST_F(LatestFrameTest, ServedUpTo2200MsOld) {
  const auto received = static_cast<std::uint64_t>(clock_->unix_ms());
  clock_->advance(2200ms);
  auto frame = hub_.latest_frame_jpeg("room_a");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, received);
  EXPECT_EQ(frame->second.get(), jpeg_.get()) << "readers share the stored bytes";
  clock_->advance(1ms);
  EXPECT_FALSE(hub_.latest_frame_jpeg("room_a"));
}

// Both times are unsigned, so a plain now minus received would wrap to a huge age here and make
// the frame look stale. The lookup has to treat a time 60 s ahead as no age at all.
TEST_F(LatestFrameTest, FrameFromAheadOfTheClockCountsAsFresh) {
  hub_.with_rooms([&](RoomMap& rooms) { rooms.at("room_a").last_frame_at_ms += 60'000; });
  EXPECT_TRUE(hub_.latest_frame_jpeg("room_a"));
}

TEST_F(LatestFrameTest, NothingForAnUnservableRoom) {
  const std::vector<std::pair<const char*, void (*)(RoomState&)>> cases = {
      {"disconnected", [](RoomState& s) { s.status.connected = false; }},
      {"no frame time", [](RoomState& s) { s.last_frame_at_ms = 0; }},
      {"no bytes", [](RoomState& s) { s.latest_jpeg.reset(); }},
  };
  for (const auto& [label, spoil] : cases) {
    // Restores a servable room before each case, so that exactly one condition is broken at a
    // time.
    store_fresh_frame();
    hub_.with_rooms([&](RoomMap& rooms) { spoil(rooms.at("room_a")); });
    EXPECT_FALSE(hub_.latest_frame_jpeg("room_a")) << label;
  }
  EXPECT_FALSE(hub_.latest_frame_jpeg("room_b"));
  EXPECT_EQ(room_names(hub_), std::vector<std::string>{"room_a"})
      << "a lookup never creates a room";
}

// A name has 1 to 48 bytes; 48 pass and 49 do not. Letters, digits, underscore and hyphen are
// accepted, while the dot, the space and the two-byte UTF-8 letter are refused.
TEST(PhoneBridgeRooms, RoomNameRule) {
  const std::string longest(48, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"room_0-A", true}, {longest, true},   {longest + "a", false},  {"", false},
      {"room.a", false},  {"room a", false}, {"ph\xC3\xB2ng", false}, {"usb_cam2", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_room_name(name), valid) << name;
}

// The name is trimmed first. An empty result or exactly "desk-main" then stands for the active
// room, which is "unpaired" while no pairing window is open. The comparison is case-sensitive, so
// "Desk-Main" is an ordinary room name.
TEST(PhoneBridgeRooms, ResolveRoomOrActiveWithoutAWindow) {
  testing::TempDir dir;
  auto state = testing::make_test_app_state(dir.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"room_ab", "room_ab"},     {"  room_ab\t", "room_ab"}, {"", "unpaired"},
      {"   ", "unpaired"},        {"desk-main", "unpaired"},  {" desk-main ", "unpaired"},
      {"Desk-Main", "Desk-Main"}, {"usb_cam2", "usb_cam2"},
  };
  for (const auto& [room, expected] : cases)
    EXPECT_EQ(resolve_room_or_active(*state, room), expected) << room;
}

// Gives the hub a manual clock and a predictable random source that can be told to fail. The
// members the source uses are declared before the hub, so they are ready when it is built.
class HubTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  int draws_ = 0;
  bool random_fails_ = false;
  std::size_t fail_on_bytes_ = 0;  // 0: any draw fails while random_fails_
  // Returns two characters per byte asked for, as hex text would: 16 bytes give 32 characters. The
  // letter moves on with each successful draw, b first, then c, so neighbouring draws differ and a
  // rotation shows. A failed draw does not advance it.
  PhoneBridgeHub hub_{clock_, {}, 8789, [this](std::size_t n) -> Result<std::string> {
                        if (random_fails_ && (fail_on_bytes_ == 0 || fail_on_bytes_ == n))
                          return fail("read CSPRNG bytes");
                        ++draws_;
                        return std::string(2 * n, static_cast<char>('a' + draws_ % 6));
                      }};
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock_->unix_ms()); }
};

// Empties the receiver without waiting. It stops at anything that is not an item, a lag notice
// included, so a test expecting lag has to take that notice with try_recv before draining.
std::vector<ViewerPacket::Kind> drain(BroadcastReceiver<ViewerPacket>& rx) {
  std::vector<ViewerPacket::Kind> kinds;
  for (;;) {
    auto next = rx.try_recv();
    if (next.kind != RecvResult<ViewerPacket>::Kind::item) return kinds;
    kinds.push_back(next.item.kind);
  }
}

TEST_F(HubTest, GetStatusNameRuleAndStaleness) {
  // A bad name yields a status whose room is "invalid", not an error, so callers have to look at
  // the room field.
  for (const std::string& bad : {std::string(), std::string(49, 'a'), std::string("room.a")})
    EXPECT_EQ(hub_.get_status(bad).room, "invalid") << bad;
  const PhoneDeviceStatus unknown = hub_.get_status("room_a");
  EXPECT_FALSE(unknown.connected);
  EXPECT_EQ(unknown.transport, "none");
  EXPECT_EQ(unknown.camera_tier, "tier1_standard_cam");
  EXPECT_TRUE(room_names(hub_).empty()) << "reading creates nothing";

  // Even an empty meta update marks the phone connected and seen now. It counts as connected up to
  // and including 5500 ms; the extra millisecond below ends that. Reading or joining in between
  // does not renew the time.
  hub_.update_meta("room_a", {});
  clock_->advance(5500ms);
  EXPECT_TRUE(hub_.get_status("room_a").connected);
  EXPECT_TRUE(hub_.join_viewer("room_a").second.connected);
  clock_->advance(1ms);
  auto [rx, joined] = hub_.join_viewer("room_a");
  EXPECT_FALSE(joined.connected) << "a viewer joining applies the same rule";
  EXPECT_EQ(joined.transport, "none");
  EXPECT_TRUE(drain(rx).empty()) << "staleness publishes nothing";
}

TEST_F(HubTest, FramePushBroadcastsFrameThenStatusAndSharesTheBuffer) {
  auto [rx, status] = hub_.join_viewer("room_a");
  // False means no phone was there to receive it, yet the command is queued: the first push below
  // returns it.
  ASSERT_TRUE(hub_.send_command("room_a", PhoneCommand{"torch", true, {}, {}, {}}) == false);
  PushFrameResult first = hub_.push_frame("room_a", std::vector<std::uint8_t>(1536, 1), "wss");
  // 1536 bytes / 1024 = 1.5.
  EXPECT_EQ(first.status.frame_kb, 1.5);
  EXPECT_EQ(first.status.transport, "wss");
  ASSERT_EQ(first.commands.size(), 1u);
  EXPECT_EQ(drain(rx), (std::vector{ViewerPacket::Kind::frame, ViewerPacket::Kind::status}));
  // Status packets are thinned out. One goes with frame 1 and the next with frame 26, so frames 2
  // to 25 bring a frame packet alone. The queue was taken by the first push, hence no commands.
  for (int i = 2; i <= 25; ++i) {
    EXPECT_TRUE(
        hub_.push_frame("room_a", std::vector<std::uint8_t>(10, 1), "wss").commands.empty());
    EXPECT_EQ(drain(rx), std::vector{ViewerPacket::Kind::frame}) << i;
  }
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(2048, 2);
  hub_.push_frame("room_a", shared, "https-post");
  // Taken by hand because drain keeps the kinds and drops the items, and the buffer's address is
  // needed here.
  auto frame = rx.try_recv();
  ASSERT_EQ(frame.kind, RecvResult<ViewerPacket>::Kind::item);
  EXPECT_EQ(frame.item.frame.get(), shared.get()) << "viewers share the pushed buffer";
  EXPECT_EQ(hub_.latest_frame_jpeg("room_a")->second.get(), shared.get());
  EXPECT_EQ(drain(rx), std::vector{ViewerPacket::Kind::status}) << "frame 26";

  hub_.mark_disconnected("room_a");
  EXPECT_EQ(drain(rx), std::vector{ViewerPacket::Kind::status});
  EXPECT_FALSE(hub_.latest_frame_jpeg("room_a"));
  // This is push 27, right after one that carried a status, so the frame count alone would not
  // bring another; the reconnection does.
  hub_.push_frame("room_a", std::vector<std::uint8_t>(10, 1), "wss");
  EXPECT_EQ(drain(rx), (std::vector{ViewerPacket::Kind::frame, ViewerPacket::Kind::status}))
      << "the first frame after a disconnection";
}

TEST_F(HubTest, AFramesBytesGoOnceNoViewerCanStillGetThem) {
  using Kind = ViewerPacket::Kind;
  // Hands back a weak pointer, so once the call returns the test keeps no frame alive and
  // expired() tells whether the hub or its channel still does.
  auto push = [&](std::size_t bytes) {
    SharedJpeg frame = jpeg_of(bytes);
    hub_.push_frame("room_a", frame, "wss");
    return std::weak_ptr<const std::vector<std::uint8_t>>(frame);
  };
  // Runs the clean-up by hand at the manual clock's time, so the test decides when frames may go.
  auto release = [&] {
    hub_.with_rooms([&](RoomMap& rooms) { rooms.at("room_a").release_stale_frames(now()); });
  };
  // Clears the room's own reference, leaving the copy in the viewer channel as the one thing that
  // can keep the bytes alive.
  auto drop_latest = [&] {
    hub_.with_rooms([](RoomMap& rooms) { rooms.at("room_a").latest_jpeg.reset(); });
  };

  // The last viewer leaving takes the channel's copies with it.
  std::weak_ptr<const std::vector<std::uint8_t>> unread;
  {
    auto viewer = hub_.join_viewer("room_a").first;
    unread = push(100);
    drop_latest();
    EXPECT_FALSE(unread.expired()) << "the viewer has still to read it";
  }
  EXPECT_TRUE(unread.expired());

  // A live viewer's read copies go at the release; the latest frame stays
  // until it is past its age.
  auto [live, live_status] = hub_.join_viewer("room_a");
  // The next push replaces this frame as the latest one, so after the drain just the channel's
  // already read copy is left for the release to drop.
  auto read = push(102);
  clock_->advance(100ms);
  auto latest = push(103);
  // No status packet comes along, because the push of 100 bytes had already connected the phone
  // before this viewer joined.
  EXPECT_EQ(drain(live), (std::vector{Kind::frame, Kind::frame}));
  release();
  EXPECT_TRUE(read.expired());
  EXPECT_FALSE(latest.expired());
  // One millisecond past the 2200 ms limit, so the latest frame goes even though no newer one
  // replaced it.
  clock_->advance(2201ms);
  release();
  EXPECT_TRUE(latest.expired());

  // Unread: a frame past the age goes, and the viewer is told it lagged; a
  // status and a younger frame stay for it.
  hub_.mark_disconnected("room_a");
  EXPECT_EQ(drain(live), std::vector{Kind::status});
  auto old = push(104);  // reconnects: the frame, then the status
  // With the 1201 ms below, the old frame ends at 2201 ms and the young one at 1201 ms, on either
  // side of the limit. The young push also takes over as the latest frame, so the old one hangs on
  // the channel alone.
  clock_->advance(1000ms);
  auto young = push(105);
  clock_->advance(1201ms);
  release();
  EXPECT_TRUE(old.expired());
  EXPECT_FALSE(young.expired());
  // The released frame stood first in line, so the notice comes before the packets that remain,
  // and it counts one skipped.
  auto lagged = live.try_recv();
  EXPECT_EQ(lagged.kind, RecvResult<ViewerPacket>::Kind::lagged);
  EXPECT_EQ(lagged.skipped, 1u);
  EXPECT_EQ(drain(live), (std::vector{Kind::status, Kind::frame}));
}

TEST_F(HubTest, MetaMergeRoundingTorchAndLidar) {
  // Fields merge by different rules, so the steps depend on the values stored here. The frame rate
  // is rounded to a whole number, 29.97 to 30, and a lidar block with a fingertip height stamps
  // the lidar time with now.
  PhoneMetaUpdate first;
  first.width = 1920;
  first.fps = 29.97;
  first.has_torch = true;
  first.torch_on = true;
  first.device_name = "iPhone 15 Pro";
  first.facing_mode = "environment";
  first.lidar = PhoneLidarTelemetry{.has_lidar_depth = true, .fingertip_z_mm = 4.5};
  PhoneDeviceStatus s = hub_.update_meta("room_a", first);
  EXPECT_EQ(s.fps, 30.0);
  EXPECT_TRUE(s.lidar.has_lidar_depth);
  auto lidar_at = [&] {
    return hub_.with_rooms([](RoomMap& rooms) { return rooms.at("room_a").last_lidar_at_ms; });
  };
  EXPECT_EQ(lidar_at(), now());

  s = hub_.update_meta("room_a", PhoneMetaUpdate{});
  EXPECT_EQ(s.width, 1920u) << "width 0 leaves the stored width";
  EXPECT_EQ(s.device_name, "iPhone 15 Pro");
  EXPECT_FALSE(s.has_torch) << "a missing hasTorch clears it";
  EXPECT_FALSE(s.torch_on);
  EXPECT_TRUE(s.lidar.has_lidar_depth) << "no lidar block keeps the stored one";

  // The new block replaces the stored one that had a height of 4.5, and with no height the lidar
  // time goes back to 0 instead of keeping the old stamp.
  PhoneMetaUpdate no_tip;
  no_tip.lidar = PhoneLidarTelemetry{.has_lidar_depth = true};
  hub_.update_meta("room_a", no_tip);
  EXPECT_EQ(lidar_at(), 0u) << "depth without a fingertip height";

  // Three separate reasons to distrust a depth claim: a user-facing camera in any letter case, a
  // front camera label, and an ultra-wide lens.
  const std::vector<std::pair<const char*, PhoneMetaUpdate>> no_depth = {
      {"facing USER", PhoneMetaUpdate{.facing_mode = "USER"}},
      {"front label", PhoneMetaUpdate{.camera_label = "Front Camera"}},
      {"ultra-wide lens", PhoneMetaUpdate{.lens = Json{{"zoomFactor", 0.5}}}},
  };
  for (const auto& [label, extra] : no_depth) {
    // A new hub for each case, since merged meta stays in the room and would leak into the next
    // one. The first update gives the room depth, and the second claims it again, so the refusal
    // has to win over both.
    PhoneBridgeHub hub(clock_);
    hub.update_meta("r", first);
    PhoneMetaUpdate update = extra;
    update.lidar = first.lidar;
    const PhoneDeviceStatus out = hub.update_meta("r", update);
    EXPECT_FALSE(out.lidar.has_lidar_depth) << label;
    EXPECT_NE(out.camera_tier, "tier3_lidar_3d") << label;
    EXPECT_EQ(hub.with_rooms([](RoomMap& rooms) { return rooms.at("r").last_lidar_at_ms; }), 0u)
        << label;
  }
}

TEST_F(HubTest, MetaTextsAreCutToTheirByteBoundWholeCharacters) {
  std::string letters;  // 86 three-byte letters, 258 bytes: the 86th would cross 256
  for (int i = 0; i < 86; ++i) letters += "\xE1\xBB\x87";
  // 85 letters of 3 bytes make 255. One byte of room is left under 256, and it stays unused
  // because filling it would split a letter and leave invalid UTF-8.
  const std::string cut = letters.substr(0, 255);
  PhoneMetaUpdate update{.device_name = std::string(300, 'd'),
                         .os_hint = letters,
                         .camera_label = letters,
                         .facing_mode = letters,
                         .transport = letters};
  update.lidar = PhoneLidarTelemetry{.gravity_convention = letters};
  hub_.update_meta("room_a", update);
  const PhoneDeviceStatus s = hub_.get_status("room_a");
  EXPECT_EQ(s.device_name, std::string(kMaxPhoneMetaTextBytes, 'd'));
  for (const std::string* text :
       {&s.os_hint, &s.camera_label, &s.facing_mode, &s.transport, &*s.lidar.gravity_convention})
    EXPECT_EQ(*text, cut);
  // Exactly at the bound, so nothing is cut.
  EXPECT_EQ(hub_.update_meta("room_a", {.os_hint = std::string(256, 'o')}).os_hint,
            std::string(256, 'o'));
}

// push_frame_only has to leave the same traces as push_frame: stored frame, counters, connection
// and packets. The command queued before it would turn up in the later push_frame if it had been
// left in place.
TEST_F(HubTest, SocketFramePushStoresBroadcastsAndTakesTheQueue) {
  auto [rx, status] = hub_.join_viewer("room_a");
  hub_.send_command("room_a", PhoneCommand{"torch", true, {}, {}, {}});
  const SharedJpeg shared = jpeg_of(1536);
  hub_.push_frame_only("room_a", shared, "wss");
  EXPECT_EQ(drain(rx), (std::vector{ViewerPacket::Kind::frame, ViewerPacket::Kind::status}));
  const PhoneDeviceStatus s = hub_.get_status("room_a");
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.frame_count, 1u);
  EXPECT_EQ(s.frame_kb, 1.5);
  EXPECT_EQ(s.transport, "wss");
  EXPECT_EQ(hub_.latest_frame_jpeg("room_a")->second.get(), shared.get());
  EXPECT_TRUE(hub_.push_frame("room_a", jpeg_of(1), "https-post").commands.empty())
      << "the socket's frame took the queue";
}

TEST(PhoneBridgeRecords, TierLabels) {
  struct Case {
    const char* label;
    PhoneDeviceStatus status;
    const char* tier;
    const char* text;
  };
  // Sets just the fields these cases vary; the rest keep their defaults.
  auto status = [](std::string device, std::string facing, std::uint32_t w, std::uint32_t h,
                   bool lidar, std::optional<Json> lens = {}, bool torch = false) {
    PhoneDeviceStatus s;
    s.device_name = std::move(device);
    s.facing_mode = std::move(facing);
    s.width = w;
    s.height = h;
    s.lidar.has_lidar_depth = lidar;
    s.lens = std::move(lens);
    s.has_torch = torch;
    return s;
  };
  // An ultra-wide lens outranks a depth claim, so the same iPhone drops from tier 3 to tier 2. A
  // torch lifts a small back camera to tier 2. The sizes in the texts have a floor: 640×480 is
  // shown as 1280×720 in tier 2, and 320×240 as 640×480 in tier 1.
  const std::vector<Case> cases = {
      {"lidar iPhone", status("My iPhone", "environment", 1920, 1440, true), "tier3_lidar_3d",
       "Tier 3: iPhone Pro LiDAR 3D Depth (1920×1440 · Z-Axis mm)"},
      {"ultra-wide",
       status("My iPhone", "environment", 1920, 1440, true, Json{{"zoomFactor", 0.5}}),
       "tier2_phone_back_lidar_af", "Tier 2: iPhone Ultra-Wide 0.5x (1920×1440 · 13mm No-LiDAR)"},
      {"back with torch", status("Pixel", "environment", 640, 480, false, {}, true),
       "tier2_phone_back_lidar_af", "Tier 2: Phone Back Cam (1280×720 · Optical/LiDAR-AF + LED)"},
      {"small back camera", status("Pixel", "environment", 640, 480, false), "tier1_standard_cam",
       "Tier 1: Standard Camera (640×480)"},
      {"front 320x240", status("Pixel", "user", 320, 240, true), "tier1_standard_cam",
       "Tier 1: Standard Camera (640×480)"},
  };
  for (const Case& c : cases) {
    auto [tier, text] = classify_camera_tier(c.status);
    EXPECT_EQ(tier, c.tier) << c.label;
    EXPECT_EQ(text, c.text) << c.label;
  }
}

TEST(PhoneBridgeRecords, UltrawideRules) {
  // One sign is enough, and texts match in any letter case. A focal length of 15 counts and 16
  // does not. zoom is consulted when zoomFactor is absent; a zoomFactor of the wrong type still
  // hides it. A lens that is not an object is ignored.
  const std::vector<std::tuple<const char*, std::string, std::optional<Json>, bool>> cases = {
      {"label 0.5x", "Back Camera 0.5x", std::nullopt, true},
      {"label 13mm", "13mm lens", std::nullopt, true},
      {"preset", "", Json{{"preset", "UltraWide"}}, true},
      {"preset key", "", Json{{"presetKey", "0.5X"}}, true},
      {"focal 15", "", Json{{"focalMmEquiv", 15}}, true},
      {"focal 16", "", Json{{"focalMmEquiv", 16}}, false},
      {"zoom when zoomFactor absent", "", Json{{"zoom", 0.72}}, true},
      {"zoomFactor text hides zoom", "", Json{{"zoomFactor", "0.5"}, {"zoom", 0.5}}, false},
      {"no lidar on lens", "", Json{{"hasLidarOnActiveLens", false}}, true},
      {"lens not an object", "", Json::array({0.5}), false},
      {"nothing", "Back Camera", std::nullopt, false},
  };
  for (const auto& [label, camera, lens, expected] : cases) {
    PhoneDeviceStatus s;
    s.camera_label = camera;
    s.lens = lens;
    EXPECT_EQ(is_ultrawide_lens(s), expected) << label;
  }
}

TEST_F(HubTest, CommandQueueHudAndDelivery) {
  // No phone is connected yet, so each call returns false and queues. A new hud makes the waiting
  // one outdated, so just i = 2 is left for the push.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(hub_.send_command("room_a", PhoneCommand{"hud", {}, {}, {}, Json{{"i", i}}}));
  PushFrameResult pushed = hub_.push_frame("room_a", std::vector<std::uint8_t>(1, 1), "https-post");
  ASSERT_EQ(pushed.commands.size(), 1u) << "a hud replaces the queued ones";
  EXPECT_EQ(*pushed.commands[0].hud, (Json{{"i", 2}}));

  EXPECT_TRUE(hub_.send_command("room_a", PhoneCommand{"torch", true, {}, {}, {}}))
      << "the room's phone is connected";
  // The stored status follows the command at once, before the phone reports anything back.
  EXPECT_TRUE(hub_.get_status("room_a").torch_on);
  // With the torch command nine are sent, but the queue keeps the newest six: torch and zoom 0 and
  // 1 fall out, leaving zoom 2 to 7.
  for (int i = 0; i < 8; ++i)
    hub_.send_command("room_a", PhoneCommand{"zoom", {}, double(i), {}, {}});
  pushed = hub_.push_frame("room_a", std::vector<std::uint8_t>(1, 1), "https-post");
  ASSERT_EQ(pushed.commands.size(), 6u);
  EXPECT_EQ(pushed.commands.front().value, 2.0);
  EXPECT_EQ(pushed.commands.back().value, 7.0);

  // No frame or meta ever came for this room; the subscription by itself makes the send succeed,
  // and the command arrives on the phone's own receiver.
  auto join = hub_.join_phone("room_b");
  EXPECT_TRUE(hub_.send_command("room_b", PhoneCommand{"torch", false, {}, {}, {}}))
      << "a subscribed phone socket";
  EXPECT_EQ(join.commands.try_recv().item.cmd, "torch");
}

TEST(PhoneBridgeRecords, CommandForms) {
  struct Case {
    const char* in;
    const char* wire;  // empty: refused
    const char* reply;
  };
  // The wire text has a fixed order, cmd, on, value, preset, hud, while the reply sorts its keys.
  // In both, on and value are written as null when unset, but preset and hud are left out. Numbers
  // become doubles, so 2 is sent as 2.0. An array is read by position; unknown keys are ignored,
  // but a missing cmd, trailing text, too many elements or a text value are refused.
  const std::vector<Case> cases = {
      {R"({"cmd":"torch","on":true})", R"({"cmd":"torch","on":true,"value":null})",
       R"({"cmd":"torch","on":true,"value":null})"},
      {R"({"cmd":"zoom","value":2,"extra":1})", R"({"cmd":"zoom","on":null,"value":2.0})",
       R"({"cmd":"zoom","on":null,"value":2.0})"},
      {R"({"hud":{"b":1,"a":[{"z":0,"y":1}]},"preset":"p","cmd":"hud","on":null})",
       R"({"cmd":"hud","on":null,"value":null,"preset":"p","hud":{"a":[{"y":1,"z":0}],"b":1}})",
       R"({"cmd":"hud","hud":{"a":[{"y":1,"z":0}],"b":1},"on":null,"preset":"p","value":null})"},
      {R"(["exposure",null,0.5])", R"({"cmd":"exposure","on":null,"value":0.5})",
       R"({"cmd":"exposure","on":null,"value":0.5})"},
      {R"({"on":true})", "", ""},
      {R"({"cmd":"x"} {})", "", ""},
      {R"(["a",null,null,null,null,null])", "", ""},
      {R"({"cmd":"x","value":"2"})", "", ""},
      {"torch", "", ""},
  };
  for (const Case& c : cases) {
    auto command = parse_phone_command(c.in);
    if (std::string_view(c.wire).empty()) {
      EXPECT_FALSE(command) << c.in;
      continue;
    }
    // Has to stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(command) << c.in << ": " << command.error().chain();
    EXPECT_EQ(phone_command_wire_text(*command), c.wire) << c.in;
    EXPECT_EQ(dump_json(phone_command_json(*command)), c.reply) << c.in;
  }
}

TEST(PhoneBridgeRecords, StatusJsonAndViewerMessage) {
  PhoneDeviceStatus s = PhoneDeviceStatus::empty("room_a");
  const std::string message = viewer_status_message(s);
  // Checks both ends of the text, which fixes the sorted key order without spelling out the whole
  // status.
  EXPECT_TRUE(
      message.starts_with(R"({"status":{"cameraLabel":"","cameraTier":"tier1_standard_cam",)"))
      << message;
  EXPECT_TRUE(message.ends_with(R"("transport":"none","width":0},"type":"status"})")) << message;
  EXPECT_EQ(phone_status_json(s).size(), 18u);
  // The lens key is left out while unset, unlike the lidar readings below, which are written as
  // null.
  s.lens = Json{{"zoom", 1}};
  EXPECT_EQ(phone_status_json(s).size(), 19u);
  EXPECT_EQ(
      dump_json(phone_status_json(s)["lidar"]),
      R"({"fingertipZMm":null,"gravityConvention":null,"gravityDownX":null,"gravityDownY":null,)"
      R"("hasLidarDepth":false,"paperDistanceMm":null,"pitchDeg":null,"rollDeg":null,)"
      R"("screenAngleDeg":null,"touchConfirmed3d":null})");
}

TEST_F(HubTest, PairingWindowLengthReuseAndRotation) {
  // The length is asked for in seconds and kept within 60 to 3600, so 10 becomes 60,000 ms and
  // 7200 becomes 3,600,000 ms. With none given it is 900 s.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> lengths = {
      {std::nullopt, 900'000}, {10, 60'000}, {0, 60'000}, {7200, 3'600'000}, {100'000, 3'600'000}};
  for (const auto& [ttl, window] : lengths) {
    auto session = hub_.open_pairing_window(ttl, true);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->expires_at_ms - session->created_at_ms, window);
  }
  auto first = *hub_.open_pairing_window(3600, true);
  EXPECT_TRUE(first.room.starts_with("room_"));
  // Five characters of prefix plus 8 random bytes at two characters each; the token is 16 bytes,
  // hence 32.
  EXPECT_EQ(first.room.size(), 5u + 16u);
  EXPECT_EQ(first.token.size(), 32u);
  EXPECT_EQ(first.hard_expires_at_ms, first.created_at_ms + 7'200'000);
  EXPECT_TRUE(hub_.with_rooms([&](RoomMap& rooms) { return rooms.contains(first.room); }));

  // Passing false keeps the room and token of a window that is still open and counts the new
  // length from now.
  auto reused = *hub_.open_pairing_window(60, false);
  EXPECT_EQ(reused.room, first.room);
  EXPECT_EQ(reused.token, first.token);
  EXPECT_EQ(reused.expires_at_ms, now() + 60'000) << "a shorter reopen shortens the window";

  auto rotated = *hub_.open_pairing_window(std::nullopt, true);
  EXPECT_NE(rotated.room, first.room);
  EXPECT_NE(rotated.token, first.token);
}

TEST_F(HubTest, PairingHardLimitAndGrace) {
  const PairingSession s = *hub_.open_pairing_window(3600, false);
  // The reopen at 50 min asks for 60 more, which gives 110 min. The one at 100 min would give 160
  // and is held at 120, because the hard limit counts from creation and reuse does not move it.
  clock_->advance(50min);
  ASSERT_EQ(hub_.open_pairing_window(3600, false)->expires_at_ms, s.created_at_ms + 110 * 60'000);
  clock_->advance(50min);
  EXPECT_EQ(hub_.open_pairing_window(3600, false)->expires_at_ms, s.hard_expires_at_ms)
      << "never past the 2 h limit";

  // Past the window: the session lives while its phone was seen within 60 s.
  hub_.close_pairing_window();
  const PairingSession g = *hub_.open_pairing_window(std::nullopt, false);
  // Stops 30 s short of 1 ms past the 900 s window, so the phone is seen inside it and the next
  // step lands just outside.
  clock_->advance(900s + 1ms - 30s);
  hub_.update_meta(g.room, {});
  clock_->advance(30s);
  ASSERT_TRUE(hub_.pairing_status()) << "seen 30 s ago";
  EXPECT_LT(hub_.pairing_status()->expires_at_ms, now());
  clock_->advance(30s);
  hub_.update_meta(g.room, {});
  clock_->advance(60'000ms);
  EXPECT_TRUE(hub_.pairing_status()) << "seen 60,000 ms ago";
  clock_->advance(1ms);
  EXPECT_FALSE(hub_.pairing_status()) << "seen 60,001 ms ago";
  EXPECT_FALSE(hub_.pairing_status()) << "the slot was emptied";

  // Past the hard limit a streaming phone loses it too.
  PhoneBridgeHub hub(clock_);
  const PairingSession t = *hub.open_pairing_window(3600, false);
  // After the next 10 s the clock is 1 ms past the 2 h limit. The frame is then 10 s old, well
  // within the 60 s grace, so the hard limit has to be what ends the session.
  clock_->advance(2h + 1ms - 10s);
  hub.push_frame(t.room, std::vector<std::uint8_t>(1, 1), "wss");
  clock_->advance(10s);
  EXPECT_FALSE(hub.pairing_status());
  // A lapsed window is never reused, even with the phone connected.
  EXPECT_NE(hub.open_pairing_window(std::nullopt, false)->room, t.room);
}

TEST_F(HubTest, PairingRandomFailureLeavesTheSlotAlone) {
  const PairingSession open = *hub_.open_pairing_window(std::nullopt, false);
  random_fails_ = true;
  for (const auto& [bytes, text] : std::vector<std::pair<std::size_t, std::string>>{
           {16, "generate pairing secret"}, {8, "generate random room id"}}) {
    // Fails one draw at a time, 16 bytes for the token and 8 for the room id. Although rotation
    // was asked for, the old token must survive both, so the slot may be replaced once both draws
    // have succeeded.
    fail_on_bytes_ = bytes;
    auto session = hub_.open_pairing_window(std::nullopt, true);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), text);
    EXPECT_EQ(hub_.pairing_status()->token, open.token);
  }
}

TEST_F(HubTest, CloseWindowResolveAndPresence) {
  testing::TempDir dir;
  auto state = testing::make_test_app_state(dir.path(), clock_);
  PhoneBridgeHub& hub = *state->phone_bridge;
  EXPECT_EQ(live_phone_bridge_presence(*state), std::pair(false, std::optional<std::string>()));
  const PairingSession s = *hub.open_pairing_window(std::nullopt, false);
  // The same names that gave "unpaired" without a window now lead to the paired room.
  for (const char* room : {"", "  ", "desk-main"})
    EXPECT_EQ(resolve_room_or_active(*state, room), s.room);
  EXPECT_EQ(resolve_room_or_active(*state, " other "), "other");

  // A device name of blanks counts as missing, so the camera label is used instead, trimmed.
  hub.update_meta(s.room, PhoneMetaUpdate{.device_name = "  ", .camera_label = " Back Camera "});
  EXPECT_EQ(live_phone_bridge_presence(*state),
            std::pair(true, std::optional<std::string>("Back Camera")));
  // Joins after the meta update, so the one status drained below can come from nothing but the
  // close.
  auto [rx, status] = hub.join_viewer(s.room);
  EXPECT_EQ(hub.close_pairing_window()->room, s.room);
  EXPECT_EQ(drain(rx), std::vector{ViewerPacket::Kind::status}) << "viewers hear of the close";
  EXPECT_FALSE(hub.get_status(s.room).connected);
  EXPECT_EQ(resolve_room_or_active(*state, ""), "unpaired");
  EXPECT_FALSE(hub.close_pairing_window());
}

TEST(PhoneBridgeAdvertiser, StopKillsAndReapsTheChild) {
  PhoneBridgeHub hub;
  hub.stop_bonjour_advertiser();  // nothing advertised: no effect
  auto child = ChildProcess::spawn(
      {.program = "/bin/sleep", .args = {"60"}, .env = minimal_environment(), .null_stdio = true});
  ASSERT_TRUE(child) << child.error().chain();
  // Read before the child is moved into the hub, as the test has no other handle on the process
  // afterwards.
  const pid_t pid = child->pid();
  EXPECT_FALSE(child->stdin_open());
  hub.store_bonjour_advertiser(std::move(*child));
  EXPECT_TRUE(hub.bonjour_advertiser_running());
  hub.stop_bonjour_advertiser();
  EXPECT_FALSE(hub.bonjour_advertiser_running());
  // Signal 0 sends nothing and just checks that the pid exists. A killed child that nobody has
  // waited for still exists as a zombie and would give 0, so a failure here shows the wait took
  // place. The 60 s sleep rules out an exit of its own accord.
  EXPECT_NE(::kill(pid, 0), 0) << "the child was reaped";
}

}  // namespace
}  // namespace sorvik::lab
