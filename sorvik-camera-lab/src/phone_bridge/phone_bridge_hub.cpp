/*
 * Holds the live state of phone rooms and the one pairing window, and passes frames, status and
 * commands between phones and viewers. Frames and metadata are merged into a room under the rooms
 * lock and sent to its viewers as packets, while commands travel back both through a channel and
 * through a queue that frame pushes empty. Expiry has no timer in this code: stale phones and
 * finished sessions are noticed when someone asks. Where the pairing lock and the rooms lock are
 * held together, the pairing lock is taken first, and new code must keep that order to avoid a
 * deadlock.
 */
#include "phone_bridge/phone_bridge_hub.hpp"

#include <algorithm>
#include <atomic>

#include "runtime_paths/runtime_paths.hpp"
#include "server/app_state.hpp"
#include "server/http_types.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/service_advertiser.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kMaxRoomNameBytes = 48;
constexpr std::uint64_t kStatusEveryFrames = 25;
constexpr std::string_view kDeskMainRoom = "desk-main";
constexpr std::string_view kUnpairedRoom = "unpaired";
// Fifteen minutes, used when the request names no time.
constexpr std::uint64_t kDefaultPairingWindowMs = 900'000;
constexpr std::uint64_t kMinPairingTtlSecs = 60;
constexpr std::uint64_t kMaxPairingTtlSecs = 3600;
// Two hours from the creation of a session. Renewing moves the soft expiry but not this limit.
constexpr std::uint64_t kPairingHardLimitMs = 7'200'000;
// Past its window a pairing lives on while its phone streams.
constexpr std::uint64_t kPairingGraceMs = 60'000;

// Numbers each room object, so that a room evicted and created again under the same name can be
// told from its predecessor.
std::atomic<std::uint64_t> g_room_instances{0};

// Disconnected rooms go before connected ones; within each, the one last
// seen longest ago. Ties keep the first met.
RoomMap::iterator eviction_victim(RoomMap& rooms) {
  // The result is the end iterator only for an empty map. With a connected room seen at 100 and
  // disconnected ones seen at 500 and 300, the choice moves from the first to the second and then
  // to the third, so 300 is evicted.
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

// Applied when a status is read, so a phone that falls silent stays marked connected until then. A
// last-seen time of 0 means there is nothing to measure from, and the status is left alone.
void apply_staleness(PhoneDeviceStatus& status, std::uint64_t now) {
  if (status.connected && status.last_seen_ms != 0 &&
      ms_since(now, status.last_seen_ms) > kPhoneStaleAfterMs) {
    status.connected = false;
    status.transport = "none";
  }
}

// The snapshot sent, which a caller may copy from after the lock is released.
std::shared_ptr<const PhoneDeviceStatus> broadcast_status(RoomState& room) {
  // The snapshot is constant and shared by all receivers, so later changes to the room do not
  // alter packets still waiting in a queue.
  auto snapshot = std::make_shared<const PhoneDeviceStatus>(room.status);
  room.viewer_tx.send(ViewerPacket{ViewerPacket::Kind::status, snapshot, nullptr, 0});
  return snapshot;
}

void cut_meta_text(std::string& text) {
  text.resize(utf8_prefix_bytes(text, kMaxPhoneMetaTextBytes).size());
}

// Cut before the lock: the status copied into every broadcast stays small.
void cut_meta(PhoneMetaUpdate& update) {
  for (std::string* text : {&update.device_name, &update.os_hint, &update.camera_label,
                            &update.facing_mode, &update.transport})
    cut_meta_text(*text);
  if (update.lidar && update.lidar->gravity_convention)
    cut_meta_text(*update.lidar->gravity_convention);
}

// Tier and label come from one classification and are stored together, so they cannot disagree.
// Call it after the fields it classifies have been updated.
void retier(PhoneDeviceStatus& status) {
  auto [tier, label] = classify_camera_tier(status);
  status.camera_tier = std::move(tier);
  status.camera_tier_label = std::move(label);
}

// With the rooms lock held; the status broadcast is returned.
std::shared_ptr<const PhoneDeviceStatus> merge_meta_locked(RoomState& r, PhoneMetaUpdate update,
                                                           std::uint64_t now) {
  PhoneDeviceStatus& s = r.status;
  s.connected = true;
  s.last_seen_ms = now;
  // An empty text means the phone did not report the field, so the known value stays. The zero
  // checks below do the same for width, height and frame rate.
  auto replace_text = [](std::string& stored, std::string& given) {
    if (!given.empty()) stored = std::move(given);
  };
  replace_text(s.device_name, update.device_name);
  replace_text(s.os_hint, update.os_hint);
  replace_text(s.camera_label, update.camera_label);
  replace_text(s.facing_mode, update.facing_mode);
  replace_text(s.transport, update.transport);
  if (update.width != 0) s.width = update.width;
  if (update.height != 0) s.height = update.height;
  if (update.fps > 0) s.fps = round_half_away(update.fps, 1);
  // Unlike the fields above, both torch flags are overwritten by each update, so an update that
  // leaves them false clears them.
  s.has_torch = update.has_torch;
  s.torch_on = update.torch_on;
  if (update.lidar) {
    s.lidar = std::move(*update.lidar);
    // The time is kept only for a reading that has both depth and a fingertip distance; a report
    // lacking either resets it to 0. An update without any lidar part leaves the old reading and
    // its time in place.
    r.last_lidar_at_ms = s.lidar.has_lidar_depth && s.lidar.fingertip_z_mm ? now : 0;
  }
  if (update.lens) s.lens = std::move(update.lens);
  // A front or ultra-wide lens has no depth sensor behind it.
  if (is_ultrawide_lens(s) || phone_faces_user(s)) {
    s.lidar.has_lidar_depth = false;
    r.last_lidar_at_ms = 0;
  }
  retier(s);
  return broadcast_status(r);
}

}  // namespace

RoomState::RoomState(std::string room)
    : status(PhoneDeviceStatus::empty(std::move(room))), instance(++g_room_instances) {}

void RoomState::release_stale_frames(std::uint64_t now) {
  // A disconnect sets the frame time to 0, which makes the age huge, so the last picture is
  // released on the next call.
  if (ms_since(now, last_frame_at_ms) > kLatestFrameMaxAgeMs) latest_jpeg.reset();
  // A status packet stays until every viewer has it: it may say the phone left.
  (void)viewer_tx.drop_oldest([now](const ViewerPacket& packet) {
    return packet.kind == ViewerPacket::Kind::frame &&
           ms_since(now, packet.frame_at_ms) > kLatestFrameMaxAgeMs;
  });
}

std::string lan_endpoint_url(std::string_view host, std::uint16_t port) {
  return "https://" + std::string(host) + ":" + std::to_string(port);
}

std::vector<LanEndpoint> fallback_lan_endpoints(std::uint16_t port) {
  return {LanEndpoint{"localhost", "Localhost (127.0.0.1)", "127.0.0.1",
                      lan_endpoint_url("127.0.0.1", port), true}};
}

// A missing clock, random source or endpoint list is replaced by a default, so the endpoint list
// starts with at least one entry. The fallback takes the port from the parameter and so does not
// depend on the order in which members are initialised.
PhoneBridgeHub::PhoneBridgeHub(std::shared_ptr<const Clock> clock,
                               std::vector<LanEndpoint> endpoints, std::uint16_t pairing_port,
                               RandomHexSource random)
    : clock_(clock ? std::move(clock) : system_clock()),
      random_(random ? std::move(random) : RandomHexSource(runtime_paths::random_hex)),
      endpoints_(endpoints.empty() ? fallback_lan_endpoints(pairing_port) : std::move(endpoints)),
      service_advertiser_(platform::host_service_advertiser()),
      pairing_port_(pairing_port) {}

PhoneBridgeHub::~PhoneBridgeHub() {
  stop_bonjour_advertiser();
}

// A bound port of 0 means none has been recorded, and the configured port is reported instead.
std::uint16_t PhoneBridgeHub::pairing_port() const {
  const std::uint16_t bound = bound_pairing_port_.load();
  return bound != 0 ? bound : pairing_port_;
}

void PhoneBridgeHub::set_bound_pairing_port(std::uint16_t port) {
  bound_pairing_port_.store(port);
}

// Reading does not create a room: an unknown name gets an empty status, and a malformed one gets
// an empty status for "invalid". For a known room the staleness result is written back, so it
// persists after the call.
PhoneDeviceStatus PhoneBridgeHub::get_status(std::string_view room) {
  if (!is_valid_room_name(room)) return PhoneDeviceStatus::empty("invalid");
  const std::uint64_t now = now_ms();
  std::lock_guard lock(rooms_mutex_);
  auto it = rooms_.find(std::string(room));
  if (it == rooms_.end()) return PhoneDeviceStatus::empty(std::string(room));
  apply_staleness(it->second.status, now);
  return it->second.status;
}

PushFrameResult PhoneBridgeHub::push_frame(std::string_view room, std::vector<std::uint8_t> jpeg,
                                           std::string_view transport) {
  // Wrapped before the lock: the lock covers bookkeeping only.
  return push_frame(room, std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg)),
                    transport);
}

PushFrameResult PhoneBridgeHub::push_frame(std::string_view room, SharedJpeg frame,
                                           std::string_view transport) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(rooms_mutex_);
  RoomState& r = store_frame_locked(room, std::move(frame), transport, now);
  // The queued commands leave with the reply to this frame, so each is handed out once. The
  // explicit clear is needed because a moved-from vector has no guaranteed content.
  PushFrameResult out{r.status, std::move(r.pending_commands)};
  r.pending_commands.clear();
  return out;
}

// Drops the queued commands instead of returning them, so a caller that uses this must get its
// commands from the channel given out by join_phone.
void PhoneBridgeHub::push_frame_only(std::string_view room, SharedJpeg frame,
                                     std::string_view transport) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(rooms_mutex_);
  store_frame_locked(room, std::move(frame), transport, now).pending_commands.clear();
}

// The caller holds the rooms lock. The returned reference is good only under that lock, since
// another call may evict the room.
RoomState& PhoneBridgeHub::store_frame_locked(std::string_view room, SharedJpeg frame,
                                              std::string_view transport, std::uint64_t now) {
  const double frame_kb =
      round_half_away(static_cast<double>(frame ? frame->size() : 0) / 1024.0, 1);
  RoomState& r = ensure_room_entry(rooms_, room);
  PhoneDeviceStatus& s = r.status;
  const bool was_connected = s.connected;
  s.connected = true;
  r.last_frame_at_ms = now;
  s.last_seen_ms = now;
  ++s.frame_count;
  s.frame_kb = frame_kb;
  s.transport = std::string(transport);
  // Classification is repeated only when the phone comes back or while it still sits in the
  // standard tier, which spares the work on other frames.
  if (!was_connected || s.camera_tier == "tier1_standard_cam") retier(s);
  // The frame is copied into the room first because the next line moves the pointer away. Both
  // share one buffer, so no picture bytes are copied.
  r.latest_jpeg = frame;
  r.viewer_tx.send(ViewerPacket{ViewerPacket::Kind::frame, nullptr, std::move(frame), now});
  // Status goes out with frames 1, 26, 51 and so on, and also with the first frame after a
  // disconnect, so viewers learn of the return at once.
  if (!was_connected || s.frame_count % kStatusEveryFrames == 1) broadcast_status(r);
  return r;
}

// Gives out rising numbers shared by all rooms, starting at 1. They order frames by arrival even
// when their processing finishes in another order.
std::uint64_t PhoneBridgeHub::frame_arrival() {
  static std::atomic<std::uint64_t> arrivals{0};
  return ++arrivals;
}

std::optional<PushFrameResult> PhoneBridgeHub::push_frame_if_newer(std::string_view room,
                                                                   SharedJpeg frame,
                                                                   std::string_view transport,
                                                                   std::uint64_t arrival,
                                                                   PhoneMetaUpdate meta) {
  cut_meta(meta);
  const std::uint64_t now = now_ms();
  std::lock_guard lock(rooms_mutex_);
  RoomState& r = ensure_room_entry(rooms_, room);
  // If frame 8 was stored while frame 7 was still being processed, 7 is refused here and neither
  // its metadata nor its picture is applied. An equal number passes, because the comparison is
  // strict.
  if (r.newest_arrival > arrival) return std::nullopt;
  r.newest_arrival = arrival;
  (void)merge_meta_locked(r, std::move(meta), now);
  // Metadata has been merged first, so the transport of the frame wins. The merge has also marked
  // the room connected and broadcast its status, so the frame step does not see a reconnect.
  store_frame_locked(room, std::move(frame), transport, now);
  PushFrameResult out{r.status, std::move(r.pending_commands)};
  r.pending_commands.clear();
  return out;
}

PhoneDeviceStatus PhoneBridgeHub::update_meta(std::string_view room, PhoneMetaUpdate update) {
  const std::uint64_t now = now_ms();
  cut_meta(update);
  std::shared_ptr<const PhoneDeviceStatus> snapshot;
  {
    std::lock_guard lock(rooms_mutex_);
    snapshot = merge_meta_locked(ensure_room_entry(rooms_, room), std::move(update), now);
  }
  // The copy is made after the lock is released, which is possible because the snapshot no longer
  // changes.
  return *snapshot;
}

bool PhoneBridgeHub::send_command(std::string_view room, const PhoneCommand& command) {
  std::lock_guard lock(rooms_mutex_);
  RoomState& r = ensure_room_entry(rooms_, room);
  // The flag is set at once, before the phone confirms it; the next metadata update overwrites it
  // with the phone's own report.
  if (command.cmd == "torch" && command.on) r.status.torch_on = *command.on;
  // The command goes to current subscribers and also into the queue, which serves phones that
  // collect commands with their frame replies.
  const bool subscribed = r.command_tx.send(command) > 0;
  auto& queue = r.pending_commands;
  // Only the newest hud command matters, so queued ones are removed before this one is added.
  // Other commands keep their order.
  if (command.cmd == "hud")
    std::erase_if(queue, [](const PhoneCommand& queued) { return queued.cmd == "hud"; });
  queue.push_back(command);
  // When the queue overflows, the oldest commands are dropped. A command is queued even if the
  // result is false, which means no subscriber took it and the room is not marked connected.
  if (queue.size() > kMaxPendingCommands)
    queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(kMaxPendingCommands));
  return subscribed || r.status.connected;
}

std::optional<std::pair<std::uint64_t, SharedJpeg>> PhoneBridgeHub::latest_frame_jpeg(
    std::string_view room) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(rooms_mutex_);
  auto it = rooms_.find(std::string(room));
  if (it == rooms_.end()) return std::nullopt;
  const RoomState& state = it->second;
  // A disconnect does not erase the picture at once, so the connection flag and the frame time are
  // checked too. The result shares the stored buffer, and the caller may keep it after the lock is
  // gone.
  if (!state.status.connected || state.last_frame_at_ms == 0 || !state.latest_jpeg)
    return std::nullopt;
  if (ms_since(now, state.last_frame_at_ms) > kLatestFrameMaxAgeMs) return std::nullopt;
  return std::pair{state.last_frame_at_ms, state.latest_jpeg};
}

std::uint64_t PhoneBridgeHub::mark_disconnected(std::string_view room) {
  std::lock_guard lock(rooms_mutex_);
  auto it = rooms_.find(std::string(room));
  if (it == rooms_.end()) return 0;
  RoomState& r = it->second;
  r.status.connected = false;
  r.status.transport = "none";
  r.last_frame_at_ms = 0;
  // Drawing a new number turns away frames still in progress: if frame 7 is being processed and
  // this draws 8, push_frame_if_newer refuses 7, while a later frame 9 is accepted and reconnects
  // the room.
  r.newest_arrival = frame_arrival();
  broadcast_status(r);
  return r.newest_arrival;
}

std::pair<BroadcastReceiver<ViewerPacket>, PhoneDeviceStatus> PhoneBridgeHub::join_viewer(
    std::string_view room) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(rooms_mutex_);
  RoomState& r = ensure_room_entry(rooms_, room);
  apply_staleness(r.status, now);
  // Subscribing and copying the status under one lock leaves no gap: a change is either in this
  // status or arrives as a packet.
  return {r.viewer_tx.subscribe(), r.status};
}

// The instance number must be handed back to leave_phone, so that the departure is counted against
// the same room object.
PhoneBridgeHub::PhoneJoin PhoneBridgeHub::join_phone(std::string_view room) {
  std::lock_guard lock(rooms_mutex_);
  RoomState& r = ensure_room_entry(rooms_, room);
  ++r.phone_sockets;
  return {r.command_tx.subscribe(), r.instance};
}

bool PhoneBridgeHub::leave_phone(std::string_view room, std::uint64_t instance) {
  std::lock_guard lock(rooms_mutex_);
  auto it = rooms_.find(std::string(room));
  if (it == rooms_.end()) return true;
  RoomState& r = it->second;
  // The room was evicted and created again since this socket joined, so its count belongs to other
  // sockets and must not be lowered. The result still tells whether the room has no phone sockets
  // left.
  if (r.instance != instance) return r.phone_sockets == 0;
  if (r.phone_sockets > 0) --r.phone_sockets;
  return r.phone_sockets == 0;
}

void PhoneBridgeHub::store_bonjour_advertiser(ChildProcess child) {
  std::optional<ChildProcess> previous;
  {
    std::lock_guard lock(advertiser_mutex_);
    previous = std::exchange(advertiser_, std::move(child));
  }
  // The previous process is ended after the lock is released, so other callers do not wait while
  // it is reaped.
  if (previous) previous->kill_and_reap();
}

void PhoneBridgeHub::stop_bonjour_advertiser() {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(advertiser_mutex_);
    child = std::exchange(advertiser_, std::nullopt);
    // The epoch advances on each stop, even when no process was stored.
    ++advertiser_epoch_;
  }
  // Killed and reaped outside the lock.
  if (child) child->kill_and_reap();
}

bool PhoneBridgeHub::bonjour_advertiser_running() {
  std::lock_guard lock(advertiser_mutex_);
  return advertiser_.has_value();
}

Result<PairingSession> PhoneBridgeHub::open_pairing_window(std::optional<std::uint64_t> ttl_secs,
                                                           bool rotate) {
  const std::uint64_t now = now_ms();
  // The limit is applied before the multiplication, so a huge request cannot overflow: 10 becomes
  // 60,000 ms and 7,200 becomes 3,600,000 ms.
  const std::uint64_t window =
      ttl_secs ? std::clamp(*ttl_secs, kMinPairingTtlSecs, kMaxPairingTtlSecs) * 1000
               : kDefaultPairingWindowMs;
  // Held until the new session is stored, so two simultaneous opens cannot each create one; the
  // second finds the first and reuses it.
  std::lock_guard pairing_lock(pairing_mutex_);
  if (!rotate && pairing_ && pairing_->active && now <= pairing_->expires_at_ms &&
      now <= pairing_->hard_expires_at_ms) {
    // The window restarts from now, so a short request can also bring the expiry nearer. For a
    // session created at 0 and renewed at 7,000,000 ms for 900,000 ms, the hard limit cuts the
    // expiry to 7,200,000.
    pairing_->expires_at_ms = std::min(now + window, pairing_->hard_expires_at_ms);
    return *pairing_;
  }
  // If either random value cannot be produced, the function returns before the stored session is
  // replaced, so an earlier one remains as it was.
  auto token = random_(16);
  if (!token) return fail(std::move(token.error()).context("generate pairing secret"));
  auto suffix = random_(8);
  if (!suffix) return fail(std::move(suffix.error()).context("generate random room id"));
  PairingSession session{"room_" + *suffix, std::move(*token),         now,
                         now + window,      now + kPairingHardLimitMs, true};
  {
    std::lock_guard rooms_lock(rooms_mutex_);
    ensure_room_entry(rooms_, session.room);
  }
  pairing_ = session;
  return session;
}

std::optional<PairingSession> PhoneBridgeHub::close_pairing_window() {
  stop_bonjour_advertiser();
  std::optional<PairingSession> taken;
  {
    std::lock_guard lock(pairing_mutex_);
    taken = std::exchange(pairing_, std::nullopt);
  }
  // Runs after the pairing lock is released and uses only the rooms lock. Viewers of the room are
  // told that the phone has gone.
  if (taken) mark_disconnected(taken->room);
  return taken;
}

std::optional<PairingSession> PhoneBridgeHub::pairing_status() {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(pairing_mutex_);
  if (!pairing_) return std::nullopt;
  // The hard limit ends the session even while a phone is streaming; the grace below applies only
  // to the soft expiry.
  if (!pairing_->active || now > pairing_->hard_expires_at_ms) {
    pairing_.reset();
    return std::nullopt;
  }
  if (now <= pairing_->expires_at_ms) return pairing_;
  bool live = false;
  {
    std::lock_guard rooms_lock(rooms_mutex_);
    auto it = rooms_.find(pairing_->room);
    if (it != rooms_.end()) {
      const PhoneDeviceStatus& s = it->second.status;
      // Past the soft expiry, a phone last seen 60,000 ms ago still keeps the session, and one
      // seen 60,001 ms ago does not.
      live = s.connected && s.last_seen_ms != 0 && ms_since(now, s.last_seen_ms) <= kPairingGraceMs;
    }
  }
  if (live) return pairing_;
  pairing_.reset();
  return std::nullopt;
}

std::vector<LanEndpoint> PhoneBridgeHub::endpoints_snapshot() {
  std::lock_guard lock(endpoints_mutex_);
  return endpoints_;
}

// The result tells whether the set of hosts differs; order, duplicates and labels do not count.
// The list is replaced in either case.
bool PhoneBridgeHub::update_endpoints(std::vector<LanEndpoint> endpoints) {
  auto host_set = [](const std::vector<LanEndpoint>& list) {
    std::vector<std::string_view> hosts;
    for (const LanEndpoint& e : list) hosts.push_back(e.host);
    std::ranges::sort(hosts);
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
  };
  std::lock_guard lock(endpoints_mutex_);
  // The sorted views point into both lists, so the comparison must be finished before the move
  // below.
  const bool changed = host_set(endpoints_) != host_set(endpoints);
  endpoints_ = std::move(endpoints);
  return changed;
}

// The caller holds the rooms lock. A new name in a full map evicts another room first, so
// references to other rooms must not be kept across this call.
RoomState& ensure_room_entry(RoomMap& rooms, std::string_view room) {
  std::string name(room);
  if (auto it = rooms.find(name); it != rooms.end()) return it->second;
  if (rooms.size() >= kMaxPhoneRooms) rooms.erase(eviction_victim(rooms));
  return rooms.try_emplace(name, name).first->second;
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

// Matches "usb_cam2" and "usb_cam2_left" but not "usb_cam20", because a longer name needs the
// underscore.
bool is_reserved_usb_cam_room(std::string_view room) {
  const std::string_view trimmed = trim_unicode(room);
  return trimmed == "usb_cam2" || trimmed.starts_with("usb_cam2_");
}

namespace {

// A trimmed non-empty room other than "desk-main": the request's own.
std::optional<std::string_view> named_room(std::string_view room) {
  const std::string_view trimmed = trim_unicode(room);
  if (trimmed.empty() || trimmed == kDeskMainRoom) return std::nullopt;
  return trimmed;
}

}  // namespace

// An explicit room wins, then the room of the active session, then "unpaired". A blank name and
// "desk-main" both count as not explicit.
std::string resolve_room_or_active(AppState& state, std::string_view room) {
  if (auto named = named_room(room)) return std::string(*named);
  if (state.phone_bridge) {
    if (auto session = state.phone_bridge->pairing_status()) return session->room;
  }
  return std::string(kUnpairedRoom);
}

std::string resolve_room_or_active(AppState& state, const HttpRequest& request,
                                   std::string_view room) {
  // The room attached to the request takes precedence over the active session, but not over a room
  // the caller named.
  if (request.pairing_room && !named_room(room)) return *request.pairing_room;
  return resolve_room_or_active(state, room);
}

std::pair<bool, std::optional<std::string>> live_phone_bridge_presence(AppState& state) {
  std::string room = "none";
  if (auto session = state.phone_bridge->pairing_status()) room = session->room;
  const PhoneDeviceStatus status = state.phone_bridge->get_status(room);
  std::optional<std::string> label;
  // The device name is preferred to the camera label, and if both are blank the label stays empty.
  // The views point into the local status, so the text is copied before returning.
  if (auto name = trim_unicode(status.device_name); !name.empty())
    label = std::string(name);
  else if (auto camera = trim_unicode(status.camera_label); !camera.empty())
    label = std::string(camera);
  return {status.connected, std::move(label)};
}

}  // namespace sorvik::lab
