#include "gemini/gemini_budget.hpp"

#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kMaxBudgetFileBytes = 64 * 1024;

std::uint64_t day_of(std::int64_t unix_ms) {
  return unix_ms <= 0 ? 0 : static_cast<std::uint64_t>(unix_ms / GeminiBudgetGuard::kDayMs);
}

}  // namespace

GeminiBudgetGuard::GeminiBudgetGuard(std::filesystem::path budget_path, std::uint32_t max_rpm,
                                     std::uint32_t max_daily_calls, std::shared_ptr<const Clock> clock)
    : path_(std::move(budget_path)), max_rpm_(max_rpm), max_daily_calls_(max_daily_calls), clock_(std::move(clock)) {
  auto text = read_file_bounded(path_, kMaxBudgetFileBytes);
  if (!text) return;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return;
  const Json* day = json_member(*parsed, "dayIndex");
  const Json* calls = json_member(*parsed, "dailyCalls");
  if (day == nullptr || calls == nullptr || !day->is_number_unsigned() || !calls->is_number_unsigned()) return;
  day_index_ = day->get<std::uint64_t>();
  daily_calls_ = calls->get<std::uint64_t>();
}

bool GeminiBudgetGuard::check_and_consume() {
  const std::int64_t now = clock_->unix_ms();
  std::lock_guard lock(mutex_);
  while (!recent_calls_ms_.empty() && now - recent_calls_ms_.front() >= kMinuteMs) recent_calls_ms_.pop_front();
  if (const std::uint64_t today = day_of(now); today != day_index_) {
    day_index_ = today;
    daily_calls_ = 0;
  }
  if (recent_calls_ms_.size() >= max_rpm_ || daily_calls_ >= max_daily_calls_) return false;
  recent_calls_ms_.push_back(now);
  ++daily_calls_;
  // A lost save only forgets today's count across a restart; the call stands.
  (void)write_secret_file_0600(path_, dump_json(Json{{"dayIndex", day_index_}, {"dailyCalls", daily_calls_}}));
  return true;
}

GeminiBudgetSnapshot GeminiBudgetGuard::snapshot() const {
  const std::int64_t now = clock_->unix_ms();
  std::lock_guard lock(mutex_);
  GeminiBudgetSnapshot s;
  s.max_rpm = max_rpm_;
  s.max_daily_calls = max_daily_calls_;
  s.daily_used = day_index_ == day_of(now) ? daily_calls_ : 0;
  s.daily_remaining = s.daily_used >= max_daily_calls_ ? 0 : max_daily_calls_ - s.daily_used;
  for (std::int64_t t : recent_calls_ms_)
    if (now - t < kMinuteMs) ++s.rpm_used;  // a time in the future counts as age 0
  return s;
}

}  // namespace sorvik::lab
