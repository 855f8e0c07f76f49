/*
 * Answers the side camera's HTTP requests by reading frames from the phone bridge hub, evaluating
 * them against a per-room cache and turning the outcome into JSON. The hub holds frames and device
 * status; the cache holds the last verdict, sheet pose, fingertip and depth tracker. Evaluation
 * and picture work runs through a wrapper that catches exceptions, so results have two layers: an
 * escaped exception outside, a busy, superseded or ordinary failure inside. A USB frame is judged
 * in a temporary hub and reaches the real one through a commit callback, ordered by arrival
 * number. Calibration refreshes a stale verdict first, changes the tracker inside the cache
 * callback, and writes recordings after it returns.
 */
#include "side_cam/side_cam_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "apple_vision/sheet_warp.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "phone_bridge/phone_routes.hpp"
#include "server/app_state.hpp"
#include "server/busy_reply.hpp"
#include "server/escaping_failure.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "side_cam/usb_intake.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/front_stereo.hpp"
#include "sorvik_cv/side_cam_output.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace {

// Age limit for a cached sheet pose, inclusive: a pose 1500 ms old is still used, one of 1501 ms
// is located again.
constexpr std::uint64_t kFlatSheetPoseReuseMs = 1500;
constexpr PlaneRegion kFlatSheetRegion{0, 0, 148, 210};
// The output size keeps the region's proportions: 740 / 148 and 1050 / 210 both give 5 pixels per
// unit. Change region and size together, or the sheet comes out stretched.
constexpr std::uint32_t kFlatSheetWidth = 740;
constexpr std::uint32_t kFlatSheetHeight = 1050;
constexpr std::size_t kUsbLabelChars = 96;
constexpr std::uint64_t kCalibrateFreshMs = 600;
constexpr std::uint64_t kCalibrateEvalFreshMs = 400;
constexpr std::uint64_t kCalibrateTipReuseMs = 1500;
constexpr double kDefaultKnownHeightMm = 50;

// Returns a view into the caller's string, so the optional must outlive the result.
std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// A page always reaches its own USB camera; the name comes from the peer.
Json number_or_null(double value) {
  // JSON has no NaN or infinity, so a non-finite value is sent as null.
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json eval_reply(const std::string& room, const SideCamEval& eval) {
  Json reply = Json::object();
  reply["frontStereo"] = eval.front ? sorvik_cv::front_stereo_to_json(*eval.front) : Json(nullptr);
  reply["ok"] = true;
  reply["room"] = room;
  reply["sideCam"] = sorvik_cv::side_cam_eval_to_json(eval.side);
  return reply;
}

// Runs image work, turning an escaping exception into its text.
template <typename Fn>
auto run_worker(Fn&& work) {
  // Callers unwrap the result twice: the outer layer fails with the text of an exception, the
  // inner one is the work's own Result. Test the outer layer first, since the inner one exists
  // only when the work returned.
  return catch_escaping_failure("side-camera worker failed", std::forward<Fn>(work));
}

// The failure travels in the body as ok=false under HTTP status 200, so clients must read `ok` and
// not the status code.
HttpResponse flat_sheet_error(const std::string& room, std::string_view error) {
  Json reply = Json::object();
  reply["error"] = error;
  reply["ok"] = false;
  reply["room"] = room;
  return json_response(200, reply);
}

struct FlatSheet {
  std::vector<std::uint8_t> jpeg;
  std::optional<std::uint16_t> page_tag;
  double confidence = 0;
};

// Fails busy when the decode found no room; any other failure is the reply's error text.
Result<FlatSheet> flat_sheet(AppState& state, const std::string& room) {
  // The pair is the frame's time and its JPEG; the picture pointer can be null even when the pair
  // is present, so both are tested.
  auto frame = state.phone_bridge->latest_frame_jpeg(room);
  if (!frame || !frame->second) return fail("no_cam2_frame");
  // Read before the decode, so a pose located below is dated from the start of the request and
  // time spent decoding or locating counts towards its age.
  const std::uint64_t now = state.phone_bridge->now_ms();
  auto rgb =
      sorvik_image::decode_within_budget(*frame->second, sorvik_image::decode_rgb,
                                         sorvik::deadline_in(sorvik_image::kPictureDecodeWait));
  // Must stay ahead of the next test, which replaces a decode failure with fixed text: the route
  // could then no longer recognise a busy failure and answer it as a wait.
  SORVIK_PASS_ON_NOT_A_VERDICT(rgb);
  if (!rgb) return fail("decode Cam 2 JPEG");
  // The pose is copied out of the cache entry, so the locating and warping below run outside the
  // cache callback.
  std::optional<Cam2SheetPose> sheet;
  state.side_cam_cache->with_existing_entry(room, [&](SideCamRuntimeCache& entry) {
    if (entry.cam2_sheet && ms_since(now, entry.cam2_sheet->at_ms) <= kFlatSheetPoseReuseMs)
      sheet = entry.cam2_sheet;
  });
  if (!sheet) {
    // The sheet is located on a reduced picture, but the warp reads the full one. The homography
    // is therefore rescaled from w x h to the decoded size before it is cached, and a cached pose
    // applies to full-size pixels.
    const DetectionFrame shrunk = detection_frame(*rgb);
    const int w = shrunk.width, h = shrunk.height;
    const Cam2Located pose =
        locate_cam2_sheet(*state.side_cam_cache, room, shrunk.rgba, w, h, 80, nullptr);
    if (!pose.located) return fail("cam2_sheet_not_locked");
    sheet =
        Cam2SheetPose{now, scale_sheet_homography(pose.homography, rgb->width, rgb->height, w, h),
                      pose.page_tag, pose.confidence};
    // Lets requests within the reuse limit skip the search. A failed search returns earlier and so
    // leaves the cached pose untouched.
    state.side_cam_cache->with_entry(room,
                                     [&](SideCamRuntimeCache& entry) { entry.cam2_sheet = sheet; });
  }
  const RgbFrame full{rgb->pixels, static_cast<std::uint32_t>(rgb->width),
                      static_cast<std::uint32_t>(rgb->height)};
  auto jpeg = warp_rgb_roi_to_jpeg(full, sheet->homography, kFlatSheetRegion, kFlatSheetWidth,
                                   kFlatSheetHeight);
  if (!jpeg) return fail(jpeg.error().chain());
  return FlatSheet{std::move(*jpeg), sheet->page_tag, sheet->confidence};
}

// The calibration body; each field also under its snake_case key.
struct SideCamCalibrateRequest {
  std::string room;
  // Any action other than reset or hover, unknown words included, is handled as a zero
  // calibration.
  std::string action = "zero";
  std::optional<double> known_height_mm;
  std::optional<std::string> session_id;
  std::optional<std::array<double, 2>> cam1_tip_mm;

  static constexpr auto json_fields() {
    using R = SideCamCalibrateRequest;
    return std::tuple{json_field_default("room", &R::room),
                      json_field_default("action", &R::action),
                      json_field_alias("knownHeightMm", "known_height_mm", &R::known_height_mm),
                      json_field_alias("sessionId", "session_id", &R::session_id),
                      json_field_alias("cam1TipMm", "cam1_tip_mm", &R::cam1_tip_mm)};
  }
};

HttpResponse room_refusal(std::string_view error, const std::string& room) {
  Json reply = Json::object();
  reply["error"] = error;
  reply["ok"] = false;
  reply["room"] = room;
  return json_response(200, reply);
}

// An evaluation fails only busy or superseded; anything else would be the
// room's refusal with its text.
HttpResponse eval_wait_reply(const Error& error, const std::string& room) {
  // Tried first, so a temporary condition gets its own wait reply instead of being reported as a
  // refusal.
  if (auto wait = busy_reply(error)) return std::move(*wait);
  return room_refusal(error.message(), room);
}

// A clock held at one instant: the request's frame is as new as the request.
class HeldClock final : public Clock {
 public:
  explicit HeldClock(std::uint64_t unix_ms) : unix_ms_(static_cast<std::int64_t>(unix_ms)) {}
  std::int64_t unix_ms() const override { return unix_ms_; }
  // Only the wall-clock time is held; steady time keeps running, so durations measured with it
  // stay real.
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }

 private:
  std::int64_t unix_ms_;
};

// The room as it would be with the USB frame and its metadata stored, in a
// hub of its own: the evaluation reads the frame there, while no viewer,
// frame count or reader of the room sees it before it has a verdict.
std::unique_ptr<PhoneBridgeHub> room_with_usb_frame(PhoneBridgeHub& hub, const std::string& room,
                                                    PhoneMetaUpdate meta, SharedJpeg frame,
                                                    std::uint64_t now) {
  auto trial = std::make_unique<PhoneBridgeHub>(std::make_shared<HeldClock>(now));
  // The live room's status is copied out before the trial hub is touched, so the two hubs' room
  // callbacks are not nested. A room the hub does not know yields no status, and the trial then
  // starts from the metadata alone.
  auto status = hub.with_rooms([&](RoomMap& rooms) -> std::optional<PhoneDeviceStatus> {
    auto it = rooms.find(room);
    if (it == rooms.end()) return std::nullopt;
    return it->second.status;
  });
  if (status)
    trial->with_rooms([&](RoomMap& rooms) { ensure_room_entry(rooms, room).status = *status; });
  (void)trial->update_meta(room, std::move(meta));
  // Pushed last, on top of the copied status and the new metadata, mirroring a room that was
  // already known when the frame came in.
  trial->push_frame_only(room, std::move(frame), "local-usb");
  return trial;
}

Json optional_number(const std::optional<double>& v) {
  return v ? number_or_null(*v) : Json(nullptr);
}

// A missing pair becomes null as a whole, while a pair with one non-finite coordinate keeps its
// two places: (3, NaN) gives [3, null].
Json optional_pair(const std::optional<std::array<double, 2>>& v) {
  if (!v) return nullptr;
  return Json::array({number_or_null((*v)[0]), number_or_null((*v)[1])});
}

}  // namespace

HttpResponse api_side_cam_live(AppState& state, const HttpRequest& request) {
  auto query = read_query<SideCamLiveQuery>(request);
  if (!query) return query_rejection(query.error());
  const std::string room =
      resolve_side_cam_request_room(state, request, text_or_empty(query->room));
  const double max_mm = side_cam_touch_limit_mm(query->max_z_mm);
  const Cam1SheetHint hint = query->hint();
  // Evaluates the frame already in the live hub, with no fingertip from the request and no commit
  // callback, because there is no new frame to store.
  auto eval = run_worker([&] {
    return eval_side_cam_3d(*state.phone_bridge, *state.side_cam_cache, room, std::nullopt, false,
                            false, max_mm, hint, false);
  });
  if (!eval) return room_refusal(eval.error(), room);
  if (!*eval) return eval_wait_reply(eval->error(), room);
  return json_response(200, eval_reply(room, **eval));
}

HttpResponse api_side_cam_flat_sheet(AppState& state, const HttpRequest& request) {
  auto query = read_query<PhoneRoomQuery>(request);
  if (!query) return query_rejection(query.error());
  const std::string room =
      resolve_side_cam_request_room(state, request, text_or_empty(query->room));
  auto done = run_worker([&] { return flat_sheet(state, room); });
  if (!done) return flat_sheet_error(room, done.error());
  if (!*done) {
    // Busy is checked before the error text is used, so a full decode budget is not shown to the
    // user as a problem with the sheet.
    if (auto busy = busy_reply(done->error())) return std::move(*busy);
    return flat_sheet_error(room, done->error().message());
  }
  const FlatSheet& sheet = **done;
  Json reply = Json::object();
  reply["confidence"] = number_or_null(sheet.confidence);
  reply["imageBase64"] = "data:image/jpeg;base64," + encode_base64(sheet.jpeg);
  reply["ok"] = true;
  reply["pageTagId"] = sheet.page_tag ? Json(*sheet.page_tag) : Json(nullptr);
  reply["room"] = room;
  return json_response(200, reply);
}

HttpResponse api_side_cam_usb_frame(AppState& state, const HttpRequest& request) {
  // Numbered as it arrives: a frame posted first that waits longer for its
  // check's decode is still the older one.
  const std::uint64_t arrival = state.phone_bridge->frame_arrival();
  auto query = read_query<UsbSideCamFrameQuery>(request);
  if (!query) return query_rejection(query.error());
  // The room is derived from the caller's address, as in the disconnect route, so a page's frames
  // and its disconnect meet in the same room.
  const std::string room = usb_cam2_room_of(request.peer);
  std::string label = "USB Webcam 2";
  if (query->label) {
    // Trimmed before it is cut, so leading blanks do not use up the limit. A label that is blank
    // after trimming keeps the default name.
    const std::string_view kept = utf8_prefix(trim_unicode(*query->label), kUsbLabelChars);
    if (!kept.empty()) label = std::string(kept);
  }
  auto normalized =
      run_worker([&] { return validate_and_normalize_usb_jpeg(request.body_bytes()); });
  // An escaped exception is the server's failure and answers 500; a picture the check rejects is
  // the client's and answers 400.
  if (!normalized)
    return api_error(500, "usb_jpeg_validate_error",
                     "USB Cam 2 validation task error: " + normalized.error());
  if (!*normalized) {
    // No room for the check's decode: the frame is not stored.
    if (auto busy = busy_reply(normalized->error())) return std::move(*busy);
    return api_error(400, "invalid_jpeg", normalized->error().root_message());
  }
  NormalizedUsbFrame& frame = **normalized;

  PhoneMetaUpdate meta;
  meta.device_name = "Local USB Webcam 2";
  meta.os_hint = "macos";
  meta.camera_label = label;
  meta.facing_mode = "environment";
  meta.width = frame.width;
  meta.height = frame.height;
  // NaN has to be replaced before the clamp, because std::clamp compares and would hand NaN back.
  // Missing or NaN gives 12, 0 gives 1, and 240 or infinity gives 60.
  const double fps = query->fps && !std::isnan(*query->fps) ? *query->fps : 12.0;
  meta.fps = std::clamp(fps, 1.0, 60.0);
  meta.transport = "local-usb";
  // Moves the bytes out of `frame`, so its JPEG must not be read after this line. The trial hub
  // and the live hub then share one immutable buffer.
  const SharedJpeg jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.jpeg));

  const Cam1SheetHint hint = query->hint();
  const double max_mm = side_cam_touch_limit_mm(query->max_z_mm);
  // The tip counts only when both coordinates are present and finite; half a point is dropped
  // entirely.
  std::optional<std::array<double, 2>> tip;
  if (query->cam1_tip_x && query->cam1_tip_y && std::isfinite(*query->cam1_tip_x) &&
      std::isfinite(*query->cam1_tip_y))
    tip = std::array<double, 2>{*query->cam1_tip_x, *query->cam1_tip_y};
  // The flags arrive as small integers and only exactly 1 sets them: absent, 0 and 2 all mean
  // false.
  const bool contact_ok = query->cam1_contact_ok == 1;
  const bool hover_veto = query->cam1_hover_veto == 1;
  const std::uint64_t now = state.phone_bridge->now_ms();
  // A USB camera takes no commands; whatever was queued is dropped. A frame
  // posted later and judged sooner, or a disconnect since, is the room's
  // already: this one is superseded, and changes nothing.
  std::optional<PushFrameResult> stored;
  // The callback writes to the local `stored`, which the code after the evaluation reads to build
  // the reply, so both must live in this function's scope.
  const FrameCommit commit{.arrival = arrival, .store = [&]() -> std::optional<std::uint64_t> {
                             stored = state.phone_bridge->push_frame_if_newer(
                                 room, jpeg, "local-usb", arrival, meta);
                             // An empty result tells the evaluation that the hub refused the frame
                             // as outdated; otherwise it receives the time the hub recorded for
                             // the room.
                             if (!stored) return std::nullopt;
                             return stored->status.last_seen_ms;
                           }};
  auto eval = run_worker([&] {
    // `meta` and `jpeg` are passed as copies and must not be moved here, since the commit callback
    // still needs them for the live hub.
    const auto trial = room_with_usb_frame(*state.phone_bridge, room, meta, jpeg, now);
    // The frame is read from the trial hub, but the cache is the real one, so the verdict and
    // tracker history belong to the room itself.
    return eval_side_cam_3d(*trial, *state.side_cam_cache, room, tip, contact_ok, hover_veto,
                            max_mm, hint, false, &commit);
  });
  if (!eval)
    return api_error(500, "usb_side_cam_eval_error", "USB Cam 2 evaluation error: " + eval.error());
  // Busy or superseded, the frame is not the room's: the client's retry of
  // it is stored, broadcast and counted once.
  if (!*eval) return eval_wait_reply(eval->error(), room);
  // The trial room always has the frame, so every verdict came with its store.
  if (!stored)
    return eval_wait_reply(fail_superseded(std::string(kUsbFrameSupersededText)).error(), room);
  Json reply = eval_reply(room, **eval);
  // Uses the status returned by this frame's own store; asking the hub again could return that of
  // a later frame.
  reply["status"] = phone_status_json(stored->status);
  return json_response(200, reply);
}

HttpResponse api_side_cam_usb_disconnect(AppState& state, const HttpRequest& request) {
  const std::string room = usb_cam2_room_of(request.peer);
  // A frame posted before the disconnect and judged after it is superseded.
  const std::uint64_t gone = state.phone_bridge->mark_disconnected(room);
  state.side_cam_cache->with_existing_entry(room, [&](SideCamRuntimeCache& entry) {
    // Taking the maximum keeps the number from going backwards: with 5 stored and a disconnect
    // numbered 8 it becomes 8, so a frame that arrived as 7 is outdated, while a stored 9 would
    // stay 9.
    entry.newest_arrival = std::max(entry.newest_arrival, gone);
    entry.reset_live_state();
    // Unlike a phone leaving, the verdict stays; only its live flags go off.
    if (entry.last_eval) {
      entry.last_eval->active = false;
      entry.last_eval->cam2_hand_visible = false;
      entry.last_eval->tip_live_observed = false;
    }
  });
  end_side_cam_hand_streams(room);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["room"] = room;
  reply["status"] = "disconnected";
  return json_response(200, reply);
}

HttpResponse api_side_cam_calibrate(AppState& state, const HttpRequest& request) {
  auto query = read_query<PhoneRoomQuery>(request);
  if (!query) return query_rejection(query.error());
  auto body = decode_json_body<SideCamCalibrateRequest>(request);
  if (!body) return std::move(body.error());

  const std::string body_room(trim_unicode(body->room));
  const std::string query_room(trim_unicode(text_or_empty(query->room)));
  // The body's room wins unless it is empty or "desk-main" and the query names one. Body
  // "desk-main" with query "lab-2" gives "lab-2"; with an empty query it stays "desk-main".
  const std::string room_text =
      (body_room.empty() || body_room == "desk-main") && !query_room.empty() ? query_room
                                                                             : body_room;
  const bool loopback = is_loopback_peer(request.peer);
  if (!loopback && (is_reserved_usb_cam_room(body_room) || is_reserved_usb_cam_room(room_text)))
    return room_refusal("reserved_usb_cam_room", room_text);
  // A reserved name is not used as sent: it is replaced by the USB room belonging to the caller's
  // own address.
  const std::string room = is_reserved_usb_cam_room(room_text)
                               ? usb_cam2_room_of(request.peer)
                               : resolve_room_or_active(state, request, room_text);
  // The pairing token admits its own room only; a LAN caller may not reach
  // another room through the body. The room is the one the guard checked the
  // token against, not the window's room of this moment.
  if (!loopback) {
    // The room recorded on the request comes first and the hub's current pairing is only a
    // fallback. With neither, the caller is refused.
    std::optional<std::string> paired = request.pairing_room;
    if (!paired) {
      if (auto pairing = state.phone_bridge->pairing_status()) paired = pairing->room;
    }
    if (!paired || *paired != room) return room_refusal("pairing_room_mismatch", room);
  }
  // A name no room can have holds no calibration: say so rather than answer
  // an empty message.
  if (!is_valid_room_name(room)) return room_refusal("invalid_room", room);

  // Trimmed and lowercased before comparison, so " Reset " works as reset. This normalised text is
  // also what the reply and the event log carry.
  const std::string action = to_ascii_lower(trim_unicode(body->action));
  const bool reset = action == "reset";
  const bool hover = action == "hover";
  std::optional<std::string> session_id;
  if (body->session_id) {
    const std::string_view trimmed = trim_unicode(*body->session_id);
    if (!trimmed.empty()) session_id = std::string(trimmed);
  }
  std::optional<std::array<double, 2>> body_tip;
  if (body->cam1_tip_mm && std::isfinite((*body->cam1_tip_mm)[0]) &&
      std::isfinite((*body->cam1_tip_mm)[1]))
    body_tip = body->cam1_tip_mm;
  const double known_height = body->known_height_mm.value_or(kDefaultKnownHeightMm);
  PhoneBridgeHub& hub = *state.phone_bridge;
  SideCamCache& cache = *state.side_cam_cache;

  // A reset needs no finger in view, so it skips the freshness check and cannot be turned away as
  // busy.
  if (!reset) {
    auto frame = hub.latest_frame_jpeg(room);
    const std::uint64_t now = hub.now_ms();
    bool current = false;
    if (frame) {
      cache.with_existing_entry(room, [&](SideCamRuntimeCache& entry) {
        // The stored verdict is good enough only if it saw a live fingertip in this very frame and
        // both ages fit. With a frame at 10000 and its evaluation at 10100, a request at 10450
        // passes (450 and 350 ms); at 10550 the evaluation is 450 ms old and is redone.
        current = entry.last_eval && entry.last_eval->tip_live_observed &&
                  entry.last_frame_at_ms == frame->first &&
                  ms_since(now, frame->first) <= kCalibrateFreshMs &&
                  ms_since(now, entry.last_eval_at_ms) <= kCalibrateEvalFreshMs;
      });
    }
    if (!current) {
      // Its verdict only refreshes the room's entry; a failure leaves the
      // entry as it was. Busy or superseded, there is nothing fresh to
      // calibrate against, and saying the fingertip is unseen would be a
      // verdict: the caller retries.
      auto refreshed = run_worker([&] {
        return eval_side_cam_3d(hub, cache, room, body_tip, false, false, 12.0, Cam1SheetHint{},
                                true);
      });
      // An escaped exception is not returned here: the code goes on, and the fresh-tip test below
      // decides from whatever the entry holds.
      if (refreshed && !*refreshed) return eval_wait_reply(refreshed->error(), room);
    }
  }

  // Frame and time are read again because the refresh may have taken a while and a newer frame may
  // have arrived meanwhile.
  const auto frame = reset ? std::nullopt : hub.latest_frame_jpeg(room);
  const std::uint64_t now = hub.now_ms();
  bool ok = false;
  bool calibrated_zero = false;
  std::optional<double> vertical_scale;
  std::string message;
  std::optional<std::array<double, 2>> tip_used;
  std::optional<sorvik_cv::SideCamEvalOutput> eval_copy;
  // The decision and the tracker change happen in one callback, so no other cache user can alter
  // the entry between them. What the reply and the log need is copied to locals.
  cache.with_entry(room, [&](SideCamRuntimeCache& entry) {
    // A session id sent once is remembered for the room; later calibrations without one are
    // recorded under it.
    if (session_id)
      entry.session_id = session_id;
    else
      session_id = entry.session_id;
    // Unlike the check before the refresh, the evaluated frame need not be the latest one, only
    // recent. If frame 10000 was judged and 10060 has since arrived, a request at 10500 passes
    // with ages of 500 and 440 ms.
    const bool fresh_tip = frame && ms_since(now, frame->first) <= kCalibrateFreshMs &&
                           entry.last_eval && entry.last_eval->tip_live_observed &&
                           entry.last_frame_at_ms != 0 &&
                           ms_since(now, entry.last_frame_at_ms) <= kCalibrateFreshMs;
    // A tip from the request takes precedence; otherwise the cached one is used up to 1500 ms old.
    // With neither, the tracker is called without a point.
    if (body_tip)
      tip_used = body_tip;
    else if (entry.cam1_tip && ms_since(now, entry.cam1_tip_at_ms) <= kCalibrateTipReuseMs)
      tip_used = entry.cam1_tip;
    std::optional<sorvik_cv::Point2> tip_point;
    if (tip_used) tip_point = sorvik_cv::Point2{(*tip_used)[0], (*tip_used)[1]};
    sorvik_cv::SideDepthTracker& tracker = entry.tracker;
    // A reference into the entry: the edits below change the room's stored verdict, so it agrees
    // with the new calibration before another frame is judged. It may be empty, hence the tests.
    auto& last = entry.last_eval;

    if (reset) {
      // The tracker holds the calibration itself; the fields below are the stored verdict's copies
      // and are cleared with it.
      tracker.reset_manual_calibration();
      if (last) {
        last->calibrated_zero = false;
        last->surface_calibrated = false;
        last->calibrated_vertical_px_per_mm.reset();
      }
      ok = true;
      message = "Đã đặt lại chuẩn độ cao 0mm — cần chạm chuẩn lại mặt bàn.";
    } else if (hover) {
      if (!fresh_tip) {
        message =
            "Cam 2 chưa thấy đầu ngón tay của bạn! Hãy giữ 1 ngón trỏ rõ ràng (~5 cm) trong khung "
            "hình Cam 2 rồi bấm lại.";
      } else if (auto scale = tracker.calibrate_hover_height_mm(tip_point, known_height)) {
        // Reached only when the tracker returned a scale. The verdict is set to a hovering finger
        // at the stated height, the opposite touch and veto flags from the zero branch.
        if (last) {
          last->calibrated_vertical_px_per_mm = *scale;
          last->est_height_mm = round_half_away(known_height, 1);
          last->touch_confirmed = false;
          last->hover_vetoed = true;
        }
        ok = true;
        message = "Đã khóa tỉ lệ độ cao 2 điểm ở mức " + format_fixed(known_height, 0) + " mm (" +
                  format_fixed(*scale, 2) + " px/mm)!";
      } else {
        // The finger was seen but the tracker gave no scale, so the user is told to set the zero
        // point first.
        message =
            "Hãy chạm chuẩn 0mm trước rồi nhấc ngón trỏ lên rõ ràng (~5 cm) trong khung hình Cam 2 "
            "để khóa tỉ lệ 2 điểm.";
      }
    } else if (fresh_tip && tracker.calibrate_zero_with_sheet_mm(tip_point)) {
      // The fresh-tip test stands first in the condition, so without a recent live fingertip the
      // tracker is not asked to calibrate and keeps its state.
      if (last) {
        last->calibrated_zero = true;
        last->surface_calibrated = true;
        last->est_height_mm = 0.0;
        last->touch_confirmed = true;
        last->hover_vetoed = false;
        last->guidance_code = "side_touch_confirmed";
        last->guidance_vi =
            "Đã khóa chuẩn 0mm ngay mặt giấy! Nhấc ngón tay lên sẽ thấy thanh Z (mm) tăng tức thì.";
      }
      ok = true;
      message = "Đã khóa chuẩn 0mm chính xác ngay đầu ngón tay chạm giấy!";
    } else {
      // Covers both a missing fresh fingertip and a tracker that declined to set zero; the user
      // gets the same instruction for either.
      message =
          "Cam 2 chưa thấy đầu ngón tay của bạn! Hãy chạm 1 ngón trỏ lên giấy trong khung hình Cam "
          "2 rồi bấm lại.";
    }
    // Read after the branches whatever their outcome, so a refused attempt still reports the
    // calibration that remains in force.
    calibrated_zero = tracker.calibrated_zero;
    vertical_scale = tracker.vertical_px_per_mm;
    eval_copy = last;
  });

  if (session_id) {
    // File work after the cache lock is released; its failures do not change the reply.
    if (auto latest = hub.latest_frame_jpeg(room); latest && latest->second)
      (void)state.recorder.save_frame(*session_id, "cam2raw", reset ? "calib_reset" : "calib_0mm",
                                      *latest->second);
    // Refused attempts are logged too, with ok=false, as long as a session is known.
    Json event = Json::object();
    event["action"] = action;
    event["calibratedZero"] = calibrated_zero;
    // Rounded to one decimal for the log, 12.34 becoming 12.3; the tracker was given the unrounded
    // tip.
    event["cam1TipMm"] = tip_used
                             ? Json::array({number_or_null(round_half_away((*tip_used)[0], 1)),
                                            number_or_null(round_half_away((*tip_used)[1], 1))})
                             : Json(nullptr);
    // Without a verdict the placement texts are empty strings, while the measured values below
    // become null.
    event["cam2Placement"] = eval_copy ? eval_copy->cam2_placement : std::string();
    event["cam2PlacementVi"] = eval_copy ? eval_copy->cam2_placement_vi : std::string();
    event["downDir"] = eval_copy ? optional_pair(eval_copy->down_dir) : Json(nullptr);
    event["estHeightMm"] = eval_copy ? optional_number(eval_copy->est_height_mm) : Json(nullptr);
    event["grazingAngleDeg"] =
        eval_copy ? number_or_null(eval_copy->grazing_angle_deg) : Json(nullptr);
    event["rollDeg"] = eval_copy ? number_or_null(eval_copy->roll_deg) : Json(nullptr);
    event["tipNorm"] = eval_copy ? optional_pair(eval_copy->tip_norm) : Json(nullptr);
    event["event"] = "side_cam_calibrate_server";
    event["ok"] = ok;
    event["room"] = room;
    (void)state.recorder.append_events(*session_id, {event});
  }

  Json reply = Json::object();
  reply["action"] = action;
  reply["calibratedVerticalPxPerMm"] = optional_number(vertical_scale);
  reply["calibratedZero"] = calibrated_zero;
  reply["messageVi"] = message;
  // A refused calibration still answers status 200; `ok` and the message tell the client what
  // happened.
  reply["ok"] = ok;
  reply["room"] = room;
  return json_response(200, reply);
}

// The task's closure holds a share of the state, so the hub it dereferences stays alive for as
// long as the task exists.
PeriodicTaskSpec side_cam_frame_release_task(std::shared_ptr<AppState> state) {
  return PeriodicTaskSpec{
      "side-camera frame release", task_timing::kSideCamFrameRelease,
      [state = std::move(state)] { release_stale_side_cam_frames(*state->phone_bridge); }};
}

}  // namespace sorvik::lab
