#pragma once
// Calls taking turns at one daemon, one frame in flight. Calls in the first
// lane (the overhead camera's) go ahead of the other waiting calls, each lane
// in the order it came; but while others wait, at most kMaxFirstInARow first
// calls go in a row, so a busy overhead camera cannot starve side streams
// and stills sharing its daemon. A large picture holds the daemon many
// frames' time, so its lane is served only when no other call waits: it
// never goes in between the overhead camera's frames, nor ahead of a side
// frame or still that came after it; its deadline bounds how long it waits.
//
// Every wait ends by its deadline, and every caller gives a finite one: a
// wait without end would hold a worker for as long as the daemon is slow. A
// stream's newer frame takes the place of its own older frame still waiting:
// a camera frame that waited behind a newer one of its camera is not worth
// the daemon's time. A numbered frame (its arrival) older than one its stream
// was already served, or than the one of its stream waiting, is superseded
// before it joins the line: frames reach their turn in no set order, and the
// stream's track must not step back to an older frame.
//
// A frame that will wait holds its grey room's share of the room all waiting
// frames hold together (WaitingRooms) from joining the line until its wait
// ends; judged as it joins, under this lock, so that no frame can get its
// turn or leave in between.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sorvik_common/threads.hpp"

namespace sorvik_apple_vision::detail {

enum class Lane { first, others, large };

// `no_room`: the frame would wait, and the room waiting frames hold has no
// share for it.
enum class TurnOutcome { taken, past_deadline, superseded, no_room };

// The grey room held by the frames waiting for a turn, all daemons together,
// kept within its cap. Taken under a Turns lock, never the other way round.
class WaitingRooms {
 public:
  explicit WaitingRooms(std::function<std::size_t()> cap) : cap_(std::move(cap)) {}

  // Gives back `given_back` and takes `bytes` in its place, when what is
  // held then fits the cap; otherwise changes nothing.
  bool trade(std::size_t given_back, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const std::size_t rest = held_ - given_back;
    if (bytes > given_back) {
      const std::size_t cap = cap_();
      if (bytes > cap - std::min(cap, rest)) return false;
    }
    held_ = rest + bytes;
    return true;
  }
  void give_back(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  const std::function<std::size_t()> cap_;
  std::mutex mutex_;
  std::size_t held_ = 0;
};

// A frame's share of the waiting room: the bytes its grey rooms hold.
struct RoomShare {
  WaitingRooms* rooms = nullptr;
  std::size_t bytes = 0;
};

class Turns {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxFirstInARow = 3;

  // `stream`: the frame's stream number; 0 (a still) is never superseded.
  // `arrival`: the frame's place among its stream's frames, larger for newer
  // ones; 0 for a frame without one.
  // `share`: what the frame holds of the waiting room while it waits. One
  // that joins a free daemon with nobody waiting waits not at all and needs
  // none; one that takes its stream's waiting frame's place takes over that
  // frame's share, trading it for its own.
  TurnOutcome take(Lane lane, std::uint32_t stream, Clock::time_point deadline,
                   std::uint64_t arrival = 0, RoomShare share = {}) {
    // A waiting call holds no core (sorvik::WaitingScope). Before the lock,
    // so that it ends after the lock is let go: its hooks take the pool's
    // lock, never under this one.
    std::optional<sorvik::WaitingScope> lent;
    std::unique_lock lock(mutex_);
    Waiter me{.stream = stream, .arrival = arrival};
    auto& line = line_of(lane);
    auto older = stream == 0 ? line.end() : std::ranges::find(line, stream, &Waiter::stream);
    if (stream != 0 && arrival != 0 &&
        (arrival < served_after(stream) || (older != line.end() && arrival < (*older)->arrival)))
      return TurnOutcome::superseded;
    if (share.rooms && (busy_ || waiting_locked() != 0)) {
      const std::size_t replaced = older != line.end() ? (*older)->share : 0;
      if (!share.rooms->trade(replaced, share.bytes)) return TurnOutcome::no_room;
      if (older != line.end()) (*older)->share = 0;
      me.share = share.bytes;
    }
    // Ends before the lock is let go: whoever takes this call's place takes
    // its share under the lock.
    const SharedUntilDone shared{share.rooms, me};
    if (older != line.end()) {
      (*older)->superseded = true;
      *older = &me;
      ready_.notify_all();
    } else {
      line.push_back(&me);
    }
    for (;;) {
      if (me.superseded || (!busy_ && next_up() == &me)) break;
      if (!lent) {
        // The scope's hooks take the pool's lock: not under this one.
        lock.unlock();
        lent.emplace();
        lock.lock();
        continue;
      }
      if (ready_.wait_until(lock, deadline) == std::cv_status::timeout && !me.superseded &&
          (busy_ || next_up() != &me)) {
        std::erase(line, &me);
        // Whoever stood behind this call may be next now.
        ready_.notify_all();
        return TurnOutcome::past_deadline;
      }
    }
    if (me.superseded) return TurnOutcome::superseded;
    line.pop_front();
    first_in_a_row_ = lane == Lane::first ? first_in_a_row_ + 1 : 0;
    busy_ = true;
    note_served(stream, arrival);
    ready_.notify_all();
    return TurnOutcome::taken;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_locked();
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    ready_.notify_all();
  }

 private:
  // A waiting call, on its own thread's stack while it is in a line.
  struct Waiter {
    std::uint32_t stream = 0;
    std::uint64_t arrival = 0;
    bool superseded = false;
    std::size_t share = 0;  // of the waiting room, given back when the wait ends
  };
  struct SharedUntilDone {
    WaitingRooms* rooms;
    const Waiter& waiter;
    ~SharedUntilDone() {
      if (rooms && waiter.share != 0) rooms->give_back(waiter.share);
    }
  };

  std::size_t waiting_locked() const { return first_.size() + others_.size() + large_.size(); }
  // The newest arrival the stream was served, 0 for none known. A stream no
  // longer remembered counts as served up to the newest arrival forgotten:
  // arrivals come from one counter, so a frame older than that waited while
  // more than kMaxServed streams' newer frames were served, its own stream's
  // perhaps among them.
  std::uint64_t served_after(std::uint32_t stream) const {
    auto it = std::ranges::find(served_, stream, &Served::stream);
    return it == served_.end() ? forgotten_up_to_ : std::max(it->arrival, forgotten_up_to_);
  }
  // Kept for the streams served last: past kMaxServed, the one served
  // longest ago (the smallest arrival) is forgotten into forgotten_up_to_.
  void note_served(std::uint32_t stream, std::uint64_t arrival) {
    if (stream == 0 || arrival == 0) return;
    auto it = std::ranges::find(served_, stream, &Served::stream);
    if (it != served_.end()) {
      it->arrival = std::max(it->arrival, arrival);
      return;
    }
    if (served_.size() >= kMaxServed) {
      const auto oldest = std::ranges::min_element(served_, {}, &Served::arrival);
      forgotten_up_to_ = std::max(forgotten_up_to_, oldest->arrival);
      served_.erase(oldest);
    }
    served_.push_back({stream, arrival});
  }

  std::deque<Waiter*>& line_of(Lane lane) {
    switch (lane) {
      case Lane::first:
        return first_;
      case Lane::others:
        return others_;
      case Lane::large:
        break;
    }
    return large_;
  }

  // Only asked while the asking call is in a line.
  const Waiter* next_up() const {
    if (first_.empty() && others_.empty()) return large_.front();
    if (first_.empty()) return others_.front();
    if (others_.empty() || first_in_a_row_ < kMaxFirstInARow) return first_.front();
    return others_.front();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool busy_ = false;
  std::size_t first_in_a_row_ = 0;
  std::deque<Waiter*> first_, others_, large_;
  struct Served {
    std::uint32_t stream = 0;
    std::uint64_t arrival = 0;
  };
  static constexpr std::size_t kMaxServed = 128;
  std::vector<Served> served_;
  std::uint64_t forgotten_up_to_ = 0;
};

// A turn held until the end of the scope, when it was taken.
class Turn {
 public:
  Turn(Turns& turns, Lane lane, std::uint32_t stream, Turns::Clock::time_point deadline,
       std::uint64_t arrival = 0, RoomShare share = {})
      : turns_(turns), outcome_(turns.take(lane, stream, deadline, arrival, share)) {}
  ~Turn() {
    if (outcome_ == TurnOutcome::taken) turns_.give_back();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  TurnOutcome outcome() const { return outcome_; }

 private:
  Turns& turns_;
  const TurnOutcome outcome_;
};

}  // namespace sorvik_apple_vision::detail
