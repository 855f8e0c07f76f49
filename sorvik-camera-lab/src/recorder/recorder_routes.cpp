#include "recorder/recorder_routes.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "build_info.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/session_records.hpp"
#include "server/app_state.hpp"
#include "server/responses.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHistoryPreviewChars = 4000;
// The preview needs at most 4,000 scalar values of four bytes each.
constexpr std::size_t kHistoryPreviewReadBytes = 4 * kHistoryPreviewChars;

}  // namespace

HttpResponse recorder_err_response(std::string_view error_text) {
  if (error_text == "recorder_disabled_by_default")
    return api_error(403, "recorder_disabled_by_default",
                     "Session recording is disabled by default for learner privacy. Enable "
                     "Founder QA Lab mode explicitly on loopback.");
  if (error_text == "invalid sessionId" || error_text == "invalid frame size")
    return api_error(400, "invalid_recorder_input", error_text);
  if (error_text == "session not found")
    return api_error(404, "session_not_found", "session not found");
  std::fprintf(stderr, "FlightRecorder internal error: %s\n",
               sanitize_single_line(error_text, 4096).c_str());
  return api_error(500, "recorder_internal_error", "Local session recorder operation failed.");
}

HttpResponse api_recorder_history(AppState& state, const HttpRequest&) {
  FlightRecorder& recorder = state.recorder;
  std::lock_guard lock(recorder.file_lock());
  std::vector<fs::path> folders = recorder.session_folders_newest_first();
  if (folders.size() > kHistoryAnalysedSessions) folders.resize(kHistoryAnalysedSessions);
  Json sessions = Json::array();
  for (const fs::path& folder : folders)
    if (auto meta = recorder.analyze_and_write_session_report(folder, false))
      sessions.push_back(Json(*meta));
  if (auto rebuilt = recorder.rebuild_master_history_locked(); !rebuilt)
    return recorder_err_response(rebuilt.error().chain());

  const fs::path ledger = recorder.root_dir() / kUsageHistoryName;
  auto text = read_file_head(ledger, kHistoryPreviewReadBytes);
  std::string preview;
  if (text) preview = std::string(utf8_prefix(make_valid_utf8(*text), kHistoryPreviewChars));
  const std::size_t count = sessions.size();
  return json_response(200, Json{{"buildNotes", kRecorderBuildNotes},
                                 {"buildVersion", kBuildVersion},
                                 {"ok", true},
                                 {"sessionCount", count},
                                 {"sessions", std::move(sessions)},
                                 {"usageHistoryPath", make_valid_utf8(ledger.native())},
                                 {"usageHistoryPreview", std::move(preview)}});
}

}  // namespace sorvik::lab
