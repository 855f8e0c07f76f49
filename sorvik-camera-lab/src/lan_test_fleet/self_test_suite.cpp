#include "lan_test_fleet/self_test_suite.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "build_info.hpp"
#include "lan_test_fleet/hitl_sync_probe.hpp"
#include "lan_test_fleet/lease_page_probe.hpp"
#include "lan_test_fleet/scratch_dir.hpp"
#include "lan_test_fleet/study_probe.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

struct CheckVerdict {
  bool passed = false;
  std::string detail;
};

struct CheckSpec {
  const char* id;
  const char* name;
};

// Ids and names in report order.
constexpr std::array<CheckSpec, kSelfTestCheckCount> kChecks{{
    {"cv_apriltag_and_homography", "AprilTag Dictionary & A4/A5 Homography"},
    {"cv_ultrawide_lens_undistort", "Ultra-Wide 0.5x Radial Undistortion & Oblique Pose"},
    {"cv_dwell_reanchor_guard", "Dwell Engine Post-Reanchor Settle Guard"},
    {"apple_vision_ane_probe", "Apple Vision ANE Capability Probe"},
    {"machine_specs_and_thermal_probe", "Machine Physical Specs & Thermal Telemetry"},
    {"audio_acoustics_and_explainer", "Audio Acoustics & Explainer Probe"},
    {"canonical_sheets_and_wasm_integrity", "Canonical Sheets & WASM Integrity"},
    {"lan_fleet_and_storage_health", "LAN Fleet IP Guard & Storage Health"},
    {"virtual_desk_simulator_probe", "Virtual Vivozoze Vare Simulator"},
    {"offline_sync_outbox_probe", "Offline-First Auto-Sync Outbox"},
    {"hitl_flywheel_regression_probe", "HITL Data Flywheel & Regression"},
    {"platform_updater_version_and_sha256_probe", "Platform Updater Version & SHA-256"},
    {"computer_study_paper_key_and_grading_probe", "Computer Study Paper-Key & Grading"},
    {"dual_camera_presence_and_off_state_probe", "Dual-Camera Presence & Camera-OFF State Guard"},
    {"hitl_offline_cache_and_cloud_sync_queue_probe", "HITL Offline Back-Cache & Cloud Sync Queue"},
    {"postgres_auth_crypto_session_and_i18n_probe", "PostgreSQL Auth Crypto, Session & i18n"},
    {"cross_tab_camera_lease_and_180deg_10anchor_page_id_probe",
     "Cross-Tab Camera Lease & 180-Deg 10-Anchor Page-ID"},
    {"computer_study_all_12_decks_100pct_illustrated_assets_probe",
     "Computer Study 22-Sheet 100% Illustrated Assets"},
    {"simple_learner_default_and_advanced_tier_probe", "Simple Learner Default & Advanced Tier"},
    {"guided_capture_bilingual_tts_and_voice_sync_probe",
     "Guided Capture Bilingual TTS & Voice Sync"},
    {"apple_developer_id_notarization_and_team_pin_probe",
     "Apple Developer ID Signing, Notarization & Team-ID Pin"},
}};

CheckVerdict flag_check(bool passed, const char* pass_detail, const char* fail_detail) {
  return {passed, passed ? pass_detail : fail_detail};
}

CheckVerdict probe_check(const ProbeOutcome& outcome, std::string_view failure_prefix) {
  if (outcome) return {true, *outcome};
  return {false, std::string(failure_prefix) + outcome.error()};
}

// Runs a probe on a fresh private scratch folder that is removed after the
// check's end time, so the removal is not part of its duration.
struct ScratchProbe {
  const char* prefix;
  std::function<ProbeOutcome(const fs::path&)> body;
  const char* failure_prefix;
};

}  // namespace

double self_test_duration_ms(SteadyClock::duration elapsed) {
  if (elapsed < SteadyClock::duration::zero()) return 0;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (!std::isfinite(ms)) return 0;
  return round_half_away(ms, 2);
}

SelfTestReport run_automated_self_tests(const fs::path& engine_root, const fs::path& data_dir,
                                        bool apple_vision_available, const Json& machine_snapshot,
                                        bool audio_probe_ok, bool simulator_probe_ok,
                                        bool offline_sync_probe_ok, bool hitl_probe_ok,
                                        const SheetMapTable& sheet_maps) {
  // The engine root, data directory and snapshot feed checks this build does not have yet.
  (void)engine_root;
  (void)data_dir;
  (void)machine_snapshot;

  const SteadyClock::time_point suite_start = SteadyClock::now();
  SelfTestReport report;
  report.checks.reserve(kSelfTestCheckCount);

  auto record = [&](std::size_t index, SteadyClock::time_point start, CheckVerdict verdict) {
    SelfTestCheck check;
    check.id = kChecks[index].id;
    check.name = kChecks[index].name;
    check.passed = verdict.passed;
    check.duration_ms = self_test_duration_ms(SteadyClock::now() - start);
    check.detail = std::move(verdict.detail);
    report.checks.push_back(std::move(check));
  };
  auto run_plain = [&](std::size_t index, const std::function<CheckVerdict()>& body) {
    const SteadyClock::time_point start = SteadyClock::now();
    record(index, start, body());
  };
  auto run_scratch = [&](std::size_t index, const ScratchProbe& probe) {
    const SteadyClock::time_point start = SteadyClock::now();
    PrivateScratchDir scratch(probe.prefix, true);
    CheckVerdict verdict =
        scratch.path().empty()
            ? CheckVerdict{false, std::string(probe.failure_prefix) +
                                      "create temp dir: cannot create a private folder in the "
                                      "system temporary directory"}
            : probe_check(probe.body(scratch.path()), probe.failure_prefix);
    record(index, start, std::move(verdict));
    scratch.remove();
  };
  auto unavailable = [] { return CheckVerdict{false, kCheckNotAvailable}; };

  for (std::size_t index = 0; index < kChecks.size(); ++index) {
    switch (index + 1) {
      case 4:
        run_plain(index, [&] {
          return flag_check(apple_vision_available,
                            "Apple Vision Neural Engine (ANE) native probe available",
                            "macOS host detected but Apple Vision ANE probe reported unavailable");
        });
        break;
      case 6:
        run_plain(index, [&] {
          return flag_check(audio_probe_ok, "Local audio acoustics and explainer pipeline healthy",
                            "Audio acoustics/explainer probe reported unhealthy "
                            "(audio_probe_ok=false)");
        });
        break;
      case 9:
        run_plain(index, [&] {
          return flag_check(simulator_probe_ok,
                            "Synthetic 3D AprilTag sheet lock (< 2.5 mm err), 0 mm touch commit & "
                            "26 mm hover veto verified",
                            "Virtual Vivozoze Vare Simulator synthetic probe failed ground-truth "
                            "checks");
        });
        break;
      case 10:
        run_plain(index, [&] {
          return flag_check(offline_sync_probe_ok,
                            "Disk-backed 0600 offline outbox enqueue, restart reload, "
                            "simulate-offline hold & Zero-PII redaction verified",
                            "Offline-first auto-sync outbox synthetic probe failed");
        });
        break;
      case 11:
        run_plain(index, [&] {
          return flag_check(hitl_probe_ok,
                            "HITL dual-cam capture, consent gate, zero-image default, Active "
                            "Learning ranking & regression replay verified",
                            "HITL Data Flywheel & Regression Replay non-mutating self-test probe "
                            "failed");
        });
        break;
      case 13:
        run_scratch(index,
                    {"kavrano_sorvik_selftest_cstudy_",
                     [&](const fs::path& dir) { return run_computer_study_probe(dir, sheet_maps); },
                     "Computer Study probe failed: "});
        break;
      case 15:
        run_scratch(index, {"kavrano_sorvik_selftest_hitl_sync_",
                            [](const fs::path& dir) {
                              return run_hitl_offline_sync_probe(dir,
                                                                 built_in_hitl_probe_capture_ops());
                            },
                            "HITL offline cache & cloud sync probe failed: "});
        break;
      case 17:
        run_plain(index, [] {
          return probe_check(run_camera_lease_and_page_probe(),
                             "Cross-tab camera lease & 180-deg 10-anchor page-ID probe failed: ");
        });
        break;
      default:
        run_plain(index, unavailable);
        break;
    }
  }

  report.total_duration_ms = self_test_duration_ms(SteadyClock::now() - suite_start);
  report.run_at_ms = now_unix_ms_or_zero();
  report.build_version = std::string(trim_unicode(kBuildVersion));
  for (const SelfTestCheck& check : report.checks)
    if (check.passed) ++report.passed_count;
  report.total_count = kSelfTestCheckCount;
  report.ok = report.passed_count == kSelfTestCheckCount;
  return report;
}

}  // namespace sorvik::lab
