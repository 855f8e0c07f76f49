// The analysis of one session folder: its diagnostics into session.json and
// its Markdown report beside it.
#include "recorder/session_report.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "build_info.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/session_clock.hpp"
#include "recorder/session_records.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Turns one session folder into a refreshed session.json and a Markdown report.
// analyze_and_write_session_report reads the stored record, or builds a substitute when the file
// is damaged, then recomputes the diagnostics from the event log, frames and video. The record is
// written first and its failure is returned; the report is written from the same values afterwards
// and may fail without notice. The text helpers keep outside strings from breaking the Markdown:
// one flattens line breaks, one also escapes table cells, and one prints counters as a JSON-like
// map.
constexpr double kBytesPerMb = 1'048'576.0;

// File names are raw bytes here and need not be UTF-8, so a path is repaired before it enters the
// report text.
std::string path_text(const fs::path& path) {
  return make_valid_utf8(path.native());
}

// Stands in for a record that did not parse. Camera label and size keep their empty and zero
// defaults, active stays true, and the start time is the time of analysis, because the real one is
// unknown here.
SessionMeta substitute_record(const fs::path& folder, std::uint64_t now) {
  SessionMeta meta;
  const std::string name = folder.filename().native();
  // A path ending in a slash has an empty filename, and "." or ".." names no session, so these
  // become "unknown", as does a name that is not UTF-8.
  meta.session_id = !name.empty() && name != "." && name != ".." && is_valid_utf8(name)
                        ? name
                        : std::string("unknown");
  meta.build_version = kBuildVersion;
  meta.build_notes = kRecorderBuildNotes;
  meta.page = "leafmark";
  meta.started_at_ms = now;
  return meta;
}

}  // namespace

// Puts outside text on one line, so a line break inside a label or issue cannot start a new
// heading, bullet or table row. Each break byte becomes its own space, so a CR LF pair gives two.
// The result is never longer than the input, which is why one reserve is enough.
std::string markdown_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (text.substr(i).starts_with("\u2028") || text.substr(i).starts_with("\u2029")) {
      out += ' ';
      // U+2028 and U+2029 take three bytes in UTF-8: two are skipped here and the loop's own step
      // passes the third, so no stray continuation byte reaches the output.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Flattens line breaks first, then escapes, so the text stays within one cell of one row. For
// example, a|b becomes a\|b, and a\|b becomes a\\\|b.
std::string markdown_cell_text(std::string_view text) {
  std::string out;
  // Backslashes are doubled too, so one before a "|" cannot cancel its escape.
  for (char c : markdown_line_text(text)) {
    if (c == '|' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// An empty map gives {}, and two entries give {"a": 2, "b": 1}. The order is the map's own key
// order, so equal counts always print the same text.
std::string count_map_text(const CountMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, count] : map) {
    if (!first) out += ", ";
    first = false;
    // A JSON string is the quoted, escaped key the text asks for.
    out += dump_json(Json(key));
    out += ": ";
    out += std::to_string(count);
  }
  out += "}";
  return out;
}

// Formats values that are already computed; the only thing it looks up on disk is whether the
// video exists. The diagnostics come from d, not from meta.diagnostics, so a caller must pass the
// pair that belongs together.
std::string session_report_text(const SessionMeta& meta, const SessionDiagnostics& d,
                                const fs::path& folder) {
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("# Session Diagnostic Report \u2014 `{}`", markdown_line_text(meta.session_id)));
  line("");
  line(fmt::format("- **Started (VN):** {}", format_vn_time(meta.started_at_ms)));
  // A session with no recorded end gets no such line, rather than a made-up time.
  if (meta.ended_at_ms)
    line(fmt::format("- **Ended (VN):** {}", format_vn_time(*meta.ended_at_ms)));
  line(fmt::format("- **Build:** `{}`", markdown_line_text(meta.build_version)));
  line(fmt::format("- **Camera:** {} ({}\u00d7{})", markdown_line_text(meta.camera_label),
                   meta.width, meta.height));
  // The size is in units of 1,048,576 bytes, so a video of 5,242,880 bytes prints as 5.00 MB.
  line(fmt::format(
      "- **Duration:** {}s \u00b7 **Events:** {} \u00b7 **Frames:** {} \u00b7 **Video:** {} MB",
      format_fixed(d.duration_sec, 1), d.total_events, d.total_frames,
      format_fixed(static_cast<double>(d.video_bytes) / kBytesPerMb, 2)));
  line("");
  line("## Auto-Detected Issues");
  for (const std::string& issue : d.detected_issues) line("- " + markdown_line_text(issue));
  // The heading is tied to the list, so a session without fixes shows no empty section.
  if (!d.recommended_fixes.empty()) {
    line("");
    line("## Recommended Detection Fixes (Auto-Audit)");
    for (const std::string& fix : d.recommended_fixes) line("- " + markdown_line_text(fix));
  }
  line("");
  line("## Key Metrics");
  line(fmt::format(
      "- **Page Lock:** {} anchors \u00b7 {} re-anchors ({} 3-corner, max shift {} "
      "px) \u00b7 {} auto-refinds \u00b7 Hardware Focus Locked: {} \u00b7 Missing "
      "corners: {}",
      d.anchors, d.reanchors, d.reanchors_3corner, format_fixed(d.max_reanchor_shift_px, 0),
      d.auto_refinds, d.focus_locked, count_map_text(d.missing_corner_counts)));
  line(
      fmt::format("- **Hand Touch (`hand_touch` scorer):** {} samples \u00b7 p50={} ms \u00b7 "
                  "p95={} ms \u00b7 finger switches={} \u00b7 stillness resets={} \u00b7 "
                  "fist/resting filtered={} \u00b7 low-conf (<0.45)={} \u00b7 near-miss={}",
                  d.hand_samples, format_fixed(d.hand_latency_p50_ms, 1),
                  format_fixed(d.hand_latency_p95_ms, 1), d.finger_switches, d.stillness_resets,
                  d.fist_filtered_events, d.low_conf_hand_frames, d.near_miss_events));
  // Left out for sessions recorded without a side camera. Any one of the three counters is enough
  // to show it, so calibrations alone still appear.
  if (d.side_cam_samples != 0 || d.side_cam_calibrations != 0 || d.side_cam_hover_veto_count != 0)
    line(
        fmt::format("- **2-Cam 3D Side-Camera:** samples={} \u00b7 touch={} \u00b7 "
                    "hover-veto={} \u00b7 cam1-disagree={} \u00b7 calibrations={} \u00b7 "
                    "placement={} \u00b7 Z med={} mm",
                    d.side_cam_samples, d.side_cam_touch_count, d.side_cam_hover_veto_count,
                    d.side_cam_disagree_count, d.side_cam_calibrations,
                    d.side_cam_placement.empty() ? std::string("unknown")
                                                 : markdown_line_text(d.side_cam_placement),
                    format_fixed(d.side_cam_z_median_mm, 1)));
  line(fmt::format(
      "- **Triggers:** {} total \u00b7 {} rapid duplicates (<2.5s) \u00b7 breakdown: {}",
      d.triggers_total, d.rapid_duplicate_triggers, count_map_text(d.triggers_by_id)));
  line(
      fmt::format("- **Cross-Cell Mis-Selections:** rapid adjacent switches={} \u00b7 accidental "
                  "corrections={} \u00b7 multi-cell bursts={} \u00b7 border oscillations={} "
                  "\u00b7 confused pairs: {}",
                  d.rapid_adjacent_switches, d.accidental_corrections, d.multi_cell_bursts,
                  d.border_oscillations, count_map_text(d.confused_zone_pairs)));
  // The limits in labels such as (<75), (<0.45) and (<2.5s) are fixed text, not read from the code
  // that counts. Changing a limit there means changing its label here too.
  line(
      fmt::format("- **Optics Sharpness:** min={} \u00b7 med={} \u00b7 max={} \u00b7 blurry "
                  "frames (<75)={}",
                  format_fixed(d.sharpness_min, 1), format_fixed(d.sharpness_median, 1),
                  format_fixed(d.sharpness_max, 1), d.blurry_optics_frames));
  line(fmt::format("- **Handwriting Grades:** {} \u00b7 **Voice Chats:** {}", d.grades_count,
                   d.voice_chats_count));
  line("");
  line("## Saved Debug Media");
  // The error_code form does not throw, so a failed lookup only drops the video line. The two
  // lines after it are written whether or not their targets exist.
  std::error_code ec;
  if (fs::is_regular_file(folder / kSessionVideoName, ec))
    line(fmt::format("- Video: `{}`", path_text(folder / kSessionVideoName)));
  line(fmt::format("- Frames folder: `{}`", path_text(folder / "frames")));
  line(fmt::format("- Raw events: `{}`", path_text(folder / kLabTelemetryLogName)));
  return out;
}

// Can be run again on the same folder: the diagnostics are replaced as a whole, while the rest of
// a readable record is kept. With finalise false, the stored active flag and end time stay as they
// were.
Result<SessionMeta> FlightRecorder::analyze_and_write_session_report(const fs::path& folder,
                                                                     bool finalise) {
  const fs::path record_file = folder / kSessionRecordName;
  bool damaged = false;
  auto read = read_session_meta(record_file, &damaged);
  // An open or read failure says nothing of the record: leave it be.
  if (!read && !damaged) return fail(std::move(read).error());
  SessionMeta meta;
  if (read) {
    meta = std::move(*read);
    if (finalise) {
      meta.active = false;
      // An end time already stored is kept, so analysing an old session again does not stretch it
      // to the present.
      if (!meta.ended_at_ms) meta.ended_at_ms = unix_ms_or_zero(*clock_);
    }
  } else {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link still counts as present and is
    // moved aside. A lookup that fails for another reason also counts as present. If the move
    // fails, the function returns before anything is written over the old record.
    const bool present = fs::symlink_status(record_file, ec).type() != fs::file_type::not_found;
    // A record that does not read keeps its real start time and camera
    // aside; the substitute never overwrites it.
    if (present) SORVIK_TRY_STATUS(set_aside_file(record_file));
    meta = substitute_record(folder, unix_ms_or_zero(*clock_));
    if (finalise) {
      meta.active = false;
      meta.ended_at_ms = unix_ms_or_zero(*clock_);
    }
  }
  // Must come before both writes: the record text includes the diagnostics, and the report
  // dereferences them.
  meta.diagnostics = compute_diagnostics_from_file(folder / kLabTelemetryLogName, folder / "frames",
                                                   folder / kSessionVideoName);
  // The record is what the ledger and index are rebuilt from, so its failure ends the analysis
  // before a report is written.
  SORVIK_TRY_STATUS(write_file_atomic(record_file, session_meta_file_text(meta)));
  (void)write_file_atomic(folder / kSessionReportName,
                          session_report_text(meta, *meta.diagnostics, folder));
  return meta;
}

}  // namespace sorvik::lab
