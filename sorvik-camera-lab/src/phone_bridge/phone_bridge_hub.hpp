#pragma once
// The phone bridge's room table: where paired phones and the USB side camera
// leave their latest frame, status and depth telemetry, and where desk-side
// code reads them. Synchronous, one mutex over the rooms.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorvik_common/clock.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr std::size_t kMaxPhoneRooms = 8;
// A room's latest frame is served to desk-side readers for this long.
inline constexpr std::uint64_t kLatestFrameMaxAgeMs = 2200;

struct PhoneLidarTelemetry {
  bool has_lidar_depth = false;
  std::optional<double> fingertip_z_mm;
  std::optional<double> paper_distance_mm;
  std::optional<bool> touch_confirmed_3d;
  std::optional<double> pitch_deg;
  std::optional<double> roll_deg;
  std::optional<double> gravity_down_x;
  std::optional<double> gravity_down_y;
  std::optional<double> screen_angle_deg;
  std::optional<std::string> gravity_convention;
};

struct PhoneDeviceStatus {
  std::string room;
  bool connected = false;
  std::string transport = "none";
  PhoneLidarTelemetry lidar;
  std::uint64_t last_seen_ms = 0;

  static PhoneDeviceStatus empty(std::string room);
};

using SharedJpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

struct RoomState {
  PhoneDeviceStatus status;
  std::uint64_t last_frame_at_ms = 0;  // 0: no frame
  SharedJpeg latest_jpeg;
  // When the last metadata update carried a LiDAR fingertip height; 0 when
  // it did not, or when the lens cannot measure depth.
  std::uint64_t last_lidar_at_ms = 0;
};

using RoomMap = std::unordered_map<std::string, RoomState>;

class PhoneBridgeHub {
 public:
  // `clock` gives "now" for frame ages; tests pass a manual one.
  explicit PhoneBridgeHub(std::shared_ptr<const Clock> clock = system_clock());

  // Runs `fn` with the room table locked. `fn` must not block.
  template <typename Fn>
  decltype(auto) with_rooms(Fn&& fn) {
    std::lock_guard lock(rooms_mutex_);
    return std::forward<Fn>(fn)(rooms_);
  }

  // The room's latest JPEG and its receive time, when the room's source is
  // connected and the frame is at most kLatestFrameMaxAgeMs old.
  std::optional<std::pair<std::uint64_t, SharedJpeg>> latest_frame_jpeg(std::string_view room);

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex rooms_mutex_;
  RoomMap rooms_;
};

// With `rooms` locked: the room's state, created when missing; at most
// kMaxPhoneRooms exist, a disconnected room last seen longest ago going first.
RoomState& ensure_room_entry(RoomMap& rooms, std::string_view room);

// A room name the hub accepts: 1 to 48 bytes of ASCII letters, digits, "-", "_".
bool is_valid_room_name(std::string_view room);

// A trimmed non-empty room other than "desk-main" as it is; otherwise the
// active pairing room, or "unpaired" while no pairing window is open.
std::string resolve_room_or_active(AppState& state, std::string_view room);

}  // namespace sorvik::lab
