#include "hitl_flywheel/hitl_sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "hitl_flywheel/hitl_catalog.hpp"
#include "hitl_flywheel/hitl_eviction.hpp"
#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr double kDefaultSessionTouchHeightMm = 10.0;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

HitlCapturePack single_scenario_pack(const HitlScenarioSpec& planned) {
  return HitlCapturePack{.pack_id = "single_scenario",
                         .title_en = "Focused Capture: " + planned.title_en,
                         .title_vi = "Thu thập nhanh: " + planned.title_vi,
                         .description_en = planned.instruction_en,
                         .description_vi = planned.instruction_vi,
                         .scenario_ids = {planned.scenario_id},
                         .requires_cam2 = planned.requires_cam2};
}

HitlCapturePack several_scenario_pack(const std::vector<HitlScenarioSpec>& specs) {
  HitlCapturePack pack{
      .pack_id = "single_scenario",
      .title_en = fmt::format("Focused Capture ({} scenarios)", specs.size()),
      .title_vi = fmt::format("Thu thập chọn lọc ({} tình huống)", specs.size()),
      .description_en = "Focused human ground-truth capture for selected scenarios.",
      .description_vi = "Thu thập chuẩn người dùng cho các tình huống được chọn.",
      .scenario_ids = {},
      .requires_cam2 = false};
  for (const HitlScenarioSpec& planned : specs) {
    pack.scenario_ids.push_back(planned.scenario_id);
    pack.requires_cam2 = pack.requires_cam2 || planned.requires_cam2;
  }
  return pack;
}

Result<HitlCapturePack> resolve_pack(const HitlStartSessionRequest& request,
                                     std::vector<std::string> top3) {
  const std::string pack_id(trim(request.pack_id.value_or("")));
  const std::string scenario_id(trim(request.scenario_id.value_or("")));
  if (pack_id.empty() && !scenario_id.empty()) {
    // Falls through to the single-scenario branch below.
  } else if (!pack_id.empty() && pack_id != "single_scenario") {
    for (HitlCapturePack& pack : build_packs(std::move(top3)))
      if (pack.pack_id == pack_id) return std::move(pack);
    return fail(fmt::format("Unknown capture pack '{}'.", pack_id));
  } else if (pack_id.empty()) {
    for (HitlCapturePack& pack : build_packs(std::move(top3)))
      if (pack.pack_id == "cam2_up_down_3step") return std::move(pack);
    return fail("Unknown capture pack 'cam2_up_down_3step'.");
  }
  if (!scenario_id.empty()) {
    auto planned = scenario_by_id(scenario_id);
    if (!planned)
      return fail(fmt::format("Unknown scenarioId '{}' for single_scenario pack.", scenario_id));
    return single_scenario_pack(*planned);
  }
  std::vector<HitlScenarioSpec> specs;
  for (const std::string& entry : request.planned_scenarios.value_or(std::vector<std::string>{})) {
    const std::string id(trim(entry));
    if (id.empty()) continue;
    auto planned = scenario_by_id(id);
    if (!planned) return fail(fmt::format("Unknown scenarioId '{}' in plannedScenarios.", id));
    const bool seen = std::any_of(specs.begin(), specs.end(), [&](const HitlScenarioSpec& s) {
      return s.scenario_id == planned->scenario_id;
    });
    if (!seen) specs.push_back(std::move(*planned));
  }
  if (specs.empty())
    return fail(
        "Capture pack 'single_scenario' requires scenarioId or non-empty plannedScenarios.");
  if (specs.size() == 1) return single_scenario_pack(specs.front());
  return several_scenario_pack(specs);
}

double session_touch_height(const std::optional<double>& asked) {
  if (!asked || !std::isfinite(*asked)) return kDefaultSessionTouchHeightMm;
  return round_half_away_or_zero(std::clamp(*asked, 4.0, 60.0), 1);
}

std::uint64_t count_samples(const std::deque<HitlSessionRecord>& sessions) {
  std::uint64_t total = 0;
  for (const HitlSessionRecord& session : sessions)
    total = saturating_add(total, static_cast<std::uint64_t>(session.samples.size()));
  return total;
}

// A member of the newest report, or null when absent or not an object.
Json report_member(const Json& report, std::string_view key) {
  const Json* value = json_member(report, key);
  return value ? *value : Json(nullptr);
}

}  // namespace

Status HitlFlywheelHub::persist_session(const HitlSessionRecord& session) {
  if (!is_safe_id(session.session_id)) return fail("invalid session id");
  const fs::path dir = sessions_dir_ / session.session_id;
  if (auto made = ensure_dir_0700(dir); !made)
    return fail("ensure session dir: " + made.error().chain());
  std::string text;
  try {
    text = write_hitl_session_file(session);
  } catch (const std::exception& e) {
    return fail(std::string("serialize session json: ") + e.what());
  }
  return write_atomic_secret_0600(dir / "session.json", text);
}

Result<Json> HitlFlywheelHub::start_session(HitlStartSessionRequest request,
                                            std::string_view default_build_version) {
  auto held = lock();
  HitlFlywheelInner& inner = inner_;

  // 1. Start times increase strictly, whatever the clock does.
  const std::uint64_t lower =
      inner.sessions.empty()
          ? 1
          : saturating_add(inner.sessions.back().started_at_ms, std::uint64_t{1});
  const std::uint64_t started_at = std::max(now_ms(), lower);

  // 2 to 4.
  auto pack = resolve_pack(request, inner.active_learning.top3_scenario_ids());
  if (!pack) return fail(std::move(pack.error()));

  // 5 and 6.
  HitlSessionRecord record;
  record.session_id = inner.next_id("hitl_sess", started_at);
  record.pack_id = pack->pack_id;
  record.label = scrubbed_or_absent(request.label, 96).value_or(pack->title_en);
  record.started_at_ms = started_at;
  record.updated_at_ms = started_at;
  record.build_version = scrubbed_or_absent(request.build_version, 48)
                             .value_or(sanitize_text_strict(default_build_version, 48));
  record.cam1_label = scrubbed_or_absent(request.cam1_label, 96);
  record.cam2_label = scrubbed_or_absent(request.cam2_label, 96);
  record.sheet_id = scrubbed_or_absent(request.sheet_id, 64);
  record.max_touch_height_mm = session_touch_height(request.max_touch_height_mm);
  record.planned_scenarios = pack->scenario_ids;

  // 7.
  if (auto written = persist_session(record); !written) {
    // The new session's folder holds nothing yet; a folder that holds
    // something is not this session's and stays.
    std::error_code ec;
    fs::remove(sessions_dir_ / record.session_id, ec);
    return fail(std::move(written.error()));
  }

  // 8. Evict down to 59 before the new one joins.
  while (inner.sessions.size() >= kMaxHitlSessions) {
    const SessionEvictionPlan plan = plan_session_eviction(inner.sessions, inner.cloud_queue);
    const auto position = inner.sessions.begin() + static_cast<std::ptrdiff_t>(plan.victim);
    HitlSessionRecord victim = std::move(*position);
    inner.sessions.erase(position);
    if (plan.queue_changes) {
      PersistedCloudUploadQueue candidate = inner.cloud_queue.clone();
      apply_eviction_to_queue(plan, candidate);
      if (auto committed = commit_cloud_upload_queue(std::move(candidate)); !committed) {
        inner.sessions.insert(inner.sessions.begin() + static_cast<std::ptrdiff_t>(plan.victim),
                              std::move(victim));
        std::error_code ec;
        fs::remove_all(sessions_dir_ / record.session_id, ec);
        return fail("Failed to persist cloud upload queue during session eviction: " +
                    committed.error().chain());
      }
    }
    for (const std::string& id : plan.sample_ids) inner.unreadable_samples.erase(id);
    inner.session_cv_trackers.erase(victim.session_id);
    std::error_code ec;
    fs::remove_all(sessions_dir_ / victim.session_id, ec);
  }

  // 9 to 11.
  Json summary = session_summary_json(record);
  const std::string session_id = record.session_id;
  inner.sessions.push_back(std::move(record));
  inner.session_cv_trackers.insert_or_assign(session_id, SessionCvTrackers{});
  Json reply = Json::object();
  reply["ok"] = true;
  reply["pack"] = hitl_capture_pack_to_json(*pack);
  reply["session"] = std::move(summary);
  reply["sessionId"] = session_id;
  return reply;
}

Json HitlFlywheelHub::session_summary_json(const HitlSessionRecord& session) {
  std::uint64_t incomplete = 0, passed = 0, false_touch = 0, missed_touch = 0;
  Json completed = Json::array();
  for (const HitlSampleRecord& sample : session.samples) {
    completed.push_back(sample.scenario_id);
    if (sample.errors.incomplete_capture) {
      ++incomplete;
      continue;
    }
    if (sample.errors.overall_passed) ++passed;
    if (sample.errors.false_touch) ++false_touch;
    if (sample.errors.missed_touch) ++missed_touch;
  }
  const std::uint64_t count = session.samples.size();
  const std::uint64_t scored = count - incomplete;
  const double accuracy =
      scored == 0 ? 0.0
                  : round_half_away_or_zero(
                        static_cast<double>(passed) / static_cast<double>(scored) * 100.0, 2);
  Json out = Json::object();
  out["accuracyPct"] = accuracy;
  out["buildVersion"] = session.build_version;
  out["cam1Label"] = text_or_null(session.cam1_label);
  out["cam2Label"] = text_or_null(session.cam2_label);
  out["completedScenarios"] = std::move(completed);
  out["falseTouchCount"] = false_touch;
  out["incomplete"] = incomplete > 0;
  out["incompleteCaptureCount"] = incomplete;
  out["label"] = session.label;
  out["maxTouchHeightMm"] =
      std::isfinite(session.max_touch_height_mm) ? Json(session.max_touch_height_mm) : Json();
  out["missedTouchCount"] = missed_touch;
  out["packId"] = session.pack_id;
  out["passedCount"] = passed;
  out["plannedScenarios"] = session.planned_scenarios;
  out["sampleCount"] = count;
  out["scoredSampleCount"] = scored;
  out["sessionId"] = session.session_id;
  out["sheetId"] = text_or_null(session.sheet_id);
  out["startedAtMs"] = session.started_at_ms;
  out["updatedAtMs"] = session.updated_at_ms;
  return out;
}

Json HitlFlywheelHub::sessions_list_json(std::size_t limit) {
  auto held = lock();
  Json sessions = Json::array();
  for (auto it = inner_.sessions.rbegin(); it != inner_.sessions.rend() && sessions.size() < limit;
       ++it)
    sessions.push_back(session_summary_json(*it));
  Json out = Json::object();
  out["maxSessions"] = kMaxHitlSessions;
  out["ok"] = true;
  out["sessions"] = std::move(sessions);
  out["storagePath"] = kHitlStoragePath;
  out["totalSamples"] = count_samples(inner_.sessions);
  out["totalSessions"] = inner_.sessions.size();
  return out;
}

Json HitlFlywheelHub::overview_json() {
  const std::uint64_t now = now_ms();
  auto held = lock();
  const std::uint64_t samples = count_samples(inner_.sessions);
  Json latest = nullptr;
  if (!inner_.regression_reports.empty()) {
    const Json& report = inner_.regression_reports.back();
    Json run_at = report_member(report, "runAtMs");
    Json ts = report_member(report, "tsMs");
    latest = Json::object();
    latest["goldenAccuracyPct"] = report_member(report, "goldenAccuracyPct");
    latest["overallAccuracyPct"] = report_member(report, "overallAccuracyPct");
    latest["regressionDetected"] = report_member(report, "regressionDetected");
    latest["reportId"] = report_member(report, "reportId");
    latest["runAtMs"] = json_member(report, "runAtMs") ? run_at : ts;
    latest["tsMs"] = json_member(report, "tsMs") ? ts : run_at;
  }
  std::error_code ec;
  const bool dir_exists = fs::is_directory(sessions_dir_, ec) && !ec;
  Json out = Json::object();
  out["activeLearning"] =
      inner_.active_learning.snapshot_json(samples, inner_.field_feedback.size(), now);
  out["cloudSync"] = cloud_sync_status_from_inner();
  out["datasetDirExists"] = dir_exists;
  out["fieldFeedbackCount"] = inner_.field_feedback.size();
  out["guidedSessions"] = inner_.sessions.size();
  out["humanSamples"] = samples;
  out["latestRegression"] = std::move(latest);
  out["ok"] = true;
  out["regressionReportCount"] = inner_.regression_reports.size();
  out["storagePath"] = kHitlStoragePath;
  return out;
}

std::optional<Json> HitlFlywheelHub::session_finish_report(std::string_view session_id) {
  auto held = lock();
  for (const HitlSessionRecord& session : inner_.sessions) {
    if (session.session_id != session_id) continue;
    Json report = Json::object();
    report["ok"] = true;
    report["session"] = hitl_session_to_json(session);
    report["summary"] = session_summary_json(session);
    return report;
  }
  return std::nullopt;
}

}  // namespace sorvik::lab
