#pragma once
// The phone bridge hub: named rooms where paired phones and the USB side
// camera leave their frames, metadata and depth telemetry, the channels that
// relay them to viewer sockets and carry commands back, and the pairing
// window. Synchronous; each guarded field has its own mutex, and the pairing
// lock, when both are needed, is always taken before the rooms lock.

#include <atomic>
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

#include "phone_bridge/broadcast.hpp"
#include "phone_bridge/phone_records.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::platform {
class ServiceAdvertiser;
}

namespace sorvik::lab {

struct AppState;
struct HttpRequest;

inline constexpr std::size_t kMaxPhoneRooms = 8;
inline constexpr std::size_t kViewerChannelCapacity = 8;
inline constexpr std::size_t kCommandChannelCapacity = 16;
inline constexpr std::size_t kMaxPendingCommands = 6;
// A room's latest frame is served to desk-side readers for this long.
inline constexpr std::uint64_t kLatestFrameMaxAgeMs = 2200;
// A connected room silent for longer reads as disconnected.
inline constexpr std::uint64_t kPhoneStaleAfterMs = 5500;
inline constexpr std::uint16_t kDefaultPairingPort = 8789;
// Each free text of a metadata update is cut to this many bytes when merged.
inline constexpr std::size_t kMaxPhoneMetaTextBytes = 256;

// A frame or a status change for the room's viewer sockets. A frame shares
// the room's stored buffer.
struct ViewerPacket {
  enum class Kind { status, frame };
  Kind kind = Kind::frame;
  std::shared_ptr<const PhoneDeviceStatus> status;
  SharedJpeg frame;
  std::uint64_t frame_at_ms = 0;  // a frame's receive time
};

struct RoomState {
  explicit RoomState(std::string room);

  PhoneDeviceStatus status;
  BroadcastSender<ViewerPacket> viewer_tx{kViewerChannelCapacity};
  BroadcastSender<PhoneCommand> command_tx{kCommandChannelCapacity};
  std::vector<PhoneCommand> pending_commands;  // at most kMaxPendingCommands
  std::uint64_t last_frame_at_ms = 0;          // 0: no frame
  // The arrival of the newest frame push_frame_if_newer stored; 0: none.
  std::uint64_t newest_arrival = 0;
  SharedJpeg latest_jpeg;
  // When the last metadata update carried a LiDAR fingertip height; 0 when
  // it did not, or when the lens cannot measure depth.
  std::uint64_t last_lidar_at_ms = 0;
  // Open phone sockets: only the last one ending disconnects the room.
  std::size_t phone_sockets = 0;
  // Tells a recreated room from the one a socket joined before an eviction.
  std::uint64_t instance = 0;

  // Lets go of the frames no reader gets any more: the latest once past
  // kLatestFrameMaxAgeMs, and the viewer channel's copies that every viewer
  // has read or that are past that age unread. The frame's time stays.
  void release_stale_frames(std::uint64_t now);
};

using RoomMap = std::unordered_map<std::string, RoomState>;

struct PairingSession {
  std::string room;
  std::string token;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t hard_expires_at_ms = 0;
  bool active = false;
};

// One LAN address of the desk as a phone should use it.
struct LanEndpoint {
  std::string id;
  std::string label;
  std::string host;
  std::string url;
  bool is_primary = false;
};

// An endpoint's base address: "https://<host>:<port>".
std::string lan_endpoint_url(std::string_view host, std::uint16_t port);

// The endpoint list when discovery finds nothing: the loopback address.
std::vector<LanEndpoint> fallback_lan_endpoints(std::uint16_t port);

// n random bytes as 2n lower-case hexadecimal digits.
using RandomHexSource = std::function<Result<std::string>(std::size_t n_bytes)>;

struct PushFrameResult {
  PhoneDeviceStatus status;
  std::vector<PhoneCommand> commands;  // the queue taken out, oldest first
};

class PhoneBridgeHub {
 public:
  // `clock` gives "now"; `random` the pairing room and token. Both default
  // to the system's.
  explicit PhoneBridgeHub(std::shared_ptr<const Clock> clock = system_clock(),
                          std::vector<LanEndpoint> endpoints = {},
                          std::uint16_t pairing_port = kDefaultPairingPort,
                          RandomHexSource random = {});
  PhoneBridgeHub(const PhoneBridgeHub&) = delete;
  PhoneBridgeHub& operator=(const PhoneBridgeHub&) = delete;
  // Ends the advertisement first.
  ~PhoneBridgeHub();

  // Runs `fn` with the room table locked. `fn` must not block.
  template <typename Fn>
  decltype(auto) with_rooms(Fn&& fn) {
    std::lock_guard lock(rooms_mutex_);
    return std::forward<Fn>(fn)(rooms_);
  }

  std::uint64_t now_ms() const { return unix_ms_or_zero(*clock_); }

  // A copy of the room's status; a name the hub refuses reads as room
  // "invalid", an unknown room as an empty status (not created). A connected
  // room silent past kPhoneStaleAfterMs is stored as disconnected.
  PhoneDeviceStatus get_status(std::string_view room);
  PushFrameResult push_frame(std::string_view room, std::vector<std::uint8_t> jpeg,
                             std::string_view transport);
  // The same for bytes already in a shared buffer, which becomes the room's.
  PushFrameResult push_frame(std::string_view room, SharedJpeg jpeg, std::string_view transport);
  // The same for a phone socket, which gets its commands over its channel:
  // the queue is emptied all the same, and no status copy is made.
  void push_frame_only(std::string_view room, SharedJpeg jpeg, std::string_view transport);
  // A number for a frame arriving now, larger than any given before in the
  // process (two frames may arrive within one millisecond): the helper's
  // streams order frames by it, whichever hub numbered them.
  static std::uint64_t frame_arrival();
  // `meta` merged and the frame stored, in one hold of the lock, unless a
  // frame whose `arrival` (frame_arrival) is later was stored this way
  // meanwhile (none then): frames stored once judged would otherwise land
  // in the order their verdicts end, an older one last.
  std::optional<PushFrameResult> push_frame_if_newer(std::string_view room, SharedJpeg jpeg,
                                                     std::string_view transport,
                                                     std::uint64_t arrival, PhoneMetaUpdate meta);
  PhoneDeviceStatus update_meta(std::string_view room, PhoneMetaUpdate update);
  // Whether a phone socket received it or the room's phone is connected;
  // queued for an HTTP phone in every case.
  bool send_command(std::string_view room, const PhoneCommand& command);
  // The room's latest JPEG and its receive time, when the room's source is
  // connected and the frame is at most kLatestFrameMaxAgeMs old.
  std::optional<std::pair<std::uint64_t, SharedJpeg>> latest_frame_jpeg(std::string_view room);
  // Answers the arrival it stands for: a frame that arrived before it is
  // not stored by push_frame_if_newer (0 for an unknown room).
  std::uint64_t mark_disconnected(std::string_view room);

  // A viewer socket joining: in one hold of the rooms lock the room is
  // created if needed, a stale phone marked gone, the viewer channel
  // subscribed and the status copied, so the viewer gets exactly the
  // packets published after its copy.
  std::pair<BroadcastReceiver<ViewerPacket>, PhoneDeviceStatus> join_viewer(std::string_view room);
  // A phone socket joining and leaving. `leave_phone` answers whether it was
  // the room's last phone socket (a room evicted meanwhile counts its new
  // instance's sockets only).
  struct PhoneJoin {
    BroadcastReceiver<PhoneCommand> commands;
    std::uint64_t instance = 0;
  };
  PhoneJoin join_phone(std::string_view room);
  bool leave_phone(std::string_view room, std::uint64_t instance);

  // The running service advertisement's child, replacing (and ending) one
  // stored before.
  void store_bonjour_advertiser(ChildProcess child);
  // Kills and reaps the advertisement's child, if any.
  void stop_bonjour_advertiser();
  bool bonjour_advertiser_running();
  // Replaces any running advertisement with one for `host` (trimmed), or with
  // none when the host is not a local one or no publisher can start. Never
  // carries the pairing token.
  void start_bonjour_advertiser(std::string_view host, std::optional<std::string_view> cert_sha256);
  // Which publisher start_bonjour_advertiser runs; the machine's by default.
  // Set from code only (tests).
  void set_service_advertiser(std::shared_ptr<platform::ServiceAdvertiser> advertiser);

  // The pairing payload of `session` for the desk page (defined in pairing_payload.cpp).
  Json qr_payload_with_target(const PairingSession& session, std::optional<std::string_view> host,
                              std::optional<std::string_view> mode,
                              std::optional<std::string_view> lang,
                              std::optional<std::string_view> cert_sha256,
                              std::optional<std::string_view> target);

  // The pairing window: opened (or reused and its expiry recomputed),
  // closed, and read; `pairing_status` drops a window that is no longer
  // valid.
  Result<PairingSession> open_pairing_window(std::optional<std::uint64_t> ttl_secs, bool rotate);
  std::optional<PairingSession> close_pairing_window();
  std::optional<PairingSession> pairing_status();

  std::vector<LanEndpoint> endpoints_snapshot();
  // Stores the list; true when its set of hosts differs from the stored one.
  bool update_endpoints(std::vector<LanEndpoint> endpoints);
  // The configured port; while a listener configured with port 0 serves,
  // the port the system gave it, so links and lines name where it listens.
  std::uint16_t pairing_port() const;
  // The pairing listener's bound port while it serves; 0 once it stopped.
  void set_bound_pairing_port(std::uint16_t port);

 private:
  // With the rooms lock held: the frame stored and broadcast.
  RoomState& store_frame_locked(std::string_view room, SharedJpeg frame, std::string_view transport,
                                std::uint64_t now);

  std::shared_ptr<const Clock> clock_;
  RandomHexSource random_;
  std::mutex rooms_mutex_;
  RoomMap rooms_;
  std::mutex endpoints_mutex_;
  std::vector<LanEndpoint> endpoints_;
  std::mutex pairing_mutex_;
  std::optional<PairingSession> pairing_;
  std::mutex advertiser_mutex_;
  std::optional<ChildProcess> advertiser_;
  std::shared_ptr<platform::ServiceAdvertiser> service_advertiser_;  // under advertiser_mutex_
  // Bumped by every stop, so a start that a stop overtook drops its child.
  std::uint64_t advertiser_epoch_ = 0;  // under advertiser_mutex_
  std::uint16_t pairing_port_;
  std::atomic<std::uint16_t> bound_pairing_port_{0};
};

// With `rooms` locked: the room's state, created when missing. At most
// kMaxPhoneRooms exist: a ninth evicts the disconnected room last seen
// longest ago, or, with all connected, the room last seen longest ago.
RoomState& ensure_room_entry(RoomMap& rooms, std::string_view room);

// A room name the hub accepts: 1 to 48 bytes of ASCII letters, digits, "-", "_".
bool is_valid_room_name(std::string_view room);

// A room of the USB side camera: after trimming, "usb_cam2" or a name
// beginning "usb_cam2_" (letter case counts).
bool is_reserved_usb_cam_room(std::string_view room);

// A trimmed non-empty room other than "desk-main" as it is; otherwise the
// active pairing room, or "unpaired" while no pairing window is open.
std::string resolve_room_or_active(AppState& state, std::string_view room);
// The same for a request, which keeps the room the pairing guard checked its
// token against (`pairing_room`) in place of the active one.
std::string resolve_room_or_active(AppState& state, const HttpRequest& request,
                                   std::string_view room);

// Whether the phone of the active pairing room is connected, and its label
// (device name, else camera label, trimmed; none when both are empty).
std::pair<bool, std::optional<std::string>> live_phone_bridge_presence(AppState& state);

}  // namespace sorvik::lab
