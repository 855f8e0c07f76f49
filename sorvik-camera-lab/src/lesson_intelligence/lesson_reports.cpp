// The two read-only reports over lesson segments: one lesson's coaching
// summary and the manager overview. Under the file lock the report streams
// the journal and the overview reads only what was appended since its last
// call; both then copy the live part under the sessions lock, never holding
// both locks at once.

#include <algorithm>
#include <cmath>
#include <compare>
#include <tuple>

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace li = lesson_intelligence;

namespace {

// The test is written as !(x > 0) because NaN fails all ordered comparisons. With x <= 0 instead,
// a NaN would pass both tests and be returned as it is.
double clamp01(double x) {
  if (!(x > 0)) return 0;  // NaN too
  return x > 1 ? 1 : x;
}
// Ratios are rounded here before the limits below are tested against them, so the limits apply to
// the rounded value. A PERCLOS of 0.3496 becomes 0.35 and so meets the 0.35 limit in
// report_verdict.
double r3(double x) {
  return round_half_away_or_zero(x, 3);
}
double r1(double x) {
  return round_half_away_or_zero(x, 1);
}

using li::add_to;

// ---- lesson report ----

constexpr std::string_view kNoFramesAdvice =
    "No presence frames recorded yet for this lesson; start streaming frames to compute Zero-PII "
    "coaching analytics.";
constexpr std::string_view kSteadyAdvice =
    "Steady on-task participation across screen and paper zones; continue at the current lesson "
    "cadence.";

// Averages only the samples above zero. A zero or NaN is treated as not measured and left out
// instead of pulling the mean down. Samples 0, 0.6 and 0.8 give 0.7, where a plain mean would give
// about 0.467. With no positive sample the mean is 0, which readers must take as no data, not as a
// bad score.
struct PositiveMean {
  double sum = 0;
  std::uint64_t count = 0;
  void add(double v) {
    if (v > 0) {
      sum += v;
      ++count;
    }
  }
  double mean() const { return count == 0 ? 0 : sum / static_cast<double>(count); }
};

// Folds the segments into one summary object. Ratios are weighted by frame count so that long
// segments count for more: 100 frames at 0.8 and 300 frames at 0.4 give (80 + 120) / 400 = 0.5. An
// empty list gives zeros throughout.
Json report_summary(const std::vector<li::LessonSegmentRecord>& segments) {
  double weight_total = 0, screen = 0, paper = 0, away = 0, perclos = 0, speaking = 0,
         engagement = 0, confidence = 0;
  std::uint64_t duration = 0, frames = 0, mouthing = 0, peaks = 0, hands = 0;
  PositiveMean viseme, cadence, hesitation;
  for (const li::LessonSegmentRecord& s : segments) {
    // A segment with no frames still weighs 1, so its ratios are not lost and weight_total is
    // above zero as soon as there is one segment.
    const double w = s.frame_count <= 1 ? 1.0 : static_cast<double>(s.frame_count);
    weight_total += w;
    screen += s.attention_screen_ratio * w;
    paper += s.attention_paper_ratio * w;
    away += s.attention_away_ratio * w;
    perclos += s.mean_perclos * w;
    speaking += s.speaking_or_mouthing_ratio * w;
    engagement += s.mean_engagement_proxy * w;
    confidence += s.confidence * w;
    // These three are averaged per segment, not per frame, over the segments that have a positive
    // value. Weighting them by frames would let a long segment without writing or speech distort
    // them.
    viseme.add(s.mean_viseme_score);
    cadence.add(s.mean_writing_cadence_spm);
    hesitation.add(s.mean_stroke_hesitation_ms);
    add_to(duration, s.duration_ms);
    add_to(frames, s.frame_count);
    add_to(mouthing, s.silent_mouthing_count);
    add_to(peaks, s.confusion_friction_peaks);
    add_to(hands, s.hand_raise_count);
  }
  // Returns 0 for an empty list instead of dividing by zero. A NaN sum also comes out as 0,
  // through clamp01.
  auto weighted = [&](double sum) {
    return weight_total > 0 ? r3(clamp01(sum / weight_total)) : 0;
  };
  Json summary = Json::object();
  // report_verdict and report_recommendations read these values back by key and type, so a key
  // renamed here has to be renamed there as well.
  summary["totalDurationMs"] = duration;
  summary["totalFrames"] = frames;
  summary["attentionScreenRatio"] = weighted(screen);
  summary["attentionPaperRatio"] = weighted(paper);
  summary["attentionAwayRatio"] = weighted(away);
  summary["meanPerclos"] = weighted(perclos);
  summary["speakingOrMouthingRatio"] = weighted(speaking);
  summary["silentMouthingCount"] = mouthing;
  summary["meanVisemeScore"] = r3(clamp01(viseme.mean()));
  summary["meanEngagementProxy"] = weighted(engagement);
  summary["confusionFrictionPeaks"] = peaks;
  summary["handRaiseCount"] = hands;
  // Cadence and hesitation are rates and times, not ratios, so they are rounded to one decimal and
  // not clamped to 1.
  summary["meanWritingCadenceSpm"] = r1(cadence.mean());
  summary["meanStrokeHesitationMs"] = r1(hesitation.mean());
  summary["confidence"] = weighted(confidence);
  return summary;
}

// Picks one verdict, and the first match wins, so the order of the tests is a ranking. A lesson
// with PERCLOS 0.4 and three friction peaks is reported as fatigue_or_distraction_risk; its peaks
// then show up in the recommendations, not in the verdict.
std::string report_verdict(const Json& s) {
  // Tests the frames, not the number of segments, so a lesson whose segments all hold zero frames
  // also ends here.
  if (s["totalFrames"].get<std::uint64_t>() == 0) return "no_frames";
  if (s["meanPerclos"].get<double>() >= 0.35 || s["attentionAwayRatio"].get<double>() >= 0.45)
    return "fatigue_or_distraction_risk";
  if (s["confusionFrictionPeaks"].get<std::uint64_t>() >= 2) return "needs_scaffolding";
  if (s["silentMouthingCount"].get<std::uint64_t>() > 0) return "muted_participation_detected";
  // Both conditions must hold. Paper and screen are added because work may be split between them:
  // 0.3 on paper and 0.4 on screen make 0.7, which passes although neither does alone.
  if (s["meanEngagementProxy"].get<double>() >= 0.45 &&
      s["attentionPaperRatio"].get<double>() + s["attentionScreenRatio"].get<double>() >= 0.65)
    return "engaged_active_learning";
  return "steady_participation";
}

// Unlike the verdict, these tests are independent, so several pieces of advice can be returned, in
// the order written here. The PERCLOS and look-away limits lie 0.05 below those in report_verdict:
// a PERCLOS of 0.32 already brings the break advice while the verdict can still be
// steady_participation.
Json report_recommendations(const Json& s, std::string_view verdict) {
  Json out = Json::array();
  // Without frames the zeros in the summary mean nothing was measured, so the other tests are
  // skipped.
  if (verdict == "no_frames") {
    out.push_back(kNoFramesAdvice);
    return out;
  }
  const double viseme = s["meanVisemeScore"].get<double>();
  if (s["silentMouthingCount"].get<std::uint64_t>() > 0)
    out.push_back(
        "Learner articulated words while microphone was muted; prompt a quick mic check so spoken "
        "homophenes and tones can be verified.");
  if (s["confusionFrictionPeaks"].get<std::uint64_t>() >= 2)
    out.push_back(
        "Multiple brow-furrow and stillness friction peaks observed; slow pacing, add a worked "
        "example, or check comprehension.");
  if (s["meanPerclos"].get<double>() >= 0.3)
    out.push_back(
        "Elevated eye-closure proxy (PERCLOS) detected; consider a brief stretch break or lighter "
        "interactive drill.");
  if (s["attentionAwayRatio"].get<double>() >= 0.4)
    out.push_back(
        "Extended look-away periods detected; re-anchor focus with a short interactive prompt or "
        "paper tap activity.");
  // A mean of 0 means that no segment had a positive viseme score, hence the lower bound. The
  // upper limit is the same 0.72 that HeatmapRow::viseme_gap uses, so change the two together.
  if (viseme > 0 && viseme < 0.72)
    out.push_back(
        "Practice target phrase lip articulation slowly in front of the camera (focus on rounded "
        "vs unrounded vowel contrast and bilabial closure).");
  if (s["meanStrokeHesitationMs"].get<double>() >= 600)
    out.push_back(
        "Handwriting hesitation pauses exceeded 600 ms; provide starter word chips or stroke "
        "scaffolds on the worksheet.");
  // Keeps the list from ever being empty: the steady advice stands in when no test above matched.
  if (out.empty()) out.push_back(kSteadyAdvice);
  return out;
}

// ---- manager overview ----

constexpr std::string_view kVisemeAction =
    "Add slow mouth-shape model clip and articulatory warm-up before this drill.";
constexpr std::string_view kHesitationAction =
    "Add starter word chips or stroke-order scaffold on the worksheet block.";
constexpr std::string_view kSplitAction =
    "Split block into a worked example plus a shorter guided check before independent retry.";
constexpr std::string_view kHealthyAction =
    "Block friction is healthy; maintain current pacing and scaffold.";

// One curriculum block as shown in the heatmap, with its means already rounded. The key is a
// pointer into OverviewFold::blocks, so the fold has to outlive the rows and its blocks must not
// be erased meanwhile. Sorting the rows does no harm, as the pointer moves along with its row.
struct HeatmapRow {
  const li::BlockKey* key;
  std::uint64_t exposures;
  std::uint64_t total_duration_ms;
  std::uint64_t planned_duration_ms;
  std::uint64_t retry_count;
  std::uint64_t viseme_samples;
  double mean_confusion_friction;
  double mean_stroke_hesitation_ms;
  double retry_rate;
  double mean_viseme_score;
  double friction_index;
  std::string_view recommended_action;

  const std::string& course_id() const { return std::get<0>(*key); }
  const std::string& lesson_id() const { return std::get<1>(*key); }
  const std::string& block_id() const { return std::get<2>(*key); }
  const std::string& activity_type() const { return std::get<3>(*key); }
  // The sample count is checked first because a block without samples has a mean of 0, which would
  // otherwise look like the worst possible score. Both the recommended action and the viseme alert
  // rely on this test.
  bool viseme_gap() const { return viseme_samples > 0 && mean_viseme_score < 0.72; }
};

// Turns a block's running sums into means, a friction index and one recommended action. Each
// division is guarded, so a block that lacks some kind of sample gets 0 for that mean.
HeatmapRow heatmap_row(const li::BlockKey& key, const li::BlockRollup& b) {
  HeatmapRow row{};
  row.key = &key;
  row.exposures = b.exposures;
  row.total_duration_ms = b.duration_sum_ms;
  row.planned_duration_ms = b.max_planned_ms;
  row.retry_count = b.retry_total;
  row.viseme_samples = b.viseme_samples;
  row.mean_confusion_friction =
      b.friction_weight == 0 ? 0 : r3(clamp01(b.friction_weighted_sum / b.friction_weight));
  row.mean_stroke_hesitation_ms =
      b.hesitation_samples == 0
          ? 0
          : r1(b.hesitation_sum_ms / static_cast<double>(b.hesitation_samples));
  // Retries per exposure, which may exceed 1: 6 retries over 4 exposures give 1.5. The max avoids
  // a division by zero when there are no exposures.
  row.retry_rate = r3(static_cast<double>(b.retry_total) /
                      static_cast<double>(std::max<std::uint64_t>(b.exposures, 1)));
  row.mean_viseme_score =
      b.viseme_samples == 0 ? 0 : r3(clamp01(b.viseme_sum / static_cast<double>(b.viseme_samples)));
  // A block without viseme samples adds nothing here instead of the full 0.15, so its index can
  // reach 0.85 at most.
  const double v = b.viseme_samples > 0 ? 0.15 * clamp01(1 - row.mean_viseme_score) : 0;
  // Each part is scaled to 0..1 before weighting, with 1500 ms of hesitation and 3 retries per
  // exposure as the full scale. Hesitation 750 ms, confusion 0.5, retry rate 1.5 and viseme mean
  // 0.6 give 0.1 + 0.2 + 0.125 + 0.06 = 0.485, enough for a medium alert in overview_reply.
  row.friction_index = r3(clamp01(0.2 * clamp01(row.mean_stroke_hesitation_ms / 1500) +
                                  0.4 * clamp01(row.mean_confusion_friction) +
                                  0.25 * clamp01(row.retry_rate / 3) + v));
  // One action per block, by priority. A block with a viseme gap and 900 ms of hesitation gets the
  // viseme action, and the hesitation is seen only in its figures.
  if (row.viseme_gap())
    row.recommended_action = kVisemeAction;
  else if (row.mean_stroke_hesitation_ms >= 600)
    row.recommended_action = kHesitationAction;
  else if (row.retry_rate >= 1 || row.mean_confusion_friction >= 0.45)
    row.recommended_action = kSplitAction;
  else
    row.recommended_action = kHealthyAction;
  return row;
}

Json heatmap_json(const HeatmapRow& row) {
  return Json{{"activityType", row.activity_type()},
              {"blockId", row.block_id()},
              {"courseId", row.course_id()},
              {"exposures", row.exposures},
              {"frictionIndex", row.friction_index},
              {"lessonId", row.lesson_id()},
              {"meanConfusionFriction", row.mean_confusion_friction},
              {"meanStrokeHesitationMs", row.mean_stroke_hesitation_ms},
              {"meanVisemeScore", row.mean_viseme_score},
              {"plannedDurationMs", row.planned_duration_ms},
              {"recommendedAction", row.recommended_action},
              {"retryCount", row.retry_count},
              {"retryRate", row.retry_rate},
              {"totalDurationMs", row.total_duration_ms}};
}

// A block that ran past its plan. It points at its row instead of copying it, so it may be created
// only once the rows vector is full, since growth could move the elements. overrun_ms is counted
// from the plan itself, not from the tolerated limit.
struct Overrun {
  const HeatmapRow* row;
  std::uint64_t overrun_ms;
};

// The value at position `at` of the latencies once sorted; they are only
// partly reordered, which a journal's many latencies make worth it.
std::uint64_t nth_latency(std::vector<std::uint64_t>& latencies, std::size_t at) {
  // The position must be below the size or the read is out of range. Both callers return early on
  // an empty list for this reason.
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at),
                   latencies.end());
  return latencies[at];
}

// The median, or nothing for an empty list. An even count averages the two middle values: for 100,
// 400, 200, 300 the upper middle at position 2 is 300, the largest value before it is 200, and the
// result is 250. The list is left reordered but keeps its values, so latency_p90 can use it
// afterwards.
std::optional<std::uint64_t> latency_median(std::vector<std::uint64_t>& latencies) {
  const std::size_t n = latencies.size();
  if (n == 0) return std::nullopt;
  const std::uint64_t upper = nth_latency(latencies, n / 2);
  if (n % 2 == 1) return upper;
  // After nth_element everything before the upper middle is no greater.
  const std::uint64_t lower =
      *std::max_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(n / 2));
  // The sum is formed in double because two large 64-bit values could wrap around. Halves round
  // away from zero: 100 and 201 give 150.5, hence 151.
  const double mid = (static_cast<double>(lower) + static_cast<double>(upper)) * 0.5;
  return li::to_u64(round_half_away(mid));
}

// The 90th percentile by nearest rank, so the result is a latency that really occurred and not an
// interpolated one. Ten values give ceil(9) - 1 = 8, the ninth smallest; five give ceil(4.5) - 1 =
// 4, the largest.
std::optional<std::uint64_t> latency_p90(std::vector<std::uint64_t>& latencies) {
  const std::size_t n = latencies.size();
  if (n == 0) return std::nullopt;
  const double rank = std::ceil(0.9 * static_cast<double>(n)) - 1;
  // The lower guard and the min keep the position within 0..n-1 whatever the floating-point
  // product rounds to.
  return nth_latency(latencies, std::min(rank > 0 ? static_cast<std::size_t>(rank) : 0, n - 1));
}

// Null tells a reader that there was no latency to measure, which a 0 would present as an instant
// response.
Json optional_u64(std::optional<std::uint64_t> value) {
  return value ? Json(*value) : Json(nullptr);
}

Json filter_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A filter that is blank after trimming counts as no filter, so " " selects the same as a missing
// parameter. The trimmed view points into raw, which is why a new string is returned.
std::optional<std::string> normalize_filter(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  std::string_view trimmed = trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Builds the overview from the finished fold. The fold is taken by mutable reference because the
// median and percentile reorder its latencies in place. Call it once nothing more will be added,
// since the rows point at the keys of fold.blocks.
Json overview_reply(li::OverviewFold& fold, const li::OverviewFilter& filter) {
  li::OverviewSums& t = fold.sums;
  const std::uint64_t total_ms = t.instructional_ms;
  const double total = static_cast<double>(total_ms);
  // Saturating sums keep a very large total from wrapping to a small one, which would show up
  // below as passive time.
  const std::uint64_t voiced = saturating_add(
      saturating_add(t.learner_shadowing_ms, t.learner_speech_ms), t.teacher_talk_ms);
  // The times are unsigned, so the comparison comes before the subtraction. With 60000 ms in total
  // and 70000 ms voiced the result is 0, not a huge number.
  const std::uint64_t passive_ms = total_ms > voiced ? total_ms - voiced : 0;
  const double practice_ratio =
      total_ms == 0 ? 0 : r3(std::min(1.0, static_cast<double>(t.learner_practice_ms) / total));
  // A ratio of the time spent practising, times 60, gives seconds of practice per instructional
  // minute: 0.35 becomes 21.
  const double practice_per_minute = r1(practice_ratio * 60);
  // Counts speech and silent shadowing only. It is a different measure from practice_ratio, which
  // uses learner_practice_ms, so the two can disagree in one reply.
  const double practice_share =
      total_ms == 0 ? 0
                    : r3(std::min(1.0, static_cast<double>(saturating_add(t.learner_speech_ms,
                                                                          t.learner_shadowing_ms)) /
                                           total));

  // Each recorded latency counts as one answered hand raise. There may be more latencies than
  // raises, so the difference below stops at 0 instead of wrapping.
  const std::uint64_t answered = t.latencies_ms.size();
  const std::uint64_t unanswered = t.hand_raises > answered ? t.hand_raises - answered : 0;

  std::vector<HeatmapRow> rows;
  rows.reserve(fold.blocks.size());
  for (const auto& [key, rollup] : fold.blocks) rows.push_back(heatmap_row(key, rollup));
  std::vector<Overrun> overruns;
  for (const HeatmapRow& row : rows) {
    // Without a plan there is nothing to overrun, and skipping the row also keeps the ratio below
    // from dividing by zero.
    if (row.planned_duration_ms == 0) continue;
    // Allows 15 percent over the plan. For a plan of 60000 ms the limit is 69000: a block at 69000
    // is not listed, while one at 70000 is, with an overrun of 10000 ms and a ratio of 1.167. Any
    // listed block is longer than its plan, so the unsigned subtraction cannot wrap.
    const double allowed = round_half_away(static_cast<double>(row.planned_duration_ms) * 1.15);
    if (allowed < static_cast<double>(row.total_duration_ms))
      overruns.push_back({&row, row.total_duration_ms - row.planned_duration_ms});
  }
  // Longest overrun first. The stable sort leaves equal overruns in the order of fold.blocks, so
  // the same data gives the same reply.
  std::stable_sort(overruns.begin(), overruns.end(),
                   [](const Overrun& a, const Overrun& b) { return a.overrun_ms > b.overrun_ms; });
  Json overrun_blocks = Json::array();
  for (const Overrun& o : overruns) {
    const HeatmapRow& row = *o.row;
    overrun_blocks.push_back(
        Json{{"activityType", row.activity_type()},
             {"actualDurationMs", row.total_duration_ms},
             {"blockId", row.block_id()},
             {"courseId", row.course_id()},
             {"lessonId", row.lesson_id()},
             {"overrunMs", o.overrun_ms},
             {"overrunRatio", r3(static_cast<double>(row.total_duration_ms) /
                                 static_cast<double>(row.planned_duration_ms))},
             {"plannedDurationMs", row.planned_duration_ms}});
  }
  // Overrun entries point into rows, so sort only after they are written.
  std::stable_sort(rows.begin(), rows.end(), [](const HeatmapRow& a, const HeatmapRow& b) {
    // The operands are swapped to put the highest friction first. strong_order gives doubles a
    // total order, which keeps the comparator valid for the sort whatever the values are.
    if (auto c = std::strong_order(b.friction_index, a.friction_index); c != 0) return c < 0;
    if (a.exposures != b.exposures) return a.exposures > b.exposures;
    // Activity type is not compared here. Rows that differ in it alone keep their earlier order
    // because the sort is stable.
    return std::tie(a.course_id(), a.lesson_id(), a.block_id()) <
           std::tie(b.course_id(), b.lesson_id(), b.block_id());
  });

  Json heatmap = Json::array();
  Json alerts = Json::array();
  // Alerts come in a fixed order: unanswered hands, then the block alerts in heatmap order, then
  // the practice share.
  if (unanswered > 0)
    alerts.push_back(Json{
        {"code", "unanswered_hand_raise"},
        {"details", {{"totalHandRaises", t.hand_raises}, {"unansweredHandRaises", unanswered}}},
        {"message", std::to_string(unanswered) +
                        " learner hand-raise signal(s) were not followed by a teacher call."},
        {"severity", "high"}});
  for (const HeatmapRow& row : rows) {
    heatmap.push_back(heatmap_json(row));
    // Alerting starts at 0.45 and the severity rises to high at 0.65, so an index of 0.485 yields
    // a medium alert.
    if (row.friction_index >= 0.45)
      alerts.push_back(
          Json{{"code", "high_block_friction"},
               {"details",
                {{"activityType", row.activity_type()},
                 {"blockId", row.block_id()},
                 {"courseId", row.course_id()},
                 {"frictionIndex", row.friction_index},
                 {"lessonId", row.lesson_id()},
                 {"recommendedAction", row.recommended_action},
                 {"retryRate", row.retry_rate}}},
               {"message", "High curriculum friction (" + format_shortest(row.friction_index) +
                               ") in " + row.course_id() + "/" + row.lesson_id() + "/" +
                               row.block_id() + " (" + row.activity_type() + ")."},
               {"severity", row.friction_index >= 0.65 ? "high" : "medium"}});
    // Tested apart from friction, so one block can raise both alerts or this one alone. A viseme
    // mean of 0.7 is a gap, yet adds only 0.045 to the friction index.
    if (row.viseme_gap())
      alerts.push_back(Json{
          {"code", "pronunciation_viseme_gap"},
          {"details",
           {{"blockId", row.block_id()},
            {"courseId", row.course_id()},
            {"lessonId", row.lesson_id()},
            {"meanVisemeScore", row.mean_viseme_score}}},
          {"message", "Pronunciation viseme alignment averaged " +
                          format_shortest(row.mean_viseme_score) + " (< 0.72) in " +
                          row.course_id() + "/" + row.lesson_id() + "/" + row.block_id() + "."},
          {"severity", "medium"}});
  }
  // Less than a second of instruction raises no alert. This also covers an empty overview, whose
  // share of 0 would otherwise look like a lesson without practice.
  if (total_ms >= 1000 && practice_share < 0.25)
    alerts.push_back(
        Json{{"code", "low_learner_practice_share"},
             {"details",
              {{"learnerPracticeShare", practice_share},
               {"learnerSilentShadowingMs", t.learner_shadowing_ms},
               {"learnerSpeechMs", t.learner_speech_ms},
               {"teacherTalkMs", t.teacher_talk_ms}}},
             {"message", "Learner active speech + silent shadowing share is " +
                             format_shortest(practice_share) + " (< 0.25 of instructional time)."},
             {"severity", "medium"}});

  Json reply = Json::object();
  reply["curriculumBlockFrictionHeatmap"] = std::move(heatmap);
  reply["filters"] = Json{{"course", filter_json(filter.course)}, {"org", filter_json(filter.org)}};
  reply["managerAlerts"] = std::move(alerts);
  reply["northStar"] =
      Json{{"activeLearnerPracticeMs", t.learner_practice_ms},
           {"meaningful_learner_practice_per_instructional_minute", practice_per_minute},
           {"name", "Meaningful learner practice per instructional minute"},
           {"ratio", practice_ratio},
           {"totalInstructionalMs", total_ms},
           {"unit", "seconds_per_instructional_minute"}};
  reply["ok"] = true;
  reply["pacingAndHandRaiseLatency"] =
      Json{{"answeredHandRaises", answered},
           {"medianHandRaiseResponseMs", optional_u64(latency_median(t.latencies_ms))},
           {"overrunBlocks", std::move(overrun_blocks)},
           {"p90HandRaiseResponseMs", optional_u64(latency_p90(t.latencies_ms))},
           {"totalHandRaises", t.hand_raises},
           {"unansweredHandRaises", unanswered}};
  reply["poweredBy"] = "Kavrano Sorvik";
  reply["privacyGuarantee"] = li::kPrivacyGuarantee;
  reply["productName"] = "Kavrano Halvo";
  reply["proxyDisclaimer"] = li::kProxyDisclaimer;
  reply["segmentCount"] = t.kept;
  reply["talkAndShadowingBalance"] = Json{{"learnerPracticeShare", practice_share},
                                          {"learnerSilentShadowingMs", t.learner_shadowing_ms},
                                          {"learnerSpeechMs", t.learner_speech_ms},
                                          {"passiveOrSilentMs", passive_ms},
                                          {"teacherTalkMs", t.teacher_talk_ms}};
  return reply;
}

}  // namespace

// Gathers the lesson's stored segments, its live ones and the one still being recorded, then
// derives summary, verdict and advice from that single list. An unknown but valid lesson id is no
// error: it yields an empty report with the verdict no_frames. An invalid id yields an object with
// ok set to false, which the HTTP route turns into status 400.
Json LessonIntelligenceHub::lesson_report(std::string_view raw_lesson_id) {
  std::optional<std::string> lesson_id = li::valid_lesson_id(raw_lesson_id);
  if (!lesson_id)
    return Json{
        {"code", "INVALID_LESSON_ID"}, {"error", li::kInvalidLessonIdMessage}, {"ok", false}};

  const auto may_hold = [&](std::string_view line) {
    return li::line_may_name_lesson(line, *lesson_id);
  };
  std::vector<li::LessonSegmentRecord> segments;
  for_each_stored_segment(
      [&](li::LessonSegmentRecord&& record) {
        // may_hold merely screens the raw lines, so a line that passes may still belong to another
        // lesson. The parsed id decides.
        if (record.lesson_id == *lesson_id) segments.push_back(std::move(record));
      },
      may_hold);
  // Taken before the live segments are appended. Three stored, two ephemeral and one open segment
  // give a persistedSegmentCount of 3 and a segmentCount of 6.
  const std::size_t persisted = segments.size();

  // Plain copies of what the reply needs from the session, as a reference to it must not be used
  // once the lock is released.
  bool live = false;
  std::string live_platform, live_language;
  std::vector<li::ConfusionHotspot> live_peaks;
  {
    std::lock_guard held(sessions_mutex_);
    if (auto it = sessions_.find(*lesson_id); it != sessions_.end()) {
      const Session& s = it->second;
      live = true;
      live_platform = s.platform;
      live_language = s.language;
      live_peaks.assign(s.confusion_hotspots.begin(), s.confusion_hotspots.end());
      segments.insert(segments.end(), s.ephemeral_segments.begin(), s.ephemeral_segments.end());
      // The segment still being recorded is included as if it ended now, so the report is current
      // without waiting for a flush. Its figures can therefore differ on the next call.
      if (s.accumulator.has_data())
        segments.push_back(s.accumulator.build_record(s.identity(), now_ms()));
    }
  }

  Json summary = report_summary(segments);
  const std::string verdict = report_verdict(summary);
  Json hotspots = Json::array();
  // Live peaks come first and segments with peaks follow. The two kinds of entry have different
  // keys, so a reader has to look at source first. A peak that is not finite is written as null,
  // since JSON has no NaN or infinity.
  for (const li::ConfusionHotspot& peak : live_peaks)
    hotspots.push_back(
        Json{{"attentionZone", peak.attention_zone},
             {"offsetMs", peak.offset_ms},
             {"peakConfusion",
              std::isfinite(peak.peak_confusion) ? Json(peak.peak_confusion) : Json(nullptr)},
             {"reason", peak.reason},
             {"source", "live_session"}});
  Json segment_values = Json::array();
  for (const li::LessonSegmentRecord& s : segments) {
    if (s.confusion_friction_peaks > 0)
      hotspots.push_back(Json{{"confusionFrictionPeaks", s.confusion_friction_peaks},
                              {"recordedAtMs", s.recorded_at_ms},
                              {"segmentId", s.segment_id},
                              {"source", "segment"},
                              {"verdict", s.verdict}});
    segment_values.push_back(li::segment_reply_value(s));
  }

  Json reply = Json::object();
  reply["confusionHotspots"] = std::move(hotspots);
  reply["hasActiveSession"] = live;
  // A live session decides the language, then the first stored segment, then the default. Without
  // a live session the list holds stored segments only. The platform below follows the same rule.
  reply["language"] = live               ? live_language
                      : segments.empty() ? li::default_lang()
                                         : segments.front().language;
  reply["lessonId"] = *lesson_id;
  reply["ok"] = true;
  reply["persistedSegmentCount"] = persisted;
  reply["platform"] = live               ? live_platform
                      : segments.empty() ? li::default_platform()
                                         : segments.front().platform;
  reply["privacyGuarantee"] = li::kPrivacyGuarantee;
  reply["proxyDisclaimer"] = li::kProxyDisclaimer;
  reply["recommendations"] = report_recommendations(summary, verdict);
  reply["segmentCount"] = segments.size();
  reply["segments"] = std::move(segment_values);
  // The summary is moved away here, so report_recommendations has to read it before this line.
  reply["summary"] = std::move(summary);
  reply["verdict"] = verdict;
  return reply;
}

// Folds stored and live segments into the same sums, so the reply does not tell them apart. A
// filter that is missing or blank is left unset.
Json LessonIntelligenceHub::manager_overview(std::optional<std::string> org,
                                             std::optional<std::string> course) {
  const li::OverviewFilter filter{normalize_filter(std::move(org)),
                                  normalize_filter(std::move(course))};
  li::OverviewFold fold;
  {
    auto held = file_lock_.shared();
    fold = stored_overview_.fold(segments_path_, filter);
  }
  {
    std::lock_guard held(sessions_mutex_);
    // One time for all sessions, so the open segments are closed at the same moment.
    const std::uint64_t now = now_ms();
    for (const auto& [id, s] : sessions_) {
      // The filter was handed to the stored fold above, but live records are added one by one and
      // have to be tested here.
      for (const li::LessonSegmentRecord& record : s.ephemeral_segments)
        if (filter.keeps(record)) fold.add(record);
      // A segment still being recorded counts too, if it holds data and passes the filter. The
      // record is a temporary, and the session goes on accumulating.
      if (s.accumulator.has_data()) {
        li::LessonSegmentRecord open = s.accumulator.build_record(s.identity(), now);
        if (filter.keeps(open)) fold.add(open);
      }
    }
  }
  return overview_reply(fold, filter);
}

}  // namespace sorvik::lab
