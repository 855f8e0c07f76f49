#include "sorvik_apple_vision/apple_vision.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge_internal.hpp"
#include "kavrano_vision/frame_limit.hpp"
#include "kavrano_vision/pixel_slot.hpp"
#include "sorvik_apple_vision/daemon_proc.hpp"
#include "sorvik_common/caller_gone.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "sorvik_platform/executable_path.hpp"
#include "turns.hpp"

#ifndef SORVIK_APPLE_VISION_BUILD_HELPER
#define SORVIK_APPLE_VISION_BUILD_HELPER ""
#endif

namespace sorvik_apple_vision {
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperName = "kavrano-apple-vision";
constexpr std::chrono::milliseconds kDefaultReplyTimeout{5000};

std::atomic<std::chrono::milliseconds::rep> reply_timeout_ms{kDefaultReplyTimeout.count()};

struct Fallbacks {
  std::mutex mutex;
  bool replaced = false;
  std::optional<fs::path> beside_engine;
  std::optional<fs::path> build_output;
};

Fallbacks& fallbacks() {
  static Fallbacks instance;
  return instance;
}

struct ScorerSeam {
  std::mutex mutex;
  std::shared_ptr<const HandScorer> scorer;
};

ScorerSeam& scorer_seam() {
  static ScorerSeam instance;
  return instance;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

std::optional<fs::path> beside_engine_default() {
  const auto exe = sorvik::platform::current_executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path() / kHelperName;
}

std::optional<fs::path> build_output_default() {
  std::string_view built = SORVIK_APPLE_VISION_BUILD_HELPER;
  if (built.empty()) return std::nullopt;
  return fs::path(built);
}

std::size_t usable_cpus() {
  return static_cast<std::size_t>(std::max(sorvik::usable_cpu_count(), 1));
}

using detail::Lane;
using detail::Turn;
using detail::TurnOutcome;
using detail::Turns;

// One daemon process, started on its first frame and replaced when it fails.
template <typename Proc>
struct Daemon {
  Turns turns;
  std::optional<Proc> proc;   // touched only on a turn
  std::atomic<pid_t> pid{0};  // proc's, 0 without one; read without a turn
  // A large picture waits for a turn or has one.
  std::atomic<bool> large_in_line{false};
  // A hand daemon's frame pool, given to each process it starts.
  FramePool* pool = nullptr;
  std::size_t index = 0;  // which of its kind, as the log names it

  void set(std::optional<Proc> next) {
    proc = std::move(next);
    pid = proc ? proc->pid() : 0;
  }
  // A fresh process in place of the one there; on a failed start the one
  // there stays, and the next call tries again.
  sorvik::Status respawn() {
    auto spawned = Proc::spawn(pool, index);
    if (!spawned) return std::unexpected(std::move(spawned).error());
    if (proc) proc->note_replaced_by(*spawned);
    set(std::nullopt);
    set(std::move(*spawned));
    return {};
  }
};

using HandDaemon = Daemon<HandDaemonProc>;
using PresenceDaemon = Daemon<PresenceDaemonProc>;

template <typename Proc>
constexpr std::string_view kTurnBusyMessage = kHandTurnBusyMessage;
template <>
constexpr std::string_view kTurnBusyMessage<PresenceDaemonProc> = kPresenceTurnBusyMessage;
template <typename Proc>
constexpr std::string_view kLargeBusyMessage = kHandLargePictureBusyMessage;
template <>
constexpr std::string_view kLargeBusyMessage<PresenceDaemonProc> = kPresenceLargePictureBusyMessage;
template <typename Proc>
constexpr std::string_view kLargeTurnBusyMessage = kHandLargePictureTurnBusyMessage;
template <>
constexpr std::string_view kLargeTurnBusyMessage<PresenceDaemonProc> =
    kPresenceLargePictureTurnBusyMessage;

// How one frame waits for its daemon's turn.
struct Wait {
  Lane lane = Lane::others;
  // Whether a newer frame of the same stream takes this one's place.
  bool newest_wins = false;
  sorvik::Deadline deadline;
  // The frame's arrival in its stream (StreamFrame::arrival), when newest_wins.
  std::uint64_t arrival = 0;

  // A large picture (is_large_picture), which waits in a lane of its own.
  bool large() const { return lane == Lane::large; }
  // The stream whose newer frame takes this one's place (the turns' stream
  // number), 0 for none.
  std::uint32_t gives_way_in(std::uint32_t stream) const { return newest_wins ? stream : 0; }
};

// A still's wait: behind the camera frames, never superseded; a large
// picture's behind every other frame too.
Wait still_wait(ImageBytes image, sorvik::Deadline deadline) {
  return {.lane = is_large_picture(image) ? Lane::large : Lane::others,
          .newest_wins = false,
          .deadline = deadline};
}

std::atomic<std::size_t> waiting_room_cap_for_test{0};

// The grey room held by the frames waiting for a turn, all daemons together:
// half the decode budget.
detail::WaitingRooms& waiting_rooms() {
  static detail::WaitingRooms rooms([] {
    const std::size_t cap = waiting_room_cap_for_test.load();
    return cap != 0 ? cap : sorvik_image::decode_budget().capacity() / 2;
  });
  return rooms;
}

// The daemon's one place for a large picture, held from before its wait
// until its call ends; none when another large picture has it.
class LargePlace {
 public:
  explicit LargePlace(std::atomic<bool>& in_line)
      : in_line_(in_line), held_(!in_line.exchange(true)) {}
  ~LargePlace() {
    if (held_) in_line_ = false;
  }
  LargePlace(const LargePlace&) = delete;
  LargePlace& operator=(const LargePlace&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& in_line_;
  const bool held_;
};

// The overhead camera's frame decoded into its daemon's pool, when its last
// frame had hands: followed hands are cropped from full pixels, which the
// engine decodes for their scoring and the frame's colour analysis anyway
// (the recent frames keep them for both), and the daemon reads them in
// place. A JPEG only (others are decoded whole in the helper as before) that
// fits a chunk; none when the pool has no chunk free, the frame was decoded
// already, or the decode cannot have room at once: the daemon decodes then.
// Called on the daemon's turn, which every decode into its pool takes, so a
// chunk found free stays free for this decode.
std::shared_ptr<const sorvik_image::RgbaImage> pixels_for_daemon(ImageBytes image,
                                                                 FramePool* pool) {
  if (!pool || sorvik_image::sniff_format(image) != sorvik_image::ImageFormat::jpeg) return nullptr;
  const sorvik_image::ImageSize size = sorvik_image::read_image_size(image);
  if (size.width <= 0 || size.height <= 0) return nullptr;
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) * 4;
  if (bytes > FramePool::kChunkBytes) return nullptr;
  sorvik::ScopedBlockSource into_pool(*pool, static_cast<std::size_t>(bytes));
  // No wait for room: the daemon decodes a frame the budget cannot take now.
  // A chunk counts as free when the frame the recent frames would push out
  // for this one holds it.
  auto decoded = sorvik_image::recent_frames().rgba_if(
      image, sorvik::Deadline{}, [pool](std::span<const std::uint8_t* const> let_go) {
        return pool->has_free_chunk() || std::ranges::any_of(let_go, [pool](const auto* pixels) {
                 return pool->offset_of(pixels, 1).has_value();
               });
      });
  if (!decoded) return nullptr;
  return std::move(*decoded);
}

// One view of a frame on the daemon's turn, held by the caller, starting
// the daemon if needed (or if it has ended since its last frame); a failed
// frame gets one fresh daemon and one retry (its streams' tracks are gone
// with the old one, so each is found afresh). A large picture gets no retry:
// one that outlasts the reply limit would do so again and end the fresh
// daemon too, with every stream's track on it; its failure is answered and
// the next frame starts a fresh daemon. A call that throws drops the daemon,
// so the next call starts afresh instead of meeting a half-used one.
// `with_pixels`: the frame goes with its decoded pixels when it can
// (pixels_for_daemon), decoded only now that it has its turn.
template <typename Proc>
auto exchange_on_turn(Daemon<Proc>& daemon, const Wait& wait, std::uint32_t stream,
                      ImageBytes image, bool with_pixels)
    -> decltype(daemon.proc->exchange(stream, image)) {
  // Dropped as the call ends: the decode's hold on the budget goes before
  // the scoring reads the frame (the recent frames still keep it).
  const auto pixels = with_pixels ? pixels_for_daemon(image, daemon.pool) : nullptr;
  try {
    // The daemon computes, this thread only waits on its pipe: its core is
    // lent meanwhile.
    const sorvik::WaitingScope exchanging;
    if (!daemon.proc || daemon.proc->ended()) SORVIK_TRY_STATUS(daemon.respawn());
    auto answered = daemon.proc->exchange(stream, image, pixels.get());
    if (answered) return answered;
    if (wait.large()) {
      // A failed exchange leaves the daemon out of step or ended.
      daemon.set(std::nullopt);
      return answered;
    }
    SORVIK_TRY_STATUS(daemon.respawn());
    return daemon.proc->exchange(stream, image, pixels.get());
  } catch (...) {
    daemon.set(std::nullopt);
    throw;
  }
}

// One view of a frame for its daemon: its bytes, its stream number (0: a
// still) and the room its scoring decodes in.
struct View {
  ImageBytes image;
  std::uint32_t stream = 0;
  bool with_pixels = false;
  sorvik_image::DecodeBudget::Hold room;
};

template <typename Proc>
using Scored = typename decltype(std::declval<Proc&>().query(0, ImageBytes{}))::value_type;

// The views' replies, each scored once the daemon's turn has gone to the
// next call. The views go on one turn, taken for the first view's stream:
// whatever could make the answer busy or superseded (the turn's deadline,
// the waiting room's share, a newer frame of the stream) is settled before
// any view is sent, as a stream's track follows each frame its daemon is
// sent, answered or not. Each view's scoring room is taken before (before
// the turn, so that its wait holds no daemon up), counted in the waiting
// room while the views wait, and used if hands come back. A view whose
// exchange fails has that failure as its reply; the others are still sent.
template <typename Proc>
sorvik::Result<std::vector<sorvik::Result<Scored<Proc>>>> query_views(Daemon<Proc>& daemon,
                                                                      const Wait& wait,
                                                                      std::span<View> views) {
  // Refused before any room is waited for: with the budget full, a frame
  // too large would be told busy instead.
  for (const View& view : views)
    if (view.image.size() > kavrano_vision::kMaxFrameBytes) return sorvik::fail("frame too large");
  if (sorvik::caller_gone()) return sorvik::fail_caller_gone();
  std::size_t waiting_bytes = 0;
  for (View& view : views) {
    if (view.room.bytes() == 0 && view.stream != 0 && views.size() == 1) {
      auto reserved = sorvik_image::recent_frames().reserve_gray(
          view.image, std::min(wait.deadline, sorvik::deadline_in(sorvik_image::kFrameDecodeWait)));
      if (!reserved) return std::unexpected(std::move(reserved).error());
      view.room = std::move(*reserved);
    }
    waiting_bytes += view.room.bytes();
  }
  // Refused before any wait: a second large picture in the line would hold
  // the daemon from the frames behind it for as long again.
  std::optional<LargePlace> large;
  if (wait.large() && !large.emplace(daemon.large_in_line).held())
    return sorvik::fail_busy(std::string(kLargeBusyMessage<Proc>));
  std::vector<decltype(daemon.proc->exchange(0, ImageBytes{}))> answers;
  {
    // A frame of several views decodes no pixels on its turn: its core stays
    // lent until the turn is given back, not taken back between the views
    // while the daemon waits.
    std::optional<sorvik::WaitingScope> across;
    if (views.size() > 1) across.emplace();
    // Its core is lent while it waits (Turns::take).
    const std::uint32_t gives_way_in = wait.gives_way_in(views.front().stream);
    const Turn turn(daemon.turns, wait.lane, gives_way_in, wait.deadline, wait.arrival,
                    {.rooms = &waiting_rooms(), .bytes = waiting_bytes});
    switch (turn.outcome()) {
      case TurnOutcome::taken:
        break;
      case TurnOutcome::past_deadline:
        return sorvik::fail_busy(
            std::string(wait.large() ? kLargeTurnBusyMessage<Proc> : kTurnBusyMessage<Proc>));
      case TurnOutcome::superseded:
        // Not busy: retrying this older frame would only go behind the newer one.
        return sorvik::fail_superseded(std::string(Proc::name()) +
                                       " frame superseded by a newer frame of its stream");
      case TurnOutcome::no_room:
        // Past the share, a frame that would wait is refused: it would hold
        // room the frames being answered decode in.
        return sorvik::fail_busy(std::string(kFramesWaitingBusyMessage));
    }
    // Its caller gone while it waited: the daemon never sees it.
    if (sorvik::caller_gone()) return sorvik::fail_caller_gone();
    for (const View& view : views)
      answers.push_back(exchange_on_turn(daemon, wait, view.stream, view.image, view.with_pixels));
  }
  if (sorvik::caller_gone()) return sorvik::fail_caller_gone();
  std::vector<sorvik::Result<Scored<Proc>>> replies;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (!answers[i])
      replies.emplace_back(std::unexpected(std::move(answers[i]).error()));
    else
      replies.push_back(
          Proc::finish(std::move(*answers[i]), views[i].image, std::move(views[i].room)));
  }
  return replies;
}

// One frame's reply (query_views). `given_room`: its scoring room, taken by
// the caller already.
template <typename Proc>
sorvik::Result<Scored<Proc>> query_daemon(
    Daemon<Proc>& daemon, const Wait& wait, std::uint32_t stream, ImageBytes image,
    bool with_pixels = false,
    std::optional<sorvik_image::DecodeBudget::Hold> given_room = std::nullopt) {
  View view{.image = image, .stream = stream, .with_pixels = with_pixels};
  if (given_room) view.room = std::move(*given_room);
  auto replies = query_views(daemon, wait, std::span(&view, 1));
  if (!replies) return std::unexpected(std::move(replies).error());
  return std::move(replies->front());
}

// Kills the daemon after its running call. A call holds the turn for at most
// two replies' time a view (each with its short wait for a daemon that
// closed its pipes to be seen ending), so a daemon still held after a few of
// them is left running rather than waited for without end.
template <typename Proc>
void stop(Daemon<Proc>& daemon) {
  Turn turn(daemon.turns, Lane::first, 0, Clock::now() + 4 * detail::daemon_reply_timeout());
  if (turn.outcome() == TurnOutcome::taken) daemon.set(std::nullopt);
}

std::optional<pid_t> pid_of(const std::atomic<pid_t>& pid) {
  const pid_t value = pid.load();
  if (value == 0) return std::nullopt;
  return value;
}

// The hand daemons (detail::hand_daemons_for), the first then the overhead
// camera's own. Made on the first frame after a drop.
struct HandPool {
  std::mutex mutex;
  std::vector<std::shared_ptr<HandDaemon>> daemons;
  std::size_t count_for_test = 0;
};

HandPool& hand_pool() {
  static HandPool pool;
  return pool;
}

std::vector<std::shared_ptr<HandDaemon>> hand_daemons() {
  auto& pool = hand_pool();
  std::lock_guard lock(pool.mutex);
  if (pool.daemons.empty()) {
    const std::size_t count =
        pool.count_for_test != 0 ? pool.count_for_test : detail::hand_daemons_for(usable_cpus());
    for (std::size_t i = 0; i < count; ++i) {
      pool.daemons.push_back(std::make_shared<HandDaemon>());
      pool.daemons.back()->index = i;
      // Only the first daemon serves the overhead camera.
      if (i == 0) pool.daemons.back()->pool = FramePool::for_daemon(0);
    }
  }
  return pool.daemons;
}

PresenceDaemon& presence_daemon() {
  static PresenceDaemon daemon;
  return daemon;
}

// Where a stream's frames go: its number (0 for a still) on one daemon.
struct Frame {
  std::uint32_t number = 0;
  std::size_t daemon = 0;
};

struct Place {
  std::uint32_t number = 0;
  std::size_t daemon = 0;
  std::size_t users = 0;  // calls under way
  Clock::time_point last_used;
  // Its last answered frame had hands, so the next one is likely followed
  // from them, which crops from the frame's full pixels.
  bool had_hands = false;
};

// The named streams being tracked. Numbers come from one counter and are
// never given twice, so a daemon never meets a number it tracked for
// another stream, and forgetting a stream needs no word to its daemon.
struct StreamTable {
  explicit StreamTable(const char* what) : kind(what) {}
  const char* const kind;
  std::mutex mutex;
  std::vector<std::pair<std::string, Place>> streams;
  std::uint32_t last_number = 0;
  std::size_t max_streams = kMaxHandStreams;
  std::chrono::milliseconds idle_limit = kHandStreamIdleLimit;
  // The bound's notice was given since a new stream last found room.
  bool said_full = false;
};

StreamTable& hand_table() {
  static StreamTable table("hand");
  return table;
}

StreamTable& presence_table() {
  static StreamTable table("presence");
  return table;
}

// The stream's place in the table, or its end; the caller holds the table's lock.
auto find_locked(StreamTable& table, std::string_view stream) {
  return std::ranges::find(table.streams, stream, [](const auto& e) { return e.first; });
}

// The overhead camera's frames have their own daemon when there are two, and
// a new side stream takes the side daemon with the fewest streams.
std::size_t daemon_for_locked(const StreamTable& table, std::string_view stream,
                              std::size_t daemons) {
  if (daemons <= 1 || stream == kOverheadHandStream) return 0;
  std::vector<std::size_t> load(daemons, 0);
  for (const auto& [name, place] : table.streams) ++load[std::min(place.daemon, daemons - 1)];
  return static_cast<std::size_t>(std::ranges::min_element(load.begin() + 1, load.end()) -
                                  load.begin());
}

// The stills' daemon: the last, away from the overhead camera's when there are two.
Frame still_frame(std::size_t daemons) {
  return {.number = 0, .daemon = daemons - 1};
}

// Whether a new stream finds the table full: `reserved` names a stream that
// always has its place, kept for it out of the bound. The caller holds the
// table's lock.
bool past_bound_locked(StreamTable& table, std::string_view stream, std::string_view reserved) {
  if (!reserved.empty() && stream == reserved) return false;
  const bool has_reserved =
      !reserved.empty() && find_locked(table, reserved) != table.streams.end();
  const std::size_t others = table.streams.size() - (has_reserved ? 1 : 0);
  const std::size_t room = std::max<std::size_t>(table.max_streams, 1) - (reserved.empty() ? 0 : 1);
  return others >= room;
}

// Forgets the streams idle past the table's limit, but `stream`. The caller
// holds the table's lock.
void forget_idle_locked(StreamTable& table, std::string_view stream) {
  const auto now = Clock::now();
  std::erase_if(table.streams, [&](const auto& e) {
    return e.first != stream && e.second.users == 0 && now - e.second.last_used >= table.idle_limit;
  });
}

// A call's place in its stream, counted as in use until the call ends. Idle
// streams are forgotten here. A new stream past the bound is served as a
// still, and said once until the table has had room again.
// `on_daemon`: the daemon the stream must be served by (another view of a
// frame whose views go on one turn), instead of where it would be placed.
class StreamUse {
 public:
  StreamUse(StreamTable& table, std::string_view stream, std::size_t daemons,
            std::string_view reserved, std::optional<std::size_t> on_daemon = std::nullopt)
      : table_(table), stream_(stream) {
    std::unique_lock lock(table.mutex);
    forget_idle_locked(table, stream);
    auto it = find_locked(table, stream);
    if (it == table.streams.end()) {
      if (past_bound_locked(table, stream, reserved)) {
        frame_ = still_frame(daemons);
        const bool say = !std::exchange(table.said_full, true);
        lock.unlock();
        if (say)
          std::fprintf(
              stderr,
              "%s tracking: more than %zu streams at once; stream \"%.*s\" and others past "
              "the bound are found afresh in every frame\n",
              table.kind, table.max_streams, static_cast<int>(stream.size()), stream.data());
        return;
      }
      // Room for another stream: an overflow after this is news again.
      if (stream != reserved) table.said_full = false;
      // Past 2^31 - 1 streams the numbers would come round (the wire's top
      // bit says a frame has its pixels in the slot); 0 is the stills'.
      if (++table.last_number >= kavrano_vision::kPixelsInSlotFlag) table.last_number = 1;
      Place place{.number = table.last_number, .daemon = daemon_for_locked(table, stream, daemons)};
      table.streams.emplace_back(std::string(stream), place);
      it = std::prev(table.streams.end());
    }
    // Placed among more daemons than this call has (a test changed them), or
    // away from the daemon it must be served by: that daemon, which has never
    // seen the number, finds it afresh.
    if (it->second.daemon >= daemons) it->second.daemon = daemons - 1;
    if (on_daemon) it->second.daemon = *on_daemon;
    ++it->second.users;
    it->second.last_used = Clock::now();
    frame_ = {.number = it->second.number, .daemon = it->second.daemon};
    had_hands_ = it->second.had_hands;
    tracked_ = true;
  }
  ~StreamUse() {
    if (!tracked_) return;
    std::lock_guard lock(table_.mutex);
    // Ended, or ended and begun again, while this call ran: nothing to count.
    auto it = find_locked(table_, stream_);
    if (it == table_.streams.end() || it->second.number != frame_.number) return;
    --it->second.users;
    it->second.last_used = Clock::now();
  }
  StreamUse(const StreamUse&) = delete;
  StreamUse& operator=(const StreamUse&) = delete;

  const Frame& frame() const { return frame_; }
  // Whether the stream's last answered frame had hands.
  bool had_hands() const { return had_hands_; }
  // Whether a frame's reply had hands; a busy or superseded one tells
  // nothing, nor does one the helper failed (ok false: bytes it could not
  // read).
  void note_reply(const sorvik::Result<FastHandResult>& reply) {
    if (!tracked_ || !reply || !reply->ok) return;
    const bool found = !reply->hands.empty();
    std::lock_guard lock(table_.mutex);
    auto it = find_locked(table_, stream_);
    if (it != table_.streams.end() && it->second.number == frame_.number)
      it->second.had_hands = found;
  }

 private:
  StreamTable& table_;
  std::string_view stream_;
  Frame frame_;
  bool had_hands_ = false;
  bool tracked_ = false;
};

std::optional<Place> find_stream(StreamTable& table, std::string_view stream) {
  std::lock_guard lock(table.mutex);
  auto it = find_locked(table, stream);
  if (it == table.streams.end()) return std::nullopt;
  return it->second;
}

void forget_streams(StreamTable& table) {
  std::lock_guard lock(table.mutex);
  table.streams.clear();
  table.said_full = false;
}

// The hands scored on the frame's grey: a frame that cannot be decoded (or
// declares too many pixels) scores without pixels; one whose decode found no
// room in time fails busy.
sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>> score_on(
    const std::vector<sorvik_cv::RawHandPose>& hands,
    const sorvik::Result<std::shared_ptr<const sorvik_image::GrayImage>>& decoded) {
  SORVIK_PASS_ON_NOT_A_VERDICT(decoded);
  const sorvik_image::GrayImage none;
  const sorvik_image::GrayImage& grey = decoded ? **decoded : none;
  std::vector<sorvik_cv::ScoredHandTouch> scored;
  scored.reserve(hands.size());
  for (const auto& hand : hands)
    scored.push_back(sorvik_cv::score_hand_touch(hand, grey.pixels,
                                                 static_cast<std::uint32_t>(grey.width),
                                                 static_cast<std::uint32_t>(grey.height)));
  return scored;
}

}  // namespace

namespace detail {

std::chrono::milliseconds daemon_reply_timeout() {
  return std::chrono::milliseconds(reply_timeout_ms.load());
}

std::vector<std::pair<std::string, std::string>> helper_environment() {
  auto env = sorvik::inherited_environment();
  if (std::ranges::none_of(env,
                           [](const auto& entry) { return entry.first == "OMP_THREAD_LIMIT"; }))
    env.emplace_back("OMP_THREAD_LIMIT", "1");
  return env;
}

sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>> rescore(
    const std::vector<sorvik_cv::RawHandPose>& hands, ImageBytes image,
    sorvik_image::DecodeBudget::Hold room) {
  std::shared_ptr<const HandScorer> scorer;
  {
    std::lock_guard lock(scorer_seam().mutex);
    scorer = scorer_seam().scorer;
  }
  if (scorer) return (*scorer)(hands, image);
  if (room.bytes() == 0) return score_raw_hands_with_cv(hands, image);
  std::vector<sorvik_cv::ScoredHandTouch> scored;
  if (hands.empty()) return scored;
  auto decoded = sorvik_image::recent_frames().gray(image, std::move(room));
  return score_on(hands, decoded);
}

}  // namespace detail

std::optional<fs::path> resolve_helper_bin() {
  if (auto value = sorvik::env_var("SORVIK_APPLE_VISION_BIN");
      value && sorvik::is_valid_utf8(*value)) {
    std::string_view trimmed = sorvik::trim_unicode(*value);
    if (!trimmed.empty() && names_regular_file(trimmed)) {
      // The runner takes absolute paths; the helper runs in this same folder.
      std::error_code ec;
      fs::path absolute = fs::absolute(trimmed, ec);
      return ec ? fs::path(trimmed) : absolute;
    }
  }
  std::optional<fs::path> beside, built;
  {
    auto& f = fallbacks();
    std::lock_guard lock(f.mutex);
    if (f.replaced) {
      beside = f.beside_engine;
      built = f.build_output;
    } else {
      beside = beside_engine_default();
      built = build_output_default();
    }
  }
  for (const auto& candidate : {beside, built})
    if (candidate && names_regular_file(*candidate)) return candidate;
  return std::nullopt;
}

sorvik::Deadline default_turn_deadline() {
  return Clock::now() + detail::daemon_reply_timeout();
}

sorvik::Result<FastHandResult> track_hands_fast(ImageBytes image) {
  return track_hands_fast(image, kOverheadHandStream);
}

bool is_large_picture(ImageBytes image) {
  const sorvik_image::ImageSize declared = sorvik_image::read_image_size(image);
  return declared.width > 0 && declared.height > 0 &&
         static_cast<std::uint64_t>(declared.width) * static_cast<std::uint64_t>(declared.height) >
             kMaxCameraFramePixels;
}

sorvik::Result<FastHandResult> track_hands_fast(ImageBytes image, std::string_view stream,
                                                sorvik::Deadline deadline) {
  return track_hands_fast(image, stream, deadline, StreamFrame{});
}

sorvik::Result<FastHandResult> track_hands_fast(ImageBytes image, std::string_view stream,
                                                sorvik::Deadline deadline, StreamFrame given) {
  if (image.empty() || !resolve_helper_bin()) return FastHandResult{};
  const auto daemons = hand_daemons();
  // Not a frame of the stream: no track follows it, nor does it go ahead of the stream's frames.
  if (const Wait still = still_wait(image, deadline); still.large()) {
    const Frame frame = still_frame(daemons.size());
    return query_daemon(*daemons[frame.daemon], still, frame.number, image);
  }
  if (sorvik::caller_gone()) return sorvik::fail_caller_gone();
  StreamUse use(hand_table(), stream, daemons.size(), kOverheadHandStream);
  const Frame& frame = use.frame();
  // Several pages may post to the overhead camera's route at once, each
  // waiting for its own frame's hands: its frames never give way.
  const bool overhead = stream == kOverheadHandStream;
  const Wait wait{.lane = overhead ? Lane::first : Lane::others,
                  .newest_wins = !overhead,
                  .deadline = deadline,
                  .arrival = given.arrival};
  auto result = query_daemon(*daemons[frame.daemon], wait, frame.number, image,
                             overhead && use.had_hands(), std::move(given.gray_room));
  use.note_reply(result);
  return result;
}

sorvik::Result<std::vector<sorvik::Result<FastHandResult>>> track_hand_views_fast(
    std::span<HandView> views, sorvik::Deadline deadline, std::uint64_t arrival) {
  std::vector<sorvik::Result<FastHandResult>> replies(views.size(), FastHandResult{});
  if (views.empty() || !resolve_helper_bin()) return replies;
  const auto daemons = hand_daemons();
  // A large picture is no frame of its stream (track_hands_fast): served as
  // a still, and before the tracked views, so that its busy answer too comes
  // before any track moves.
  std::vector<std::size_t> tracked;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i].image.empty()) continue;
    const Wait still = still_wait(views[i].image, deadline);
    if (!still.large()) {
      tracked.push_back(i);
      continue;
    }
    const Frame frame = still_frame(daemons.size());
    replies[i] = query_daemon(*daemons[frame.daemon], still, frame.number, views[i].image, false,
                              std::move(views[i].gray_room));
    SORVIK_PASS_ON_NOT_A_VERDICT(replies[i]);
  }
  if (tracked.empty()) return replies;
  // Every view on the first one's daemon, which one turn holds.
  std::deque<StreamUse> uses;
  std::vector<View> sent;
  std::optional<std::size_t> daemon;
  for (const std::size_t i : tracked) {
    const auto& use = uses.emplace_back(hand_table(), views[i].stream, daemons.size(),
                                        kOverheadHandStream, daemon);
    if (!daemon) daemon = use.frame().daemon;
    sent.push_back({.image = views[i].image,
                    .stream = use.frame().number,
                    .room = std::move(views[i].gray_room)});
  }
  const Wait wait{
      .lane = Lane::others, .newest_wins = true, .deadline = deadline, .arrival = arrival};
  auto answered = query_views(*daemons[*daemon], wait, std::span(sent));
  if (!answered) return std::unexpected(std::move(answered).error());
  for (std::size_t k = 0; k < tracked.size(); ++k) {
    auto& reply = (*answered)[k];
    uses[k].note_reply(reply);
    replies[tracked[k]] = std::move(reply);
  }
  return replies;
}

sorvik::Result<FastHandResult> detect_hands_fast(ImageBytes image, sorvik::Deadline deadline) {
  if (image.empty() || !resolve_helper_bin()) return FastHandResult{};
  const auto daemons = hand_daemons();
  const Frame frame = still_frame(daemons.size());
  return query_daemon(*daemons[frame.daemon], still_wait(image, deadline), frame.number, image);
}

std::size_t hand_frame_key(std::string_view stream, ImageBytes image) {
  if (is_large_picture(image)) return kHandStillsKey;
  {
    auto& table = hand_table();
    std::lock_guard lock(table.mutex);
    // As its frame will find the table.
    forget_idle_locked(table, stream);
    if (find_locked(table, stream) == table.streams.end() &&
        past_bound_locked(table, stream, kOverheadHandStream))
      return kHandStillsKey;
  }
  // Far from the fixed keys: the top bit set. Two streams that meet on one
  // number only share an allowance.
  constexpr std::size_t kStreamBit = ~(~std::size_t{0} >> 1);
  return std::hash<std::string_view>{}(stream) | kStreamBit;
}

void end_hand_stream(std::string_view stream) {
  auto& table = hand_table();
  std::lock_guard lock(table.mutex);
  if (auto it = find_locked(table, stream); it != table.streams.end()) table.streams.erase(it);
}

sorvik::Result<FastPresenceResult> track_presence_fast(ImageBytes image,
                                                       sorvik::Deadline deadline) {
  if (image.empty() || !resolve_helper_bin()) return FastPresenceResult{};
  return query_daemon(presence_daemon(), still_wait(image, deadline), 0, image);
}

sorvik::Result<FastPresenceResult> track_presence_fast(ImageBytes image, std::string_view stream,
                                                       sorvik::Deadline deadline) {
  if (image.empty() || !resolve_helper_bin()) return FastPresenceResult{};
  if (is_large_picture(image)) return track_presence_fast(image, deadline);
  if (sorvik::caller_gone()) return sorvik::fail_caller_gone();
  StreamUse use(presence_table(), stream, 1, {});
  return query_daemon(presence_daemon(), Wait{.newest_wins = true, .deadline = deadline},
                      use.frame().number, image);
}

sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>> score_raw_hands_with_cv(
    const std::vector<sorvik_cv::RawHandPose>& hands, ImageBytes image,
    std::chrono::milliseconds decode_wait) {
  std::vector<sorvik_cv::ScoredHandTouch> scored;
  if (hands.empty()) return scored;
  // The frame's decode is kept for the analysis that follows it on the same bytes.
  return score_on(hands,
                  sorvik_image::recent_frames().gray(image, sorvik::deadline_in(decode_wait)));
}

sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>> score_raw_hands_with_cv(
    const std::vector<sorvik_cv::RawHandPose>& hands,
    const sorvik::Result<std::shared_ptr<const sorvik_image::GrayImage>>& grey) {
  return score_on(hands, grey);
}

void set_helper_fallbacks_for_test(std::optional<fs::path> beside_engine,
                                   std::optional<fs::path> build_output) {
  auto& f = fallbacks();
  std::lock_guard lock(f.mutex);
  f.replaced = true;
  f.beside_engine = std::move(beside_engine);
  f.build_output = std::move(build_output);
}

void set_daemon_reply_timeout_for_test(std::chrono::milliseconds limit) {
  reply_timeout_ms.store(limit.count());
}

void set_waiting_room_cap_for_test(std::size_t bytes) {
  waiting_room_cap_for_test = bytes;
}

std::size_t waiting_room_held_for_test() {
  return waiting_rooms().held();
}

std::optional<pid_t> hand_daemon_pid_for_test() {
  return hand_daemon_pid_for_test(kOverheadHandStream);
}
std::optional<pid_t> hand_daemon_pid_for_test(std::string_view stream) {
  const auto place = find_stream(hand_table(), stream);
  if (!place) return std::nullopt;
  const auto daemons = hand_daemons();
  if (place->daemon >= daemons.size()) return std::nullopt;
  return pid_of(daemons[place->daemon]->pid);
}
std::optional<pid_t> stills_hand_daemon_pid_for_test() {
  const auto daemons = hand_daemons();
  return pid_of(daemons[still_frame(daemons.size()).daemon]->pid);
}
std::vector<pid_t> hand_daemon_pids_for_test() {
  std::vector<pid_t> pids;
  for (const auto& daemon : hand_daemons())
    if (auto pid = pid_of(daemon->pid)) pids.push_back(*pid);
  return pids;
}
std::size_t hand_frames_waiting_for_test() {
  std::size_t waiting = 0;
  for (const auto& daemon : hand_daemons()) waiting += daemon->turns.waiting();
  return waiting;
}
std::optional<pid_t> presence_daemon_pid_for_test() {
  return pid_of(presence_daemon().pid);
}

void drop_daemons_for_test() {
  std::vector<std::shared_ptr<HandDaemon>> dropped;
  {
    auto& pool = hand_pool();
    std::lock_guard lock(pool.mutex);
    dropped.swap(pool.daemons);
  }
  for (const auto& daemon : dropped) stop(*daemon);
  stop(presence_daemon());
  forget_streams(hand_table());
  forget_streams(presence_table());
}

void set_hand_daemon_count_for_test(std::size_t count) {
  drop_daemons_for_test();
  auto& pool = hand_pool();
  std::lock_guard lock(pool.mutex);
  pool.count_for_test = count;
}

void set_hand_stream_limits_for_test(std::size_t max_streams,
                                     std::chrono::milliseconds idle_limit) {
  for (StreamTable* table : {&hand_table(), &presence_table()}) {
    std::lock_guard lock(table->mutex);
    table->max_streams = max_streams;
    table->idle_limit = idle_limit;
  }
}

void set_hand_scorer_for_test(HandScorer scorer) {
  auto shared = scorer ? std::make_shared<const HandScorer>(std::move(scorer)) : nullptr;
  std::lock_guard lock(scorer_seam().mutex);
  scorer_seam().scorer = std::move(shared);
}

}  // namespace sorvik_apple_vision
