#pragma once
// Tells a handler whose reply waits (a deferred reply), or a frame's work
// while it waits for a core and runs, that its client has closed the
// connection meanwhile, so that the work can be given up. A deferred reply's
// wait is marked when the server sees the peer end the connection; a frame's
// work looks at the connection itself each time it asks (the server's probe,
// set while the connection is held open for the work), and reads it through
// sorvik::caller_gone(). Either way the peer's end counts whatever the peer
// sent before (a pipelined request, a TLS close_notify); no other time is
// watched.
//
// A client that half-closes after its request (shuts down its sending side
// and still reads) counts as gone: its FIN is the one a close sends, and
// nothing tells the two apart until a reply is written. Its wait is given up
// and the connection closed without a reply.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "sorvik_common/caller_gone.hpp"

namespace sorvik::lab {

class ClientGoneSignal final : public sorvik::CallerWatch {
 public:
  // Marked gone, or seen gone by the probe now (which marks it).
  bool gone() override {
    if (gone_.load()) return true;
    if (!probe_says_gone()) return false;
    mark_gone();
    return true;
  }
  // As gone(), but marks nothing, so runs no on_gone callback: for a caller
  // holding a lock those may take.
  bool looks_gone() const { return gone_.load() || probe_says_gone(); }
  // Runs `then` once the client has gone: at once when it already has, else
  // on the thread that sees it go (the server's, or a frame's worker), so
  // `then` must be quick.
  void on_gone(std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (!gone_) {
        waiting_.push_back(std::move(then));
        return;
      }
    }
    then();
  }
  // The server's: the peer ended the connection.
  void mark_gone() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return;
      gone_ = true;
      run.swap(waiting_);
    }
    for (auto& then : run) then();
  }
  // The server's: whether the peer has ended the connection, asked on any
  // thread. Set only while the connection is held open; cleared (empty)
  // before it may close, so no probe looks at a descriptor reused since.
  void set_probe(std::function<bool()> probe) {
    std::lock_guard lock(mutex_);
    probe_ = std::move(probe);
  }

 private:
  bool probe_says_gone() const {
    std::lock_guard lock(mutex_);
    return probe_ && probe_();
  }

  mutable std::mutex mutex_;
  std::atomic<bool> gone_{false};  // set under mutex_, read without it
  std::vector<std::function<void()>> waiting_;
  std::function<bool()> probe_;
};

}  // namespace sorvik::lab
