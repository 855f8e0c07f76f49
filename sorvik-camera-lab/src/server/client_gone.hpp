#pragma once
// Tells a handler whose reply waits (a deferred reply), or a frame's work
// while it waits for a core and runs, that its client has closed the
// connection meanwhile, so that the work can be given up. The server marks
// it when it sees the peer end the connection during those times, whatever
// the peer sent before (a pipelined request, a TLS close_notify); no other
// time is watched. A frame's work reads it through sorvik::caller_gone().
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

namespace sorvik::lab {

class ClientGoneSignal {
 public:
  bool gone() const { return gone_.load(); }
  // What sorvik::CallerGoneScope marks a job with.
  const std::atomic<bool>& flag() const { return gone_; }
  // Runs `then` once the client has gone: at once when it already has, else
  // on the server's thread that sees it go, so `then` must be quick.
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

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> gone_{false};  // set under mutex_, read without it
  std::vector<std::function<void()>> waiting_;
};

}  // namespace sorvik::lab
