/*
 * Turns one session's event log into counters, percentiles and a list of findings with suggested
 * fixes. Each readable log line goes to a Scan, which updates the record's counters at once and
 * keeps the samples and triggers that can only be judged together. After the last line the trigger
 * sequence is analysed, the samples are sorted for their percentiles, and the findings are written
 * last because they read the finished numbers. A log that cannot be read is treated as an empty
 * one, so the caller still gets a record.
 */
#include "recorder/session_diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// The Max and Window limits are inclusive, the Below limits exclusive. 2'499 inclusive is
// therefore the "<2.5s" that the finding reports.
constexpr std::uint64_t kRapidDuplicateMaxMs = 2'499;
constexpr std::uint64_t kRapidSwitchBelowMs = 1'800;
constexpr std::uint64_t kCorrectionBelowMs = 2'150;
constexpr std::uint64_t kCorrectionQuietMs = 2'000;
constexpr std::uint64_t kBurstWindowMs = 4'200;
constexpr double kLowConfidence = 0.45;
constexpr double kBlurrySharpness = 75;

double round1(double value) {
  return round_half_away_or_zero(value, 1);
}

// Nearest rank in a sorted list, without interpolation: ten values at 0.95 give 8.55, so index 9,
// the largest. n must be at least 1, since n - 1 would wrap at zero; callers test for empty lists
// first.
std::size_t quantile_index(std::size_t n, double q) {
  return static_cast<std::size_t>(round_half_away(static_cast<double>(n - 1) * q));
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Takes integers and floats alike; a number written as a string counts as absent.
std::optional<double> number_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A non-negative JSON integer; anything else counts as absent.
std::optional<std::uint64_t> count_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  // A float such as 3.0 is not an integer here, so it is absent too.
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto signed_value = v->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

// The pointer leads into the event itself, so it is good only while that event lives; whatever
// must outlast the line is copied.
const std::string* string_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Absent and false stay distinct, and callers choose what absent means: "== true" treats it as no,
// "!= false" as yes.
std::optional<bool> bool_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Stops at the largest value instead of wrapping to zero.
void bump(std::uint64_t& counter) {
  counter = saturating_add(counter, 1);
}
void bump(CountMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end())
    map.emplace(std::string(key), 1);
  else
    bump(it->second);
}

// Direction counts: "a->b" and "b->a" are separate pairs with separate totals.
std::string pair_key(std::string_view from, std::string_view to) {
  std::string key(from);
  key += "->";
  key += to;
  return key;
}

// One trigger that carried a server time; its stamp is never 0.
struct Trigger {
  std::uint64_t stamp;
  std::string zone;
};

// The state of one pass over the log, beside the record it fills.
struct Scan {
  SessionDiagnostics d;
  // Zero means that no stamp has been seen yet, which is why zero stamps are kept out of both
  // bounds.
  std::uint64_t min_stamp = 0;
  std::uint64_t max_stamp = 0;
  // Holds the aneMs values of hand samples and of triggers; its size becomes hand_samples.
  std::vector<double> latencies;
  std::vector<double> sharpness;
  std::vector<double> side_heights;
  std::uint64_t shadow_gaps = 0;
  // The last finger named, kept across samples that name none, so a gap in naming does not hide a
  // switch.
  std::optional<std::string> previous_finger;
  std::map<std::string, std::uint64_t, std::less<>> last_trigger_ms;
  std::vector<Trigger> triggers;
  double max_shift = 0;

  void placement(const Json& event) {
    // The first key with non-blank text wins. Later events replace earlier text, but a blank one
    // leaves it as it was.
    for (const char* key : {"cam2PlacementVi", "cam2Placement"}) {
      if (const std::string* text = string_of(event, key)) {
        const std::string_view trimmed = trim_unicode(*text);
        if (!trimmed.empty()) {
          d.side_cam_placement = std::string(trimmed);
          return;
        }
      }
    }
  }

  void anomaly(const Json& event) {
    // These kinds add to the same counters that analyse_trigger_sequence and count_bursts raise
    // from the triggers. Several spellings share one counter, and an unlisted kind counts nowhere
    // but may still name a zone pair below.
    if (const std::string* kind = string_of(event, "kind")) {
      const std::string& k = *kind;
      if (k == "rapid_zone_switch" || k == "rapid_adjacent_switch" ||
          k == "rapid_cross_cell_switch" || k == "rapid_adjacent_zone_switch")
        bump(d.rapid_adjacent_switches);
      else if (k == "accidental_correction" || k == "accidental_selection_self_correction")
        bump(d.accidental_corrections);
      else if (k == "multi_cell_burst" || k == "multi_zone_burst" || k == "multi_cell_rapid_burst")
        bump(d.multi_cell_bursts);
      else if (k == "stationary_border_oscillation" || k == "post_trigger_border_drift_suppressed")
        bump(d.border_oscillations);
    }
    const std::string* from = string_of(event, "fromZoneId");
    // The second spelling is tried only when the first is absent or not a string; an empty first
    // value is not replaced.
    if (from == nullptr) from = string_of(event, "from_zone_id");
    const std::string* to = string_of(event, "toZoneId");
    if (to == nullptr) to = string_of(event, "to_zone_id");
    if (from == nullptr || to == nullptr) return;
    const std::string_view a = trim_unicode(*from);
    const std::string_view b = trim_unicode(*to);
    if (!a.empty() && !b.empty() && a != b) bump(d.confused_zone_pairs, pair_key(a, b));
  }

  void trigger(const Json& event, std::uint64_t stamp) {
    const std::string* id = string_of(event, "id");
    const std::string zone = id != nullptr ? *id : std::string("unknown");
    bump(d.triggers_by_id, zone);
    auto last = last_trigger_ms.find(zone);
    // The gap is measured from the same zone's last trigger, even with other zones in between. A
    // zone hit at 10'000 and 12'499 is a duplicate; at 12'500 it is not. The stamp > last test
    // also keeps the unsigned subtraction from wrapping.
    if (last != last_trigger_ms.end() && stamp > last->second &&
        stamp - last->second <= kRapidDuplicateMaxMs)
      bump(d.rapid_duplicate_triggers);
    // A trigger without a stamp still counts in the totals, but has no place in the sequence and
    // must not reset the zone's last time.
    if (stamp != 0) {
      if (last == last_trigger_ms.end())
        last_trigger_ms.emplace(zone, stamp);
      else
        last->second = stamp;
      triggers.push_back({stamp, zone});
    }
    if (auto ane = number_of(event, "aneMs")) latencies.push_back(*ane);
    bump(d.triggers_total);
  }

  void hand_sample(const Json& event) {
    if (auto ane = number_of(event, "aneMs")) latencies.push_back(*ane);
    if (bool_of(event, "shadowGap") == true) bump(shadow_gaps);
    if (auto conf = number_of(event, "conf"); conf && *conf < kLowConfidence)
      bump(d.low_conf_hand_frames);
    if (const std::string* finger = string_of(event, "activeFinger")) {
      bump(d.active_finger_counts, *finger);
      // The first named finger only sets the starting point; each later change counts as one
      // switch.
      if (previous_finger && *previous_finger != *finger) bump(d.finger_switches);
      previous_finger = *finger;
    }
  }

  void event(const Json& e) {
    const std::uint64_t stamp = count_of(e, "serverTsMs").value_or(0);
    // Done before the event's name is looked at, so unnamed and unknown events stretch the
    // duration too.
    if (stamp != 0) {
      min_stamp = min_stamp == 0 ? stamp : std::min(min_stamp, stamp);
      max_stamp = std::max(max_stamp, stamp);
    }
    const std::string* name_ptr = string_of(e, "event");
    if (name_ptr == nullptr) return;
    const std::string& name = *name_ptr;
    if (name == "near_miss") {
      bump(d.near_miss_events);
    } else if (name == "hand_sample") {
      hand_sample(e);
    } else if (name == "hover_vetoed") {
      // Only this veto reason is counted, but the placement text is taken whatever the reason was.
      if (const std::string* reason = string_of(e, "reason");
          reason != nullptr && *reason == "side_cam_hover_too_high") {
        if (auto z = number_of(e, "sideEstZMm")) side_heights.push_back(*z);
        bump(d.side_cam_hover_veto_count);
        if (const std::string* intent = string_of(e, "intentState");
            intent != nullptr && *intent == "deliberate_touch")
          bump(d.side_cam_disagree_count);
      }
      placement(e);
    } else if (name == "fist_filtered") {
      bump(d.fist_filtered_events);
    } else if (name == "optics_sample") {
      // Dropping values of zero or less lets add_findings read a minimum of 0 as "no sample".
      if (auto sharp = number_of(e, "sharpness"); sharp && *sharp > 0) {
        sharpness.push_back(*sharp);
        if (*sharp < kBlurrySharpness) bump(d.blurry_optics_frames);
      }
      if (const Json* corners = member(e, "missingCorners"); corners && corners->is_array())
        for (const Json& corner : *corners)
          if (corner.is_string())
            bump(d.missing_corner_counts, corner.get_ref<const std::string&>());
    } else if (name == "stillness_reset") {
      bump(d.stillness_resets);
    } else if (name == "side_cam_sample") {
      // Heights, vetoes and disagreements also come from hover_vetoed events; both event kinds
      // feed the same totals.
      const bool hover = bool_of(e, "hoverVetoed") == true;
      if (bool_of(e, "touchConfirmed") == true) bump(d.side_cam_touch_count);
      if (hover) bump(d.side_cam_hover_veto_count);
      if (hover && bool_of(e, "cam1ContactOk") == true) bump(d.side_cam_disagree_count);
      if (auto z = number_of(e, "estHeightMm")) side_heights.push_back(*z);
      bump(d.side_cam_samples);
      placement(e);
    } else if (name == "leafmark_voice") {
      bump(d.voice_chats_count);
    } else if (name == "leafmark_graded") {
      bump(d.grades_count);
    } else if (name == "leafmark_trigger") {
      trigger(e, stamp);
    } else if (name == "shadow_gap_reject") {
      bump(d.shadow_gap_rejects);
    } else if (name == "leafmark_anchored") {
      bump(d.anchors);
    } else if (name == "camera_focus_locked") {
      d.focus_locked = true;
    } else if (name == "interaction_anomaly") {
      anomaly(e);
    } else if (name == "side_cam_calibrated" || name == "side_cam_calibrate_server") {
      // A calibration without an "ok" field counts as done; only an explicit false is left out.
      if (bool_of(e, "ok") != false) bump(d.side_cam_calibrations);
      placement(e);
    } else if (name == "leafmark_reanchored") {
      bump(d.reanchors);
      // Missing fields default so that a bare event is a full four-corner one. With corners 3 and
      // no anchors, anchors becomes 3 and the event counts as 3-corner; with corners 3 and anchors
      // 6 it does not.
      const std::uint64_t corners = count_of(e, "corners").value_or(4);
      const std::uint64_t anchors = count_of(e, "anchors").value_or(corners);
      if (anchors <= 5 && corners <= 3) bump(d.reanchors_3corner);
      max_shift = std::max(max_shift, number_of(e, "shiftPx").value_or(0));
    } else if (name == "leafmark_auto_refind") {
      bump(d.auto_refinds);
    }
  }

  // Judges each pair of neighbouring triggers. With A at 10'000, B at 11'000 and C at 14'000, A to
  // B is a rapid switch, and also a correction because B was followed by 3'000 quiet milliseconds.
  // Needs the triggers in log order, after the last line is read.
  void analyse_trigger_sequence() {
    const std::size_t n = triggers.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const Trigger& a = triggers[i];
      const Trigger& b = triggers[i + 1];
      // Equal or backward stamps are skipped, which also keeps the subtraction below from
      // wrapping.
      if (a.zone == b.zone || b.stamp <= a.stamp) continue;
      const std::uint64_t dt = b.stamp - a.stamp;
      if (dt < kRapidSwitchBelowMs) {
        bump(d.rapid_adjacent_switches);
        bump(d.confused_zone_pairs, pair_key(a.zone, b.zone));
      }
      if (dt < kCorrectionBelowMs) {
        // Nothing after the second trigger counts as quiet, so the last pair of a session can be a
        // correction.
        const bool quiet_after =
            i + 2 >= n || ms_since(triggers[i + 2].stamp, b.stamp) >= kCorrectionQuietMs;
        if (quiet_after) {
          bump(d.accidental_corrections);
          // Below 1'800 ms the pair was already counted above; this adds it only for gaps from
          // 1'800 to 2'149 ms, so one pair of triggers is never entered twice.
          if (dt >= kRapidSwitchBelowMs) bump(d.confused_zone_pairs, pair_key(a.zone, b.zone));
        }
      }
    }
    count_bursts();
  }

  // A window holds the entries from i on while they stay within 4.2 s of
  // entry i. With stamps in order (the recorder's own) the window slides;
  // stamps a page set out of order take the plain rescan.
  void count_bursts() {
    const std::size_t n = triggers.size();
    // Sorted stamps are what lets the sliding version subtract directly; out of order, the
    // unsigned difference could wrap.
    const bool ordered =
        std::is_sorted(triggers.begin(), triggers.end(),
                       [](const Trigger& x, const Trigger& y) { return x.stamp < y.stamp; });
    if (!ordered) {
      for (std::size_t i = 0; i < n;) {
        std::set<std::string_view> zones;
        std::size_t j = i;
        while (j < n && ms_since(triggers[j].stamp, triggers[i].stamp) <= kBurstWindowMs)
          zones.insert(triggers[j++].zone);
        // A burst uses up its whole window and the search goes on after it, so no trigger belongs
        // to two bursts. Otherwise only the first entry is given up.
        if (zones.size() >= 3) {
          bump(d.multi_cell_bursts);
          i = j;
        } else {
          ++i;
        }
      }
      return;
    }
    // Counts the triggers per zone between i and j, so its size is the number of distinct zones.
    // The keys are views into triggers, which must not change while the map is in use.
    std::map<std::string_view, std::size_t> window;
    std::size_t j = 0;
    for (std::size_t i = 0; i < n;) {
      if (j < i) j = i;
      while (j < n && triggers[j].stamp - triggers[i].stamp <= kBurstWindowMs)
        ++window[triggers[j++].zone];
      // Take A at 10'000, B at 12'000, A at 13'000 and C at 14'500. From the first A the window
      // ends at 14'200 and holds two zones; from B it reaches C and holds three, which is one
      // burst.
      if (window.size() >= 3) {
        bump(d.multi_cell_bursts);
        window.clear();
        i = j;
        continue;
      }
      // The lookup cannot miss, because the loop above has always taken in entry i. A zone whose
      // count reaches zero must leave the map, or size() would still count it.
      auto it = window.find(triggers[i].zone);
      if (--it->second == 0) window.erase(it);
      ++i;
    }
  }
};

std::string top_suffix(const CountMap& pairs) {
  if (pairs.empty()) return {};
  // On equal counts the earlier key in the map stays, so the same log gives the same text. With no
  // pairs the suffix is empty and the findings simply end without it.
  auto top = pairs.begin();
  for (auto it = pairs.begin(); it != pairs.end(); ++it)
    if (it->second > top->second) top = it;
  return fmt::format(", top confused pair: {} ({}x)", top->first, top->second);
}

void add_findings(SessionDiagnostics& d, double max_shift, double min_sharp, double max_sharp) {
  // Issue and fix are added together, so entries with the same index belong to each other.
  auto add = [&](std::string issue, const char* fix) {
    d.detected_issues.push_back(std::move(issue));
    d.recommended_fixes.emplace_back(fix);
  };
  const std::string top = top_suffix(d.confused_zone_pairs);
  // The two re-anchor findings exclude each other: the 3-corner one is more specific and is tried
  // first.
  if (d.reanchors_3corner >= 3 && max_shift >= 10)
    add(fmt::format("3-corner re-anchor ping-pong ({}x, max shift {}px)", d.reanchors_3corner,
                    format_fixed(max_shift, 0)),
        "Freeze anchoredPage whenever corner_count < 4 (only re-anchor on 4/4 clear corners).");
  else if (d.reanchors >= 13 && max_shift >= 12)
    add(fmt::format("Frequent paper re-anchoring ({}x, max shift {}px)", d.reanchors,
                    format_fixed(max_shift, 0)),
        "Require paper motion delta < 2.5px across 2 frames before snapping re-anchor.");
  if (d.rapid_duplicate_triggers > 0)
    add(fmt::format("Rapid duplicate triggers <2.5s ({}x)", d.rapid_duplicate_triggers),
        "Keep strict speak-to-completion lock + latch-until-leave >= 600ms.");
  if (d.rapid_adjacent_switches > 0)
    add(fmt::format("Rapid adjacent cross-cell switches <1.8s ({}x{})", d.rapid_adjacent_switches,
                    top),
        "Apply learned pointer bias calibration and post-trigger border-drift damping to prevent "
        "adjacent cell slip.");
  if (d.accidental_corrections > 0)
    add(fmt::format("Accidental mis-selection self-corrections ({}x{})", d.accidental_corrections,
                    top),
        "Feed self-correction vectors into BehavioralLearningHub Huber-bounded online pointer "
        "bias adaptation.");
  if (d.multi_cell_bursts > 0)
    add(fmt::format("Multi-cell rapid bursts >=3 distinct zones in 4.2s ({}x{})",
                    d.multi_cell_bursts, top),
        "Tighten dwell stillness gate or post-trigger cooldown so gliding fingers do not trigger "
        "consecutive adjacent zones.");
  if (d.border_oscillations >= 3)
    add(fmt::format("Stationary border oscillations / border drift ({}x{})", d.border_oscillations,
                    top),
        "Increase cell border hysteresis and per-zone extra padding on noisy boundaries.");
  if (d.shadow_gap_rejects > 0)
    add(fmt::format("False hover / shadow-gap hard rejects ({} rejects, {}% flagged)",
                    d.shadow_gap_rejects, format_fixed(d.shadow_gap_true_pct, 1)),
        "Never hard-block touch on 2D shadowGap (printed text mimics dark shadow edges); use "
        "stillness gate or 3D depth.");
  // Blur goes before focus pumping, so pumping is reported only when no counted frame was below
  // 75. A range of 80 to 300 then qualifies, since 300 is over 3.5 times 80.
  if (d.blurry_optics_frames > 0 || (min_sharp > 0 && min_sharp < 55))
    add(fmt::format("Camera blur / autofocus hunt ({} frames <75 sharpness, min {}, med {}, "
                    "focusLocked={})",
                    d.blurry_optics_frames, format_fixed(min_sharp, 1),
                    format_fixed(d.sharpness_median, 1), d.focus_locked),
        "Ignore blurry frames (sharpness < 75) in auto-refind so C922 autofocus blinks never drop "
        "page lock.");
  else if (min_sharp > 0 && max_sharp > 3.5 * min_sharp)
    add(fmt::format("Focus pumping detected (sharpness {}..{})", format_fixed(min_sharp, 0),
                    format_fixed(max_sharp, 0)),
        "Prefer iPhone camera / locked manual focus or disable continuous focus hunting.");
  if (d.near_miss_events >= 3)
    add(fmt::format("Repeated near-miss touches just outside button boxes ({}x)",
                    d.near_miss_events),
        "Check overlay alignment vs printed boxes or expand hitbox padding by +2mm.");
  // Tests for more than a quarter without dividing: 20 weak frames of 79 are reported, 20 of 80
  // are not. The product is taken in double so that a huge count cannot overflow.
  if (d.low_conf_hand_frames >= 16 && d.hand_samples > 0 &&
      4 * static_cast<double>(d.low_conf_hand_frames) > static_cast<double>(d.hand_samples))
    add(fmt::format("High low-confidence hand rate ({}/{} frames <0.45 conf)",
                    d.low_conf_hand_frames, d.hand_samples),
        "Increase lighting / expand full-frame HAND_ROI_MM padding so palm + wrist stay fully "
        "visible.");
  if (d.hand_latency_p95_ms > 25)
    add(fmt::format("High hand-tracking p95 latency ({} ms)",
                    format_fixed(d.hand_latency_p95_ms, 1)),
        "Keep handSnapCanvas at most 320x416 px as JPEG quality 0.76 so native hand detection "
        "plus touch scoring stays under 15 ms.");
  // Needs more than one switch per three samples: at ten samples four switches are reported and
  // three are not.
  if (d.hand_samples >= 10 &&
      3 * static_cast<double>(d.finger_switches) > static_cast<double>(d.hand_samples))
    add(fmt::format("Frequent active-finger switching ({} switches / {} samples)",
                    d.finger_switches, d.hand_samples),
        "Add active-finger hysteresis margin (+0.08 score required to switch fingers).");
  if (d.side_cam_disagree_count >= 4)
    add(fmt::format("2-Cam 3D side-camera hover veto disagreed with Cam 1 contact ({}x, Z med {} "
                    "mm)",
                    d.side_cam_disagree_count, format_fixed(d.side_cam_z_median_mm, 1)),
        "Inspect anomaly_cam2_disagree & dualScreen frames; verify Cam 2 grazing angle (15-40 "
        "deg), gravity roll orientation, or re-tap 0mm zero calibration while touching the "
        "sheet.");
  // This text has no matching fix, so recommended_fixes stays empty for a session without
  // findings.
  if (d.detected_issues.empty()) d.detected_issues.emplace_back(kCleanSessionIssue);
}

std::uint64_t count_entries(const fs::path& dir) {
  std::uint64_t count = 0;
  std::error_code ec;
  // Every directory entry counts, whatever its name or type. A missing folder gives 0, and an
  // error part-way keeps the count so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) bump(count);
  return count;
}

}  // namespace

// Empty optional means the file could not be read; an empty string is a log without a whole line.
std::optional<std::string> read_event_log(const fs::path& events_file) {
  bool cut = false;
  auto text = read_file_head(events_file, kMaxEventLogReadBytes, &cut);
  if (!text) return std::nullopt;
  if (cut) {
    // The line the cap went through is not a whole line.
    const std::size_t last = text->rfind('\n');
    // A head of "a\nb\nc" becomes "a\nb\n". Without any line break nothing whole was read, and the
    // text becomes empty.
    text->resize(last == std::string::npos ? 0 : last + 1);
  }
  return std::move(*text);
}

SessionDiagnostics compute_diagnostics_from_file(const fs::path& events_file,
                                                 const std::optional<fs::path>& frames_dir,
                                                 const std::optional<fs::path>& video_file) {
  Scan scan;
  {
    // The block frees the log text, which can be large, before the analysis. That works because
    // Scan copies each string it keeps.
    const std::string text = read_event_log(events_file).value_or(std::string());
    // A line that does not read (invalid UTF-8 included) costs only itself.
    for_each_log_line(text, [&](std::string_view line) {
      auto value = parse_json_strict(line);
      if (!value) return;
      // Counts every line that parses, even one that is not an object and so adds nothing else.
      bump(scan.d.total_events);
      if (value->is_object()) scan.event(*value);
    });
  }
  scan.analyse_trigger_sequence();

  SessionDiagnostics& d = scan.d;
  // The percentile picks, and front() and back() below, are right only on sorted lists.
  std::sort(scan.latencies.begin(), scan.latencies.end());
  std::sort(scan.sharpness.begin(), scan.sharpness.end());
  std::sort(scan.side_heights.begin(), scan.side_heights.end());
  const std::size_t n = scan.latencies.size();
  // This is the number of latency values, triggers included, not the number of hand_sample events.
  d.hand_samples = n;
  if (n > 0) {
    d.hand_latency_p50_ms = round1(scan.latencies[quantile_index(n, 0.5)]);
    d.hand_latency_p95_ms = round1(scan.latencies[quantile_index(n, 0.95)]);
    // Rounds tenths of a percent: one gap in three samples is 333.3, then 333, then 33.3.
    d.shadow_gap_true_pct = round_half_away_or_zero(static_cast<double>(scan.shadow_gaps) /
                                                    static_cast<double>(n) * 1000) /
                            10;
  }
  double min_sharp = 0, max_sharp = 0;
  if (!scan.sharpness.empty()) {
    // The raw values go on to the findings; the record gets copies rounded to one decimal.
    min_sharp = scan.sharpness.front();
    max_sharp = scan.sharpness.back();
    d.sharpness_min = round1(min_sharp);
    d.sharpness_median = round1(scan.sharpness[quantile_index(scan.sharpness.size(), 0.5)]);
    d.sharpness_max = round1(max_sharp);
  }
  if (!scan.side_heights.empty())
    d.side_cam_z_median_mm =
        round1(scan.side_heights[quantile_index(scan.side_heights.size(), 0.5)]);
  // With no stamp, or just one distinct stamp, the duration keeps its default. Stamps of 10'000
  // and 72'340 give 62.3 seconds.
  if (scan.max_stamp > scan.min_stamp)
    d.duration_sec = round1(static_cast<double>(scan.max_stamp - scan.min_stamp) / 1000);
  d.max_reanchor_shift_px = round1(scan.max_shift);
  if (frames_dir) d.total_frames = count_entries(*frames_dir);
  if (video_file) {
    std::error_code ec;
    const auto size = fs::file_size(*video_file, ec);
    // If the size cannot be read, the field keeps its default.
    if (!ec) d.video_bytes = size;
  }
  add_findings(d, scan.max_shift, min_sharp, max_sharp);
  // A member of a local is not moved by a plain return, so without the move the whole record would
  // be copied.
  return std::move(scan.d);
}

}  // namespace sorvik::lab
