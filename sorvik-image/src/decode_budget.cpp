#include "sorvik_image/decode_budget.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "sorvik_common/threads.hpp"

namespace sorvik_image {
namespace {

// A number no other thread, living or ended, ever had: a thread id is reused
// once its thread has ended, and a hold may outlive the thread that took it.
std::uint64_t this_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace

DecodeBudget::DecodeBudget(std::size_t capacity)
    : capacity_(capacity), large_above_(capacity / 2) {}

DecodeBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      large_(std::exchange(other.large_, false)),
      taker_(std::exchange(other.taker_, {})) {}

DecodeBudget::Hold& DecodeBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    large_ = std::exchange(other.large_, false);
    taker_ = std::exchange(other.taker_, {});
  }
  return *this;
}

DecodeBudget::Hold::~Hold() {
  release();
}

void DecodeBudget::Hold::shrink_to(std::size_t bytes) {
  if (budget_ && bytes < bytes_) budget_->shrink(*this, bytes);
}

DecodeBudget::Hold DecodeBudget::Hold::split(std::size_t bytes) {
  if (!budget_) return {};
  return budget_->split(*this, std::min(bytes, bytes_));
}

void DecodeBudget::Hold::release() {
  if (budget_) budget_->release(*this);
  budget_ = nullptr;
  bytes_ = 0;
  large_ = false;
}

std::size_t DecodeBudget::lane_share_locked() const {
  return lane_ == LargeLane::running ? std::min(lane_bytes_, capacity_) : 0;
}

std::size_t DecodeBudget::held_locked() const {
  return frames_held_ + (lane_ == LargeLane::running ? lane_bytes_ : 0);
}

auto DecodeBudget::holder_locked(std::uint64_t thread) -> std::vector<Holder>::iterator {
  return std::ranges::find(holders_, thread, &Holder::first);
}

auto DecodeBudget::holder_locked(std::uint64_t thread) const
    -> std::vector<Holder>::const_iterator {
  return std::ranges::find(holders_, thread, &Holder::first);
}

bool DecodeBudget::held_by_this_thread() const {
  std::lock_guard lock(mutex_);
  return holder_locked(this_thread_number()) != holders_.end();
}

sorvik::Result<DecodeBudget::Hold> DecodeBudget::reserve(std::size_t bytes,
                                                         sorvik::Deadline deadline) {
  const auto busy = [](std::string_view message) {
    return sorvik::fail_busy(std::string(message));
  };
  const std::uint64_t me = this_thread_number();
  const bool large = bytes > large_above_;
  std::unique_lock lock(mutex_);
  if (large) {
    if (lane_ != LargeLane::free) return busy(kLargePictureBusyMessage);
    lane_ = LargeLane::waiting;
    lane_bytes_ = bytes;
  }
  // A frame goes whenever it fits beside the holds, a large picture waiting
  // or not; a running one leaves the frames what it does not take. One past
  // the whole capacity takes it all and waits until the frames hold nothing.
  const auto fits = [&] {
    return large ? frames_held_ + std::min(bytes, capacity_) <= capacity_
                 : frames_held_ + lane_share_locked() + bytes <= capacity_;
  };
  // A thread that holds some could be the one every waiter waits for.
  const bool may_wait = holder_locked(me) == holders_.end();
  bool got = fits();
  // Past its deadline the answer is busy already: no core is lent only to
  // be waited for again.
  if (!got && may_wait && std::chrono::steady_clock::now() < deadline) {
    ++waiting_;
    // The waiter holds no budget, so its core is lent meanwhile: a frame
    // back from its daemon with room to give back may need that core first.
    // The scope's hooks take the pool's lock, and its end may wait for a
    // core: never under this lock. Room seen free may be taken again by the
    // time the core is back, so it is looked for again until the deadline.
    do {
      lock.unlock();
      {
        const sorvik::WaitingScope lent;
        lock.lock();
        changed_.wait_until(lock, deadline, fits);
        lock.unlock();
      }
      lock.lock();
      got = fits();
    } while (!got && std::chrono::steady_clock::now() < deadline);
    --waiting_;
  }
  if (!got) {
    if (large) lane_ = LargeLane::free;
    return busy(kDecodeBusyMessage);
  }
  // Room for this thread's count before anything is taken, and after the
  // wait (others may have filled it meanwhile): past this point nothing
  // throws, so no lane or count is left taken by a reservation that failed.
  if (holder_locked(me) == holders_.end() && holders_.size() == holders_.capacity()) {
    try {
      holders_.reserve(std::max<std::size_t>(8, 2 * holders_.capacity()));
    } catch (...) {
      if (large) lane_ = LargeLane::free;
      throw;
    }
  }
  if (large)
    lane_ = LargeLane::running;
  else
    frames_held_ += bytes;
  if (auto it = holder_locked(me); it != holders_.end())
    ++it->second;
  else
    holders_.emplace_back(me, 1);
  high_water_ = std::max(high_water_, held_locked());
  return Hold(this, bytes, large, me);
}

void DecodeBudget::shrink(Hold& hold, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (!hold.large_) {
      frames_held_ -= hold.bytes_ - bytes;
    } else if (bytes > large_above_) {
      lane_bytes_ = bytes;
    } else {
      // What is left is a frame's worth: the lane is free for the next one.
      lane_ = LargeLane::free;
      lane_bytes_ = 0;
      frames_held_ += bytes;
      hold.large_ = false;
    }
    hold.bytes_ = bytes;
  }
  changed_.notify_all();
}

DecodeBudget::Hold DecodeBudget::split(Hold& hold, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // The taker holds one more: its count must not end with the first part.
    ++holder_locked(hold.taker_)->second;
    if (hold.large_) {
      // The part split off counts among the frames; the rest stays in the
      // lane while it is still large.
      lane_bytes_ -= bytes;
      frames_held_ += bytes;
      if (lane_bytes_ <= large_above_) {
        frames_held_ += lane_bytes_;
        lane_bytes_ = 0;
        lane_ = LargeLane::free;
        hold.large_ = false;
      }
    }
    hold.bytes_ -= bytes;
  }
  changed_.notify_all();
  return Hold(this, bytes, false, hold.taker_);
}

void DecodeBudget::release(const Hold& hold) {
  {
    std::lock_guard lock(mutex_);
    if (hold.large_) {
      lane_ = LargeLane::free;
      lane_bytes_ = 0;
    } else {
      frames_held_ -= hold.bytes_;
    }
    if (auto it = holder_locked(hold.taker_); it != holders_.end() && --it->second == 0)
      holders_.erase(it);
  }
  changed_.notify_all();
}

std::size_t DecodeBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_locked();
}

std::size_t DecodeBudget::high_water() const {
  std::lock_guard lock(mutex_);
  return high_water_;
}

std::size_t DecodeBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void DecodeBudget::reset_high_water_for_test() {
  std::lock_guard lock(mutex_);
  high_water_ = held_locked();
}

DecodeBudget& decode_budget() {
  static DecodeBudget budget(256u << 20);
  return budget;
}

}  // namespace sorvik_image
