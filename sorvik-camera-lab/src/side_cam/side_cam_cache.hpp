#pragma once
// The side camera's per-room state between frames, the study-mode words, the
// Cam 1 sheet hint pages pass in the query, the USB side camera's room names,
// and the side-camera evaluation.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/strict_query.hpp"
#include "side_cam/cam1_hint_query.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/front_stereo.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_cv/pose_tracker.hpp"
#include "sorvik_cv/side_cam_output.hpp"
#include "sorvik_cv/side_depth.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {

struct AppState;
struct PeerAddress;
struct HttpRequest;
class PhoneBridgeHub;

inline constexpr std::size_t kMaxSideCamRooms = 32;
// Rooms told they had a place that may be stored past the bound, when every
// entry has become a learner's since: places are not held for frames in
// flight, so without a limit each such round would grow the cache.
inline constexpr std::size_t kSideCamRoomsPastBound = 8;

// The last non-empty Cam 1 sheet hint a room was given.
struct StoredCam1Hint {
  bool has_homography = false;
  std::array<double, 9> homography{};  // meaningless unless use_homography
  std::uint64_t at_ms = 0;
  double confidence = 0;  // 0 unless use_homography
  bool use_homography = false;
  std::optional<std::uint16_t> page_tag;
};

// The last located Cam 2 sheet pose, in full-frame pixels.
struct Cam2SheetPose {
  std::uint64_t at_ms = 0;
  std::array<double, 9> homography{};
  std::optional<std::uint16_t> page_tag;
  double confidence = 0;
};

// One room's side-camera state between frames; times are wall-clock ms, 0
// meaning never.
struct SideCamRuntimeCache {
  sorvik_cv::SideDepthTracker tracker;
  sorvik_cv::PaperPoseTracker cam2_pose;
  sorvik_cv::FrontStereoTracker front_stereo;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cam1_optics;
  std::optional<std::array<std::array<double, 2>, 4>> cam1_sheet_corners;
  std::optional<std::array<double, 2>> cam1_tip;
  std::uint64_t cam1_tip_at_ms = 0;
  bool cam1_contact_ok = false;
  bool cam1_hover_veto = false;
  std::optional<StoredCam1Hint> cam1_hint;
  std::optional<sorvik_cv::SideCamEvalOutput> last_eval;
  std::optional<sorvik_cv::FrontStereoOutput> last_front_stereo;
  std::string cam1_label;
  std::string study_mode;  // "desk", "handheld", or empty until one is chosen
  std::optional<std::string> session_id;
  std::optional<Cam2SheetPose> cam2_sheet;
  std::uint64_t last_eval_at_ms = 0;
  std::uint64_t last_frame_at_ms = 0;
  // The newest frame arrival (PhoneBridgeHub::frame_arrival) whose verdict
  // was stored, or that a disconnect stood for; 0: none.
  std::uint64_t newest_arrival = 0;
  std::uint8_t swap_streak = 0;
  std::uint64_t last_sample_event_at_ms = 0;
  std::uint64_t last_anomaly_frame_at_ms = 0;
  std::optional<bool> last_sample_touch;

  // Calibration, a recording session or a chosen study mode: state that a
  // stranger's requests must never push out of the cache.
  bool holds_learner_state() const;
  // Forgets the fingertip track and the frame it came from; calibration,
  // placement, study mode, hints and the last verdict stay.
  void reset_live_state();
};

// One mutex over every room's entry. Entries exist only for names the phone
// bridge accepts; past kMaxSideCamRooms the least recently used entry that
// holds nothing of the learner's (calibration, session, study mode) goes, and
// when every entry holds something, no new room is stored. A room told it
// has a place (has_place_for) before its frame went to the helper keeps it
// (with_kept_entry_if): should every entry have become a learner's since, it
// is stored past the bound, by at most kSideCamRoomsPastBound entries (one
// past that is not stored, and its frame answered busy); the next new room's
// entry brings the cache back under the bound once an entry may go.
class SideCamCache {
 public:
  // Runs `fn(entry)` under the lock with the room's entry, created with its
  // defaults when missing; an invalid room name gets no entry and `fn` is
  // not called (returns false then).
  template <typename Fn>
  bool with_entry(std::string_view room, Fn&& fn) {
    std::lock_guard lock(mutex_);
    SideCamRuntimeCache* entry = get_or_create_locked(room);
    if (!entry) return false;
    std::forward<Fn>(fn)(*entry);
    return true;
  }
  // Runs `fn(entry)` under the lock when the room has an entry; never
  // creates one. False when there was none.
  template <typename Fn>
  bool with_existing_entry(std::string_view room, Fn&& fn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(room));
    if (it == entries_.end()) return false;
    std::forward<Fn>(fn)(it->second.first);
    return true;
  }
  // Runs `admit(entry)` under the lock with the room's entry, or null when
  // it has none; only when that answers true is the entry made if missing
  // and `fn(entry)` run, in the same hold of the lock. For a room that had
  // a place (has_place_for) when its frame's work began: its entry is made
  // even when none could be now, within kSideCamRoomsPastBound. A room with
  // no place, or an invalid name: neither runs. False when `fn` was not run.
  template <typename Admit, typename Fn>
  bool with_kept_entry_if(std::string_view room, Admit&& admit, Fn&& fn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(room));
    // `admit` commits what it is given: the place is settled before it runs.
    if (it == entries_.end() && !can_keep_locked(room)) return false;
    if (!std::forward<Admit>(admit)(it == entries_.end() ? nullptr : &it->second.first))
      return false;
    SideCamRuntimeCache* entry = get_or_create_locked(room, true);
    if (!entry) return false;
    std::forward<Fn>(fn)(*entry);
    return true;
  }
  // Whether the room has an entry or one could be made for it now.
  bool has_place_for(std::string_view room);
  // Runs `fn(room, entry)` for every entry under the lock; `fn` must be short.
  template <typename Fn>
  void for_each_entry(Fn&& fn) {
    std::lock_guard lock(mutex_);
    for (const auto& [room, slot] : entries_) fn(room, slot.first);
  }
  // Test view: whether the room has an entry.
  bool contains(std::string_view room);
  std::size_t size();

 private:
  // `past_bound`: made even when no entry may go for it.
  SideCamRuntimeCache* get_or_create_locked(std::string_view room, bool past_bound = false);
  // Whether a missing entry for the room could be made.
  bool can_add_locked(std::string_view room) const;
  // Whether a missing entry for a room that was told it had a place could
  // be made (get_or_create_locked with past_bound).
  bool can_keep_locked(std::string_view room) const;
  // The least recently used entry a learner has nothing in; rend() if none.
  std::list<std::string>::const_reverse_iterator victim_locked() const;

  std::mutex mutex_;
  std::list<std::string> recency_;  // most recent first
  std::unordered_map<std::string, std::pair<SideCamRuntimeCache, std::list<std::string>::iterator>>
      entries_;
};

// "desk"/"table" -> "desk"; "handheld"/"front_dual"/"show_and_talk" ->
// "handheld"; trimmed, ASCII case ignored; anything else none.
std::optional<std::string> normalize_study_mode(std::optional<std::string_view> word);

// The study mode in force for a request: the hint's word when it names one
// (stored in the entry when it differs), else the entry's stored mode,
// "desk" until "handheld" was chosen.
struct Cam1SheetHint;
std::string update_and_resolve_study_mode(SideCamRuntimeCache& entry, const Cam1SheetHint& hint);

// "usb", "phone", "iphone" or "phone_stereo", trimmed, ASCII case ignored.
bool is_explicit_distinct_cam2_source(std::optional<std::string_view> source);

// Copies a front-stereo verdict into the side verdict (handheld mode).
void apply_front_stereo_to_side_out(sorvik_cv::SideCamEvalOutput& side,
                                    const sorvik_cv::FrontStereoOutput& front,
                                    bool cam2_hand_visible);

// "usb_cam2" for a loopback peer, else "usb_cam2_lan_" and the address with
// every character but ASCII letters and digits as "_".
std::string resolve_usb_cam2_room(const PeerAddress& peer);

// The room a side-camera request names: a USB side camera's is always the
// requesting machine's own ("usb_cam2_lan_unknown" without a peer address),
// any other the named room or the active one.
std::string resolve_side_cam_request_room(AppState& state, std::string_view asked,
                                          const std::optional<PeerAddress>& peer);
// The same for a request, which keeps the room its pairing token was checked
// against in place of the active one (resolve_room_or_active).
std::string resolve_side_cam_request_room(AppState& state, const HttpRequest& request,
                                          std::string_view asked);
std::string usb_cam2_room_of(const std::optional<PeerAddress>& peer);

// The touch height limit a request asks for, kept in 4..60 mm; 6 when not
// asked (a NaN cannot be compared, so it counts as not asked).
inline constexpr double kDefaultMaxTouchHeightMm = 6;
inline constexpr double kMinMaxTouchHeightMm = 4;
inline constexpr double kMaxMaxTouchHeightMm = 60;
double side_cam_touch_limit_mm(const std::optional<double>& asked);

struct Cam1SheetHint {
  bool has_homography = false;
  std::array<double, 9> homography{};
  bool confidence_given = false;
  double confidence = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cam1_optics;
  std::optional<std::string> study_mode;
  std::optional<std::string> cam1_label;
  std::optional<std::uint16_t> page_tag;
  std::optional<bool> locked;

  static Cam1SheetHint from_query(std::optional<std::string> study_mode,
                                  std::optional<std::uint8_t> locked,
                                  std::optional<std::string_view> homography_text,
                                  std::optional<double> confidence,
                                  std::optional<std::uint16_t> page_tag);
  Cam1SheetHint with_cam1_optics(std::optional<std::uint32_t> width,
                                 std::optional<std::uint32_t> height,
                                 std::optional<std::string_view> label) const;
  bool empty() const;
};

// The live route's query; every key optional, the second spellings are the
// same keys.
struct SideCamLiveQuery : Cam1HintQuery {
  std::optional<std::string> room;
  std::optional<double> max_z_mm;

  static constexpr auto query_fields() {
    using Q = SideCamLiveQuery;
    return std::tuple_cat(
        std::tuple{query_field("room", &Q::room), query_field("max_z_mm", &Q::max_z_mm)},
        cam1_hint_fields<Q>());
  }
};

struct SideCamEval {
  sorvik_cv::SideCamEvalOutput side;
  std::optional<sorvik_cv::FrontStereoOutput> front;
  // The Cam 1 fingertip the evaluation used, possibly one remembered from
  // an earlier request.
  std::optional<std::array<double, 2>> cam1_tip;
};

// The side camera's verdict for the room's newest frame (at most 2,200 ms
// old); without one the disconnected verdict. Reuses the room's last verdict
// for the same frame or within 67 ms unless `force_fresh`. Takes the cache
// lock and the hub's lock itself, and the caller holds neither; only a
// commit's `store` takes the hub's lock inside the cache's.
// Blocking: hand tracking and image work run on the calling thread.
// Fails only busy or superseded (a decode or the helper's turn not free in
// time, no entry to be had for a new room, a newer frame of the stream in
// its place): the room's entry is then left as it was; a helper failure or
// an undecodable frame is a verdict.
// A frame judged before it is stored passes its `commit`.
struct FrameCommit {
  // PhoneBridgeHub::frame_arrival, taken as the frame arrived.
  std::uint64_t arrival = 0;
  // Makes the frame the room's, answering the time it was stored at, or
  // none when a later frame or a disconnect is the room's already. Called
  // under the cache lock with the verdict's updates to the room's entry, so
  // that both land or neither does.
  std::function<std::optional<std::uint64_t>()> store;
};
// With a commit, a frame older than the entry's newest is superseded before
// any of its work, and one that `store` refuses is superseded too; neither
// changes the entry.
Result<SideCamEval> eval_side_cam_3d(PhoneBridgeHub& phone_bridge, SideCamCache& cache,
                                     std::string_view room,
                                     std::optional<std::array<double, 2>> cam1_tip_mm,
                                     bool cam1_contact_ok, bool cam1_hover_veto,
                                     double max_touch_height_mm, const Cam1SheetHint& hint,
                                     bool force_fresh, const FrameCommit* commit = nullptr);
inline constexpr std::string_view kUsbFrameSupersededText =
    "USB Cam 2 frame superseded by a newer frame of its room";
// Every room's entry holds a learner's state, so a new room's verdict has
// nowhere to go.
inline constexpr std::string_view kSideCamRoomsFullText =
    "Too many side camera rooms are in use. Wait briefly and retry.";

// Lets go of the room's latest frame (every room's without one) once it is
// past the age at which the phone bridge gives it to no reader, and of the
// viewers' copies no viewer still needs (RoomState::release_stale_frames):
// its bytes need not wait for the room's next frame. The frame's time and
// the room's status, calibration and tracker stay.
void release_stale_side_cam_frames(PhoneBridgeHub& hub,
                                   std::optional<std::string_view> room = std::nullopt);

// The hand streams of a room's side camera: its frames ("side:<room>") and
// their warped sheet view ("side-warped:<room>"), each tracked on its own.
std::string side_cam_hand_stream(std::string_view room);
std::string side_cam_warped_hand_stream(std::string_view room);
// The room's side camera has gone: both its hand streams stop.
void end_side_cam_hand_streams(std::string_view room);

// The phone's tilt from its room status, as the depth tracker takes it:
// only from a connected room seen at most 12 s ago. An iOS phone without
// the "w3c-v2" convention reports gravity the other way round.
struct PhoneOrientation {
  std::optional<double> pitch_deg;
  std::optional<double> roll_deg;
  std::optional<std::array<double, 2>> gravity;
};
PhoneOrientation read_phone_orientation(PhoneBridgeHub& hub, std::string_view room,
                                        std::uint64_t now_ms);

// The largest size within max_side × max_side with the same aspect ratio
// (each side rounded, at least 1); the size itself when it fits.
std::pair<int, int> fit_within(int width, int height, int max_side);

// A Cam 2 frame as tag detection sees it: shrunk to fit 640 × 640, RGBA.
struct DetectionFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
DetectionFrame detection_frame(const sorvik_image::RgbImage& full);

// A Cam 2 page pose read from one frame at evaluation size.
struct Cam2Located {
  bool located = false;
  std::array<double, 9> homography{};  // valid when located
  std::optional<std::uint16_t> page_tag;
  double confidence = 0;
};

// Detects the tags of an RGBA frame and feeds them to the room's Cam 2 pose
// tracker (under the cache lock, created when missing); `tags_out` receives
// the tags when given.
Cam2Located locate_cam2_sheet(SideCamCache& cache, std::string_view room,
                              std::span<const std::uint8_t> rgba, int width, int height,
                              double dt_ms, std::vector<sorvik_cv::DetectedTag>* tags_out);

// A homography found on a shrunk frame, made to map onto the full frame:
// the first row scaled by the width ratio, the second by the height ratio.
std::array<double, 9> scale_sheet_homography(const std::array<double, 9>& h, double full_width,
                                             double full_height, double eval_width,
                                             double eval_height);

// What finds hands in a Cam 2 JPEG; the native helper's fast tracker unless
// a test sets one (an empty function restores it). A busy or superseded
// failure stops the evaluation; any other is no hands.
using SideCamHandTracker = std::function<sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>>(
    std::span<const std::uint8_t> jpeg)>;
void set_side_cam_hand_tracker_for_test(SideCamHandTracker tracker);
// Called on the evaluating thread just before a frame's scoring rooms are
// taken (an empty function: none).
void set_side_cam_before_rooms_hook_for_test(std::function<void()> hook);
// How long a frame's step waits for its views' scoring rooms; zero: a camera
// frame's wait. A test holds a frame in that wait this way, however slow the
// machine.
void set_side_cam_rooms_wait_for_test(std::chrono::milliseconds wait);
// How long a frame's views wait for their daemon's turn; zero: the helper's
// default turn wait.
void set_side_cam_turn_wait_for_test(std::chrono::milliseconds wait);

}  // namespace sorvik::lab
