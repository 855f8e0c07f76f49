#include "lan_test_fleet/self_test_report.hpp"

#include <cmath>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

}  // namespace

Json self_test_check_json(const SelfTestCheck& check) {
  return Json{{"detail", check.detail},
              {"durationMs", finite_or_null(check.duration_ms)},
              {"id", check.id},
              {"name", check.name},
              {"passed", check.passed}};
}

Json self_test_report_json(const SelfTestReport& report) {
  Json checks = Json::array();
  for (const SelfTestCheck& check : report.checks) checks.push_back(self_test_check_json(check));
  return Json{{"buildVersion", report.build_version},
              {"checks", std::move(checks)},
              {"ok", report.ok},
              {"passedCount", report.passed_count},
              {"runAtMs", report.run_at_ms},
              {"totalCount", report.total_count},
              {"totalDurationMs", finite_or_null(report.total_duration_ms)}};
}

Json self_test_summary_json(const SelfTestReport& report) {
  return Json{{"ok", report.ok},
              {"passedCount", report.passed_count},
              {"runAtMs", report.run_at_ms},
              {"totalCount", report.total_count},
              {"totalDurationMs", finite_or_null(report.total_duration_ms)}};
}

Json missing_self_test_summary_json() {
  return Json{{"ok", false}, {"passedCount", 0}, {"totalCount", kSelfTestCheckCount}};
}

}  // namespace sorvik::lab
