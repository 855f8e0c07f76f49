#pragma once
// The self-updater's persisted record ("lab-sessions/platform-updater-state.json")
// and its hub: one mutex over the record and the progress of the current
// job, held during the hub's own saves and never across a network wait.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform_updater/release_manifest.hpp"
#include "platform_updater/updater_text.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
struct CloudTransport;
}

namespace sorvik::lab::platform_updater {

struct InstallEnvironment;

inline constexpr const char* kUpdaterStateFileName = "platform-updater-state.json";
inline constexpr const char* kUpdaterStoragePath = "lab-sessions/platform-updater-state.json";
inline constexpr const char* kUpdaterWarnPrefix = "[platform-updater] WARN: ";
inline constexpr const char* kReadyStatusMessage = "Ready to check for platform updates";
inline constexpr const char* kSimulatedReleaseVersion = "3.0.0-r82";
inline constexpr std::uint64_t kMinCheckIntervalSec = 60;
inline constexpr std::uint64_t kMaxCheckIntervalSec = 86'400;

std::string default_channel();

// An install between its record and its end: the paths of the staged copy
// and of the old bundle, the target bundle's identity before the exchange
// (absent: nothing was installed) and the three fields it replaced. The next
// start finishes the install when the identity has changed and undoes it
// otherwise.
struct PendingInstallRecord {
  std::string target_path;
  std::string staged_path;
  std::string rollback_path;
  std::optional<std::uint64_t> target_device;
  std::optional<std::uint64_t> target_inode;
  std::optional<std::string> previous_pending_post_update_from;
  std::optional<std::string> previous_last_installed_version;
  std::optional<std::string> previous_rollback_bundle_path;

  bool operator==(const PendingInstallRecord&) const = default;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "PendingInstallRecord";
  static constexpr auto json_fields() {
    using P = PendingInstallRecord;
    return std::tuple{
        json_field_default("targetPath", &P::target_path),
        json_field_default("stagedPath", &P::staged_path),
        json_field_default("rollbackPath", &P::rollback_path),
        json_field("targetDevice", &P::target_device),
        json_field("targetInode", &P::target_inode),
        json_field("previousPendingPostUpdateFrom", &P::previous_pending_post_update_from),
        json_field("previousLastInstalledVersion", &P::previous_last_installed_version),
        json_field("previousRollbackBundlePath", &P::previous_rollback_bundle_path)};
  }
};

struct PersistedUpdaterState {
  bool auto_check_enabled = true;
  std::uint64_t check_interval_sec = 900;
  std::string channel = default_channel();
  std::optional<std::string> dismissed_version;
  bool simulate_update_preview = false;
  std::optional<std::uint64_t> last_checked_at_ms;
  std::optional<std::string> last_check_error;
  std::optional<RemoteReleaseInfo> latest_release;
  std::optional<std::string> pending_post_update_from;
  std::optional<std::string> last_installed_version;
  std::optional<std::string> just_updated_from_version;
  std::optional<std::string> rollback_bundle_path;
  std::optional<PendingInstallRecord> pending_install;

  // Applies the stored-form rules field by field.
  void sanitize();

  bool operator==(const PersistedUpdaterState&) const = default;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "PersistedUpdaterState";
  static constexpr auto json_fields() {
    using S = PersistedUpdaterState;
    return std::tuple{json_field_default("autoCheckEnabled", &S::auto_check_enabled),
                      json_field_default("checkIntervalSec", &S::check_interval_sec),
                      json_field_default("channel", &S::channel),
                      json_field("dismissedVersion", &S::dismissed_version),
                      json_field_default("simulateUpdatePreview", &S::simulate_update_preview),
                      json_field("lastCheckedAtMs", &S::last_checked_at_ms),
                      json_field("lastCheckError", &S::last_check_error),
                      json_field("latestRelease", &S::latest_release),
                      json_field("pendingPostUpdateFrom", &S::pending_post_update_from),
                      json_field("lastInstalledVersion", &S::last_installed_version),
                      json_field("justUpdatedFromVersion", &S::just_updated_from_version),
                      json_field("rollbackBundlePath", &S::rollback_bundle_path),
                      json_field_omit_empty("pendingInstall", &S::pending_install)};
  }
};

// Success or one scrubbed line of at most 180 characters.
using PersistResult = std::expected<void, std::string>;
using PersistStateFn =
    std::function<PersistResult(const std::filesystem::path&, const PersistedUpdaterState&)>;

// Two-space JSON, every key present (absent optionals as null) but
// pendingInstall, which is there only while an install runs; no final
// newline, mode 0600, through a synced temporary file
// ".<name>.tmp.<12 hex>" renamed over the target.
PersistResult persist_state_0600(const std::filesystem::path& path,
                                 const PersistedUpdaterState& state);

struct UpdaterConfigPatch {
  std::optional<bool> auto_check_enabled;
  std::optional<std::uint64_t> check_interval_sec;
  std::optional<std::string> channel;
  std::optional<std::string> dismiss_version;
  std::optional<bool> simulate_update_preview;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "UpdaterConfigPatch";
  static constexpr auto json_fields() {
    using P = UpdaterConfigPatch;
    return std::tuple{json_field("autoCheckEnabled", &P::auto_check_enabled),
                      json_field("checkIntervalSec", &P::check_interval_sec),
                      json_field("channel", &P::channel),
                      json_field("dismissVersion", &P::dismiss_version),
                      json_field("simulateUpdatePreview", &P::simulate_update_preview)};
  }
};

struct PlatformUpdaterInner {
  PersistedUpdaterState state;
  std::string phase = "idle";
  std::string status_message;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool in_progress = false;
  std::uint8_t progress_pct = 0;
};

// The 28-key status document (keys sorted). now_ms dates the simulated release.
Json build_status_snapshot(const PlatformUpdaterInner& inner, std::string_view backend_instance_id,
                           bool can_self_update, bool cloud_configured, std::uint64_t now_ms);

class PlatformUpdaterHub {
 public:
  // Never fails: an unusable state file gives the defaults (a file that
  // cannot be read is kept aside first); a failed start-up save is reported
  // on standard error and in the status.
  // An install cut short (the process killed) is finished or undone first,
  // and what a cut-short job left in the updates folder is removed.
  static std::shared_ptr<PlatformUpdaterHub> new_with_persist_fn(
      const std::filesystem::path& data_dir, PersistStateFn persist,
      std::shared_ptr<const Clock> clock = system_clock(),
      std::shared_ptr<const InstallEnvironment> install_env = nullptr);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& state_path() const { return state_path_; }
  const std::filesystem::path& updates_dir() const { return updates_dir_; }
  const std::string& backend_instance_id() const { return backend_instance_id_; }
  const Clock& clock() const { return *clock_; }
  const InstallEnvironment& install_environment() const { return *install_env_; }
  // The save routine of the install record; the engine's is persist_state_0600.
  const PersistStateFn& persist_fn() const { return persist_; }

  void set_progress(std::string phase, std::uint8_t pct, std::uint64_t downloaded,
                    std::uint64_t total, std::string_view message);
  std::expected<Json, std::string> update_config(const UpdaterConfigPatch& patch,
                                                 bool cloud_configured);
  // (autoCheckEnabled, checkIntervalSec).
  std::pair<bool, std::uint64_t> config_snapshot() const;
  Json status_snapshot(bool can_self_update, bool cloud_configured) const;
  Json record_check_error(std::uint64_t now_ms, std::string_view message, bool can_self_update,
                          bool cloud_configured);
  // Ends a failed job: the error comes back with the status document attached.
  UpdaterError finalize_apply_failure(UpdaterError error, bool cloud_configured);
  // Clears justUpdatedFromVersion and saves; harmless when nothing was set.
  std::expected<Json, std::string> acknowledge_update(bool cloud_configured);

  // One release check (blocking; lookup and request share one 8 s deadline).
  Json check_for_updates(const std::optional<std::string>& base_url, bool force,
                         bool can_self_update, const CloudTransport& transport);

  // Locked access for the operations of later parts (apply job, start-up).
  template <class F>
  auto with_inner(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(inner_);
  }

 private:
  PlatformUpdaterHub() = default;
  Json snapshot_locked(bool can_self_update, bool cloud_configured) const;

  std::filesystem::path data_dir_;
  std::filesystem::path state_path_;
  std::filesystem::path updates_dir_;
  std::string backend_instance_id_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const InstallEnvironment> install_env_;
  PersistStateFn persist_;
  mutable std::mutex mutex_;
  PlatformUpdaterInner inner_;
};

}  // namespace sorvik::lab::platform_updater
