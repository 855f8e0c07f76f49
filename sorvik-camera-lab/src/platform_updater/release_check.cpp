#include "platform_updater/release_check.hpp"

#include "build_info.hpp"
#include "offline_sync/cloud_client.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::platform_updater {
namespace {

UpdaterError unreadable_manifest() {
  return UpdaterError::make(502, "invalid_manifest_json",
                            "Derad Oro returned unreadable release manifest JSON.");
}

UpdaterError http_status_error(std::uint16_t status) {
  return UpdaterError::make(
      502, "manifest_http_error",
      "Derad Oro returned HTTP " + std::to_string(status) + " for release manifest.");
}

}  // namespace

std::expected<CloudReleaseManifestWire, UpdaterError> fetch_manifest_from_target(
    const ResolvedCloudTarget& target, http::Deadline deadline, const CloudTransport& transport) {
  http::HttpsRequest request;
  request.method = "GET";
  request.host = target.host;
  request.port = target.port;
  request.address = target.pinned_address;
  request.target = target.path_prefix + kManifestPath;
  request.deadline = deadline;
  request.max_body_bytes = kCloudReplyMaxBytes;
  auto reply = http::https_exchange(
      request, {.connector = transport.connector, .trust_anchor_pem = transport.trust_anchor_pem});
  if (!reply) {
    const http::HttpsFailure& f = reply.error();
    switch (f.kind) {
      case http::HttpsFailureKind::init_failed:
        return std::unexpected(UpdaterError::make(500, "http_init_failed",
                                                  "Failed to initialize HTTPS updater client"));
      case http::HttpsFailureKind::timeout:
        return std::unexpected(UpdaterError::make(502, "manifest_fetch_failed",
                                                  "Derad Oro manifest request timed out"));
      case http::HttpsFailureKind::connect_failed:
        return std::unexpected(UpdaterError::make(
            502, "manifest_fetch_failed", "Derad Oro unreachable (connection refused or offline)"));
      case http::HttpsFailureKind::request_failed:
        return std::unexpected(
            UpdaterError::make(502, "manifest_fetch_failed", "Derad Oro manifest request failed"));
      case http::HttpsFailureKind::body_too_large:
        // An error status decides before the size of its body does.
        if (f.status != 0 && (f.status < 200 || f.status > 299))
          return std::unexpected(http_status_error(f.status));
        return std::unexpected(unreadable_manifest());
      case http::HttpsFailureKind::read_failed:
        return std::unexpected(unreadable_manifest());
    }
    return std::unexpected(
        UpdaterError::make(502, "manifest_fetch_failed", "Derad Oro manifest request failed"));
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(http_status_error(reply->status));
  auto json = parse_json_strict(reply->body);
  if (!json) return std::unexpected(unreadable_manifest());
  auto wire = decode_record<CloudReleaseManifestWire>(*json);
  if (!wire) return std::unexpected(unreadable_manifest());
  return std::move(*wire);
}

Json PlatformUpdaterHub::check_for_updates(const std::optional<std::string>& base_url, bool force,
                                           bool can_self_update, const CloudTransport& transport) {
  const std::string base(base_url ? trim(*base_url) : std::string_view());
  const std::uint64_t now = unix_ms_or_zero(*clock_);
  if (!(force && can_self_update)) {
    std::lock_guard lock(mutex_);
    // A clock that went back counts as elapsed: it must not block checks until it catches up.
    const auto& last = inner_.state.last_checked_at_ms;
    if (last && now >= *last && now - *last < kCheckThrottleMs)
      return snapshot_locked(can_self_update, !base.empty());
  }
  if (base.empty())
    return record_check_error(now, "Davod Ized Odi URL is not configured", can_self_update, false);

  // One deadline for the lookup and the request.
  const http::Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kManifestTimeoutSec);
  auto target = resolve_cloud_target_pinned(base, deadline, transport);
  if (!target) return record_check_error(now, target.error(), can_self_update, true);
  auto wire = fetch_manifest_from_target(*target, deadline, transport);
  if (!wire) return record_check_error(now, wire.error().message, can_self_update, true);

  auto save_and_answer = [&] {
    (void)persist_state_0600(state_path_, inner_.state);
    return snapshot_locked(can_self_update, true);
  };
  if (!wire->available) {
    std::lock_guard lock(mutex_);
    inner_.state.last_checked_at_ms = now;
    inner_.state.last_check_error.reset();
    inner_.state.latest_release.reset();
    if (!inner_.in_progress)
      inner_.status_message = "No downloadable platform installer published on Derad Oro yet.";
    return save_and_answer();
  }
  RemoteReleaseInfo info = build_release_info_from_manifest(*target, *wire);
  auto version = validate_installable_manifest(info);
  if (!version) {
    const std::string message =
        sanitize_single_line_zero_pii(version.error(), kUpdaterMessageMaxChars);
    std::lock_guard lock(mutex_);
    inner_.state.last_checked_at_ms = now;
    inner_.state.last_check_error = message;
    inner_.state.latest_release.reset();
    if (!inner_.in_progress) inner_.status_message = message;
    return save_and_answer();
  }
  info.version = version->canonical();
  const std::optional<PlatformVersion> running = PlatformVersion::parse(kPlatformVersion);
  std::lock_guard lock(mutex_);
  inner_.state.last_checked_at_ms = now;
  inner_.state.last_check_error.reset();
  if (!inner_.in_progress) {
    if (running && version->is_newer_than(*running))
      inner_.status_message = "Update " + info.version + " is available to install";
    else if (running && running->is_newer_than(*version))
      inner_.status_message = std::string("Current build ") + kPlatformVersion +
                              " is newer than Derad Oro release " + info.version +
                              " (downgrade blocked)";
    else
      inner_.status_message = std::string("Platform ") + kPlatformVersion + " is up to date";
  }
  inner_.state.latest_release = std::move(info);
  return save_and_answer();
}

}  // namespace sorvik::lab::platform_updater
