// The usage ledger and the session index over every recorded session.
#include <fmt/format.h>

#include <system_error>

#include "build_info.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/session_clock.hpp"
#include "recorder/session_records.hpp"
#include "recorder/session_report.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Builds the Markdown ledger and the JSON index that cover all sessions. A rebuild reads each
// folder's session.json afresh and rewrites both files whole, so neither is ever appended to and a
// manual edit is lost. The telemetry log beside the sessions is analysed separately and becomes
// the baseline section. Bootstrap writes a ledger with an empty table only where none exists, and
// a later rebuild replaces it.
constexpr const char* kLedgerTitle =
    "# Kavrano Sorvik \u2014 Local Usage & Update History Ledger (Sorvik Flight Recorder)\n\n";
// Ten columns. Both table headers and both forms of session_row must keep to the same number, or
// the cells shift against their titles.
constexpr const char* kTableSeparator = "|---|---|---|---|---|---|---|---|---|---|\n";

// The separator goes only between items, so an empty list gives an empty string and a single item
// comes back unchanged.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The telemetry log beside sessions/, analysed alone, when it is a regular file.
std::optional<SessionDiagnostics> baseline_of(const fs::path& log) {
  std::error_code ec;
  // A missing log, or one whose status cannot be read, means no baseline section. A log that
  // exists but is empty still gives one, with zero counts.
  if (!fs::is_regular_file(log, ec)) return std::nullopt;
  return compute_diagnostics_from_file(log, std::nullopt, std::nullopt);
}

// Makes one complete table row, newline included. Ids, builds and issues are escaped as cells,
// since an unescaped "|" would add a column.
std::string session_row(const SessionMeta& meta) {
  std::string row =
      fmt::format("| `{}` | {} | `{}` |", markdown_cell_text(meta.session_id),
                  format_vn_time(meta.started_at_ms), markdown_cell_text(meta.build_version));
  // Diagnostics can be absent because the session was never analysed, or because
  // parse_session_meta dropped ones it could not read. Three cells are already in the row; the six
  // dashes and the last cell bring it to ten.
  if (!meta.diagnostics) return row + " - | - | - | - | - | - | Active |\n";
  const SessionDiagnostics& d = *meta.diagnostics;
  std::vector<std::string> issues;
  // Each issue is escaped before joining; the "; " put between them holds nothing that needs it.
  for (const std::string& issue : d.detected_issues) issues.push_back(markdown_cell_text(issue));
  // With 4 anchors, 2 re-anchors of which 1 used three corners, and 9 triggers with 1 duplicate,
  // the cells read "4 / 2 (3c:1)" and "9 (1)". A video of 3,145,728 bytes shows as 3.0MB.
  row += fmt::format(
      " {}s | {} / {} (3c:{}) | {} ({}) | {}/{}ms | {} | {} jpg \u00b7 {}MB webm | {} |\n",
      format_fixed(d.duration_sec, 0), d.anchors, d.reanchors, d.reanchors_3corner,
      d.triggers_total, d.rapid_duplicate_triggers, format_fixed(d.hand_latency_p50_ms, 1),
      format_fixed(d.hand_latency_p95_ms, 1), format_fixed(d.sharpness_median, 0), d.total_frames,
      format_fixed(static_cast<double>(d.video_bytes) / 1'048'576.0, 1), joined(issues, "; "));
  return row;
}

}  // namespace

// Rows follow the order of the vector and are not sorted here, so the caller must pass the newest
// session first for the heading to hold.
std::string usage_history_text(const std::vector<SessionMeta>& sessions,
                               const std::optional<SessionDiagnostics>& baseline) {
  std::string out = kLedgerTitle;
  out += fmt::format("- **Current Server Build:** `{}`\n", kBuildVersion);
  out += fmt::format("- **Build Notes:** {}\n", kRecorderBuildNotes);
  out += fmt::format("- **Recorded Sessions:** {}\n\n", sessions.size());
  if (baseline) {
    const SessionDiagnostics& b = *baseline;
    out += "## Baseline (Pre-Recorder Legacy Telemetry)\n\n";
    out += fmt::format(
        "- Legacy events: **{}** \u00b7 Re-anchors: **{}** (`3-corner`: **{}**, max shift **{} "
        "px**) \u00b7 Rapid dupes: **{}**\n",
        b.total_events, b.reanchors, b.reanchors_3corner, format_fixed(b.max_reanchor_shift_px, 0),
        b.rapid_duplicate_triggers);
    // This is a bullet outside the table, so only line breaks are flattened and "|" stays as it
    // is.
    out += "- Baseline issues: " + markdown_line_text(joined(b.detected_issues, "; ")) + "\n\n";
  }
  out += "## Session-by-Session History (Newest First)\n\n";
  out +=
      "| Session ID | Time (VN) | Build | Dur | Anchor / Reanchor | Triggers (Dupes) | ANE "
      "p50/p95 | Sharp Med | Media | Auto-Detected Issues |\n";
  out += kTableSeparator;
  for (const SessionMeta& meta : sessions) out += session_row(meta);
  return out;
}

// Ends right after the separator row, leaving a table with headings and no sessions.
std::string bootstrap_history_text(const std::optional<SessionDiagnostics>& baseline) {
  std::string out = kLedgerTitle;
  out +=
      "Auto-maintained by `sorvik-camera-lab/src/recorder`. Every usage session saves raw/stage "
      "JPEGs, live WebM video, granular event telemetry, and an auto-generated diagnostic "
      "report.\n\n";
  if (baseline) {
    const SessionDiagnostics& b = *baseline;
    out += "## Baseline (Pre-Recorder Legacy Sessions)\n\n";
    out += fmt::format("- Legacy events analyzed: **{}** (`lab-sessions/events.jsonl`)\n",
                       b.total_events);
    out += fmt::format(
        "- Re-anchor ping-pong events observed: **{}** (`3-corner`: **{}**, max shift: **{} "
        "px**)\n",
        b.reanchors, b.reanchors_3corner, format_fixed(b.max_reanchor_shift_px, 0));
    out += fmt::format("- Rapid duplicate triggers (<2.5s): **{}**\n", b.rapid_duplicate_triggers);
    out += "- Detected baseline issues:\n";
    // The two-space indent nests each issue under the bullet above it.
    for (const std::string& issue : b.detected_issues)
      out += "  - " + markdown_line_text(issue) + "\n";
    out += "\n";
  }
  out += "## Recorded Sessions & Update History\n\n";
  out +=
      "| Session ID | Time (VN) | Build | Duration | Anchors / Re-anchors | Triggers (Dupes) | ANE "
      "p50 / p95 | Sharpness (Med) | Media | Auto-Detected Issues |\n";
  out += kTableSeparator;
  return out;
}

// A folder whose record cannot be read or parsed is left out of both files without an error, so
// one bad session does not block the rest. Its data on disk is not touched.
Status FlightRecorder::rebuild_master_history_locked() {
  std::vector<SessionMeta> sessions;
  for (const fs::path& folder : session_folders_newest_first())
    if (auto meta = read_session_meta(folder / kSessionRecordName))
      sessions.push_back(std::move(*meta));
  // Starting from an explicit array makes the index [] when there are no sessions, instead of
  // null.
  OrderedJson index = OrderedJson::array();
  for (const SessionMeta& meta : sessions) index.push_back(OrderedJson(meta));
  // The index goes first. If it cannot be written, the function returns here and the old ledger
  // stays in place.
  SORVIK_TRY_STATUS(write_file_atomic(root_dir_ / kSessionsIndexName, dump_json_pretty(index)));
  return write_file_atomic(root_dir_ / kUsageHistoryName,
                           usage_history_text(sessions, baseline_of(events_log_path())));
}

Status FlightRecorder::bootstrap_legacy_history_if_needed() {
  std::error_code ec;
  // An existing ledger is kept whatever it contains, so a restart does not wipe the session rows.
  // A failed lookup counts as no ledger and leads to a write.
  if (fs::is_regular_file(root_dir_ / kUsageHistoryName, ec)) return {};
  return write_file_atomic(root_dir_ / kUsageHistoryName,
                           bootstrap_history_text(baseline_of(events_log_path())));
}

}  // namespace sorvik::lab
