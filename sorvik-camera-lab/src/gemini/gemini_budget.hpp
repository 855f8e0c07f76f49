#pragma once
// The cloud-AI call budget: calls in the last minute and calls today (UTC),
// the day count kept in gemini_budget.json across restarts.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct GeminiBudgetSnapshot {
  std::uint64_t daily_used = 0;
  std::uint64_t daily_remaining = 0;
  std::uint32_t max_daily_calls = 0;
  std::uint32_t max_rpm = 0;
  std::uint64_t rpm_used = 0;
};

struct BudgetAdmission {
  std::uint64_t used_today = 0;  // this call included
  std::uint64_t left_today = 0;
};

struct BudgetRefusal {
  std::string code;
  std::string message;
};

// Writes the budget file's bytes in place of the old ones.
using BudgetWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;

// gemini_budget.json: {"dayIndex":…,"dailyCalls":…}, or the two as an array.
struct PersistedBudget {
  std::uint64_t day_index = 0;
  std::uint64_t daily_calls = 0;
};
Result<PersistedBudget> parse_persisted_budget(std::string_view text);
// Pretty, two-space indented, dayIndex first.
std::string persisted_budget_text(const PersistedBudget& budget);

class GeminiBudgetGuard {
 public:
  static constexpr std::uint64_t kMinuteMs = 60'000;
  static constexpr std::uint64_t kDayMs = 86'400'000;

  // Reads the stored day index and count; a missing or unreadable file starts
  // both at 0. The writer defaults to an atomic 0600 replace of the file.
  GeminiBudgetGuard(std::filesystem::path budget_path, std::uint32_t max_rpm,
                    std::uint32_t max_daily_calls,
                    std::shared_ptr<const Clock> clock = system_clock(), BudgetWriter writer = {});

  // Admits one call while both the last minute and today are under their
  // maxima, records it and saves the day count; a refusal changes nothing.
  std::expected<BudgetAdmission, BudgetRefusal> check_and_consume();

  // The five budget values at this moment; changes nothing.
  GeminiBudgetSnapshot snapshot() const;

 private:
  void persist();

  std::filesystem::path path_;
  std::uint32_t max_rpm_;
  std::uint32_t max_daily_calls_;
  std::shared_ptr<const Clock> clock_;
  BudgetWriter writer_;
  mutable std::mutex mutex_;
  std::deque<std::uint64_t> recent_calls_ms_;  // oldest first
  std::uint64_t day_index_ = 0;
  std::uint64_t daily_calls_ = 0;
  // Saves run one at a time and always write the newest counts, so an older
  // count never lands after a newer one.
  std::mutex persist_mutex_;
  std::uint64_t saved_day_ = 0;
  std::uint64_t saved_calls_ = 0;
};

}  // namespace sorvik::lab
