#pragma once
// One running helper daemon: the helper started with --hand-daemon or
// --presence-daemon, --streams and one inference thread, each frame written
// to its input with the number of the stream it belongs to (0: a still,
// found afresh), one reply line read back per frame. Destroying it kills and
// reaps the helper.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_apple_vision/daemon_replies.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/result.hpp"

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
  sorvik::Result<Unscored<Reply>> exchange(std::uint32_t stream, ImageBytes image);
  // Fails busy when the frame's pixels found no room in the decode budget.
  static sorvik::Result<Scored> finish(Unscored<Reply> answer, ImageBytes image);
  pid_t pid() const { return child_.pid(); }
  // Reaps the helper if it has ended (killed, or failed a frame). A child
  // that cannot be waited for counts as ended.
  bool ended() {
    auto state = child_.try_wait();
    return !state || state->has_value();
  }

 private:
  explicit DaemonProc(sorvik::ChildProcess child) : child_(std::move(child)) {}
  sorvik::ChildProcess child_;
};

using HandDaemonProc = DaemonProc<RawFastHandOutput>;
using PresenceDaemonProc = DaemonProc<RawFastPresenceOutput>;
extern template class DaemonProc<RawFastHandOutput>;
extern template class DaemonProc<RawFastPresenceOutput>;

}  // namespace sorvik_apple_vision
