/*
 * Checks how capture results, runtime boosts and field reports turn into a ranking of scenarios,
 * when that ranking prompts the user, and how the state survives its file. Most tests drive a
 * local ActiveLearningState through record_sample, boost_uncertainty or record_field_wrong, then
 * read both the stored figures and ranked_entries. The last test covers the catalog and the packs
 * built from the three top ids. Expected figures are exact, so a changed weight or rounding step
 * fails here.
 */
#include "hitl_flywheel/hitl_active_learning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hitl_flywheel/hitl_catalog.hpp"

namespace sorvik::lab {
namespace {

// Returns a reference into the caller's vector. With a temporary list it holds only until the end
// of the full expression, so callers read one field at once or copy the entry.
const RankedScenarioEntry& ranked(const std::vector<RankedScenarioEntry>& entries,
                                  std::string_view id) {
  for (const auto& e : entries)
    if (e.scenario_id == id) return e;
  throw std::runtime_error("no entry");
}

HitlErrorMetrics metrics(bool passed, bool incomplete = false) {
  HitlErrorMetrics m;
  m.overall_passed = passed;
  m.incomplete_capture = incomplete;
  return m;
}

TEST(HitlActiveLearning, WorkedFigures) {
  struct Step {
    const char* what;
    std::function<void(ActiveLearningState&)> apply;
    double ema;
    double priority;
  };
  const std::string id = "pen_hover_10mm";
  // The priorities fit 0.45 × error rate + 0.3 × running average + 0.15 × coverage deficit,
  // rounded to three places. After the failed capture: 0.45 + 0.0975 + 0.12 = 0.6675, giving
  // 0.668. Repeated boosts fit 0.55 × old + 0.45 × signal: 0.374 + 0.36 = 0.734, so the average
  // closes in on 0.8 without jumping there.
  const std::vector<std::vector<Step>> runs = {
      {{"failed capture, score 0.2",
        [&](ActiveLearningState& s) { s.record_sample(id, metrics(false), 10, 0.2); }, 0.325,
        0.668},
       {"passed capture, score 0.1",
        [&](ActiveLearningState& s) { s.record_sample(id, metrics(true), 11, 0.1); }, 0.234,
        0.385}},
      {{"boost 0.8", [&](ActiveLearningState& s) { s.boost_uncertainty(id, "x", 1, 0.8); }, 0.68,
        0.354},
       {"second boost", [&](ActiveLearningState& s) { s.boost_uncertainty(id, "x", 2, 0.8); },
        0.734, 0.37},
       {"third boost", [&](ActiveLearningState& s) { s.boost_uncertainty(id, "x", 3, 0.8); }, 0.764,
        0.379}},
  };
  for (const auto& run : runs) {
    // A new state for each run; inside a run the steps build on one another.
    ActiveLearningState state;
    state.ensure_all_catalog_scenarios();
    for (const Step& step : run) {
      SCOPED_TRACE(step.what);
      step.apply(state);
      EXPECT_DOUBLE_EQ(state.scenarios[id].runtime_uncertainty_ema, step.ema);
      EXPECT_DOUBLE_EQ(ranked(state.ranked_entries(), id).priority_score, step.priority);
    }
  }
  // The first run's breakdown and the second boost's prompt.
  ActiveLearningState state;
  state.record_sample(id, metrics(false), 10, 0.2);
  const RankedScenarioEntry e = ranked(state.ranked_entries(), id);
  EXPECT_DOUBLE_EQ(e.error_rate, 1);
  // The ranked mean is the running average 0.325, while the stored sum keeps the raw score 0.2.
  EXPECT_DOUBLE_EQ(e.mean_uncertainty, 0.325);
  EXPECT_DOUBLE_EQ(e.coverage_deficit, 0.8);
  EXPECT_DOUBLE_EQ(state.scenarios[id].uncertainty_sum, 0.2);
  // One field report on a fresh entry.
  ActiveLearningState wrong;
  wrong.record_field_wrong(id, "other", 5);
  // A single report gives a rate of 0.333 rather than 1, so one complaint does not count as
  // certainty.
  EXPECT_DOUBLE_EQ(ranked(wrong.ranked_entries(), id).field_wrong_rate, 0.333);
  EXPECT_DOUBLE_EQ(wrong.scenarios[id].runtime_uncertainty_ema, 0.6);
  EXPECT_EQ(wrong.scenarios[id].last_reason_code, "field_other");
}

TEST(HitlActiveLearning, IncompleteCapturesAndNaNScores) {
  ActiveLearningState state;
  state.record_sample("touch_index_0mm", metrics(false, true), 42, 0.9);
  const ScenarioLearningStats& stats = state.scenarios["touch_index_0mm"];
  // An incomplete capture leaves its time and reason behind but is not counted as a sample, so it
  // cannot shift the coverage or error figures.
  EXPECT_EQ(stats.sample_count, 0u);
  EXPECT_EQ(stats.last_uncertainty_ms, 42u);
  EXPECT_EQ(stats.last_reason_code, "incomplete_capture");
  EXPECT_FALSE(stats.last_captured_ms);
  // A NaN score pulls like 0.65 and adds nothing to the sum.
  state.record_sample("hover_index_10mm", metrics(false), 43, std::nan(""));
  EXPECT_DOUBLE_EQ(state.scenarios["hover_index_10mm"].runtime_uncertainty_ema, 0.325);
  EXPECT_DOUBLE_EQ(state.scenarios["hover_index_10mm"].uncertainty_sum, 0);
  // Outside the catalog: kept, never ranked.
  state.boost_uncertainty("not_in_catalog", "x", 1, 1);
  EXPECT_TRUE(state.scenarios.contains("not_in_catalog"));
  EXPECT_EQ(state.ranked_entries().size(), 10u);
}

TEST(HitlActiveLearning, FreshStateRanksByIdAndRankOrderIsTotal) {
  ActiveLearningState state;
  const auto entries = state.ranked_entries();
  ASSERT_EQ(entries.size(), 10u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With no samples the whole priority is the coverage share, 0.15 × 1. All ten entries tie,
    // which leaves the id to decide; the strict comparison also rules out duplicate ids.
    EXPECT_DOUBLE_EQ(entries[i].priority_score, 0.15);
    EXPECT_DOUBLE_EQ(entries[i].coverage_deficit, 1);
    if (i > 0) {
      EXPECT_LT(entries[i - 1].scenario_id, entries[i].scenario_id);
    }
  }
  auto entry = [](double priority, std::uint64_t wrong, std::uint64_t samples, const char* id) {
    RankedScenarioEntry e;
    e.priority_score = priority;
    e.field_wrong_count = wrong;
    e.sample_count = samples;
    e.scenario_id = id;
    return e;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each entry ranks before the next.
  const std::vector<RankedScenarioEntry> order = {
      entry(std::nan(""), 0, 0, "a"), entry(inf, 0, 0, "a"),  entry(0.5, 2, 0, "z"),
      entry(0.5, 1, 0, "z"),          entry(0.5, 1, 3, "a"),  entry(0.5, 1, 3, "b"),
      entry(0.0, 0, 0, "z"),          entry(-0.0, 0, 0, "a"),
  };
  // Ties on priority go to more field reports, then fewer samples, then the smaller id. NaN sorts
  // above infinity and 0.0 above -0.0 even though "z" follows "a", so such values cannot break the
  // strict order a sort needs. Testing both directions catches a comparison that is true, or
  // false, both ways.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_TRUE(ranks_before(order[i], order[i + 1])) << i;
    EXPECT_FALSE(ranks_before(order[i + 1], order[i])) << i;
  }
}

TEST(HitlActiveLearning, PromptDueRules) {
  struct Case {
    const char* what;
    HitlActiveLearningConfig config;
    double top;
    bool due;
  };
  const std::uint64_t now = 1'000'000;
  HitlActiveLearningConfig base;
  // Changes a copy of the defaults, so the cases stay independent. They pin the edges: 0.36 is
  // enough for a prompt, 180 seconds after the last one is late enough, and a snooze ends at its
  // exact millisecond. An interval of 0 turns prompts off. A last prompt later than now must not
  // wrap in unsigned subtraction, nor the largest interval when turned into milliseconds.
  auto with = [&](auto change) {
    HitlActiveLearningConfig c = base;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"top reaches the threshold", base, 0.36, true},
      {"top below", base, 0.359, false},
      {"interval 0", with([](auto& c) { c.prompt_interval_sec = 0; }), 1, false},
      {"acknowledged within the interval", with([&](auto& c) { c.last_prompt_ms = now - 179'999; }),
       1, false},
      {"interval passed", with([&](auto& c) { c.last_prompt_ms = now - 180'000; }), 1, true},
      {"acknowledged in the future", with([&](auto& c) { c.last_prompt_ms = now + 5; }), 1, false},
      {"interval saturates", with([&](auto& c) {
         c.prompt_interval_sec = std::numeric_limits<std::uint64_t>::max();
         c.last_prompt_ms = 1;
       }),
       1, false},
      {"snoozed", with([&](auto& c) { c.snooze_until_ms = now + 1; }), 1, false},
      {"snooze ended", with([&](auto& c) { c.snooze_until_ms = now; }), 1, true},
      {"disabled", with([](auto& c) { c.enabled = false; }), 1, false},
  };
  for (const Case& c : cases) {
    ActiveLearningState state;
    state.config = c.config;
    EXPECT_EQ(state.prompt_due(c.top, now), c.due) << c.what;
  }
  // The snapshot's shape.
  ActiveLearningState state;
  state.config.snooze_until_ms = 7;
  const Json snap = state.snapshot_json(3, 4, now);
  EXPECT_EQ(snap["snoozedUntilMs"], 7);
  EXPECT_EQ(snap["config"]["snoozeUntilMs"], 7);
  EXPECT_EQ(snap["recommendedPack1CamId"], "cam1_overhead_3step");
  EXPECT_EQ(snap["top3ScenarioIds"], snap["recommendedPackScenarioIds"]);
  // All priorities are equal here, so these ids come in alphabetical order.
  EXPECT_EQ(
      snap["top1CamScenarioIds"],
      Json::array({"five_fingers_open_palm", "reading_rest_margin", "real_object_presentation"}));
  EXPECT_EQ(snap["totalSamples"], 3);
  EXPECT_EQ(snap["totalFieldFeedback"], 4);
  EXPECT_EQ(snap["topScenario"]["lastReasonCode"], nullptr);
  EXPECT_EQ(snap["topScenario"].size(), 18u);
  // The snooze ended long before now; the prompt is not due because a fresh top priority of 0.15
  // is below 0.36.
  EXPECT_FALSE(snap["promptDue"]);
}

TEST(HitlActiveLearning, StateFileRoundTripAndRefusals) {
  ActiveLearningState state;
  state.ensure_all_catalog_scenarios();
  state.record_sample("touch_index_0mm", metrics(true), 12, 0.25);
  state.boost_uncertainty("pen_hover_10mm", "pen_ambiguous", 13, 0.8);
  state.total_runtime_signals = 9;
  state.config.uncertainty_threshold = 0.5;
  const std::string text = write_active_learning_file(state);
  EXPECT_NE(text.find("\"uncertaintyThreshold\": 0.5,"), std::string::npos);
  EXPECT_NE(text.find("\"lastReasonCode\": null"), std::string::npos);
  EXPECT_NE(text.find("\"uncertaintySum\": 0.0,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto read = read_active_learning_file(text);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, state);

  const std::vector<std::string> refused = {
      R"({"config":{"enabled":true,"promptIntervalSec":1,"uncertaintyThreshold":0.3,"snoozeUntilMs":0},"scenarios":{},"totalRuntimeSignals":0})",
      R"({"config":{"enabled":true,"promptIntervalSec":1,"uncertaintyThreshold":0.3,"snoozeUntilMs":0,"lastPromptMs":0},"scenarios":{"a":{"sampleCount":0,"passCount":0,"errorCount":0,"falseTouchCount":0,"missedTouchCount":0,"uncertaintySum":0,"runtimeUncertaintyEma":0}},"totalRuntimeSignals":0})",
      R"({"config":{"enabled":true,"promptIntervalSec":1,"uncertaintyThreshold":0.3,"snoozeUntilMs":0,"lastPromptMs":0},"scenarios":{}})",
  };
  // The refused texts lack, in turn, lastPromptMs, fieldWrongCount and totalRuntimeSignals. A
  // required key that is absent is an error, not a silent default.
  for (const std::string& bad : refused) EXPECT_FALSE(read_active_learning_file(bad)) << bad;
  // Unknown keys, whole numbers for fractional fields and an absent lastReasonCode are accepted.
  auto loose = read_active_learning_file(
      R"({"config":{"enabled":false,"promptIntervalSec":1,"uncertaintyThreshold":1,"snoozeUntilMs":0,"lastPromptMs":0,"x":1},"scenarios":{"a":{"sampleCount":1,"passCount":0,"errorCount":0,"falseTouchCount":0,"missedTouchCount":0,"uncertaintySum":0,"runtimeUncertaintyEma":0,"fieldWrongCount":0}},"totalRuntimeSignals":2})");
  ASSERT_TRUE(loose) << loose.error().chain();
  EXPECT_FALSE(loose->scenarios.at("a").last_reason_code);
}

TEST(HitlCatalog, ScenariosPacksAndLookups) {
  const auto catalog = scenarios_catalog();
  ASSERT_EQ(catalog.size(), 10u);
  EXPECT_EQ(scenario_by_id("touch_index_0mm")->calibration_action, "zero_0mm");
  // The lookup is exact in case and spacing, so callers must trim ids first.
  for (const char* miss : {"Touch_index_0mm", " touch_index_0mm", ""})
    EXPECT_FALSE(scenario_by_id(miss)) << miss;
  struct Case {
    std::vector<std::string> top3;
    bool cam2;
  };
  // The third pack keeps the given ids and their order, even an unknown one. It needs Cam 2 as
  // soon as one listed scenario does, as pen_hover_10mm shows; an unknown id adds no such need.
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{"five_fingers_open_palm", "real_object_presentation", "reading_rest_margin"}, false},
           {{"reading_rest_margin", "pen_hover_10mm", "real_object_presentation"}, true},
           {{"no_such_scenario", "reading_rest_margin"}, false}}) {
    const auto packs = build_packs(c.top3);
    ASSERT_EQ(packs.size(), 4u);
    EXPECT_EQ(packs[2].pack_id, "active_learning_top3");
    EXPECT_EQ(packs[2].scenario_ids, c.top3);
    EXPECT_EQ(packs[2].requires_cam2, c.cam2);
    EXPECT_EQ(packs[3].scenario_ids.size(), 10u);
  }
}

}  // namespace
}  // namespace sorvik::lab
