// The learning scoreboard over the newest sessions.
#include "recorder/learning_scoreboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "build_info.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/session_records.hpp"
#include "recorder/session_report.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// An inclusive bound: a median of exactly 18.0 still earns the speed line. finish() rounds the
// median before it is compared here.
constexpr double kFastAneMs = 18.0;
// This limit and the two below are exceeded only by a greater count: 5 finger switches stay
// silent, 6 add an improvement line.
constexpr std::uint64_t kMaxQuietFingerSwitches = 5;
constexpr std::uint64_t kMaxQuietBlockedGestures = 20;
constexpr std::uint64_t kMaxQuietOscillations = 2;
// Caps each list inside the strengths and improvements, which go to both the Markdown and the JSON
// reply; kMarkdownPairs caps the separate pairs line of the Markdown.
constexpr std::size_t kListedEntries = 5;
constexpr std::size_t kMarkdownPairs = 8;
// The mode counted for a session whose log was read but gave no studyMode.
constexpr const char* kDefaultMode = "desk";
constexpr const char* kNothingToImprove =
    "No major systematic errors detected across recent sessions \u2014 keep testing Handheld & "
    "Free-Talk modes!";

// A sum that would overflow stays at the largest value instead of wrapping round to a small one.
void add_to(std::uint64_t& sum, std::uint64_t value) {
  sum = saturating_add(sum, value);
}

// A key not yet in `into` starts at zero, so zones and pairs from different sessions merge by
// name.
void add_map(CountMap& into, const CountMap& from) {
  for (const auto& [key, count] : from) add_to(into[key], count);
}

// "{key} ({count}x), ..." of the first `limit` ranked entries.
std::string ranked_list(const CountMap& map, std::size_t limit, bool code_keys = false) {
  std::string out;
  std::size_t listed = 0;
  for (const auto& [key, count] : ranked_entries(map)) {
    // Compared before it is incremented: with a limit of 5, ranks 1 to 5 are printed and the sixth
    // ends the loop. An empty map gives an empty string, so callers test for that before they add
    // a heading.
    if (listed++ == limit) break;
    if (!out.empty()) out += ", ";
    out += code_keys ? fmt::format("`{}` ({}x)", key, count) : fmt::format("{} ({}x)", key, count);
  }
  return out;
}

// Each test adds its own sentence, in a fixed order; a board that passes none of them gives an
// empty list.
std::vector<std::string> strengths_of(const LearningScoreboard& b) {
  std::vector<std::string> out;
  if (b.triggers > 0 && b.duplicates == 0) {
    out.push_back(fmt::format(
        "Zero rapid duplicate spam across all {} successful paper button/quiz triggers (0% "
        "duplicate rate).",
        b.triggers));
  } else if (b.triggers > 0) {
    // Duplicates can outnumber triggers, so the rate is capped at 1 to keep the percentage from
    // going negative. With 40 triggers and 3 duplicates it is 0.075, printed as 92.5%; with 2 and
    // 3 it is capped and prints 0.0%. The branch has already ruled out a division by zero.
    const double rate =
        std::min(static_cast<double>(b.duplicates) / static_cast<double>(b.triggers), 1.0);
    out.push_back(fmt::format("{} paper triggers recorded ({}% clean non-duplicate activation).",
                              b.triggers, format_fixed((1.0 - rate) * 100.0, 1)));
  }
  // Zero means that no session gave a latency, which must not read as a very fast median.
  if (b.ane_median_ms > 0 && b.ane_median_ms <= kFastAneMs)
    out.push_back(fmt::format(
        "Ultra-fast on-device Apple Neural Engine hand tracking (median {} ms at $0 API cost).",
        format_fixed(b.ane_median_ms, 1)));
  if (!b.top_zones.empty())
    out.push_back("Most reliable interactive cards/quizzes: " +
                  ranked_list(b.top_zones, kListedEntries) + ".");
  if (b.triggers > 0 && b.adjacent_switches == 0 && b.corrections == 0 && b.bursts == 0)
    out.push_back(fmt::format(
        "Zero cross-cell mis-selections or accidental adjacent switches across all {} paper "
        "triggers.",
        b.triggers));
  if (b.voice_chats != 0 || b.grades != 0)
    out.push_back(
        fmt::format("Multimodal AI tutoring active: {} live voice chats + {} handwriting grades.",
                    b.voice_chats, b.grades));
  return out;
}

// Never returns an empty list: either some finding is reported or the closing branch adds the
// all-quiet sentence.
std::vector<std::string> improvements_of(const LearningScoreboard& b) {
  std::vector<std::string> out;
  // One switch, correction or burst is enough for this line, while border oscillations alone need
  // at least 3.
  if (b.oscillations > kMaxQuietOscillations || b.adjacent_switches != 0 || b.corrections != 0 ||
      b.bursts != 0) {
    const std::string pairs =
        b.confused_pairs.empty()
            ? std::string()
            : "; top confused pairs: " + ranked_list(b.confused_pairs, kListedEntries);
    out.push_back(fmt::format(
        "Cross-cell mis-selections observed (rapid switches={}, accidental corrections={}, "
        "multi-cell bursts={}, border oscillations={}{}) -> review pointer bias calibration and "
        "border hysteresis.",
        b.adjacent_switches, b.corrections, b.bursts, b.oscillations, pairs));
  }
  if (b.tracking_drops != 0)
    out.push_back(fmt::format(
        "Tracking lost lock {}x across recent sessions -> prioritize 10-Anchor sheets & Handheld "
        "mode sway tolerance.",
        b.tracking_drops));
  if (b.finger_switches > kMaxQuietFingerSwitches)
    out.push_back(fmt::format(
        "Multi-finger switches observed {}x -> monitor anomaly_finger_switch frames and tune "
        "index/middle hysteresis.",
        b.finger_switches));
  if (!b.near_miss_zones.empty())
    out.push_back("Near-miss hotspots (consider expanding hitbox or check alignment): " +
                  ranked_list(b.near_miss_zones, kListedEntries) + ".");
  // Has to stay the last test, because its else branch looks at whether anything was added above.
  // With no other finding, 20 blocked gestures give the all-quiet sentence and 21 give this one.
  if (b.blocked_gestures > kMaxQuietBlockedGestures)
    out.push_back(fmt::format(
        "Pen/palm/fist filter fired {}x -> audit anomaly_blocked_pen & anomaly_blocked_palm "
        "frames to confirm zero bare-finger false blocks.",
        b.blocked_gestures));
  else if (out.empty())
    out.push_back(kNothingToImprove);
  return out;
}

Json totals_json(const LearningScoreboard& b) {
  Json totals = {{"accidentalCorrections", b.corrections},
                 {"blockedGestures", b.blocked_gestures},
                 {"borderOscillations", b.oscillations},
                 {"fingerSwitches", b.finger_switches},
                 {"grades", b.grades},
                 {"multiCellBursts", b.bursts},
                 {"nearMisses", b.near_misses},
                 {"rapidAdjacentSwitches", b.adjacent_switches},
                 {"rapidDuplicates", b.duplicates},
                 {"trackingDrops", b.tracking_drops},
                 {"triggers", b.triggers},
                 {"voiceChats", b.voice_chats}};
  // JSON has no number for infinity or NaN, so a median that is not finite is sent as null.
  totals["aneMedianMs"] = std::isfinite(b.ane_median_ms) ? Json(b.ane_median_ms) : Json(nullptr);
  return totals;
}

}  // namespace

// Works on a copy and leaves the map alone. For example a=2, b=2, c=5 comes out as c, a, b.
std::vector<std::pair<std::string, std::uint64_t>> ranked_entries(const CountMap& map) {
  std::vector<std::pair<std::string, std::uint64_t>> entries(map.begin(), map.end());
  // The map is in key order already, so a stable sort by count keeps it for ties.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return entries;
}

// The totals come from the diagnostics alone; the study mode and the near-miss zones come from the
// event log. The near-miss total and the per-zone counts are therefore gathered separately and
// need not add up to each other.
void ScoreboardTally::add_session(const SessionDiagnostics& d,
                                  const std::optional<std::string>& events_text) {
  LearningScoreboard& b = board_;
  add_to(b.sessions, 1);
  add_to(b.triggers, d.triggers_total);
  add_to(b.duplicates, d.rapid_duplicate_triggers);
  add_to(b.adjacent_switches, d.rapid_adjacent_switches);
  add_to(b.corrections, d.accidental_corrections);
  add_to(b.bursts, d.multi_cell_bursts);
  add_to(b.oscillations, d.border_oscillations);
  // Some names change on the way: tracking drops are the diagnostics' auto-refinds, and blocked
  // gestures are its fist-filtered events.
  add_to(b.tracking_drops, d.auto_refinds);
  add_to(b.finger_switches, d.finger_switches);
  add_to(b.blocked_gestures, d.fist_filtered_events);
  add_to(b.near_misses, d.near_miss_events);
  add_to(b.voice_chats, d.voice_chats_count);
  add_to(b.grades, d.grades_count);
  // Sessions without a positive latency are left out, or their zeros would drag the median down.
  if (d.hand_latency_p50_ms > 0) latencies_.push_back(d.hand_latency_p50_ms);
  add_map(b.top_zones, d.triggers_by_id);
  add_map(b.confused_pairs, d.confused_zone_pairs);

  // The session stays in the totals but gets no mode, so with 25 sessions and 2 unreadable logs
  // the mode counts add up to 23.
  if (!events_text) return;
  std::optional<std::string> mode;
  for_each_log_line(*events_text, [&](std::string_view line) {
    // A text test that spares most of the parsing: once the mode is known, only lines that may
    // name near_miss are still parsed. It merely preselects; the checks on the parsed value
    // decide.
    if (!line_may_name(line, "near_miss") && (mode || !line_may_name(line, "studyMode"))) return;
    auto value = parse_json_strict(line);
    if (!value || !value->is_object()) return;
    // The first studyMode in the log wins; later changes of mode within the session are not
    // counted.
    if (!mode)
      if (auto study_mode = json_string(*value, "studyMode")) mode = std::move(*study_mode);
    if (json_string(*value, "event") == "near_miss")
      if (auto zone = json_string(*value, "nearestId")) add_to(b.near_miss_zones[*zone], 1);
  });
  add_to(b.mode_counts[mode.value_or(kDefaultMode)], 1);
}

// Works on copies, so the tally is unchanged and can take more sessions afterwards.
LearningScoreboard ScoreboardTally::finish() const {
  LearningScoreboard b = board_;
  std::vector<double> sorted = latencies_;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    // The middle index, with halves rounded up: 3 values give index 1, and 4 values give 1.5,
    // hence 2, the upper of the middle pair, with no averaging. The subtraction would wrap on an
    // empty list, hence the check above.
    const auto index =
        static_cast<std::size_t>(round_half_away(static_cast<double>(sorted.size() - 1) / 2.0));
    b.ane_median_ms = round_half_away_or_zero(sorted[index], 1);
  }
  // Comes after the median is set, because strengths_of() reads it.
  b.strengths = strengths_of(b);
  b.improvements = improvements_of(b);
  return b;
}

// Expects a board from finish(): the strengths and improvements are printed as they stand, not
// worked out here.
std::string learning_scoreboard_text(const LearningScoreboard& b) {
  std::string out = "# Kavrano Sorvik \u2014 Unified Cross-Tab Self-Learning Scoreboard\n\n";
  out += fmt::format("- **Current Build:** `{}`\n", kBuildVersion);
  out += fmt::format("- **Unified Sessions Analyzed:** {} (merged across all tabs & modes)\n",
                     b.sessions);
  out +=
      fmt::format("- **Modes Tested:** `{}`\n", markdown_line_text(count_map_text(b.mode_counts)));
  out += fmt::format(
      "- **Totals:** {} triggers ({} dupes) \u00b7 {} voice chats \u00b7 {} grades \u00b7 ANE p50 "
      "`{} ms`\n",
      b.triggers, b.duplicates, b.voice_chats, b.grades, format_fixed(b.ane_median_ms, 1));
  out += fmt::format(
      "- **Cross-Cell Mis-Selections:** {} rapid adjacent switches \u00b7 {} accidental "
      "corrections \u00b7 {} multi-cell bursts \u00b7 {} border oscillations\n",
      b.adjacent_switches, b.corrections, b.bursts, b.oscillations);
  if (!b.confused_pairs.empty())
    out += "- **Top Confused Zone Pairs:** " +
           markdown_line_text(ranked_list(b.confused_pairs, kMarkdownPairs, true)) + "\n";
  out += "\n## What Is Working Well (C\u00e1i \u0110ang L\u00e0m T\u1ed1t)\n";
  // These sentences can contain zone names taken from sessions, and a line break in one would end
  // the bullet early.
  for (const std::string& text : b.strengths) out += "- " + markdown_line_text(text) + "\n";
  out += "\n## What Can Be Improved Next (C\u00e1i C\u1ea7n C\u1ea3i Thi\u1ec7n)\n";
  for (const std::string& text : b.improvements) out += "- " + markdown_line_text(text) + "\n";
  return out;
}

// Holds the lock throughout, as refreshing the reports requires. The mutex is not recursive, so a
// caller must not hold file_lock().
Result<Json> FlightRecorder::build_learning_scoreboard() {
  std::lock_guard lock(lock_);
  std::vector<fs::path> folders = session_folders_newest_first();
  // The folders come newest first, so cutting the tail drops the oldest.
  if (folders.size() > kScoreboardSessions) folders.resize(kScoreboardSessions);
  ScoreboardTally tally;
  for (const fs::path& folder : folders) {
    // Refreshes the diagnostics without ending the session. A folder that fails is skipped and not
    // counted: 25 folders with one failure report 24 sessions.
    auto meta = analyze_and_write_session_report(folder, false);
    if (!meta || !meta->diagnostics) continue;
    tally.add_session(*meta->diagnostics, read_event_log(folder / kLabTelemetryLogName));
  }
  const LearningScoreboard board = tally.finish();
  // The file is a by-product: the reply is built from the board, so a failed write does not fail
  // the request.
  const fs::path path = root_dir_ / kLearningScoreboardName;
  (void)write_file_atomic(path, learning_scoreboard_text(board), {.parent_dir_0700 = true});
  return Json{{"buildVersion", kBuildVersion},
              {"confusedZonePairs", board.confused_pairs},
              {"improvements", board.improvements},
              {"modeCounts", board.mode_counts},
              {"nearMissZones", board.near_miss_zones},
              {"ok", true},
              {"scoreboardPath", make_valid_utf8(path.native())},
              {"sessionsAnalyzed", board.sessions},
              {"strengths", board.strengths},
              {"topZones", board.top_zones},
              {"totals", totals_json(board)}};
}

}  // namespace sorvik::lab
