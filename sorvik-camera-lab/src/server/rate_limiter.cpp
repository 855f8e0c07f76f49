#include "server/rate_limiter.hpp"

namespace sorvik::lab {

SlidingWindowRateLimiter::SlidingWindowRateLimiter(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {}

bool SlidingWindowRateLimiter::check(std::string_view key, std::size_t max) {
  const SteadyTime now = clock_->steady();
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), std::deque<SteadyTime>{}).first;
  auto& queue = it->second;
  while (!queue.empty()) {
    // An instant later than now counts as age 0.
    auto age = now > queue.front() ? now - queue.front() : SteadyTime::duration::zero();
    if (age < kWindow) break;
    queue.pop_front();
  }
  if (queue.size() >= max) return false;
  queue.push_back(now);
  return true;
}

void SlidingWindowRateLimiter::give_back(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(std::string(key));
  if (it != buckets_.end() && !it->second.empty()) it->second.pop_back();
}

}  // namespace sorvik::lab
