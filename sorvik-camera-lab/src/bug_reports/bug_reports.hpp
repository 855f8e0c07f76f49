#pragma once
// Bug reports from the desk pages: completed with the host and camera
// profile, scrubbed of personal data, kept in lab-sessions/bug-reports.jsonl
// and posted to the Derad Oro when the cloud configuration is complete.

#include "server/http_types.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr const char* kBugReportJournalName = "bug-reports.jsonl";
inline constexpr const char* kBugReportCloudPath = "/api/v1/beta/bugs/report";

// POST "/api/sorvik/desktop/bugs/report".
HttpResponse api_desktop_bugs_report(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
