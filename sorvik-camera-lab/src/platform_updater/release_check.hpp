#pragma once
// The manifest request of a release check, through the pinned exchange.

#include <expected>

#include "platform_updater/cloud_target.hpp"
#include "platform_updater/release_manifest.hpp"

namespace sorvik::lab::platform_updater {

inline constexpr std::uint64_t kManifestTimeoutSec = 8;
inline constexpr std::uint64_t kCheckThrottleMs = 30'000;
inline constexpr const char* kManifestPath = "/api/v1/beta/releases/latest";

// GET of the manifest below the target's base, on its pinned address, with
// no redirects and the cloud reply cap; the deadline is the one the lookup used.
std::expected<CloudReleaseManifestWire, UpdaterError> fetch_manifest_from_target(
    const ResolvedCloudTarget& target, http::Deadline deadline, const CloudTransport& transport);

}  // namespace sorvik::lab::platform_updater
