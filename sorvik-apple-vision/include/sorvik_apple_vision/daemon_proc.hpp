#pragma once
// One running helper daemon: the helper started with --hand-daemon or
// --presence-daemon and --streams, each frame written to its input with the
// number of the stream it belongs to (0: a still, found afresh), one reply
// line read back per frame. Destroying it kills and reaps the helper.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_apple_vision/daemon_replies.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik_apple_vision {

// A child that cannot be waited for counts as gone.
inline bool has_ended(sorvik::ChildProcess& child) {
  auto ended = child.try_wait();
  return !ended || ended->has_value();
}

// A daemon's reply before its hands are scored against the frame. Scoring
// decodes the frame, so it runs after the daemon is free for the next frame.
template <typename Reply>
struct Unscored {
  Reply reply;
  std::chrono::steady_clock::time_point start;
};

class HandDaemonProc {
 public:
  // `threads`: the helper's inference threads ("--threads").
  static sorvik::Result<HandDaemonProc> spawn(unsigned threads);
  // One frame of `stream` and its reply, re-scored. A reply that does not come
  // within the reply time limit kills the daemon and fails with "hand-daemon timed out".
  sorvik::Result<FastHandResult> query(std::uint32_t stream, ImageBytes image);
  // query in two steps: the exchange with the daemon, then the scoring.
  sorvik::Result<Unscored<RawFastHandOutput>> exchange(std::uint32_t stream, ImageBytes image);
  static FastHandResult finish(Unscored<RawFastHandOutput> answer, ImageBytes image);
  pid_t pid() const { return child_.pid(); }
  // Reaps the helper if it has ended (killed, or failed a frame).
  bool ended() { return has_ended(child_); }

 private:
  explicit HandDaemonProc(sorvik::ChildProcess child) : child_(std::move(child)) {}
  sorvik::ChildProcess child_;
};

class PresenceDaemonProc {
 public:
  static sorvik::Result<PresenceDaemonProc> spawn(unsigned threads);
  // As HandDaemonProc::query, with "presence-daemon" in its messages.
  sorvik::Result<FastPresenceResult> query(std::uint32_t stream, ImageBytes image);
  sorvik::Result<Unscored<RawFastPresenceOutput>> exchange(std::uint32_t stream, ImageBytes image);
  static FastPresenceResult finish(Unscored<RawFastPresenceOutput> answer, ImageBytes image);
  pid_t pid() const { return child_.pid(); }
  bool ended() { return has_ended(child_); }

 private:
  explicit PresenceDaemonProc(sorvik::ChildProcess child) : child_(std::move(child)) {}
  sorvik::ChildProcess child_;
};

}  // namespace sorvik_apple_vision
