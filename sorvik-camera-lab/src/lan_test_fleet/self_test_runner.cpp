#include "lan_test_fleet/self_test_runner.hpp"

#include <unistd.h>

#include <array>
#include <exception>
#include <string>
#include <vector>

#include "audio_diagnostics/sound_classifier.hpp"
#include "behavioral_learning/zero_pii_text.hpp"
#include "build_info.hpp"
#include "hitl_flywheel/hitl_self_test_probe.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/scratch_dir.hpp"
#include "lan_test_fleet/self_test_suite.hpp"
#include "machine_telemetry/machine_telemetry_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/virtual_simulator.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxOutboxReadBytes = 4u << 20;
constexpr const char* kProbeEmail1 = "learner.one@example.com";
constexpr const char* kProbeEmail2 = "parent.two@example.org";
constexpr const char* kProbePrivatePath = "/Users/probe/Desktop/private.txt";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

struct SoundStep {
  AudioDiagnosticIngestRequest event;
  std::uint64_t now_ms;
  bool with_action;
  std::optional<std::uint64_t> last_speech_start;
  const char* thermal;
  double cpu_pct;
  const char* root_cause;
  const char* severity;  // nullptr: not checked
};

AudioDiagnosticIngestRequest sound_event(const char* kind) {
  AudioDiagnosticIngestRequest event;
  event.event_kind = kind;
  return event;
}

std::vector<SoundStep> sound_steps() {
  std::vector<SoundStep> steps;
  AudioDiagnosticIngestRequest cutoff = sound_event("tts_cut_off_early");
  cutoff.session_id = "probe-session";
  cutoff.sheet_id = "probe-sheet";
  cutoff.zone_id = "zone_a";
  cutoff.spoken_duration_ms = 240;
  cutoff.expected_duration_ms = 1200;
  steps.push_back({cutoff, 10250, true, 10010, "cool_nominal", 32,
                   "cutoff_pointer_bounce_or_reanchor", "warn"});
  steps.push_back({sound_event("tts_started"), 10400, false, 10000, "cool_nominal", 28,
                   "stutter_rapid_retrigger", "warn"});
  AudioDiagnosticIngestRequest delayed = sound_event("tts_delayed_onset");
  delayed.trigger_to_start_ms = 620;
  steps.push_back({delayed, 20000, false, std::nullopt, "hot_serious_throttling", 175,
                   "delay_cpu_thermal_throttling", nullptr});
  steps.push_back({delayed, 20000, false, std::nullopt, "cool_nominal", 24,
                   "delay_tts_engine_warmup", nullptr});
  AudioDiagnosticIngestRequest muted = sound_event("tts_started");
  muted.muted = true;
  steps.push_back({muted, 30000, false, std::nullopt, "cool_nominal", 20,
                   "audio_muted_or_autoplay_blocked", "critical"});
  AudioDiagnosticIngestRequest echo = sound_event("mic_echo_feedback_overlap");
  echo.mic_rms_dbfs = -21;
  echo.tts_active = true;
  steps.push_back(
      {echo, 40000, false, std::nullopt, "cool_nominal", 22, "mic_speaker_echo_leak", "warn"});
  AudioDiagnosticIngestRequest clipping = sound_event("mic_clipping_or_low_snr");
  clipping.mic_snr_db = 5.2;
  clipping.mic_clipping_pct = 2.4;
  steps.push_back({clipping, 50000, false, std::nullopt, "cool_nominal", 20,
                   "mic_clipping_or_noisy_room", "warn"});
  AudioDiagnosticIngestRequest completed = sound_event("tts_completed");
  completed.trigger_to_start_ms = 95;
  steps.push_back(
      {completed, 60000, false, std::nullopt, "cool_nominal", 18, "nominal_playback", "ok"});
  return steps;
}

MachineActionEvent probe_bounce_action() {
  MachineActionEvent action;
  action.id = "probe_act_bounce";
  action.ts_ms = 10000;
  action.session_id = "probe-session";
  action.category = "pointer";
  action.action = "pointer_bounce";
  action.view_mode = "tester";
  action.sheet_id = "probe-sheet";
  action.zone_id = "zone_a";
  action.detail = "synthetic bounce";
  action.pointer_jump_mm = 14.5;
  return action;
}

bool meets(const SoundStep& step, const SoundRootCauseDiagnosis& result, bool first) {
  if (result.root_cause_code != step.root_cause) return false;
  if (step.severity != nullptr && result.severity != step.severity) return false;
  if (!first) return true;
  return result.correlated_action_id == std::optional<std::string>("probe_act_bounce") &&
         result.correlated_pointer_jump_mm == std::optional<double>(14.5) &&
         !result.explanation_en.empty() && !result.explanation_vi.empty();
}

bool scenario_meets(const std::vector<sorvik_cv::VirtualScenarioConfig>& scenarios,
                    std::string_view id, bool expect_touch) {
  for (const sorvik_cv::VirtualScenarioConfig& config : scenarios) {
    if (config.scenario_id != id) continue;
    const sorvik_cv::VirtualRenderOutput out = sorvik_cv::render_and_evaluate_scenario(config);
    const sorvik_cv::VirtualScenarioMetrics& m = out.metrics;
    return out.passed && m.page_locked && m.homography_reproj_err_mm.has_value() &&
           *m.homography_reproj_err_mm < 2.5 && m.touch_triggered == expect_touch &&
           m.hover_vetoed == !expect_touch;
  }
  return false;
}

Json outbox_payload(int spoken_ms) {
  return Json{{"pathUnix", "/home/probe/.config/secret.json"},
              {"pathWin", "C:\\Users\\probe\\Documents\\notes.txt"},
              {"email", kProbeEmail1},
              {"spokenMs", spoken_ms}};
}

// Steps 2 to 8 of the cycle on an existing scratch folder.
bool outbox_cycle_steps(const fs::path& scratch,
                        const std::function<void(const fs::path&)>& before_file_check) {
  const fs::path lab_sessions = scratch / "lab-sessions";
  fs::path outbox_file;
  {
    OfflineSyncHub hub(lab_sessions);
    outbox_file = hub.outbox_path();
    auto first = hub.enqueue("audio_glitch_diagnosis", "probe-dedupe-1",
                             std::string("Cutoff at ") + kProbePrivatePath, outbox_payload(320));
    auto second =
        hub.enqueue("audio_glitch_diagnosis", "probe-dedupe-1",
                    std::string("Updated cutoff at ") + kProbePrivatePath + " for " + kProbeEmail2,
                    outbox_payload(340));
    if (!first || !second) return false;
    if (second->envelope_id != first->envelope_id) return false;
    const std::string& summary = second->summary;
    if (contains(summary, "/Users/") || contains(summary, "probe") ||
        contains(summary, kProbeEmail2) || !contains(summary, "[redacted-path]") ||
        !contains(summary, "[redacted-email]"))
      return false;
    if (json_string(second->payload, "email") != std::optional<std::string>("[redacted]"))
      return false;
    OfflineSyncConfigPatch offline;
    offline.simulate_offline = true;
    if (!hub.update_config(offline)) return false;
  }
  OfflineSyncHub restarted(lab_sessions);
  if (!restarted.config().simulate_offline) return false;
  const Json status = restarted.status_snapshot(5);
  if (json_uint(status, "pendingCount") != std::optional<std::uint64_t>(1) ||
      json_string(status, "storagePath") != std::optional<std::string>(kOutboxStoragePath))
    return false;
  const Json flush = restarted.handle_simulated_offline_flush();
  if (json_bool(flush, "ok") != std::optional<bool>(true) ||
      json_uint(flush, "flushedCount") != std::optional<std::uint64_t>(0) ||
      json_uint(flush, "remainingCount") != std::optional<std::uint64_t>(1) ||
      json_string(flush, "networkState") != std::optional<std::string>("offline_simulated"))
    return false;

  if (before_file_check) before_file_check(outbox_file);
  auto text = read_file_bounded(outbox_file, kMaxOutboxReadBytes);
  if (!text) return false;
  for (std::string_view leak : {std::string_view("/Users/"), std::string_view("/home/"),
                                std::string_view("C:\\\\Users\\\\"),
                                std::string_view("private.txt"), std::string_view("secret.json"),
                                std::string_view(kProbeEmail1), std::string_view(kProbeEmail2)})
    if (contains(*text, leak)) return false;
  return contains(*text, "[redacted-path]") && contains(*text, "[redacted-email]");
}

}  // namespace

SelfTestReport self_test_runner_panic_report(std::string_view failure) {
  SelfTestReport report;
  report.ok = false;
  report.passed_count = 0;
  report.total_count = kSelfTestCheckCount;
  report.total_duration_ms = 0;
  report.run_at_ms = now_unix_ms_or_zero();
  report.build_version = kBuildVersion;
  report.checks.push_back(SelfTestCheck{"runner_panic", "Self-Test Runner", false, 0,
                                        "self-test task join error: " + std::string(failure)});
  return report;
}

Json self_test_machine_snapshot(MachineTelemetryHub* hub) {
  if (hub == nullptr) return Json{{"ok", false}};
  try {
    Json snapshot = snapshot_json(hub->sample_snapshot());
    (void)dump_json(snapshot);  // what cannot be written out counts as no snapshot
    return snapshot;
  } catch (const std::exception&) {
    return Json{{"ok", false}};
  }
}

bool run_audio_glitch_chain(const SoundEventClassifier& classify) {
  const std::vector<MachineActionEvent> actions{probe_bounce_action()};
  const std::vector<MachineActionEvent> no_actions;
  bool first = true;
  for (const SoundStep& step : sound_steps()) {
    const std::vector<MachineActionEvent>& timeline = step.with_action ? actions : no_actions;
    const SoundRootCauseDiagnosis result =
        classify ? classify(step.event, step.now_ms, timeline, step.last_speech_start, step.thermal,
                            step.cpu_pct)
                 : diagnose_sound_event(step.event, step.now_ms, timeline, step.last_speech_start,
                                        step.thermal, step.cpu_pct);
    if (!meets(step, result, first)) return false;
    first = false;
  }
  const std::string scrubbed =
      behavioral_learning::sanitize_stored_field("Opened /Users/probe/Desktop/private.txt", 128);
  return !contains(scrubbed, "/Users/") && !contains(scrubbed, "probe") &&
         !contains(scrubbed, "private.txt") && contains(scrubbed, "[redacted-path]");
}

bool run_simulator_ground_truth_pair() {
  const std::vector<sorvik_cv::VirtualScenarioConfig> scenarios =
      sorvik_cv::curated_virtual_scenarios();
  const bool touch = scenario_meets(scenarios, "dual_usb_2cam_touch_0mm", true);
  const bool hover = scenario_meets(scenarios, "dual_usb_2cam_hover_26mm_veto", false);
  return touch && hover;
}

bool run_offline_outbox_cycle(const std::function<void(const fs::path&)>& before_file_check) {
  PrivateScratchDir scratch("sorvik_offline_sync_probe_" + std::to_string(::getpid()) + "_");
  if (scratch.path().empty()) return false;
  bool held = false;
  try {
    held = outbox_cycle_steps(scratch.path(), before_file_check);
  } catch (const std::exception&) {
    held = false;
  }
  const bool removed = scratch.remove();
  return held && removed;
}

bool run_hitl_store_probe(const std::function<Result<Json>()>& probe) {
  try {
    for (int attempt = 0; attempt < kHitlProbeAttempts; ++attempt) {
      const Result<Json> outcome = probe ? probe() : run_non_mutating_self_test_probe();
      if (outcome) return true;
      if (!outcome.error().not_a_verdict()) return false;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

SelfTestReport run_self_test_blocking_body(const SelfTestRunInputs& inputs) {
  const Json machine_snapshot = self_test_machine_snapshot(inputs.machine_telemetry.get());
  const bool audio_probe_ok = run_audio_glitch_chain();
  const bool simulator_probe_ok = run_simulator_ground_truth_pair();
  const bool offline_probe_ok = run_offline_outbox_cycle();
  const bool hitl_probe_ok = run_hitl_store_probe();
  return run_automated_self_tests(
      inputs.engine_root, inputs.data_dir, inputs.native_vision_available, machine_snapshot,
      audio_probe_ok, simulator_probe_ok, offline_probe_ok, hitl_probe_ok, inputs.sheet_maps);
}

SelfTestReport run_self_tests_for_state(AppState& state, const SelfTestBlockingBody& body) {
  std::optional<Gate::Hold> hold;
  if (state.self_test_gate) hold.emplace(state.self_test_gate->enter());
  return run_self_tests_holding(state, std::move(hold), body);
}

SelfTestReport run_self_tests_holding(AppState& state, std::optional<Gate::Hold> hold,
                                      const SelfTestBlockingBody& body) {
  SelfTestRunInputs inputs;
  inputs.engine_root = state.engine_root;
  inputs.data_dir = state.runtime_paths.data_dir;
  inputs.native_vision_available = state.apple_capabilities.available;
  inputs.machine_telemetry = state.machine_telemetry;
  if (state.sheet_maps) inputs.sheet_maps = *state.sheet_maps;

  SelfTestReport report;
  try {
    if (body)
      report = body(inputs);
    else if (state.self_test_body)
      report = state.self_test_body(inputs);
    else
      report = run_self_test_blocking_body(inputs);
  } catch (const std::exception& e) {
    report = self_test_runner_panic_report(e.what());
  } catch (...) {
    report = self_test_runner_panic_report("the self-test task failed with an unknown error");
  }
  if (state.lan_fleet) state.lan_fleet->publish_self_test_report(report);
  // Released once published, so the next run's report comes after this one.
  hold.reset();
  return report;
}

}  // namespace sorvik::lab
