#pragma once
// Calls taking turns at one daemon, one frame in flight. Calls marked first
// (the overhead camera's) go ahead of the other waiting calls, each kind in
// the order it came; but while others wait, at most kMaxFirstInARow first
// calls go in a row, so a busy overhead camera cannot starve side streams
// and stills sharing its daemon.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace sorvik_apple_vision::detail {

class Turns {
 public:
  static constexpr std::size_t kMaxFirstInARow = 3;

  void take(bool first) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    auto& line = first ? first_ : others_;
    line.push_back(ticket);
    ready_.wait(lock, [&] { return !busy_ && next_up() == ticket; });
    line.pop_front();
    first_in_a_row_ = first ? first_in_a_row_ + 1 : 0;
    busy_ = true;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return first_.size() + others_.size();
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    ready_.notify_all();
  }

 private:
  // Only asked while the asking call is in a line.
  std::uint64_t next_up() const {
    if (first_.empty()) return others_.front();
    if (others_.empty() || first_in_a_row_ < kMaxFirstInARow) return first_.front();
    return others_.front();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool busy_ = false;
  std::size_t first_in_a_row_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> first_, others_;
};

class Turn {
 public:
  Turn(Turns& turns, bool first) : turns_(turns) { turns_.take(first); }
  ~Turn() { turns_.give_back(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Turns& turns_;
};

}  // namespace sorvik_apple_vision::detail
