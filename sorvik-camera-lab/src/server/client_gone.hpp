#pragma once
// Tells a handler whose reply waits (a deferred reply) that its client has
// closed the connection meanwhile, so that the work the reply waited for can
// be given up. The server marks it when it sees the peer end the connection
// during the wait, whatever the peer sent before (a pipelined request, a TLS
// close_notify); no other time is watched.
//
// A client that half-closes after its request (shuts down its sending side
// and still reads) counts as gone: its FIN is the one a close sends, and
// nothing tells the two apart until a reply is written. Its wait is given up
// and the connection closed without a reply.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace sorvik::lab {

class ClientGoneSignal {
 public:
  bool gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
  }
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
  bool gone_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace sorvik::lab
