#pragma once
// One self-test run's result and one check in it. Reports are only written
// (routes, fleet status, heartbeats), never read back.

#include <cstdint>
#include <string>
#include <vector>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

inline constexpr std::uint32_t kSelfTestCheckCount = 21;

struct SelfTestCheck {
  std::string id;
  std::string name;
  bool passed = false;
  double duration_ms = 0;
  std::string detail;
};

struct SelfTestReport {
  bool ok = false;
  std::uint64_t run_at_ms = 0;
  std::string build_version;
  std::uint32_t passed_count = 0;
  std::uint32_t total_count = kSelfTestCheckCount;
  double total_duration_ms = 0;
  std::vector<SelfTestCheck> checks;
};

// Sorted keys; a duration that is not finite is null.
Json self_test_check_json(const SelfTestCheck& check);
Json self_test_report_json(const SelfTestReport& report);

// ok, passedCount, runAtMs, totalCount and totalDurationMs (null when not finite).
Json self_test_summary_json(const SelfTestReport& report);
// What a station without a report announces: ok false, 0 of 21.
Json missing_self_test_summary_json();

}  // namespace sorvik::lab
