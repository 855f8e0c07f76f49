#pragma once
// The bodies of self-test checks 1 to 15. Each answers a verdict and never
// fails. Where a collaborator cannot be made to misbehave, the check is split
// into what it observes and a pure verdict over that observation, so the
// verdict can be judged on recorded observations.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lan_test_fleet/self_test_steps.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_cv/lens_intrinsics.hpp"

namespace sorvik {
class Clock;
}

namespace sorvik::lab {

struct CheckVerdict {
  bool passed = false;
  std::string detail;
};

// "<area prefix><pid>_<wall ms, 0 before 1970>_<next fleet counter value>".
std::string self_test_temp_dir_name(std::string_view area_prefix, const Clock& clock);

// ---- check 1: tag dictionary and sheet homographies ----

// The published tag36h11 codes of ids 0 to 4.
inline constexpr std::array<std::uint64_t, 5> kTag36h11FirstCodes{
    0xd7e00984bULL, 0xdda664ca7ULL, 0xdc4a1c821ULL, 0xe17b470e9ULL, 0xef91d01b1ULL};

// Code i must match id i at distance 0, not mirrored; stops at the first miss.
bool tag_codes_match_exactly(std::span<const std::uint64_t> codes);

struct HomographyRoundTrip {
  bool ok = true;
  double max_err_mm = 0;
};
// The A5 and then the A4 sheet, six points each, sheet to image and back.
HomographyRoundTrip sheet_homography_round_trip();

CheckVerdict apriltag_homography_verdict(bool tags_ok, const HomographyRoundTrip& trip);
CheckVerdict check_apriltag_and_homography();

// ---- check 2: ultra-wide lens and oblique pose ----

struct UltrawideLensObservation {
  bool ultra_wide_preset = false;
  double focal_mm_equiv = 0;
  double corner_unbow_px = 0;
  std::optional<sorvik_cv::ObliqueTablePose> pose;  // none: no oblique test homography
};
UltrawideLensObservation observe_ultrawide_lens();
CheckVerdict ultrawide_lens_verdict(const UltrawideLensObservation& seen);

// ---- check 3: dwell settle guard after a page re-anchor ----

struct DwellProbeSample {
  double dt_ms = 0;
  double reanchor_shift_px = 0;
};
struct DwellProbeStep {
  std::string state;
  std::optional<std::string> committed_zone_id;
};
using DwellProbeStepper = std::function<DwellProbeStep(const DwellProbeSample& sample)>;

// A fresh dwell engine on the two probe zones, fed the fixed pointer.
DwellProbeStepper dwell_engine_probe_stepper();
CheckVerdict check_dwell_reanchor_guard(const DwellProbeStepper& step);

// ---- checks 4 to 8: host and environment ----

// The snapshot's key for the engine running natively.
inline constexpr const char* kNativeBackendKey = "nativePureBackend";

CheckVerdict check_machine_specs_and_thermal(const Json& machine_snapshot);
CheckVerdict check_canonical_sheets_and_wasm(const std::filesystem::path& engine_root);
CheckVerdict check_lan_fleet_and_storage(const std::filesystem::path& data_dir);

// ---- check 12: self-updater rules on a private hub ----

// The 31 release labels in ascending order.
std::span<const std::string_view> updater_probe_version_labels();
// Every label parses and each orders strictly above the one before it.
bool version_labels_strictly_ascending(std::span<const std::string_view> labels);

// The install policy's answers: empty when allowed, else the refusal code.
struct InstallPolicyObservation {
  std::string older_without_reinstall;
  std::string older_with_reinstall;
  std::string current_without_reinstall;
  std::string current_with_reinstall;
  std::string newer_without_reinstall;
};
bool install_policy_holds(const InstallPolicyObservation& seen);

// A regular file whose permission bits are exactly 0600.
bool updater_state_file_is_private(const std::filesystem::path& state_file);
// The second hub's status after the probe's configuration update.
bool updater_status_holds(const Json& status, const std::filesystem::path& state_dir);

CheckVerdict check_platform_updater_probe();

// ---- check 14: live camera presence state machine ----

// Step verdicts over what the profiler answered: nothing when the step holds,
// else its failure text.
std::optional<std::string> empty_browser_merge_fault(const Json& summary, bool still_connected);
std::optional<std::string> identical_pair_fault(const Json& summary, const Json& snapshot);
std::optional<std::string> cv_sample_resurrection_fault(const Json& summary, bool any_resurrected);

// Steps 2 to 11 on a private profiler in `dir`, which exists and is empty.
ProbeOutcome run_dual_camera_presence_probe(const std::filesystem::path& dir);

}  // namespace sorvik::lab
