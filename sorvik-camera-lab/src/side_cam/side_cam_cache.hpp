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

#include "sorvik_cv/front_stereo.hpp"
#include "sorvik_cv/side_cam_output.hpp"

namespace sorvik::lab {

struct PeerAddress;
class PhoneBridgeHub;

inline constexpr std::size_t kMaxSideCamRooms = 32;

struct SideCamRuntimeCache {
  std::optional<std::string> session_id;
  std::uint64_t last_sample_event_at_ms = 0;
  std::uint64_t last_anomaly_frame_at_ms = 0;
  std::optional<bool> last_sample_touch;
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
  bool empty() const;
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
