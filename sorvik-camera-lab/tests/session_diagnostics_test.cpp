#include "recorder/session_diagnostics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// One trigger line of zone `id` at stamp `ms`.
std::string trigger(const std::string& id, std::uint64_t ms) {
  return R"({"event":"leafmark_trigger","id":")" + id + R"(","serverTsMs":)" + std::to_string(ms) +
         "}";
}

SessionDiagnostics diagnose(const std::vector<std::string>& lines) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "events.jsonl";
  std::ofstream out(log, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
  out.close();
  return compute_diagnostics_from_file(log, std::nullopt, std::nullopt);
}

bool has_issue_starting(const SessionDiagnostics& d, std::string_view start) {
  for (const std::string& issue : d.detected_issues)
    if (issue.starts_with(start)) return true;
  return false;
}

TEST(SessionDiagnostics, EventScripts) {
  const std::string hand = R"({"event":"hand_sample","aneMs":)";
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::function<void(const SessionDiagnostics&)> check;
  };
  const std::vector<Case> cases = {
      {"empty log",
       {},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.total_events, 0u);
         EXPECT_EQ(d.detected_issues, std::vector<std::string>{kCleanSessionIssue});
         EXPECT_TRUE(d.recommended_fixes.empty());
       }},
      {"switch 1,000 ms, nothing after",
       {trigger("A", 10'000), trigger("B", 11'000)},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.rapid_adjacent_switches, 1u);
         EXPECT_EQ(d.accidental_corrections, 1u);
         EXPECT_EQ(d.confused_zone_pairs, (CountMap{{"A->B", 1}}));
         EXPECT_EQ(d.detected_issues,
                   (std::vector<std::string>{
                       "Rapid adjacent cross-cell switches <1.8s (1x, top confused pair: A->B "
                       "(1x))",
                       "Accidental mis-selection self-corrections (1x, top confused pair: A->B "
                       "(1x))"}));
         EXPECT_EQ(d.recommended_fixes.size(), 2u);
         EXPECT_EQ(d.duration_sec, 1.0);
       }},
      {"switch 2,000 ms",
       {trigger("A", 10'000), trigger("B", 12'000)},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.rapid_adjacent_switches, 0u);
         EXPECT_EQ(d.accidental_corrections, 1u);
         EXPECT_EQ(d.confused_zone_pairs, (CountMap{{"A->B", 1}}));
       }},
      {"switch 2,150 ms",
       {trigger("A", 10'000), trigger("B", 12'150)},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.rapid_adjacent_switches + d.accidental_corrections, 0u);
         EXPECT_TRUE(d.confused_zone_pairs.empty());
       }},
      {"a third trigger 1,500 ms after B",
       {trigger("A", 10'000), trigger("B", 11'000), trigger("C", 12'500)},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.rapid_adjacent_switches, 2u);
         EXPECT_EQ(d.accidental_corrections, 1u) << "only B->C, the last";
         EXPECT_EQ(d.confused_zone_pairs, (CountMap{{"A->B", 1}, {"B->C", 1}}));
         EXPECT_TRUE(has_issue_starting(d,
                                        "Rapid adjacent cross-cell switches <1.8s (2x, top "
                                        "confused pair: A->B (1x))"));
       }},
      {"three zones within 4,200 ms",
       {trigger("A", 10'000), trigger("B", 12'100), trigger("C", 14'200)},
       [](const SessionDiagnostics& d) { EXPECT_EQ(d.multi_cell_bursts, 1u); }},
      {"three zones over 4,201 ms",
       {trigger("A", 10'000), trigger("B", 12'100), trigger("C", 14'201)},
       [](const SessionDiagnostics& d) { EXPECT_EQ(d.multi_cell_bursts, 0u); }},
      {"bursts with stamps out of order",
       {trigger("A", 14'000), trigger("B", 10'000), trigger("C", 18'200)},
       [](const SessionDiagnostics& d) { EXPECT_EQ(d.multi_cell_bursts, 1u); }},
      {"duplicates at 2,499 / 2,500 / 0 ms",
       {trigger("A", 10'000), trigger("A", 12'499), trigger("B", 20'000), trigger("B", 22'500),
        trigger("C", 30'000), trigger("C", 30'000)},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.rapid_duplicate_triggers, 1u);
         EXPECT_EQ(d.triggers_total, 6u);
         EXPECT_TRUE(has_issue_starting(d, "Rapid duplicate triggers <2.5s (1x)"));
       }},
      {"triggers without stamps",
       {R"({"event":"leafmark_trigger","id":"A"})", R"({"event":"leafmark_trigger"})",
        R"({"event":"leafmark_trigger","id":"A"})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.triggers_total, 3u);
         EXPECT_EQ(d.triggers_by_id, (CountMap{{"A", 2}, {"unknown", 1}}));
         EXPECT_EQ(d.rapid_duplicate_triggers + d.rapid_adjacent_switches, 0u);
       }},
      {"latencies 10-40",
       {hand + "40}", hand + "10}", hand + "30}", hand + "20}"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.hand_samples, 4u);
         EXPECT_EQ(d.hand_latency_p50_ms, 30.0);
         EXPECT_EQ(d.hand_latency_p95_ms, 40.0);
         EXPECT_TRUE(has_issue_starting(d, "High hand-tracking p95 latency (40.0 ms)"));
       }},
      {"one latency",
       {hand + "12.25}"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.hand_latency_p50_ms, 12.3);
         EXPECT_EQ(d.hand_latency_p95_ms, 12.3);
       }},
      {"shadow gaps without latency",
       {R"({"event":"hand_sample","shadowGap":true})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.hand_samples, 0u);
         EXPECT_EQ(d.shadow_gap_true_pct, 0.0);
       }},
      {"re-anchor corners",
       {R"({"event":"leafmark_reanchored","corners":3,"shiftPx":4.46})",
        R"({"event":"leafmark_reanchored","corners":3,"anchors":6,"shiftPx":2})",
        R"({"event":"leafmark_reanchored","corners":-1})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.reanchors, 3u);
         EXPECT_EQ(d.reanchors_3corner, 1u);
         EXPECT_EQ(d.max_reanchor_shift_px, 4.5);
       }},
      {"calibrations",
       {R"({"event":"side_cam_calibrated","ok":false})",
        R"({"event":"side_cam_calibrate_server"})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.side_cam_calibrations, 1u);
         EXPECT_EQ(d.side_cam_placement, "");
       }},
      {"placement from any hover veto, Vietnamese first",
       {R"({"event":"hover_vetoed","reason":"other","cam2Placement":"left","cam2PlacementVi":" trái "})",
        R"({"event":"hover_vetoed","reason":"other","cam2Placement":"right","cam2PlacementVi":" "})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.side_cam_placement, "right");
         EXPECT_EQ(d.side_cam_hover_veto_count, 0u);
       }},
      {"hover vetoes against contact",
       {R"({"event":"hover_vetoed","reason":"side_cam_hover_too_high","sideEstZMm":9,"intentState":"deliberate_touch"})",
        R"({"event":"side_cam_sample","hoverVetoed":true,"cam1ContactOk":true,"estHeightMm":7})",
        R"({"event":"side_cam_sample","hoverVetoed":true,"cam1ContactOk":true,"estHeightMm":5})",
        R"({"event":"side_cam_sample","hoverVetoed":true,"cam1ContactOk":true,"touchConfirmed":true})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.side_cam_disagree_count, 4u);
         EXPECT_EQ(d.side_cam_hover_veto_count, 4u);
         EXPECT_EQ(d.side_cam_samples, 3u);
         EXPECT_EQ(d.side_cam_touch_count, 1u);
         EXPECT_EQ(d.side_cam_z_median_mm, 7.0);
         EXPECT_TRUE(has_issue_starting(
             d, "2-Cam 3D side-camera hover veto disagreed with Cam 1 contact (4x, Z med 7.0 mm)"));
       }},
      {"blur: rule 8 only",
       [] {
         std::vector<std::string> lines;
         for (int i = 0; i < 20; ++i)
           lines.push_back(R"({"event":"optics_sample","sharpness":)" +
                           std::to_string(i == 0 ? 30 : 200) + R"(,"missingCorners":["tl",1]})");
         return lines;
       }(),
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.blurry_optics_frames, 1u);
         EXPECT_EQ(d.missing_corner_counts, (CountMap{{"tl", 20}}));
         EXPECT_EQ(d.detected_issues,
                   std::vector<std::string>{"Camera blur / autofocus hunt (1 frames <75 "
                                            "sharpness, min 30.0, med 200.0, focusLocked=false)"});
       }},
      {"focus pumping: rule 8b",
       {R"({"event":"optics_sample","sharpness":80})",
        R"({"event":"optics_sample","sharpness":281})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.detected_issues,
                   std::vector<std::string>{"Focus pumping detected (sharpness 80..281)"});
       }},
      {"two border oscillations",
       {R"({"event":"interaction_anomaly","kind":"stationary_border_oscillation"})",
        R"({"event":"interaction_anomaly","kind":"post_trigger_border_drift_suppressed","from_zone_id":" X ","toZoneId":"Y"})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.border_oscillations, 2u);
         EXPECT_EQ(d.confused_zone_pairs, (CountMap{{"X->Y", 1}}));
         EXPECT_EQ(d.detected_issues, std::vector<std::string>{kCleanSessionIssue});
       }},
      {"three border oscillations",
       {R"({"event":"interaction_anomaly","kind":"stationary_border_oscillation"})",
        R"({"event":"interaction_anomaly","kind":"stationary_border_oscillation"})",
        R"({"event":"interaction_anomaly","kind":"stationary_border_oscillation"})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.detected_issues,
                   std::vector<std::string>{"Stationary border oscillations / border drift (3x)"});
       }},
      {"lines that do not read",
       {R"("bare")", "7", "", "{not json", "{\"event\":\"near_miss\",\"x\":\"\xC3\"}",
        R"({"event":"near_miss","serverTsMs":-5})", R"({"a":1,"a":2})"},
       [](const SessionDiagnostics& d) {
         EXPECT_EQ(d.total_events, 3u);
         EXPECT_EQ(d.near_miss_events, 1u);
         EXPECT_EQ(d.duration_sec, 0.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SessionDiagnostics d = diagnose(c.lines);
    c.check(d);
    EXPECT_EQ(d.triggers_total, [&] {
      std::uint64_t sum = 0;
      for (const auto& [id, n] : d.triggers_by_id) sum += n;
      return sum;
    }());
  }
}

TEST(SessionDiagnostics, FramesVideoAndTheReadCap) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "frames" / "sub");
  std::ofstream(dir.path() / "frames" / "1_tick_live.jpg") << "x";
  std::ofstream(dir.path() / "recording.webm") << "12345";
  const fs::path log = dir.path() / "events.jsonl";
  {
    std::ofstream out(log, std::ios::binary);
    out << trigger("A", 1) << '\n';
    // A line across the read cap, and one past it, count for nothing.
    out << '"' << std::string(kMaxEventLogReadBytes, 'x') << "\"\n" << trigger("B", 2) << '\n';
  }
  const SessionDiagnostics d =
      compute_diagnostics_from_file(log, dir.path() / "frames", dir.path() / "recording.webm");
  EXPECT_EQ(d.total_events, 1u);
  EXPECT_EQ(d.triggers_by_id, (CountMap{{"A", 1}}));
  EXPECT_EQ(d.total_frames, 2u);
  EXPECT_EQ(d.video_bytes, 5u);
  const SessionDiagnostics none =
      compute_diagnostics_from_file(dir.path() / "missing", dir.path() / "nope", std::nullopt);
  EXPECT_EQ(none.total_frames, 0u);
}

TEST(SessionDiagnostics, RecordRoundTripsAndRequiresItsCoreKeys) {
  SessionDiagnostics d = diagnose({trigger("A", 10'000), trigger("B", 11'000),
                                   R"({"event":"hand_sample","aneMs":31,"activeFinger":"index"})",
                                   R"({"event":"side_cam_sample","cam2Placement":"left"})"});
  d.total_frames = 3;
  d.video_bytes = 1'572'864;
  d.focus_locked = true;
  const OrderedJson stored(d);
  ASSERT_EQ(stored.size(), 45u);
  EXPECT_EQ(stored.begin().key(), "durationSec");
  EXPECT_EQ((--stored.end()).key(), "recommendedFixes");
  auto back = decode_record<SessionDiagnostics>(Json::parse(dump_json(stored)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(dump_json(OrderedJson(*back)), dump_json(stored));

  Json defaulted = Json::parse(dump_json(stored));
  for (const char* key : {"confusedZonePairs", "sideCamPlacement", "sideCamSamples",
                          "recommendedFixes", "shadowGapTruePct"})
    defaulted.erase(key);
  auto read = decode_record<SessionDiagnostics>(defaulted);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->confused_zone_pairs.empty());
  EXPECT_EQ(read->side_cam_samples, 0u);

  Json without_grades = Json::parse(dump_json(stored));
  without_grades.erase("gradesCount");
  EXPECT_EQ(decode_record<SessionDiagnostics>(without_grades).error().message(),
            "missing field `gradesCount`");
}

}  // namespace
}  // namespace sorvik::lab
