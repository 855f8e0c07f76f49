// The updater status document that every updater route answers with.
#include "build_info.hpp"
#include "platform_updater/platform_updater_hub.hpp"

namespace sorvik::lab::platform_updater {
namespace {

// Builds the made-up release that build_status_snapshot shows when the preview is switched on. It
// is rebuilt for each snapshot and never written to the updater state.
RemoteReleaseInfo simulated_release(std::uint64_t now_ms) {
  RemoteReleaseInfo r;
  r.version = kSimulatedReleaseVersion;
  r.short_version = "v3.0";
  r.revision = 82;
  r.cloud_version = "v" + r.version + "-qa-preview";
  r.platform = "macos-arm64";
  r.filename = "Kavrano-Sorvik-Vare-" + r.version + "-macOS-arm64.dmg";
  // 29,360,128 bytes is 28 * 1,048,576, exactly 28 MiB; nothing is downloaded to measure it.
  r.size_bytes = 29'360'128;
  r.release_notes =
      "QA Preview: Simulated update notification banner so you can preview the 1-click Update "
      "Platform alert flow at any time.";
  r.updated_at_ms = static_cast<std::int64_t>(now_ms);
  r.min_macos_version = "13.0";
  return r;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Works only from its arguments and changes none of them. The caller supplies the clock and the
// self-update and cloud flags, so equal inputs give an equal document.
Json build_status_snapshot(const PlatformUpdaterInner& inner, std::string_view backend_instance_id,
                           bool can_self_update, bool cloud_configured, std::uint64_t now_ms) {
  const PersistedUpdaterState& state = inner.state;
  const std::optional<PlatformVersion> current = PlatformVersion::parse(kPlatformVersion);
  bool update_available = false;
  bool downgrade_detected = false;
  std::optional<RemoteReleaseInfo> shown;
  if (state.latest_release) {
    shown = sanitize_release_info(*state.latest_release);
    // A release that fails validation, or a current version that does not parse, leaves both flags
    // false, yet the scrubbed release is still reported under latestRelease. Equal versions also
    // leave both false, since neither is newer than the other.
    if (auto version = validate_installable_manifest(*shown); version && current) {
      update_available = version->is_newer_than(*current);
      downgrade_detected = current->is_newer_than(*version);
    }
  }
  bool simulated = false;
  // A real update wins over the preview. Otherwise the simulated release replaces whatever was to
  // be shown, and the downgrade flag is cleared so that it does not describe a release no longer
  // in the document.
  if (state.simulate_update_preview && !update_available) {
    shown = simulated_release(now_ms);
    update_available = true;
    downgrade_detected = false;
    simulated = true;
  }
  // Dismissal is an exact text match on one version and runs after the preview substitution, so a
  // simulated release can be dismissed too. With "2.30.0" dismissed, a later "2.31.0" prompts
  // again. Dismissing hides only the prompt; updateAvailable stays true.
  const bool dismissed =
      shown && state.dismissed_version && shown->version == *state.dismissed_version;
  const bool prompt_visible = update_available && !dismissed;

  Json doc = Json::object();
  doc["autoCheckEnabled"] = state.auto_check_enabled;
  doc["backendInstanceId"] = std::string(backend_instance_id);
  doc["canSelfUpdate"] = can_self_update;
  doc["channel"] = state.channel;
  doc["checkIntervalSec"] = state.check_interval_sec;
  doc["cloudConfigured"] = cloud_configured;
  doc["currentBuildVersion"] = kBuildVersion;
  // Null both when the running version does not parse and when it parses without a revision.
  doc["currentRevision"] = current && current->revision ? Json(*current->revision) : Json(nullptr);
  doc["currentShortVersion"] = kProductVersion;
  doc["currentVersion"] = kPlatformVersion;
  doc["dismissedVersion"] = optional_text(state.dismissed_version);
  doc["downgradeDetected"] = downgrade_detected;
  doc["downloadedBytes"] = inner.downloaded_bytes;
  doc["inProgress"] = inner.in_progress;
  doc["justUpdatedFromVersion"] = optional_text(state.just_updated_from_version);
  doc["lastCheckError"] =
      state.last_check_error
          ? Json(sanitize_single_line_zero_pii(*state.last_check_error, kUpdaterMessageMaxChars))
          : Json(nullptr);
  doc["lastCheckedAtMs"] =
      state.last_checked_at_ms ? Json(*state.last_checked_at_ms) : Json(nullptr);
  doc["latestRelease"] = shown ? Json(*shown) : Json(nullptr);
  doc["ok"] = true;
  doc["phase"] = inner.phase;
  doc["progressPct"] = inner.progress_pct;
  doc["promptVisible"] = prompt_visible;
  doc["simulateUpdatePreview"] = state.simulate_update_preview;
  doc["simulatedPreview"] = simulated;
  doc["statusMessage"] =
      sanitize_single_line_zero_pii(inner.status_message, kUpdaterMessageMaxChars);
  doc["storagePath"] = kUpdaterStoragePath;
  doc["totalBytes"] = inner.total_bytes;
  doc["updateAvailable"] = update_available;
  return doc;
}

}  // namespace sorvik::lab::platform_updater
