#pragma once
// The release manifest of the cloud service, the release record the updater
// keeps, and the pure rules over them: scrubbing, installability, the
// artifact name rule and the version policy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform_updater/updater_text.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/versioning.hpp"

namespace sorvik::lab::platform_updater {

struct ResolvedCloudTarget;

using sorvik_cv::PlatformVersion;

// As the release endpoint sends it: null only where a key may be null.
struct CloudReleaseManifestWire {
  bool available = false;
  std::string version;
  std::optional<std::string> short_version;
  std::optional<std::uint32_t> revision;
  std::string cloud_version;
  std::string platform;
  std::optional<std::string> filename;
  std::optional<std::string> download_url;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> release_notes;
  std::optional<std::int64_t> updated_at_ms;
  std::optional<std::string> min_macos_version;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "CloudReleaseManifestWire";
  static constexpr auto json_fields() {
    using W = CloudReleaseManifestWire;
    return std::tuple{json_field_default("available", &W::available),
                      json_field_default("version", &W::version),
                      json_field("shortVersion", &W::short_version),
                      json_field("revision", &W::revision),
                      json_field_default("cloudVersion", &W::cloud_version),
                      json_field_default("platform", &W::platform),
                      json_field("filename", &W::filename),
                      json_field("downloadUrl", &W::download_url),
                      json_field_default("sizeBytes", &W::size_bytes),
                      json_field("sha256", &W::sha256),
                      json_field("releaseNotes", &W::release_notes),
                      json_field("updatedAtMs", &W::updated_at_ms),
                      json_field("minMacosVersion", &W::min_macos_version)};
  }
};

// The release as the updater keeps and shows it. Read back from the state
// file every key is optional.
struct RemoteReleaseInfo {
  std::string version;
  std::string short_version;
  std::optional<std::uint32_t> revision;
  std::string cloud_version;
  std::string platform;
  std::string filename;
  std::string download_url;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string release_notes;
  std::optional<std::int64_t> updated_at_ms;
  std::string min_macos_version;

  bool operator==(const RemoteReleaseInfo&) const = default;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "RemoteReleaseInfo";
  static constexpr auto json_fields() {
    using R = RemoteReleaseInfo;
    return std::tuple{json_field_default("version", &R::version),
                      json_field_default("shortVersion", &R::short_version),
                      json_field("revision", &R::revision),
                      json_field_default("cloudVersion", &R::cloud_version),
                      json_field_default("platform", &R::platform),
                      json_field_default("filename", &R::filename),
                      json_field_default("downloadUrl", &R::download_url),
                      json_field_default("sizeBytes", &R::size_bytes),
                      json_field_default("sha256", &R::sha256),
                      json_field_default("releaseNotes", &R::release_notes),
                      json_field("updatedAtMs", &R::updated_at_ms),
                      json_field_default("minMacosVersion", &R::min_macos_version)};
  }
};

inline constexpr std::uint64_t kMinArtifactBytes = 1'048'576;
inline constexpr std::uint64_t kMaxArtifactBytes = 262'144'000;

// 1 to 180 bytes after trimming, no leading ".", no "..", only [A-Za-z0-9._-].
bool is_safe_release_filename(std::string_view name);
// Trimmed, or empty unless it is 1..512 bytes of "!".."~" without "\" that
// begin with "https://".
std::string sanitize_public_https_url(std::string_view text);

// The download address is only ever "/beta/downloads/<filename>" under the
// target's base address: an absolute address in the manifest is dropped.
RemoteReleaseInfo build_release_info_from_manifest(const ResolvedCloudTarget& target,
                                                   const CloudReleaseManifestWire& wire);
RemoteReleaseInfo sanitize_release_info(RemoteReleaseInfo info);

std::optional<PlatformVersion> parse_release_version(const RemoteReleaseInfo& info);
// The release's version, or the fixed message of the first failed rule.
std::expected<PlatformVersion, std::string> validate_installable_manifest(
    const RemoteReleaseInfo& info);
bool is_compatible_macos_arm64_desk_dmg(std::string_view name);

// Refuses a downgrade always and a reinstall of the running version unless asked.
std::expected<void, UpdaterError> check_version_install_policy(const PlatformVersion& current,
                                                               const PlatformVersion& candidate,
                                                               bool reinstall);
bool is_downgrade_blocked_error(UpdaterError error);
bool is_already_up_to_date_error(UpdaterError error);

}  // namespace sorvik::lab::platform_updater
