// The side-camera evaluation: the room's newest Cam 2 frame, its phone's
// tilt, the Cam 1 hint and fingertip, turned into the side verdict. The cache
// lock and the hub's lock are each taken for short sections, never across
// image work, and together only where a frame judged before it is stored
// becomes the room's (the cache's first).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <utility>

#include "apple_vision/sheet_warp.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"

namespace sorvik::lab {
namespace {

using sorvik_cv::FrontStereoOutput;
using sorvik_cv::Homography;
using sorvik_cv::SideCamEvalOutput;
using Corners = std::array<std::array<double, 2>, 4>;

constexpr double kMinTouchHeightMm = 4;
constexpr double kMaxTouchHeightMm = 60;
constexpr std::uint64_t kOrientationFreshMs = 12'000;
constexpr double kMinGravityLength = 1e-4;
constexpr std::uint64_t kHintReuseMs = 800;
constexpr std::uint64_t kTipReuseMs = 650;
constexpr double kMaxHeightChangeMm = 0.25;
// The reuse windows are measured from the start of the last full evaluation and compared with a
// strict greater-than. With a new frame and no tip or hint, a request 67 ms later still gets the
// stored verdict, while one 68 ms later is evaluated.
constexpr std::uint64_t kReuseWindowMs = 67;
constexpr std::uint64_t kOwnTipRefreshMs = 89;
constexpr std::uint64_t kHandheldRefreshMs = 119;
constexpr int kEvalMaxSide = 640;
constexpr double kSheetMovePx = 14;
// Left, top, width and height in sheet millimetres. It spans x from -55 to 203 and y from -25 to
// 310, so the 148 by 210 sheet keeps 55 mm on either side, 25 mm above and 100 mm below. The view
// is 320 by 416 pixels, nearly the same aspect, so a millimetre is about 1.24 pixels both ways.
constexpr PlaneRegion kWarpRegion{-55, -25, 258, 335};
constexpr std::uint32_t kWarpWidth = 320;
constexpr std::uint32_t kWarpHeight = 416;
constexpr double kDefaultCam1Confidence = 0.85;
constexpr double kA4Scale = 210.0 / 148.0;
constexpr std::uint32_t kMinValidSide = 16;

// Guards the two std::function overrides, which are not atomic. The two waits are atomics and are
// read without it.
std::mutex test_seams_mutex;
SideCamHandTracker hand_tracker_override;

std::function<void()> before_rooms_hook_override;
// Zero means unset: rooms_wait then falls back to the decode wait, and turn_deadline does the same
// with its own default for the other wait.
std::atomic<std::chrono::milliseconds::rep> rooms_wait_for_test{0};

std::atomic<std::chrono::milliseconds::rep> turn_wait_for_test{0};

std::chrono::milliseconds rooms_wait() {
  const auto wait = std::chrono::milliseconds(rooms_wait_for_test.load());
  return wait.count() > 0 ? wait : sorvik_image::kFrameDecodeWait;
}

sorvik::Deadline turn_deadline() {
  const auto wait = std::chrono::milliseconds(turn_wait_for_test.load());
  return wait.count() > 0 ? sorvik::deadline_in(wait)
                          : sorvik_apple_vision::default_turn_deadline();
}

std::function<void()> before_rooms_hook() {
  std::lock_guard lock(test_seams_mutex);
  return before_rooms_hook_override;
}

using Hands = std::vector<sorvik_cv::ScoredHandTouch>;

// The frame made the room's, unless the room's entry (null: none yet) or the
// hub holds a later one already: the time the hub stored it at.
std::optional<std::uint64_t> commit_frame(const FrameCommit& commit,
                                          const SideCamRuntimeCache* entry) {
  // Strictly later, so a frame with the same arrival as the room's newest may still be stored:
  // with newest 7, arrival 7 goes on to the hub and arrival 6 does not. The hub has its own say in
  // store(), and an empty result from either means superseded.
  if (entry && entry->newest_arrival > commit.arrival) return std::nullopt;
  return commit.store();
}

// A view's hands: a helper that failed for any reason but a busy or
// superseded frame found none.
Result<Hands> hands_of(Result<Hands> found) {
  // Must come before the empty-list fallback. Otherwise a busy or superseded reply would pass for
  // a view without hands, and the verdict would be stored on that basis.
  SORVIK_PASS_ON_NOT_A_VERDICT(found);
  if (!found) return Hands{};
  return found;
}

// The hands of the frame and of its warped sheet view (when the sheet was
// located), each in its own stream. Both views go to the helper on one
// turn, so that a frame told busy or superseded sent neither.
struct ViewHands {
  Hands frame;
  std::optional<Hands> warped;
};
Result<ViewHands> track_views(std::span<const std::uint8_t> jpeg,
                              const std::optional<std::vector<std::uint8_t>>& warped,
                              std::string_view room, std::uint64_t arrival,
                              sorvik_image::DecodeBudget::Hold frame_room,
                              sorvik_image::DecodeBudget::Hold warped_room) {
  SideCamHandTracker tracker;
  {
    // The override is copied out so that the tracker runs without the mutex. Called under it, a
    // tracker that set an override itself would deadlock.
    std::lock_guard lock(test_seams_mutex);
    tracker = hand_tracker_override;
  }
  ViewHands out;
  if (tracker) {
    if (warped) {
      auto found = hands_of(tracker(*warped));
      if (!found) return fail(std::move(found).error());
      out.warped = std::move(*found);
    }
    auto found = hands_of(tracker(jpeg));
    if (!found) return fail(std::move(found).error());
    out.frame = std::move(*found);
    return out;
  }
  const std::string frame_stream = side_cam_hand_stream(room);
  const std::string warped_stream = side_cam_warped_hand_stream(room);
  std::vector<sorvik_apple_vision::HandView> views;
  // The frame goes first and the warped view second, because the replies are read back by
  // position: front() is the frame's, back() the warped view's. With a single view both name the
  // same element, which is why back() is read only when there is a warped image.
  views.push_back({.image = jpeg, .stream = frame_stream, .gray_room = std::move(frame_room)});
  if (warped)
    views.push_back(
        {.image = *warped, .stream = warped_stream, .gray_room = std::move(warped_room)});
  auto replies = sorvik_apple_vision::track_hand_views_fast(views, turn_deadline(), arrival);
  if (!replies) return fail(std::move(replies).error());
  std::vector<Hands> found;
  // One busy or superseded view fails the pair, so a verdict is not built from half of the views.
  // A view that failed otherwise just counts as having no hands.
  for (auto& reply : *replies) {
    auto hands = hands_of(reply ? Result<Hands>(std::move(reply->hands))
                                : Result<Hands>(fail(std::move(reply).error())));
    if (!hands) return fail(std::move(hands).error());
    found.push_back(std::move(*hands));
  }
  out.frame = std::move(found.front());
  if (warped) out.warped = std::move(found.back());
  return out;
}

bool is_page_tag(std::uint16_t id) {
  return id == 4 || id == 5 || (id >= 16 && id <= 23) || (id >= 29 && id <= 31) ||
         (id >= 34 && id <= 45);
}

std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) {
  return ms_since(now, then);
}

// A last evaluation time of 0 stands for no earlier one and gives a nominal 80 ms. Other gaps are
// held to 16 to 400 ms, so two requests 5 ms apart give 16 and a pause of 2 seconds gives 400.
double time_step_ms(std::uint64_t now, std::uint64_t last_eval_at_ms) {
  if (last_eval_at_ms == 0) return 80;
  return static_cast<double>(std::clamp<std::uint64_t>(age_ms(now, last_eval_at_ms), 16, 400));
}

// Projects the corners of the 148 by 210 mm sheet in a fixed order, so two results can be compared
// corner by corner. A corner whose divisor is almost zero becomes (0, 0) and still counts. A NaN
// or infinite coordinate voids the whole result.
std::optional<Corners> project_sheet_corners(const Homography& h) {
  constexpr std::array<std::array<double, 2>, 4> kSheet{{{0, 0}, {148, 0}, {148, 210}, {0, 210}}};
  Corners out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const double x = kSheet[i][0], y = kSheet[i][1];
    const double w = h[6] * x + h[7] * y + h[8];
    if (std::abs(w) < 1e-9) {
      out[i] = {0, 0};
    } else {
      out[i] = {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
    }
    if (!std::isfinite(out[i][0]) || !std::isfinite(out[i][1])) return std::nullopt;
  }
  return out;
}

// An average, so one jittering corner does not count as a move. One corner off by 40 pixels gives
// 10, below the limit of 14, while a shift of all four by 15 pixels gives 15 and passes it.
double mean_corner_distance(const Corners& a, const Corners& b) {
  double sum = 0;
  for (std::size_t i = 0; i < 4; ++i) sum += std::hypot(a[i][0] - b[i][0], a[i][1] - b[i][1]);
  return sum / 4;
}

std::optional<double> finite(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// The Cam 1 hint in force for this request.
struct Cam1InForce {
  bool usable = false;  // usable and parsed
  Homography homography{};
  std::optional<std::uint16_t> page_tag;
  double confidence = 0;
};

// Settles which Cam 1 hint applies and writes to the entry as it does so. A hint with content
// replaces the stored one whole; an empty one borrows the stored hint for up to 800 ms. Borrowing
// does not renew at_ms, so a run of empty hints runs out 800 ms after the last real one.
Cam1InForce hint_in_force(SideCamRuntimeCache& entry, const Cam1SheetHint& hint, bool hint_empty,
                          std::uint64_t now) {
  Cam1InForce out;
  if (hint_empty) {
    if (entry.cam1_hint && age_ms(now, entry.cam1_hint->at_ms) <= kHintReuseMs) {
      const StoredCam1Hint& s = *entry.cam1_hint;
      out.usable = s.use_homography && s.has_homography;
      out.homography = s.homography;
      out.page_tag = s.page_tag;
      out.confidence = s.confidence;
    }
    return out;
  }
  // An explicit lock flag outranks the presence of a homography. Locked false with a homography is
  // stored as unusable, without tag or confidence, and so also ends the borrowing of an earlier
  // good hint. Locked true without a homography keeps its tag and confidence but is still not
  // usable.
  const bool use = hint.locked ? *hint.locked : hint.has_homography;
  StoredCam1Hint stored;
  stored.at_ms = now;
  stored.use_homography = use;
  if (use) {
    stored.has_homography = hint.has_homography;
    stored.homography = hint.homography;
    stored.page_tag = hint.page_tag;
    stored.confidence = hint.confidence_given ? hint.confidence : kDefaultCam1Confidence;
  }
  entry.cam1_hint = stored;
  out.usable = stored.use_homography && stored.has_homography;
  out.homography = stored.homography;
  out.page_tag = stored.page_tag;
  out.confidence = stored.confidence;
  return out;
}

struct Cam1Tip {
  std::optional<sorvik_cv::Point2> tip;
  bool contact_ok = false;
  bool hover_veto = false;
};

// The caller's fingertip and flags are stored; without them a stored tip at
// most 650 ms old stands in.
Cam1Tip choose_cam1_tip(SideCamRuntimeCache& entry, const std::optional<std::array<double, 2>>& tip,
                        bool contact_ok, bool hover_veto, std::uint64_t now) {
  // Any one of the three counts as a fresh report and overwrites all of the stored values. A
  // contact flag without a tip therefore clears the stored tip, and a following request that
  // brings nothing finds none to reuse. Reading a stored tip does not renew its age.
  if (tip || contact_ok || hover_veto) {
    entry.cam1_tip = tip;
    entry.cam1_contact_ok = contact_ok;
    entry.cam1_hover_veto = hover_veto;
    entry.cam1_tip_at_ms = now;
  } else if (entry.cam1_tip && age_ms(now, entry.cam1_tip_at_ms) <= kTipReuseMs) {
    return {sorvik_cv::Point2{(*entry.cam1_tip)[0], (*entry.cam1_tip)[1]}, entry.cam1_contact_ok,
            entry.cam1_hover_veto};
  } else {
    return {};
  }
  Cam1Tip out{std::nullopt, contact_ok, hover_veto};
  if (tip) out.tip = sorvik_cv::Point2{(*tip)[0], (*tip)[1]};
  return out;
}

std::optional<std::array<double, 2>> as_pair(const std::optional<sorvik_cv::Point2>& p) {
  if (!p) return std::nullopt;
  return std::array<double, 2>{p->x, p->y};
}

// Fills in the Cam 1 half only. The branch without a frame evaluates it like this, and the full
// evaluation adds the Cam 2 fields afterwards.
sorvik_cv::FrontStereoInput front_input(const Cam1InForce& cam1, const Cam1Tip& tip,
                                        double max_touch_mm, double dt_ms) {
  sorvik_cv::FrontStereoInput in;
  if (cam1.usable) in.cam1_homography = cam1.homography;
  in.cam1_locked = cam1.usable;
  in.cam1_page_tag_id = cam1.page_tag;
  in.cam1_tip_mm = tip.tip;
  in.cam1_quality = cam1.confidence;
  in.touch_threshold_mm = max_touch_mm;
  in.dt_ms = dt_ms;
  return in;
}

// The frame's pixels at evaluation size, and the full-size RGB for the warp.
struct DecodedFrame {
  // Holds its share of the decode budget for as long as it is kept, so the evaluation empties it
  // once the warp is made.
  sorvik_image::Budgeted<sorvik_image::RgbImage> full;
  int width = 0;  // evaluated size
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> grey;
};

// None for a frame that cannot be decoded; busy when the decode found no room.
Result<std::optional<DecodedFrame>> decode_frame(std::span<const std::uint8_t> jpeg) {
  auto rgb = sorvik_image::decode_within_budget(
      jpeg, sorvik_image::decode_rgb, sorvik::deadline_in(sorvik_image::kFrameDecodeWait));
  SORVIK_PASS_ON_NOT_A_VERDICT(rgb);
  // A broken image is not an error here: the evaluation runs on without pixels and ends in a
  // stored disconnected verdict. Only the failures passed on just above stop the request.
  if (!rgb || rgb->width <= 0 || rgb->height <= 0) return std::optional<DecodedFrame>();
  DecodedFrame f;
  f.full = std::move(*rgb);
  DetectionFrame shrunk = detection_frame(f.full);
  f.width = shrunk.width;
  f.height = shrunk.height;
  f.rgba = std::move(shrunk.rgba);
  const std::size_t n = f.rgba.size() / 4;
  f.grey.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = f.rgba.data() + i * 4;
    // The weights add up to 256, so the shift by 8 is an exact division and white stays at 255.
    // Pure red gives 77 * 255 = 19635, which shifts down to 76.
    f.grey[i] = static_cast<std::uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
  }
  return std::optional<DecodedFrame>(std::move(f));
}

// What a request stores of its own in the room's entry before its frame is
// evaluated: put back while the evaluation runs, so that one ending busy or
// superseded leaves the entry as it was, and stored again with its verdict.
struct RequestInputs {
  std::string study_mode;
  std::optional<StoredCam1Hint> cam1_hint;
  std::optional<std::array<double, 2>> cam1_tip;
  std::uint64_t cam1_tip_at_ms = 0;
  bool cam1_contact_ok = false;
  bool cam1_hover_veto = false;

  // Has to be taken before the mode, hint and tip helpers run, since they write straight into the
  // entry.
  static RequestInputs of(const SideCamRuntimeCache& e) {
    return {e.study_mode,     e.cam1_hint,       e.cam1_tip,
            e.cam1_tip_at_ms, e.cam1_contact_ok, e.cam1_hover_veto};
  }
  // Callable only on an rvalue because it moves the study mode out, so a snapshot serves for one
  // restore. The room's newest arrival is not among the restored fields.
  void restore(SideCamRuntimeCache& e) && {
    e.study_mode = std::move(study_mode);
    e.cam1_hint = cam1_hint;
    e.cam1_tip = cam1_tip;
    e.cam1_tip_at_ms = cam1_tip_at_ms;
    e.cam1_contact_ok = cam1_contact_ok;
    e.cam1_hover_veto = cam1_hover_veto;
  }
};

// The tag and confidence are copied even when the pose is not located, so a caller may know which
// sheet is in view without having a homography. Test located before using the homography.
Cam2Located located_from(const sorvik_cv::PaperPoseUpdate& update) {
  Cam2Located pose;
  pose.page_tag = update.page.page_tag_id;
  pose.confidence = update.confidence;
  if (update.page.locked && update.page.h_mm_to_cam) {
    pose.homography = *update.page.h_mm_to_cam;
    pose.located = true;
  }
  return pose;
}

std::vector<sorvik_cv::DetectedTag> detect_cam2_tags(std::span<const std::uint8_t> rgba, int width,
                                                     int height) {
  return sorvik_cv::detect_april_tags(rgba, static_cast<std::size_t>(width),
                                      static_cast<std::size_t>(height), sorvik_cv::DetectOptions{});
}

}  // namespace

std::string side_cam_hand_stream(std::string_view room) {
  return "side:" + std::string(room);
}

std::string side_cam_warped_hand_stream(std::string_view room) {
  return "side-warped:" + std::string(room);
}

// Without a room it goes through all of them. A named room is looked up with find, so an unknown
// name does not create one.
void release_stale_side_cam_frames(PhoneBridgeHub& hub, std::optional<std::string_view> room) {
  const std::uint64_t now = hub.now_ms();
  hub.with_rooms([&](RoomMap& rooms) {
    if (!room) {
      for (auto& [name, state] : rooms) state.release_stale_frames(now);
    } else if (auto it = rooms.find(std::string(*room)); it != rooms.end()) {
      it->second.release_stale_frames(now);
    }
  });
}

void end_side_cam_hand_streams(std::string_view room) {
  sorvik_apple_vision::end_hand_stream(side_cam_hand_stream(room));
  sorvik_apple_vision::end_hand_stream(side_cam_warped_hand_stream(room));
}

// Reads the phone's tilt under the hub's lock and returns it by value. A phone that is
// disconnected, was never seen or has been silent for more than 12 seconds yields an orientation
// with nothing filled in, and non-finite readings are dropped one by one.
PhoneOrientation read_phone_orientation(PhoneBridgeHub& hub, std::string_view room,
                                        std::uint64_t now) {
  return hub.with_rooms([&](RoomMap& rooms) {
    PhoneOrientation o;
    auto it = rooms.find(std::string(room));
    if (it == rooms.end()) return o;
    const PhoneDeviceStatus& s = it->second.status;
    if (!s.connected || s.last_seen_ms == 0 || age_ms(now, s.last_seen_ms) > kOrientationFreshMs)
      return o;
    const PhoneLidarTelemetry& l = s.lidar;
    o.pitch_deg = finite(l.pitch_deg);
    // An iOS phone that does not declare the w3c-v2 convention has its gravity sign reversed here,
    // so both the vector and the roll must be turned by half a circle. Another phone's values pass
    // through unchanged.
    const bool flip = iequals_ascii(s.os_hint, "ios") &&
                      (!l.gravity_convention || *l.gravity_convention != "w3c-v2");
    const auto gx = finite(l.gravity_down_x), gy = finite(l.gravity_down_y);
    const auto roll = finite(l.roll_deg);
    // A vector shorter than this has no usable direction in the screen plane, so the reported roll
    // is used alone and gravity stays unset.
    if (gx && gy && std::hypot(*gx, *gy) >= kMinGravityLength) {
      if (flip) {
        o.gravity = std::array<double, 2>{-*gx, -*gy};
        // Roll is recomputed from the turned vector so that the two agree. A reading of (-0.5,
        // -0.5) becomes gravity (0.5, 0.5) and a roll of 45 degrees.
        o.roll_deg = round_half_away(std::atan2(-*gx, -*gy) * 180 / std::numbers::pi, 1);
      } else {
        o.gravity = std::array<double, 2>{*gx, *gy};
        o.roll_deg = roll;
      }
    } else if (roll) {
      if (flip) {
        // Half a turn, brought back to at most 180: a roll of 30 becomes 210 and then -150, and
        // -170 becomes 10.
        double r = *roll + 180;
        if (r > 180) r -= 360;
        o.roll_deg = round_half_away(r, 1);
      } else {
        o.roll_deg = roll;
      }
    }
    return o;
  });
}

// Shrinks to fit and never enlarges. 1920 by 1080 with a limit of 640 gives 640 by 360. The floor
// of 1 matters for extreme shapes: 4000 by 3 scales to 640 by 0.48, which would round to a height
// of 0.
std::pair<int, int> fit_within(int width, int height, int max_side) {
  if (width <= max_side && height <= max_side) return {width, height};
  const double scale =
      std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

DetectionFrame detection_frame(const sorvik_image::RgbImage& full) {
  const auto [w, h] = fit_within(full.width, full.height, kEvalMaxSide);
  // Declared outside the branch because pixels may point into it until the copy below is done.
  // When no shrinking is needed, pixels reads the full image directly.
  std::vector<std::uint8_t> shrunk;
  std::span<const std::uint8_t> pixels = full.pixels;
  if (w != full.width || h != full.height) {
    shrunk = sorvik_image::resize_triangle(full.pixels, full.width, full.height, 3, w, h);
    pixels = shrunk;
  }
  DetectionFrame out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0, n = out.rgba.size() / 4; i < n; ++i) {
    std::copy_n(pixels.data() + i * 3, 3, out.rgba.data() + i * 4);
    out.rgba[i * 4 + 3] = 255;
  }
  return out;
}

// Setting an empty tracker brings the real helper back, since track_views tests the copy before
// calling it.
void set_side_cam_hand_tracker_for_test(SideCamHandTracker tracker) {
  std::lock_guard lock(test_seams_mutex);
  hand_tracker_override = std::move(tracker);
}

void set_side_cam_before_rooms_hook_for_test(std::function<void()> hook) {
  std::lock_guard lock(test_seams_mutex);
  before_rooms_hook_override = std::move(hook);
}

void set_side_cam_rooms_wait_for_test(std::chrono::milliseconds wait) {
  rooms_wait_for_test = wait.count();
}

void set_side_cam_turn_wait_for_test(std::chrono::milliseconds wait) {
  turn_wait_for_test = wait.count();
}

// Moves a homography from the evaluated frame to the full one by scaling its x and y rows. The
// third row is the shared divisor and must stay as it is. From 640 by 360 to 1920 by 1080, a point
// at (100, 50) lands on (300, 150). The floor of 1 avoids dividing by zero.
Homography scale_sheet_homography(const Homography& h, double full_width, double full_height,
                                  double eval_width, double eval_height) {
  Homography out = h;
  const double sx = full_width / std::max(eval_width, 1.0);
  const double sy = full_height / std::max(eval_height, 1.0);
  for (int i = 0; i < 3; ++i) {
    out[static_cast<std::size_t>(i)] *= sx;
    out[static_cast<std::size_t>(3 + i)] *= sy;
  }
  return out;
}

// Detects tags outside the cache lock and takes it only to feed the room's own pose tracker. Each
// call advances that tracker by one frame at once, unlike the evaluation below, which tries the
// frame on a copy first.
Cam2Located locate_cam2_sheet(SideCamCache& cache, std::string_view room,
                              std::span<const std::uint8_t> rgba, int width, int height,
                              double dt_ms, std::vector<sorvik_cv::DetectedTag>* tags_out) {
  std::vector<sorvik_cv::DetectedTag> tags = detect_cam2_tags(rgba, width, height);
  Cam2Located pose;
  cache.with_entry(room, [&](SideCamRuntimeCache& entry) {
    pose = located_from(
        entry.cam2_pose.update_with_frame(tags, sorvik_cv::a5_sheet_spec(), dt_ms, width, height));
  });
  // Moved out last, because the tracker update above still reads the tags.
  if (tags_out) *tags_out = std::move(tags);
  return pose;
}

// Answers in one of three ways: a disconnected verdict when the room has no frame, the stored
// verdict when it is recent enough, or a full evaluation. The full one decides under the cache
// lock, does the image work without it, then takes it again to store. The entry may change between
// the two, so what depends on the newest frame is checked both times. Busy and superseded come
// back as errors.
Result<SideCamEval> eval_side_cam_3d(PhoneBridgeHub& hub, SideCamCache& cache,
                                     std::string_view room,
                                     std::optional<std::array<double, 2>> cam1_tip_mm,
                                     bool cam1_contact_ok, bool cam1_hover_veto,
                                     double max_touch_height_mm, const Cam1SheetHint& hint,
                                     bool force_fresh, const FrameCommit* commit) {
  // NaN needs its own case because clamp compares with less-than and would hand NaN back. Other
  // values are held to 4 to 60 mm, so 100 becomes 60.
  const double max_mm = std::isnan(max_touch_height_mm)
                            ? kMinTouchHeightMm
                            : std::clamp(max_touch_height_mm, kMinTouchHeightMm, kMaxTouchHeightMm);
  const std::uint64_t now = hub.now_ms();
  const bool hint_empty = hint.empty();
  auto frame = hub.latest_frame_jpeg(room);

  if (!frame || !frame->second) {
    release_stale_side_cam_frames(hub, room);
    SideCamEval out{SideCamEvalOutput::disconnected(max_mm), std::nullopt, std::nullopt};
    cache.with_entry(room, [&](SideCamRuntimeCache& entry) {
      entry.reset_live_state();
      const std::string mode = update_and_resolve_study_mode(entry, hint);
      const Cam1InForce cam1 = hint_in_force(entry, hint, hint_empty, now);
      const Cam1Tip tip =
          choose_cam1_tip(entry, cam1_tip_mm, cam1_contact_ok, cam1_hover_veto, now);
      out.cam1_tip = as_pair(tip.tip);
      // Handheld mode still gets a front stereo result from Cam 1 alone. The time step has to be
      // read before last_eval_at_ms is overwritten below.
      if (mode == "handheld") {
        const FrontStereoOutput front = entry.front_stereo.evaluate(
            front_input(cam1, tip, max_mm, time_step_ms(now, entry.last_eval_at_ms)));
        apply_front_stereo_to_side_out(out.side, front, false);
        out.front = front;
        entry.last_front_stereo = front;
      } else {
        entry.last_front_stereo.reset();
      }
      entry.last_eval = out.side;
      entry.last_eval_at_ms = now;
    });
    return out;
  }

  const std::uint64_t frame_at = frame->first;
  const SharedJpeg jpeg = frame->second;
  const PhoneOrientation orientation = read_phone_orientation(hub, room, now);

  // Bookkeeping and the reuse decision. A room without an entry gets one
  // only with its verdict: a step that must wait takes no room's place.
  std::string mode;
  Cam1InForce cam1;
  std::optional<SideCamEval> reused;
  bool superseded = false;
  std::uint64_t last_eval_at = 0;
  // Runs under the cache lock and reports through the captured variables. It sets superseded, or
  // fills reused, or leaves both alone, which means a full evaluation. In that last case mode,
  // cam1 and last_eval_at are carried on to it.
  auto decide = [&](SideCamRuntimeCache& entry) {
    // Nothing of a frame older than the room's newest is worth its work: its
    // hands would step the helper's tracks back.
    if (commit && entry.newest_arrival > commit->arrival) {
      superseded = true;
      return;
    }
    RequestInputs before = RequestInputs::of(entry);
    const std::string stored_mode = entry.study_mode == "handheld" ? "handheld" : "desk";
    mode = update_and_resolve_study_mode(entry, hint);
    // Copied before hint_in_force replaces it, since the reuse test below compares usability
    // before and after this request.
    const std::optional<StoredCam1Hint> hint_before = entry.cam1_hint;
    cam1 = hint_in_force(entry, hint, hint_empty, now);
    bool sheet_moved = false;
    // Only compares. The recorded corners are left alone here, so that the storing step sees the
    // same move and can void the calibration.
    if (mode == "desk" && cam1.usable && entry.cam1_sheet_corners) {
      if (auto corners = project_sheet_corners(cam1.homography))
        sheet_moved = mean_corner_distance(*corners, *entry.cam1_sheet_corners) > kSheetMovePx;
    }
    const Cam1Tip tip = choose_cam1_tip(entry, cam1_tip_mm, cam1_contact_ok, cam1_hover_veto, now);
    const bool handheld = mode == "handheld";
    const std::optional<SideCamEvalOutput>& last = entry.last_eval;
    const bool usable_before =
        hint_before && hint_before->use_homography && hint_before->has_homography;
    // Reasons that rule out the stored verdict whatever its age: it is missing or inactive, or was
    // made for another mode, touch height, sheet position or page tag. The test for a missing
    // verdict must stay ahead of those that read through last.
    const bool fresh_needed =
        force_fresh || sheet_moved || !last ||
        std::abs(last->max_touch_height_mm - max_mm) > kMaxHeightChangeMm || !last->active ||
        mode != stored_mode || (handheld && !entry.last_front_stereo) ||
        (handheld && !hint_empty && (!hint_before || usable_before != cam1.usable)) ||
        (hint.page_tag && last->cam1_page_tag_id != hint.page_tag);
    last_eval_at = entry.last_eval_at_ms;
    const std::uint64_t since = age_ms(now, entry.last_eval_at_ms);
    // Reasons that depend on age. The same frame in desk mode without a caller's tip is reused
    // however old the verdict is. A new frame forces work after 67 ms, a caller's tip after 89 ms,
    // and a handheld hint after 119 ms, the last two even when the frame is unchanged.
    if (fresh_needed || (frame_at != entry.last_frame_at_ms && since > kReuseWindowMs) ||
        (handheld && !hint_empty && since > kHandheldRefreshMs) ||
        (cam1_tip_mm && since > kOwnTipRefreshMs)) {
      std::move(before).restore(entry);
      return;
    }
    // The reused verdict's frame becomes the room's with the request's own
    // updates, or neither does.
    if (commit) {
      if (!commit_frame(*commit, &entry)) {
        std::move(before).restore(entry);
        superseded = true;
        return;
      }
      // Set only after the store succeeded. The times of the last evaluation and its frame stay as
      // they are on reuse, so a steady flow of requests with new frames cannot put off the next
      // full evaluation.
      entry.newest_arrival = commit->arrival;
    }
    // The verdict is the stored one, but the tip is the one chosen for this request.
    SideCamEval copy{*last, std::nullopt, as_pair(tip.tip)};
    if (handheld) copy.front = entry.last_front_stereo;
    reused = std::move(copy);
  };
  if (!cache.with_existing_entry(room, decide)) {
    // Told before any view goes to the helper, whose tracks follow each
    // frame they are sent: the verdict's place is kept from here on.
    if (!cache.has_place_for(room)) return fail_busy(std::string(kSideCamRoomsFullText));
    // A blank entry has no stored verdict, so decide takes the full-evaluation way. It is run for
    // the mode and Cam 1 values it sets, and the entry is then thrown away.
    SideCamRuntimeCache blank;
    decide(blank);
  }
  if (superseded) return fail_superseded(std::string(kUsbFrameSupersededText));
  if (reused) return std::move(*reused);
  const std::uint64_t arrival = commit ? commit->arrival : 0;

  // Full evaluation, image work outside every lock.
  // Until the verdict is stored, nothing of the room's entry changes: the
  // Cam 2 pose tracker is tried on a copy and fed the frame with the verdict.
  // The helper's track of a stream follows every frame it is sent, so each
  // step that may still have to wait comes before the frame's own hands.
  const double dt_ms = time_step_ms(now, last_eval_at);
  auto decoding = decode_frame(*jpeg);
  if (!decoding) return fail(std::move(decoding).error());
  std::optional<DecodedFrame>& decoded = *decoding;
  std::vector<sorvik_cv::DetectedTag> tags;
  std::optional<std::uint16_t> cam2_page_tag;
  std::optional<Homography> cam2_h;       // sheet mm to full-frame pixels
  std::optional<Homography> cam2_h_eval;  // the same for the evaluated frame
  double pose_confidence = 0;
  std::optional<std::uint16_t> cam2_pose_tag;
  std::optional<sorvik_cv::Point2> cam2_tip;
  std::optional<std::vector<std::uint8_t>> warped;  // the sheet's view, when located
  std::uint32_t full_w = 0, full_h = 0, eval_w = 0, eval_h = 0;
  if (decoded) {
    full_w = static_cast<std::uint32_t>(decoded->full.width);
    full_h = static_cast<std::uint32_t>(decoded->full.height);
    eval_w = static_cast<std::uint32_t>(decoded->width);
    eval_h = static_cast<std::uint32_t>(decoded->height);
    tags = detect_cam2_tags(decoded->rgba, decoded->width, decoded->height);
    // For a room without an entry this stays a new tracker, matching the state in which its entry
    // would start.
    sorvik_cv::PaperPoseTracker trial;
    cache.with_existing_entry(room, [&](SideCamRuntimeCache& entry) { trial = entry.cam2_pose; });
    const Cam2Located pose = located_from(trial.update_with_frame(
        tags, sorvik_cv::a5_sheet_spec(), dt_ms, decoded->width, decoded->height));
    pose_confidence = pose.confidence;
    cam2_pose_tag = pose.page_tag;
    cam2_page_tag = pose.page_tag;
    // Falls back to the first page tag in detection order when the tracker names none.
    // cam2_pose_tag is not given this guess, so a stored sheet pose carries only the tracker's own
    // tag.
    if (!cam2_page_tag) {
      for (const auto& t : tags)
        if (is_page_tag(t.id)) {
          cam2_page_tag = t.id;
          break;
        }
    }
    // Two scales of one pose: the depth tracker measures the shrunk frame and needs the first,
    // while the warp, the stored sheet pose, the view score and front stereo use full-frame
    // pixels.
    if (pose.located) {
      cam2_h_eval = pose.homography;
      cam2_h = scale_sheet_homography(pose.homography, full_w, full_h, eval_w, eval_h);
      const RgbFrame rgb{decoded->full.pixels, full_w, full_h};
      if (auto made = warp_rgb_roi_to_jpeg(rgb, *cam2_h, kWarpRegion, kWarpWidth, kWarpHeight))
        warped = std::move(*made);
    }
    // The warp is made: the full frame's budget goes back before the views'
    // hands are scored, which decodes again.
    decoded->full = {};
  }
  // Both views' scoring rooms are taken before either is tracked, at once:
  // holding one, this thread may not wait for the other.
  sorvik_image::DecodeBudget::Hold side_room;
  sorvik_image::DecodeBudget::Hold warped_room;
  if (warped) {
    if (auto hook = before_rooms_hook()) hook();
    auto reserved = sorvik_image::recent_frames().reserve_gray(*jpeg, *warped,
                                                               sorvik::deadline_in(rooms_wait()));
    SORVIK_PASS_ON_NOT_A_VERDICT(reserved);
    if (reserved) {
      // A reservation that failed without being busy or superseded leaves both holds empty, and
      // tracking goes ahead without them.
      side_room = std::move(reserved->first);
      warped_room = std::move(reserved->second);
    }
  } else {
    auto reserved =
        sorvik_image::recent_frames().reserve_gray(*jpeg, sorvik::deadline_in(rooms_wait()));
    SORVIK_PASS_ON_NOT_A_VERDICT(reserved);
    if (reserved) side_room = std::move(*reserved);
  }
  auto tracked =
      track_views(*jpeg, warped, room, arrival, std::move(side_room), std::move(warped_room));
  if (!tracked) return fail(std::move(tracked).error());
  if (tracked->warped) {
    Hands& warped_hands = *tracked->warped;
    sorvik_cv::rank_bimanual_desk_hands(warped_hands, sorvik_cv::kOverheadDeskMapping);
    for (const auto& hand : warped_hands) {
      if (hand.is_pointing && hand.active_tip) {
        // The tip is a fraction of the warped view, turned into sheet millimetres through the
        // region. (0.5, 0.5) gives 0.5 * 258 - 55 = 74 and 0.5 * 335 - 25 = 142.5. The hands were
        // ranked first, so the loop stops at the best one that is pointing.
        cam2_tip = sorvik_cv::Point2{hand.active_tip->x * kWarpRegion[2] + kWarpRegion[0],
                                     hand.active_tip->y * kWarpRegion[3] + kWarpRegion[1]};
        break;
      }
    }
  }
  const Hands hands = std::move(tracked->frame);
  const PhoneDeviceStatus status = hub.get_status(room);
  const bool usb_camera = is_reserved_usb_cam_room(room) || status.transport == "local-usb";
  // A blank or whitespace-only camera label gives way to the device name.
  const std::string cam2_label =
      trim_unicode(status.camera_label).empty() ? status.device_name : status.camera_label;
  const bool located = cam2_h.has_value();

  SideCamEval out{SideCamEvalOutput::disconnected(max_mm), std::nullopt, std::nullopt};
  // The frame is stored with its verdict, or neither lands: a frame that
  // arrived later was judged first, or the room was disconnected since. A
  // room without an entry gets one only when the frame is stored.
  std::uint64_t stored_at = frame_at;
  auto admit = [&](const SideCamRuntimeCache* existing) {
    if (!commit) return true;
    // The arrival test is repeated here because another request may have stored a later frame
    // during the image work. Refusing makes the cache skip the storing step, so no verdict is
    // written.
    const std::optional<std::uint64_t> stored = commit_frame(*commit, existing);
    if (!stored) {
      superseded = true;
      return false;
    }
    stored_at = *stored;
    return true;
  };
  const bool judged = cache.with_kept_entry_if(room, admit, [&](SideCamRuntimeCache& entry) {
    if (commit) entry.newest_arrival = commit->arrival;
    (void)update_and_resolve_study_mode(entry, hint);
    (void)hint_in_force(entry, hint, hint_empty, now);
    // The room's own pose tracker now gets the same tags and time step the copy was tried with.
    // The verdict keeps the copy's result.
    if (decoded) {
      (void)entry.cam2_pose.update_with_frame(tags, sorvik_cv::a5_sheet_spec(), dt_ms,
                                              decoded->width, decoded->height);
    }
    // Written only when this frame located the sheet. Otherwise the earlier pose stays with its
    // own time, by which a reader can judge its age.
    if (cam2_h) entry.cam2_sheet = Cam2SheetPose{now, *cam2_h, cam2_pose_tag, pose_confidence};
    if (hint.cam1_optics) entry.cam1_optics = hint.cam1_optics;
    if (hint.cam1_label) entry.cam1_label = *hint.cam1_label;
    const Cam1Tip tip = choose_cam1_tip(entry, cam1_tip_mm, cam1_contact_ok, cam1_hover_veto, now);
    out.cam1_tip = as_pair(tip.tip);
    // Frames under 16 pixels on a side, and those that did not decode, get the disconnected
    // verdict instead of going to the depth tracker.
    const bool valid = decoded && eval_w >= kMinValidSide && eval_h >= kMinValidSide &&
                       decoded->grey.size() == static_cast<std::size_t>(eval_w) * eval_h;

    // Which sheet each camera sees.
    const std::optional<std::uint16_t> stored_tag =
        entry.cam1_hint ? entry.cam1_hint->page_tag : std::nullopt;
    // The request's tag outranks the stored one, and the stored tag is taken here without an age
    // limit, unlike the homography in hint_in_force.
    const std::optional<std::uint16_t> cam1_tag = hint.page_tag ? hint.page_tag : stored_tag;
    // Both tags must be known to disagree. One missing tag is not a mismatch.
    const bool mismatch = cam1_tag && cam2_page_tag && *cam1_tag != *cam2_page_tag;
    sorvik_cv::SideDepthTracker& tracker = entry.tracker;
    tracker.cam1_page_tag = cam1_tag;
    tracker.cam2_page_tag = cam2_page_tag;
    tracker.sheet_mismatch = mismatch;
    if (!mismatch) {
      // The tracker measures the evaluated (shrunk) frame: its homography, not the full frame's.
      tracker.cam2_sheet_homography = cam2_h_eval;
      if (cam2_page_tag)
        tracker.resolved_page_tag = cam2_page_tag;
      else if (stored_tag)
        tracker.resolved_page_tag = stored_tag;
      else if (hint.page_tag)
        tracker.resolved_page_tag = hint.page_tag;
    } else {
      tracker.clear_cam2_sheet_state();
    }

    // The desk sheet's place under Cam 1; a move voids the 0 mm calibration.
    if (mode == "desk" && cam1.usable) {
      if (auto corners = project_sheet_corners(cam1.homography)) {
        // The first sighting is only recorded. Later moves within the limit do not update the
        // corners, so slow drift adds up against the recorded place: two shifts of 10 pixels the
        // same way make 20 and count as a move.
        if (!entry.cam1_sheet_corners) {
          entry.cam1_sheet_corners = corners;
        } else if (mean_corner_distance(*corners, *entry.cam1_sheet_corners) > kSheetMovePx) {
          entry.cam1_sheet_corners = corners;
          tracker.reset_manual_calibration();
          tracker.clear_pose_dependent_state();
        }
      }
    }
    tracker.desk_sheet = mode == "desk" && cam1.usable;

    sorvik_cv::StereoCameraContext context;
    if (cam1.usable) context.cam1_homography = cam1.homography;
    if (entry.cam1_optics)
      context.cam1_frame_size =
          std::pair<double, double>(entry.cam1_optics->first, entry.cam1_optics->second);
    context.cam1_camera_name = entry.cam1_label;
    context.cam2_camera_id = cam2_label;
    // Cam 1's tag decides the scale and Cam 2's fills in when there is none. Tags 18 to 43
    // inclusive scale by 210 / 148, about 1.42; 17, 44 or no tag leave it at 1.
    const std::optional<std::uint16_t> scale_tag = cam1_tag ? cam1_tag : cam2_page_tag;
    context.sheet_scale = scale_tag && *scale_tag >= 18 && *scale_tag <= 43 ? kA4Scale : 1.0;
    tracker.set_stereo_camera_context(context);

    SideCamEvalOutput side;
    if (!valid) {
      entry.reset_live_state();
      side = SideCamEvalOutput::disconnected(max_mm);
    } else {
      sorvik_cv::SideCamEvalInput in;
      // On a mismatch the tip, tags and lock from Cam 2 are withheld, as they refer to another
      // sheet. Its hands, brightness and tilt still go in.
      if (!mismatch) {
        in.cam2_tip_sheet_mm = cam2_tip;
        in.cam2_tags = tags;
        in.cam2_sheet_locked = located;
      }
      in.cam1_tip_sheet_mm = tip.tip;
      in.imu_grazing_deg = orientation.pitch_deg;
      in.roll_deg = orientation.roll_deg;
      if (orientation.gravity)
        in.gravity_dir = sorvik_cv::Point2{(*orientation.gravity)[0], (*orientation.gravity)[1]};
      in.luma = decoded->grey;
      in.cam2_hands = hands;
      in.frame_width = eval_w;
      in.frame_height = eval_h;
      in.max_touch_height_mm = max_mm;
      in.frame_dt_ms = dt_ms;
      in.cam1_touch = tip.contact_ok;
      in.cam1_touch_blocked = tip.hover_veto;
      side = tracker.evaluate(in);
    }

    // The stored mode may have moved under a concurrent request.
    std::optional<std::string> named;
    if (hint.study_mode) named = normalize_study_mode(std::string_view(*hint.study_mode));
    const std::string mode_now =
        named ? *named : (entry.study_mode == "handheld" ? "handheld" : "desk");

    const sorvik_cv::OverheadViewScore cam1_view = sorvik_cv::score_camera_overhead_view(
        cam1.usable, cam1.usable ? std::optional<Homography>(cam1.homography) : std::nullopt,
        cam1.usable ? 4 : 0, cam1.page_tag, false, cam1.confidence, 0, 0, 0);
    const bool cam2_usable = valid && located && !mismatch;
    const bool cam2_angle =
        side.angle_source == "imu" || side.angle_source == "optical_tags" || located;
    const std::size_t cam2_tags = valid && !mismatch ? tags.size() : 0;
    const sorvik_cv::OverheadViewScore cam2_view = sorvik_cv::score_camera_overhead_view(
        cam2_usable, cam2_usable ? cam2_h : std::nullopt, cam2_tags, cam2_page_tag, cam2_angle,
        pose_confidence, side.grazing_angle_deg, full_w, full_h);
    side.cam1_grazing_angle_deg.reset();
    if (cam1_view.elevation_deg)
      side.cam1_grazing_angle_deg = round_half_away(*cam1_view.elevation_deg, 1);
    side.cam1_overhead_score = round_half_away(cam1_view.score, 1);
    side.cam2_overhead_score = round_half_away(cam2_view.score, 1);

    // Cam 2 as the better overhead camera, once it has held for 4 evaluations.
    const bool cam2_has_angle = cam2_view.elevation_deg.has_value();
    const double cam2_deg = cam2_view.elevation_deg.value_or(0);
    const bool cam1_has_angle = cam1_view.elevation_deg.has_value();
    const double cam1_deg = cam1_view.elevation_deg.value_or(0);
    // Cam 2 must lead clearly, not just win. Without a usable Cam 1, 35 points more are enough.
    // With one, Cam 1 must be at 46 degrees or lower: if it stands at 40 degrees with a score of
    // 60, Cam 2 needs at least 76 points and 54 degrees.
    const bool lead = (!cam1.usable && cam2_view.score >= cam1_view.score + 35) ||
                      (cam1.usable && cam1_has_angle && cam1_deg <= 46 &&
                       cam2_view.score >= cam1_view.score + 16 && cam2_deg >= cam1_deg + 14);
    // Three visible tags can stand in for a located sheet, but the score, angle and lead are
    // required in either case.
    const bool qualifies = valid && mode_now == "desk" && usb_camera && !side.sheet_mismatch &&
                           (cam2_usable || cam2_tags >= 3) && cam2_view.score >= 68 &&
                           cam2_has_angle && cam2_deg >= 40 && lead;
    // Stops at 255, since wrapping to 0 would drop a recommendation that still holds. A single
    // evaluation that does not qualify starts the count over, and reused verdicts do not add to
    // it.
    entry.swap_streak = qualifies ? static_cast<std::uint8_t>(std::min(entry.swap_streak + 1, 255))
                                  : std::uint8_t{0};
    if (entry.swap_streak >= 4) {
      side.role_inverted = true;
      side.recommended_primary_cam = "cam2";
      // Only the steep-angle advice is replaced by the swap advice. Other guidance keeps its place
      // even while the swap is recommended.
      if (side.guidance_code == sorvik_cv::side_guidance::kAngleTooSteep) {
        side.guidance_code = "cam2_is_overhead_swap_recommended";
        side.guidance_vi =
            "Cam 2 đang ở góc nhìn thẳng từ trên cao rõ hơn Cam chính — bấm Đổi Chính / Phụ để "
            "đặt làm camera chính.";
      }
    } else {
      side.role_inverted = false;
      side.recommended_primary_cam = "cam1";
    }

    if (mode == "handheld") {
      sorvik_cv::FrontStereoInput in = front_input(cam1, tip, max_mm, dt_ms);
      in.cam2_homography = cam2_h;
      in.cam2_page_tag_id = cam2_page_tag;
      in.cam2_quality = pose_confidence;
      in.cam2_present = valid;
      in.cam2_locked = located;
      in.cam2_tip_mm = cam2_tip;
      // A tip found in the warped view counts as a visible hand even when the tracker reported
      // none.
      in.hand_visible = side.cam2_hand_visible || cam2_tip.has_value();
      const FrontStereoOutput front = entry.front_stereo.evaluate(in);
      apply_front_stereo_to_side_out(side, front, in.hand_visible);
      entry.last_front_stereo = front;
      out.front = front;
    } else {
      // Cleared so that a return to handheld mode finds no front result to reuse and has to
      // evaluate.
      entry.last_front_stereo.reset();
    }
    // The time the request began, not when it finished, so the reuse windows include the
    // evaluation itself.
    entry.last_eval_at_ms = now;
    // The verdict names its frame by the time the room stored it at.
    entry.last_frame_at_ms = valid ? stored_at : 0;
    // Copied into the entry before the move below empties it.
    entry.last_eval = side;
    out.side = std::move(side);
  });
  // Tested first, because a refusal in admit also leaves judged false and would otherwise be
  // reported as busy.
  if (superseded) return fail_superseded(std::string(kUsbFrameSupersededText));
  // Its place was kept: only a name no entry may have finds none.
  if (!judged) return fail_busy(std::string(kSideCamRoomsFullText));
  return out;
}

}  // namespace sorvik::lab
