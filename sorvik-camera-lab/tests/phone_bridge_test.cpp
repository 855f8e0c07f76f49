#include <gtest/gtest.h>

#include <string>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
using namespace std::chrono_literals;

SharedJpeg jpeg_of(std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, 0xFF);
}

void set_room(PhoneBridgeHub& hub, const std::string& room, bool connected,
              std::uint64_t last_seen_ms) {
  hub.with_rooms([&](RoomMap& rooms) {
    RoomState& state = ensure_room_entry(rooms, room);
    state.status.connected = connected;
    state.status.last_seen_ms = last_seen_ms;
  });
}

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
  for (int i = 1; i < 8; ++i) set_room(hub, "r" + std::to_string(i), i % 2 == 0, 1000 + 100 * i);
  // Disconnected: r1 (1100), r3 (1300), r5, r7.
  set_room(hub, "r8", true, 5000);
  EXPECT_EQ(room_names(hub),
            (std::vector<std::string>{"r0", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}));

  for (const std::string& name : room_names(hub))
    set_room(hub, name, true, name == "r6" ? 50 : 9000);
  set_room(hub, "r9", true, 9000);
  EXPECT_EQ(room_names(hub),
            (std::vector<std::string>{"r0", "r2", "r3", "r4", "r5", "r7", "r8", "r9"}));
}

class LatestFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { store_fresh_frame(); }
  void store_fresh_frame() {
    hub_.with_rooms([&](RoomMap& rooms) {
      RoomState& state = ensure_room_entry(rooms, "room_a");
      state.status.connected = true;
      state.last_frame_at_ms = static_cast<std::uint64_t>(clock_->unix_ms());
      state.latest_jpeg = jpeg_;
    });
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  PhoneBridgeHub hub_{clock_};
  SharedJpeg jpeg_ = jpeg_of(16);
};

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
    store_fresh_frame();
    hub_.with_rooms([&](RoomMap& rooms) { spoil(rooms.at("room_a")); });
    EXPECT_FALSE(hub_.latest_frame_jpeg("room_a")) << label;
  }
  EXPECT_FALSE(hub_.latest_frame_jpeg("room_b"));
  EXPECT_EQ(room_names(hub_), std::vector<std::string>{"room_a"})
      << "a lookup never creates a room";
}

TEST(PhoneBridgeRooms, RoomNameRule) {
  const std::string longest(48, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"room_0-A", true}, {longest, true},   {longest + "a", false},  {"", false},
      {"room.a", false},  {"room a", false}, {"ph\xC3\xB2ng", false}, {"usb_cam2", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_room_name(name), valid) << name;
}

TEST(PhoneBridgeRooms, ResolveRoomOrActive) {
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

}  // namespace
}  // namespace sorvik::lab
