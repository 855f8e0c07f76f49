#pragma once
// The engine's side of the native vision helper's daemons: finding the helper
// program, a small fixed set of hand daemons that serve every camera stream and
// the stills, one presence daemon, and the blocking frame calls. Callers run
// these on a blocking worker thread (or the main thread of the MCP and miner modes).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/face_landmarks.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_image/decode_budget.hpp"

namespace sorvik_apple_vision {

using ImageBytes = std::span<const std::uint8_t>;

struct FastHandResult {
  bool ok = false;
  double elapsed_ms = 0;
  std::vector<sorvik_cv::ScoredHandTouch> hands;
};

struct FastPresenceResult {
  bool ok = false;
  double elapsed_ms = 0;
  std::size_t image_width = 0;
  std::size_t image_height = 0;
  std::vector<sorvik_cv::RawFaceLandmarks> raw_faces;
  std::vector<sorvik_cv::RawHandPose> raw_hands;
  std::vector<sorvik_cv::ScoredHandTouch> hands;  // raw_hands re-scored, same order
};

// SORVIK_APPLE_VISION_BIN (trimmed, a regular file), then the helper beside
// the running engine, then the build's own output; checked afresh each call.
std::optional<std::filesystem::path> resolve_helper_bin();

// Hand frames come in streams, one per camera view: the overhead camera, each
// side camera and each side camera's warped sheet view. A stream's hands are
// followed only from that stream's own previous frame. Every stream is served
// by one of a few hand daemons (one, or two once two CPUs are usable: the
// overhead camera's own and one for the rest), each keeping a track per
// stream; one daemon takes one frame at a time, on one inference thread.
inline constexpr std::string_view kOverheadHandStream = "overhead";
// At most this many streams are tracked at once (a daemon keeps as many
// tracks); a stream past them is served as a still, found afresh in every
// frame. The overhead camera always has its place.
inline constexpr std::size_t kMaxHandStreams = 64;
// A stream without a frame for this long is forgotten when another stream's
// frame comes: its next frame is found afresh.
inline constexpr std::chrono::seconds kHandStreamIdleLimit{60};

// When a frame stops waiting for its daemon's turn: a frame still waiting
// then fails as busy (Error::busy) with the daemon's turn message below. By
// default one reply's time limit after the call began; a route may pass its
// own, always a finite one.
sorvik::Deadline default_turn_deadline();
inline constexpr std::string_view kHandTurnBusyMessage =
    "Hand tracking is busy with earlier frames. Wait briefly and retry.";
inline constexpr std::string_view kPresenceTurnBusyMessage =
    "Presence tracking is busy with earlier frames. Wait briefly and retry.";
// The grey room that tracked frames waiting for a turn hold together is at
// most half the decode budget: a frame that would wait past it fails busy
// with this message before its daemon sees it, so that frames queued at the
// daemons never hold the room the frames being answered decode in. A newer
// frame of a stream takes its waiting frame's place and share; a frame for
// a free daemon with nobody waiting holds none.
inline constexpr std::string_view kFramesWaitingBusyMessage =
    "Too many frames are waiting for the vision helper. Wait briefly and retry.";

// A picture that declares more pixels than this is no camera frame, whatever
// stream it is posted to: the helper takes far longer over it. The bound is
// 4096 x 2304 (DCI-4K's width at 16:9), the largest 4K camera mode, so that
// 4K UHD and DCI-4K (4096 x 2160) camera modes send camera frames. A large
// picture is served as a still (on the stills' daemon for hands), and only
// once no other frame waits for its daemon: it never holds the daemon from a
// frame waiting beside it. One still waiting at its deadline fails busy with
// the large-picture turn message. Only one waits or runs per daemon at a
// time: another fails busy at once with the large-picture message. One whose
// exchange fails is answered with its error, never sent to a fresh daemon.
inline constexpr std::uint64_t kMaxCameraFramePixels = 4096 * 2304;
inline constexpr std::string_view kHandLargePictureBusyMessage =
    "A large picture is already waiting for hand tracking. Wait briefly and retry.";
inline constexpr std::string_view kPresenceLargePictureBusyMessage =
    "A large picture is already waiting for presence tracking. Wait briefly and retry.";
inline constexpr std::string_view kHandLargePictureTurnBusyMessage =
    "Hand tracking is busy with frames ahead of a large picture. Wait briefly and retry.";
inline constexpr std::string_view kPresenceLargePictureTurnBusyMessage =
    "Presence tracking is busy with frames ahead of a large picture. Wait briefly and retry.";
// Whether the picture's header declares more than kMaxCameraFramePixels.
bool is_large_picture(ImageBytes image);

// Blocking frame calls. No helper or an empty frame is not an error: ok false,
// elapsed 0, empty lists, and no daemon is started. A frame above the
// helper's limit (kavrano_vision::kMaxFrameBytes) fails with "frame too large"
// and reaches no daemon. A side or presence stream's frame still waiting when
// a newer frame of the same stream comes gives its place to it and fails
// superseded (Error::superseded), not busy: "... frame superseded by a newer
// frame of its stream".
// The overhead camera's stream: its frames go ahead of other streams' frames
// waiting for the same daemon, it has a daemon of its own when there are two,
// and each of its frames is answered (several pages may post to it at once).
sorvik::Result<FastHandResult> track_hands_fast(ImageBytes image);
sorvik::Result<FastHandResult> track_hands_fast(
    ImageBytes image, std::string_view stream, sorvik::Deadline deadline = default_turn_deadline());
// What a caller knows of a stream's frame beyond its bytes.
struct StreamFrame {
  // The frame's place among its stream's frames, larger for newer ones (0:
  // none). One older than a frame its stream was already served, or than
  // its stream's frame waiting, fails superseded without waiting: the track
  // never steps back to it.
  std::uint64_t arrival = 0;
  // The scoring decode's room (sorvik_image::recent_frames().reserve_gray of
  // these bytes), taken by a caller that must know before earlier steps that
  // the frame will not be told busy for it; without it the call takes its own.
  std::optional<sorvik_image::DecodeBudget::Hold> gray_room;
};
sorvik::Result<FastHandResult> track_hands_fast(ImageBytes image, std::string_view stream,
                                                sorvik::Deadline deadline, StreamFrame frame);
// One view of a side camera's frame: its bytes, its hand stream, and the
// room its hands' scoring decodes in (RecentFrames::reserve_gray, taken by
// the caller for every view at once; without it the scoring waits for room).
struct HandView {
  ImageBytes image;
  std::string_view stream;
  sorvik_image::DecodeBudget::Hold gray_room;
};
// A side camera's frame seen as several views, each tracked in its own
// stream (the frame and its warped sheet view): the views go to one daemon
// on one turn, so that whatever makes the frame busy or superseded (its
// turn's deadline, the waiting frames' room, a newer frame of the first
// view's stream, or `arrival` older than one that stream was served, as
// StreamFrame says) is settled before any view is sent, and no view's track
// follows a frame answered so. Then each view has its own reply: a helper
// failure is that view's alone. A large picture is served as a still, first.
sorvik::Result<std::vector<sorvik::Result<FastHandResult>>> track_hand_views_fast(
    std::span<HandView> views, sorvik::Deadline deadline, std::uint64_t arrival = 0);
// A picture on its own (a stored still, a capture): hands are found afresh.
sorvik::Result<FastHandResult> detect_hands_fast(
    ImageBytes image, sorvik::Deadline deadline = default_turn_deadline());
// Faces and hands; hands are followed within one stream (one lesson
// session's camera) by the same rules and bound as hand streams. Without a
// stream, the frame is a still.
sorvik::Result<FastPresenceResult> track_presence_fast(
    ImageBytes image, sorvik::Deadline deadline = default_turn_deadline());
sorvik::Result<FastPresenceResult> track_presence_fast(
    ImageBytes image, std::string_view stream, sorvik::Deadline deadline = default_turn_deadline());

// The line a call waits in at its daemon, as one number in the process
// (never 0), so that frame pools can tell calls of different lines apart
// before they begin: a hand stream's frame waits in its stream's line (a
// large picture, or a new stream past the bound, in the stills' line, as it
// is served), a presence frame in the presence daemon's, and a one-shot
// helper run for a helper of its own. Two streams served by one daemon have
// two lines.
std::size_t hand_frame_key(std::string_view stream, ImageBytes image = {});
inline constexpr std::size_t kPresenceDaemonKey = std::size_t{1} << 20;
inline constexpr std::size_t kOneShotHelperKey = kPresenceDaemonKey + 1;
inline constexpr std::size_t kHandStillsKey = kPresenceDaemonKey + 2;

// Forgets the stream: its next frame is found afresh. A frame of it in flight
// is still answered; no daemon stops, so this never waits.
void end_hand_stream(std::string_view stream);

// Scores each raw hand against the frame's grey pixels (decoded once, only
// when there is a hand, through sorvik_image::recent_frames so that the
// frame's colour analysis reuses the decode); a frame that cannot be decoded
// scores without pixels. A frame whose decode finds no room in the decode
// budget in a frame's time fails busy instead: scored without its pixels
// the touch would read as hover, a wrong answer where "retry" is right.
// `decode_wait`: how long the decode may wait for room (a frame's time unless
// the caller, a posted picture's analysis, can wait longer).
sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>> score_raw_hands_with_cv(
    const std::vector<sorvik_cv::RawHandPose>& hands, ImageBytes image,
    std::chrono::milliseconds decode_wait = sorvik_image::kFrameDecodeWait);
// The same on the frame's grey as a caller read it, the set untouched: its
// decode's failure is scored or passed on as above.
sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>> score_raw_hands_with_cv(
    const std::vector<sorvik_cv::RawHandPose>& hands,
    const sorvik::Result<std::shared_ptr<const sorvik_image::GrayImage>>& grey);

// ---- seams, set from code only ----

// Replaces the second and third helper candidates (beside the engine, the
// build output); nullopt removes a candidate, so a test can find none.
void set_helper_fallbacks_for_test(std::optional<std::filesystem::path> beside_engine,
                                   std::optional<std::filesystem::path> build_output);
// How long one daemon reply may take (5 s unless a test changes it); also the
// default wait for a daemon's turn.
void set_daemon_reply_timeout_for_test(std::chrono::milliseconds limit);
// The room frames waiting for a turn may hold together (0: half the decode budget).
void set_waiting_room_cap_for_test(std::size_t bytes);
// The room frames waiting for a turn hold now, as counted against that cap.
std::size_t waiting_room_held_for_test();
// The pid of the hand daemon that serves the stream, if the stream is
// tracked and its daemon runs; without a stream, the overhead camera's.
std::optional<pid_t> hand_daemon_pid_for_test();
std::optional<pid_t> hand_daemon_pid_for_test(std::string_view stream);
// The hand daemon that takes stills, if it runs.
std::optional<pid_t> stills_hand_daemon_pid_for_test();
// Every running hand daemon.
std::vector<pid_t> hand_daemon_pids_for_test();
// Hand frames waiting for their daemon's turn (not counting those in flight).
std::size_t hand_frames_waiting_for_test();
std::optional<pid_t> presence_daemon_pid_for_test();
// Kills and forgets every daemon (after its running call) and every stream,
// so the next call starts afresh.
void drop_daemons_for_test();
// How many hand daemons serve the streams (0: as many as the CPUs this
// process may use call for); drops every daemon first.
void set_hand_daemon_count_for_test(std::size_t count);
// The stream bound and idle limit (kMaxHandStreams, kHandStreamIdleLimit unless a test changes
// them), for hand and presence streams alike.
void set_hand_stream_limits_for_test(std::size_t max_streams, std::chrono::milliseconds idle_limit);
// Replaces the re-scoring step of both daemon calls; an empty function restores it.
using HandScorer = std::function<sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>>(
    const std::vector<sorvik_cv::RawHandPose>&, ImageBytes)>;
void set_hand_scorer_for_test(HandScorer scorer);

}  // namespace sorvik_apple_vision
