#pragma once
// The apply job: one per process, detached from the request that started
// it; preview, or manifest, version policy, streamed and verified download,
// install and relaunch.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "offline_sync/cloud_client.hpp"
#include "platform_updater/cloud_target.hpp"
#include "platform_updater/release_manifest.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab::platform_updater {

class PlatformUpdaterHub;
class InstallRecorder;

inline constexpr std::uint64_t kDownloadTimeoutSec = 180;

struct UpdaterApplyRequest {
  bool preview_only = false;
  bool reinstall_current = false;
  bool skip_relaunch = false;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "UpdaterApplyRequest";
  static constexpr auto json_fields() {
    using R = UpdaterApplyRequest;
    return std::tuple{json_field_default("previewOnly", &R::preview_only),
                      json_field_default("reinstallCurrent", &R::reinstall_current),
                      json_field_default("skipRelaunch", &R::skip_relaunch)};
  }
};

// Holds the hub's in-progress flag for the job; dropped while armed (the job
// ended abnormally) it fails the progress without saving.
class ApplyLockGuard {
 public:
  explicit ApplyLockGuard(std::shared_ptr<PlatformUpdaterHub> hub) : hub_(std::move(hub)) {}
  ApplyLockGuard(ApplyLockGuard&& other) noexcept
      : hub_(std::move(other.hub_)), armed_(std::exchange(other.armed_, false)) {}
  ApplyLockGuard(const ApplyLockGuard&) = delete;
  ApplyLockGuard& operator=(const ApplyLockGuard&) = delete;
  ApplyLockGuard& operator=(ApplyLockGuard&&) = delete;
  ~ApplyLockGuard();
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<PlatformUpdaterHub> hub_;
  bool armed_ = true;
};

struct ApplyJobSpec {
  UpdaterApplyRequest request;
  bool cloud_configured = false;
  std::optional<std::string> base_url;
  CloudTransport transport;
};

using ApplyOutcome = std::expected<Json, UpdaterError>;

// Takes the in-progress flag (409 while a job runs), runs the job on its own
// detached thread and waits for its one result; a job that ends without one
// gives 500 "apply_task_aborted".
ApplyOutcome apply_update(const std::shared_ptr<PlatformUpdaterHub>& hub, ApplyJobSpec spec);

// The job's body, with the flag already taken.
ApplyOutcome run_apply_job(const std::shared_ptr<PlatformUpdaterHub>& hub, const ApplyJobSpec& spec,
                           ApplyLockGuard& guard);

// The install record kept in the hub's state and saved with its save routine.
std::unique_ptr<InstallRecorder> make_hub_install_recorder(PlatformUpdaterHub& hub);

// Streams the release's image to updates/staging, bounded and hashed as it
// comes; the path of the verified image.
std::expected<std::filesystem::path, UpdaterError> download_and_verify_dmg(
    PlatformUpdaterHub& hub, const ResolvedCloudTarget& target, const RemoteReleaseInfo& release,
    const CloudTransport& transport);

}  // namespace sorvik::lab::platform_updater
