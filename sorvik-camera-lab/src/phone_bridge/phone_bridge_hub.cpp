#include "phone_bridge/phone_bridge_hub.hpp"

#include "server/app_state.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kMaxRoomNameBytes = 48;
constexpr std::string_view kDeskMainRoom = "desk-main";
constexpr std::string_view kUnpairedRoom = "unpaired";

// A clock before the epoch counts as 0.
// Disconnected rooms go before connected ones; within each, the one last
// seen longest ago. Ties keep the first met.
RoomMap::iterator eviction_victim(RoomMap& rooms) {
  auto victim = rooms.end();
  for (auto it = rooms.begin(); it != rooms.end(); ++it) {
    if (victim == rooms.end()) {
      victim = it;
      continue;
    }
    const PhoneDeviceStatus& best = victim->second.status;
    const PhoneDeviceStatus& candidate = it->second.status;
    if (candidate.connected != best.connected) {
      if (!candidate.connected) victim = it;
    } else if (candidate.last_seen_ms < best.last_seen_ms) {
      victim = it;
    }
  }
  return victim;
}

}  // namespace

PhoneDeviceStatus PhoneDeviceStatus::empty(std::string room) {
  PhoneDeviceStatus status;
  status.room = std::move(room);
  return status;
}

PhoneBridgeHub::PhoneBridgeHub(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {}

std::optional<std::pair<std::uint64_t, SharedJpeg>> PhoneBridgeHub::latest_frame_jpeg(
    std::string_view room) {
  const std::uint64_t now = unix_ms_or_zero(*clock_);
  std::lock_guard lock(rooms_mutex_);
  auto it = rooms_.find(std::string(room));
  if (it == rooms_.end()) return std::nullopt;
  const RoomState& state = it->second;
  if (!state.status.connected || state.last_frame_at_ms == 0 || !state.latest_jpeg)
    return std::nullopt;
  if (ms_since(now, state.last_frame_at_ms) > kLatestFrameMaxAgeMs) return std::nullopt;
  return std::pair{state.last_frame_at_ms, state.latest_jpeg};
}

RoomState& ensure_room_entry(RoomMap& rooms, std::string_view room) {
  std::string name(room);
  if (auto it = rooms.find(name); it != rooms.end()) return it->second;
  if (rooms.size() >= kMaxPhoneRooms) rooms.erase(eviction_victim(rooms));
  RoomState fresh;
  fresh.status = PhoneDeviceStatus::empty(name);
  return rooms.emplace(std::move(name), std::move(fresh)).first->second;
}

bool is_valid_room_name(std::string_view room) {
  if (room.empty() || room.size() > kMaxRoomNameBytes) return false;
  for (char c : room) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string resolve_room_or_active(AppState& /*state*/, std::string_view room) {
  const std::string_view trimmed = trim_unicode(room);
  if (!trimmed.empty() && trimmed != kDeskMainRoom) return std::string(trimmed);
  // No pairing window can be open yet: the engine has no pairing listener.
  return std::string(kUnpairedRoom);
}

}  // namespace sorvik::lab
