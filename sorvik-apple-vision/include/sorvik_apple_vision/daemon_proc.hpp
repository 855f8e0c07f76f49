#pragma once
// One running helper daemon: the helper started with --hand-daemon or
// --presence-daemon, --streams and one inference thread, each frame written
// to its input with the number of the stream it belongs to (0: a still,
// found afresh), one reply line read back per frame. Destroying it kills and
// reaps the helper.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_apple_vision/daemon_replies.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/result.hpp"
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

// Memory a hand daemon shares with the engine (kavrano_vision/pixel_slot.hpp):
// a frame's decoded pixels go there beside its bytes, so that the daemon
// need not decode them again. The slot is one frame's from its write to its
// reply; the memory it holds is freed once it has been quiet a while.
class PixelSlot;

template <typename Reply>
class DaemonProc {
 public:
  using Scored = typename ScoredOf<Reply>::type;

  // "hand-daemon" or "presence-daemon", as its messages name it.
  static const char* name();
  static sorvik::Result<DaemonProc> spawn();
  // One frame of `stream` and its reply, re-scored. A frame above the
  // helper's limit fails with "frame too large" and is not written. A reply
  // that does not come within the reply time limit kills the daemon and fails
  // with "hand-daemon timed out" ("presence-daemon timed out").
  sorvik::Result<Scored> query(std::uint32_t stream, ImageBytes image);
  // query in two steps: the exchange with the daemon, then the scoring.
  // `pixels`: the frame's own, decoded; a hand daemon with a pixel slot they
  // fit in reads them from there.
  sorvik::Result<Unscored<Reply>> exchange(std::uint32_t stream, ImageBytes image,
                                           const sorvik_image::RgbaImage* pixels = nullptr);
  // Fails busy when the frame's pixels found no room in the decode budget.
  static sorvik::Result<Scored> finish(Unscored<Reply> answer, ImageBytes image);
  pid_t pid() const { return child_.pid(); }
  bool has_pixel_slot() const { return slot_ != nullptr; }
  // Reaps the helper if it has ended (killed, or failed a frame). A child
  // that cannot be waited for counts as ended.
  bool ended() {
    auto state = child_.try_wait();
    return !state || state->has_value();
  }

 private:
  DaemonProc(sorvik::ChildProcess child, std::shared_ptr<PixelSlot> slot)
      : child_(std::move(child)), slot_(std::move(slot)) {}
  sorvik::ChildProcess child_;
  std::shared_ptr<PixelSlot> slot_;  // none: every frame goes encoded only
};

// Frees the memory of every pixel slot no frame has used for
// sorvik_image::kKeptFrameLife (the engine's once-a-second sweep).
void free_quiet_pixel_slots();

using HandDaemonProc = DaemonProc<RawFastHandOutput>;
using PresenceDaemonProc = DaemonProc<RawFastPresenceOutput>;
extern template class DaemonProc<RawFastHandOutput>;
extern template class DaemonProc<RawFastPresenceOutput>;

}  // namespace sorvik_apple_vision
