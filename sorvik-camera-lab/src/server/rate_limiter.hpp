#pragma once
// Engine-wide admission counter for routes that write to disk, call the cloud
// AI or print. Keys are fixed texts in the calling code, never request data.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sorvik_common/clock.hpp"

namespace sorvik::lab {

inline constexpr const char* kDiskWriteBucket = "disk_write";
inline constexpr const char* kCloudAiBucket = "cloud_ai";
inline constexpr const char* kPrinterBucket = "printer";

class SlidingWindowRateLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{60};

  explicit SlidingWindowRateLimiter(std::shared_ptr<const Clock> clock = system_clock());

  // Admits and records the event when fewer than `max` events of this key were
  // admitted in the last 60 s; a refusal records nothing.
  bool check(std::string_view key, std::size_t max);
  // Takes back one admitted event of this key, for a request that turned
  // out to write nothing (a busy answer). The newest event goes: a later
  // caller's instead of one's own only frees the window slightly sooner.
  void give_back(std::string_view key);

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<SteadyTime>> buckets_;
};

}  // namespace sorvik::lab
