#pragma once
// The cloud-AI call budget: calls in the last minute and calls today (UTC),
// the day count kept in gemini_budget.json across restarts.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "sorvik_common/clock.hpp"

namespace sorvik::lab {

struct GeminiBudgetSnapshot {
  std::uint64_t daily_used = 0;
  std::uint64_t daily_remaining = 0;
  std::uint32_t max_daily_calls = 0;
  std::uint32_t max_rpm = 0;
  std::uint64_t rpm_used = 0;
};

class GeminiBudgetGuard {
 public:
  static constexpr std::int64_t kMinuteMs = 60'000;
  static constexpr std::int64_t kDayMs = 86'400'000;

  // Reads the stored day index and count; a missing or unreadable file starts both at 0.
  GeminiBudgetGuard(std::filesystem::path budget_path, std::uint32_t max_rpm, std::uint32_t max_daily_calls,
                    std::shared_ptr<const Clock> clock = system_clock());

  // Admits one call while both the last minute and today are under their
  // maxima, records it and saves the day count.
  bool check_and_consume();

  // The five budget values at this moment; changes nothing.
  GeminiBudgetSnapshot snapshot() const;

 private:
  std::filesystem::path path_;
  std::uint32_t max_rpm_;
  std::uint32_t max_daily_calls_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::deque<std::int64_t> recent_calls_ms_;  // oldest first
  std::uint64_t day_index_ = 0;
  std::uint64_t daily_calls_ = 0;
};

}  // namespace sorvik::lab
