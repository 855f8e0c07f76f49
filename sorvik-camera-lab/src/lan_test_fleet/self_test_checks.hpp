#pragma once
// The bodies of the self-test checks. Each answers a verdict and never
// fails. Where a collaborator cannot be made to misbehave, the check is split
// into what it observes and a pure verdict over that observation, so the
// verdict can be judged on recorded observations.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "hitl_flywheel/hitl_catalog.hpp"
#include "lan_test_fleet/self_test_steps.hpp"
#include "native_tts/native_tts_hub.hpp"
#include "platform_updater/bundle_signature.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/process.hpp"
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

// ---- check 16: password crypto, session token, UI locales ----

inline constexpr const char* kAccountProbeAreaPrefix = "kavrano_sorvik_selftest_auth_i18n_";
inline constexpr const char* kAccountProbeFailurePrefix =
    "PostgreSQL auth crypto, session & i18n probe failed: ";

// Step verdicts over what the account hub and the locale helpers answered
// (status documents as JSON): nothing when the step holds, else its text.
std::optional<std::string> locale_fallback_fault(std::string_view resolved_ja_jp);
std::optional<std::string> seeded_status_fault(const Json& status);
std::optional<std::string> post_logout_status_fault(const Json& status);
std::optional<std::string> reloaded_account_fault(const Json& status, const Json& i18n);
// The file's permission bits must be exactly 0600. With `missing_text`, it
// must also be a regular file (else that text).
std::optional<std::string> private_file_fault(const std::filesystem::path& file,
                                              std::optional<std::string_view> missing_text);

// Steps 1 to 16 with two private account hubs in `dir` (an empty folder).
class AccountSelfTestProbe {
 public:
  static ProbeOutcome run(const std::filesystem::path& dir);
};

// ---- check 18: illustrated flashcard decks ----

inline constexpr const char* kDeckArtProbeAreaPrefix = "kavrano_sorvik_selftest_cstudy_art_";
inline constexpr const char* kDeckArtProbeFailurePrefix =
    "Computer Study 100%-illustrated deck assets probe failed: ";

// The deck document of a page tag, or the study hub's error text.
using DeckPayloadSource = std::function<std::expected<Json, std::string>(std::uint32_t)>;
// Every canonical deck's cards, then every required art file, in `art_dir`.
ProbeOutcome check_illustrated_decks(const DeckPayloadSource& deck_of,
                                     const std::set<std::string>& required_art,
                                     const std::filesystem::path& art_dir);
// The maps read from disk, a private study hub in `dir`, the engine's art.
ProbeOutcome run_illustrated_deck_probe(const std::filesystem::path& dir,
                                        const std::filesystem::path& engine_root);

// ---- check 19: learner tier ----

inline constexpr const char* kLearnerTierProbeAreaPrefix = "kavrano_sorvik_selftest_learner_tier_";
inline constexpr const char* kLearnerTierProbeFailurePrefix =
    "Simple Learner default & Advanced tier probe failed: ";

std::optional<std::string> default_tier_fault(const Json& status, const Json& i18n);
std::optional<std::string> pro_rejection_fault(bool accepted, std::string_view complexity_after);
std::optional<std::string> advanced_tier_fault(const Json& i18n);

// Steps 1 to 11 with three private account hubs in `dir` (an empty folder).
ProbeOutcome run_learner_tier_probe(const std::filesystem::path& dir,
                                    const std::filesystem::path& engine_root);

// ---- check 20: guided-capture speech ----

// The speech calls the check makes: hub A's three, and hub B's speak on the
// English-only inventory. Tests stand recorded answers in for any of them.
struct GuidedSpeechHubs {
  std::function<Json()> status;
  std::function<std::expected<Json, std::string>(const NativeTtsSpeakRequest&)> speak;
  std::function<Json(const std::optional<NativeTtsStopRequest>&)> stop;
  std::function<std::expected<Json, std::string>(const NativeTtsSpeakRequest&)> speak_english_only;
};
// Hub A as given, hub B a private hub on the English-only inventory.
GuidedSpeechHubs guided_speech_hubs(std::shared_ptr<NativeTtsHub> hub_a);

CheckVerdict guided_speech_verdict(const GuidedSpeechHubs& hubs,
                                   std::span<const HitlScenarioSpec> scenarios,
                                   const std::filesystem::path& web_folder);
// On two fresh private hubs, the built-in catalogue and the engine's web pages.
CheckVerdict check_guided_capture_speech(const std::filesystem::path& engine_root);

// ---- check 21: signing and notarization ----

inline constexpr const char* kSigningProbeFailurePrefix =
    "Apple Developer ID Signing, Notarization & Team-ID Pin probe failed: ";

// The six verifier verdicts of the synthetic stage.
struct SyntheticSigningVerdicts {
  std::expected<platform_updater::BundleSigningKind, platform_updater::UpdaterError> valid;
  std::expected<platform_updater::BundleSigningKind, platform_updater::UpdaterError> adhoc;
  std::expected<platform_updater::BundleSigningKind, platform_updater::UpdaterError> foreign;
  std::expected<void, platform_updater::UpdaterError> notarized;
  std::expected<void, platform_updater::UpdaterError> unnotarized;
  std::expected<void, platform_updater::UpdaterError> rejected;
};
// The codesign sample of a valid Developer ID signature of `team`.
std::string valid_developer_id_sample(std::string_view team);
// The judges' verdicts on the six samples, A built from `team`.
SyntheticSigningVerdicts judge_signing_samples(std::string_view team);
std::optional<std::string> synthetic_signing_fault(const SyntheticSigningVerdicts& verdicts,
                                                   std::string_view team);

// The live stage's programs; only tests point them elsewhere.
struct SigningLiveTools {
  std::filesystem::path codesign{"/usr/bin/codesign"};
  std::filesystem::path spctl{"/usr/sbin/spctl"};
  std::filesystem::path xcode_select{"/usr/bin/xcode-select"};
  std::filesystem::path xcrun{"/usr/bin/xcrun"};
  // A hung assessment must not hold the self-test gate for ever.
  std::chrono::milliseconds timeout{30'000};
};
struct SigningProbeSetup {
  std::string team;
  std::optional<std::filesystem::path> executable;  // none: not found
  bool adhoc_switch = false;
  SigningLiveTools tools;
};
// "live_bundle_identity=…, live_gatekeeper_notarization=…, live_stapler=…"
// and whether the live verdict stayed good.
struct LiveSigningOutcome {
  std::string summary;
  bool good = true;
};
LiveSigningOutcome run_live_signing_stage(const std::filesystem::path& bundle,
                                          std::string_view team, bool adhoc_allowed,
                                          const SigningLiveTools& tools, CommandRunner& runner);
// The switch's value: "1" once trimmed, from valid UTF-8.
bool adhoc_switch_set(std::optional<std::string_view> value);
CheckVerdict check_signing_and_notarization(const SigningProbeSetup& setup, CommandRunner& runner);
// With the build's pin, the running executable and the environment's switch.
CheckVerdict check_signing_and_notarization();

}  // namespace sorvik::lab
