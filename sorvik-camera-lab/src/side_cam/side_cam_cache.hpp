#pragma once
// The side camera's per-room state between frames, the study-mode words, the
// Cam 1 sheet hint pages pass in the query, the USB side camera's room names,
// and the side-camera evaluation.

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/strict_query.hpp"
#include "sorvik_cv/front_stereo.hpp"
#include "sorvik_cv/pose_tracker.hpp"
#include "sorvik_cv/side_cam_output.hpp"
#include "sorvik_cv/side_depth.hpp"

namespace sorvik::lab {

struct PeerAddress;
class PhoneBridgeHub;

inline constexpr std::size_t kMaxSideCamRooms = 32;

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
  std::uint8_t swap_streak = 0;
  std::uint64_t last_sample_event_at_ms = 0;
  std::uint64_t last_anomaly_frame_at_ms = 0;
  std::optional<bool> last_sample_touch;

  // Forgets the fingertip track and the frame it came from; calibration,
  // placement, study mode, hints and the last verdict stay.
  void reset_live_state();
};

// One mutex over every room's entry. Entries exist only for names the phone
// bridge accepts; past kMaxSideCamRooms the least recently used goes.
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
  // Test view: whether the room has an entry.
  bool contains(std::string_view room);
  std::size_t size();

 private:
  SideCamRuntimeCache* get_or_create_locked(std::string_view room);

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
  // Both of the above over a query that carries the Cam 1 keys (study_mode,
  // cam1_locked, cam1_h, cam1_conf, cam1_page_tag, cam1_w, cam1_h_px, cam1_label).
  template <typename Query>
  static Cam1SheetHint of_query(const Query& q);
  bool empty() const;
};

template <typename Query>
Cam1SheetHint Cam1SheetHint::of_query(const Query& q) {
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (text) return std::string_view(*text);
    return std::nullopt;
  };
  return from_query(q.study_mode, q.cam1_locked, view(q.cam1_h), q.cam1_conf, q.cam1_page_tag)
      .with_cam1_optics(q.cam1_w, q.cam1_h_px, view(q.cam1_label));
}

// The live route's query; every key optional, the second spellings are the
// same keys.
struct SideCamLiveQuery {
  std::optional<std::string> room;
  std::optional<double> max_z_mm;
  std::optional<std::string> study_mode;
  std::optional<std::uint8_t> cam1_locked;
  std::optional<double> cam1_conf;
  std::optional<std::uint16_t> cam1_page_tag;
  std::optional<std::string> cam1_h;
  std::optional<std::uint32_t> cam1_w;
  std::optional<std::uint32_t> cam1_h_px;
  std::optional<std::string> cam1_label;

  static constexpr auto query_fields() {
    using Q = SideCamLiveQuery;
    return std::tuple{query_field("room", &Q::room),
                      query_field("max_z_mm", &Q::max_z_mm),
                      query_field("study_mode", "studyMode", &Q::study_mode),
                      query_field("cam1_locked", "cam1Locked", &Q::cam1_locked),
                      query_field("cam1_conf", "cam1Conf", &Q::cam1_conf),
                      query_field("cam1_page_tag", "cam1PageTag", &Q::cam1_page_tag),
                      query_field("cam1_h", "cam1H", &Q::cam1_h),
                      query_field("cam1_w", "cam1W", &Q::cam1_w),
                      query_field("cam1_h_px", "cam1HPx", &Q::cam1_h_px),
                      query_field("cam1_label", "cam1Label", &Q::cam1_label)};
  }
  // The hint the query describes, as the live route builds it.
  Cam1SheetHint hint() const;
};

struct SideCamEval {
  sorvik_cv::SideCamEvalOutput side;
  std::optional<sorvik_cv::FrontStereoOutput> front;
};

// The side camera's verdict for this room. Without a side camera (and until
// the evaluation itself is built) the disconnected verdict.
SideCamEval eval_side_cam_3d(PhoneBridgeHub& phone_bridge, SideCamCache& cache,
                             std::string_view room,
                             std::optional<std::array<double, 2>> cam1_tip_mm, bool cam1_contact_ok,
                             bool cam1_hover_veto, double max_touch_height_mm,
                             const Cam1SheetHint& hint, bool final_sample);

}  // namespace sorvik::lab
