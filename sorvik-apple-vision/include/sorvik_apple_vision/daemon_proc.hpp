#pragma once
// One running helper daemon: the helper started with --hand-daemon or
// --presence-daemon, --streams and one inference thread, each frame written
// to its input with the number of the stream it belongs to (0: a still,
// found afresh), one reply line read back per frame. Destroying it kills and
// reaps the helper, and one that dies between frames is reaped at once.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_apple_vision/daemon_replies.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/large_blocks.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_common/shared_memory.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik_apple_vision {

// A daemon's reply before its hands are scored against the frame. Scoring
// decodes the frame, so it runs after the daemon is free for the next frame.
template <typename Reply>
struct Unscored {
  Reply reply;
  std::chrono::steady_clock::time_point start;
};

// What each daemon's reply becomes once scored.
template <typename Reply>
struct ScoredOf;
template <>
struct ScoredOf<RawFastHandOutput> {
  using type = FastHandResult;
};
template <>
struct ScoredOf<RawFastPresenceOutput> {
  using type = FastPresenceResult;
};

// Memory a hand daemon shares with the engine (kavrano_vision/pixel_slot.hpp),
// in chunks of a camera frame's RGBA pixels: the overhead camera's frames
// are decoded there (a sorvik::ScopedBlockSource over it around the
// decode), so that the daemon reads their pixels in place instead of
// decoding them again. A chunk is a frame's as long as its pixels live; one
// free for sorvik_image::kKeptFrameLife gives its memory back.
class FramePool final : public sorvik::BlockSource {
 public:
  // Frames up to 1920 x 1080; as many as the recent frames keep.
  static constexpr std::size_t kChunkBytes = std::size_t{1920} * 1080 * 4;
  static constexpr std::size_t kChunks = 4;

  // Hand daemon `index`'s, made on first use and kept for the process's
  // life; null when no shared memory can be had.
  static FramePool* for_daemon(std::size_t index);

  int fd() const { return memory_.fd(); }
  // Where `bytes` of pixels at `pixels` lie in the pool, when they do.
  std::optional<std::uint32_t> offset_of(const std::uint8_t* pixels, std::size_t bytes) const;

  // Whether a chunk is free, so that a decode into the pool would land there.
  bool has_free_chunk();
  void* take(std::size_t bytes) noexcept override;
  bool give_back(void* block) noexcept override;
  void free_quiet(std::chrono::steady_clock::time_point now);

 private:
  explicit FramePool(sorvik::SharedMemory memory) : memory_(std::move(memory)) {}
  struct Chunk {
    bool used = false;
    bool holds_pages = false;
    std::chrono::steady_clock::time_point freed_at{};
  };
  sorvik::SharedMemory memory_;
  std::mutex mutex_;
  std::array<Chunk, kChunks> chunks_{};
};

// Frees the memory of every pool chunk left free for kKeptFrameLife (the
// engine's once-a-second sweep).
void free_quiet_frame_pools();

enum class DaemonEvent { died, hung, replaced };

// Lines for the engine's log when a daemon dies, gives no reply in time or
// is replaced: at most one line of each kind per daemon every kEvery, so a
// daemon that fails on every frame cannot flood it. The last line held back
// goes out once its interval is over, counting the others, unless a line of
// its kind noted by then takes its place: a daemon that dies again and again
// shows within kEvery. Lines go to the sink from a thread of
// the log's own, the only one that waits on it: a sink that stalls (a full
// standard error) holds up neither the watcher that reaps the daemons nor a
// frame. Lines past kQueued waiting are dropped and counted in the next.
class DaemonLog {
 public:
  static constexpr std::chrono::seconds kEvery{60};
  static constexpr std::size_t kQueued = 64;
  using Sink = std::function<void(const std::string& line)>;

  DaemonLog(std::shared_ptr<const sorvik::Clock> clock, Sink sink);
  // Waits for the line being written; lines still queued are not written.
  ~DaemonLog();
  DaemonLog(const DaemonLog&) = delete;
  DaemonLog& operator=(const DaemonLog&) = delete;

  // `daemon` names it ("hand-daemon 1"); `line` is the whole line. Never
  // waits for the sink.
  void note(DaemonEvent event, const std::string& daemon, std::string line);
  // From now on to `sink` on `clock`, as if nothing had been noted yet: the
  // old sink is never called once this returns.
  void reset(std::shared_ptr<const sorvik::Clock> clock, Sink sink);
  // Waits until every line noted so far is written, held lines whose
  // interval is over on the log's clock too, for at most `limit`; false
  // when some is not.
  bool drain(std::chrono::milliseconds limit);

 private:
  struct Kept {
    sorvik::SteadyTime written{};
    std::size_t held_back = 0;
    std::optional<std::string> last_held;  // goes out when the interval is over
    // At the interval's very end a line noted then still takes its place.
    bool held_due(sorvik::SteadyTime now) const { return last_held && now > written + kEvery; }
  };
  void write_lines();
  // Queues `line` as its kind's for an interval from `now`, telling the
  // `held` lines held back and the lines dropped before it.
  void queue_locked(Kept& kept, std::string line, sorvik::SteadyTime now, std::size_t held);
  // Queues every held line whose interval ended before `now`; when some
  // other is held, when its interval ends.
  std::optional<sorvik::SteadyTime> queue_held_locked(sorvik::SteadyTime now);

  std::shared_ptr<const sorvik::Clock> clock_;
  Sink sink_;
  std::mutex mutex_;
  std::map<std::pair<std::string, DaemonEvent>, Kept> kept_;
  std::deque<std::string> queued_;
  std::size_t dropped_ = 0;
  bool writing_ = false;  // a line is in the sink now, outside the lock
  bool stopping_ = false;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::thread writer_;  // started by the first line
};

// The engine's: its standard error, on the system clock.
DaemonLog& daemon_log();
// The engine's log to `sink` on `clock`; null for its own.
void set_daemon_log_for_test(std::shared_ptr<const sorvik::Clock> clock, DaemonLog::Sink sink);
// Waits for the engine's log to write every line noted so far, for at most `limit`.
bool wait_for_daemon_log_for_test(std::chrono::milliseconds limit);

// Which daemon process the log's lines are about; shared with the note of
// its end, which may come from the thread that reaps it.
struct DaemonWho;

template <typename Reply>
class DaemonProc {
 public:
  using Scored = typename ScoredOf<Reply>::type;

  // "hand-daemon" or "presence-daemon", as its messages name it.
  static const char* name();
  // A hand daemon given `pool` reads the frames decoded there in place;
  // `index`: which of its kind it is, as the log names it.
  static sorvik::Result<DaemonProc> spawn(FramePool* pool = nullptr, std::size_t index = 0);
  // One frame of `stream` and its reply, re-scored. A frame above the
  // helper's limit fails with "frame too large" and is not written. A reply
  // that does not come within the reply time limit kills the daemon and fails
  // with "hand-daemon timed out" ("presence-daemon timed out").
  sorvik::Result<Scored> query(std::uint32_t stream, ImageBytes image);
  // query in two steps: the exchange with the daemon, then the scoring.
  // `pixels`: the frame's own, decoded; a daemon with the pool they lie in
  // reads them from there.
  sorvik::Result<Unscored<Reply>> exchange(std::uint32_t stream, ImageBytes image,
                                           const sorvik_image::RgbaImage* pixels = nullptr);
  // Fails busy when the frame's pixels found no room in the decode budget;
  // never with `room` reserved for them (RecentFrames::reserve_gray).
  static sorvik::Result<Scored> finish(Unscored<Reply> answer, ImageBytes image,
                                       sorvik_image::DecodeBudget::Hold room = {});
  pid_t pid() const { return child_.pid(); }
  // Logs that `fresh` takes this one's place.
  void note_replaced_by(const DaemonProc& fresh) const;
  // Reaps the helper if it has ended (killed, or failed a frame, or died
  // between frames: then noted as the watcher would). A child that cannot be
  // waited for counts as ended.
  bool ended();

 private:
  DaemonProc(sorvik::ChildProcess child, FramePool* pool, std::shared_ptr<DaemonWho> who)
      : child_(std::move(child)), pool_(pool), who_(std::move(who)) {}
  sorvik::ChildProcess child_;
  FramePool* pool_;  // none: every frame goes as its bytes alone
  std::shared_ptr<DaemonWho> who_;
};

using HandDaemonProc = DaemonProc<RawFastHandOutput>;
using PresenceDaemonProc = DaemonProc<RawFastPresenceOutput>;
extern template class DaemonProc<RawFastHandOutput>;
extern template class DaemonProc<RawFastPresenceOutput>;

}  // namespace sorvik_apple_vision
