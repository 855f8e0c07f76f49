#pragma once
// Pieces of the regression reports that need no hub: the compact summary of
// a report for the history lists and the outbox record of a finished run.

#include <string>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr const char* kRegressionStoragePath =
    "lab-sessions/hitl-dataset/regression-reports.jsonl";

// The 28 summary keys, each copied from its first present source key, else null.
Json regression_report_summary(const Json& report);

struct RegressionOutboxRecord {
  std::string dedupe_key;
  std::string summary;
  Json payload;
};

// "hitl_regression_report" record of a report; defaults where the report lacks a value.
RegressionOutboxRecord regression_outbox_record(const Json& report);

}  // namespace sorvik::lab
