#include "sorvik_image/decode_budget.hpp"

#include <algorithm>
#include <utility>

namespace sorvik_image {

DecodeBudget::DecodeBudget(std::size_t capacity) : capacity_(capacity) {}

DecodeBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Hold& DecodeBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DecodeBudget::Hold::~Hold() {
  release();
}

void DecodeBudget::Hold::release() {
  if (budget_) budget_->release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

DecodeBudget::Hold DecodeBudget::reserve(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // Tickets keep the order of arrival, so a large picture waiting for room
  // is not passed for ever by small ones.
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock,
                [&] { return serving_ == ticket && (held_ == 0 || held_ + bytes <= capacity_); });
  ++serving_;
  held_ += bytes;
  high_water_ = std::max(high_water_, held_);
  lock.unlock();
  changed_.notify_all();
  return Hold(this, bytes);
}

void DecodeBudget::release(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  changed_.notify_all();
}

std::size_t DecodeBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t DecodeBudget::high_water() const {
  std::lock_guard lock(mutex_);
  return high_water_;
}

std::size_t DecodeBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

DecodeBudget& decode_budget() {
  static DecodeBudget budget(256u << 20);
  return budget;
}

}  // namespace sorvik_image
