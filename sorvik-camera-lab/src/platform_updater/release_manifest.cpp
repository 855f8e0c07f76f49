#include "platform_updater/release_manifest.hpp"

#include <algorithm>
#include <array>

#include "platform_updater/cloud_target.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::platform_updater {
namespace {

constexpr std::string_view kDownloadsPath = "/beta/downloads/";
constexpr std::string_view kArtifactPrefix = "kavrano-sorvik-desk-";
constexpr std::string_view kArtifactSuffix = ".dmg";

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name.size() <= 180 && !name.starts_with('.') &&
         name.find("..") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), is_name_byte);
}

// Lower-cased, and only when exactly 64 hexadecimal digits remain.
std::string normalize_sha256(std::string_view text) {
  std::string lower = to_ascii_lower(trim(text));
  if (lower.size() != 64) return "";
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return lower;
}

std::string_view last_path_component(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string or_default(std::string text, const char* fallback) {
  return text.empty() ? std::string(fallback) : text;
}

std::string derived_short_version(const std::optional<PlatformVersion>& version) {
  if (!version) return "";
  if (version->semver)
    return "v" + std::to_string(version->semver->major) + "." +
           std::to_string(version->semver->minor);
  if (version->revision) return "r" + std::to_string(*version->revision);
  return "v0.0";
}

}  // namespace

bool is_safe_release_filename(std::string_view name) {
  return is_plain_name(trim(name));
}

std::string sanitize_public_https_url(std::string_view text) {
  const std::string_view url = trim(text);
  if (url.empty() || url.size() > 512 || !url.starts_with("https://")) return "";
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < '!' || u > '~' || c == '\\') return "";
  }
  return std::string(url);
}

RemoteReleaseInfo build_release_info_from_manifest(const ResolvedCloudTarget& target,
                                                   const CloudReleaseManifestWire& wire) {
  RemoteReleaseInfo info;
  const std::string filename(trim(wire.filename.value_or("")));
  std::optional<PlatformVersion> parsed = PlatformVersion::parse(wire.version);
  if (!parsed) parsed = PlatformVersion::parse(last_path_component(filename));
  info.version = parsed ? parsed->canonical()
                        : sanitize_single_line_zero_pii(wire.version, kUpdaterVersionMaxChars);
  info.short_version = sanitize_single_line_zero_pii(wire.short_version.value_or(""), 32);
  if (info.short_version.empty()) info.short_version = derived_short_version(parsed);
  info.revision = wire.revision ? wire.revision : parsed ? parsed->revision : std::nullopt;
  info.cloud_version = sanitize_single_line_zero_pii(wire.cloud_version, 96);
  info.platform = or_default(sanitize_single_line_zero_pii(wire.platform, 48), "macos-arm64");
  info.filename = filename;
  if (is_plain_name(filename) && wire.download_url &&
      trim(*wire.download_url) == std::string(kDownloadsPath) + filename)
    info.download_url =
        sanitize_public_https_url(target.base_url() + std::string(kDownloadsPath) + filename);
  info.size_bytes = wire.size_bytes;
  info.updated_at_ms = wire.updated_at_ms;
  info.sha256 = normalize_sha256(wire.sha256.value_or(""));
  info.release_notes = sanitize_multiline_zero_pii(wire.release_notes.value_or(""));
  info.min_macos_version =
      or_default(sanitize_single_line_zero_pii(wire.min_macos_version.value_or(""), 32), "13.0");
  return info;
}

RemoteReleaseInfo sanitize_release_info(RemoteReleaseInfo info) {
  info.version = sanitize_single_line_zero_pii(info.version, kUpdaterVersionMaxChars);
  info.short_version = sanitize_single_line_zero_pii(info.short_version, 32);
  info.cloud_version = sanitize_single_line_zero_pii(info.cloud_version, 96);
  info.platform = or_default(sanitize_single_line_zero_pii(info.platform, 48), "macos-arm64");
  info.release_notes = sanitize_multiline_zero_pii(info.release_notes);
  info.min_macos_version =
      or_default(sanitize_single_line_zero_pii(info.min_macos_version, 32), "13.0");
  info.sha256 = normalize_sha256(info.sha256);
  info.filename = is_safe_release_filename(info.filename) ? std::string(trim(info.filename)) : "";
  info.download_url = sanitize_public_https_url(info.download_url);
  return info;
}

std::optional<PlatformVersion> parse_release_version(const RemoteReleaseInfo& info) {
  if (auto v = PlatformVersion::parse(info.version)) return v;
  return PlatformVersion::parse(last_path_component(info.filename));
}

bool is_compatible_macos_arm64_desk_dmg(std::string_view name) {
  if (!is_plain_name(name)) return false;
  const std::string lower = to_ascii_lower(name);
  if (lower.size() <= kArtifactPrefix.size() + kArtifactSuffix.size() ||
      !lower.starts_with(kArtifactPrefix) || !lower.ends_with(kArtifactSuffix))
    return false;
  const std::string_view middle = std::string_view(lower).substr(
      kArtifactPrefix.size(), lower.size() - kArtifactPrefix.size() - kArtifactSuffix.size());
  constexpr std::array kForeign = {"x86_64", "x86",     "x64",   "intel", "amd64",
                                   "linux",  "windows", "win32", "win64"};
  for (std::string_view word : kForeign)
    if (middle.find(word) != std::string_view::npos) return false;
  bool macos = false, arm = false;
  std::size_t start = 0;
  while (start <= middle.size()) {
    const std::size_t cut = middle.find_first_of("-._", start);
    const std::string_view piece =
        middle.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    macos = macos || piece == "macos";
    arm = arm || piece == "arm64" || piece == "aarch64" || piece == "universal";
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return macos && arm;
}

std::expected<PlatformVersion, std::string> validate_installable_manifest(
    const RemoteReleaseInfo& info) {
  const std::string platform = to_ascii_lower(trim(info.platform));
  if (platform != "macos-arm64" && platform != "macos-universal")
    return std::unexpected(
        "Release manifest platform is incompatible (requires macos-arm64 or macos-universal).");
  const std::string_view filename = trim(info.filename);
  if (!is_plain_name(filename) || !to_ascii_lower(filename).ends_with(".dmg"))
    return std::unexpected(
        "Release manifest filename is missing, invalid, or not a .dmg artifact.");
  if (!is_compatible_macos_arm64_desk_dmg(filename))
    return std::unexpected(
        "Release artifact filename is incompatible with Kavrano Sorvik Vare macOS "
        "arm64/universal.");
  const std::string expected = std::string(kDownloadsPath) + std::string(filename);
  const std::string_view url = trim(info.download_url);
  if (!((url.starts_with("https://") || url == expected) && url.ends_with(expected)))
    return std::unexpected("Release manifest downloadUrl must contain /beta/downloads/<filename>.");
  if (info.size_bytes < kMinArtifactBytes || info.size_bytes > kMaxArtifactBytes)
    return std::unexpected("Release artifact size is outside allowed bounds (1 MiB..=250 MiB).");
  const std::string_view sha = trim(info.sha256);
  if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return std::unexpected("Release manifest is missing a valid 64-hex SHA-256 checksum.");
  auto version = parse_release_version(info);
  if (!version) return std::unexpected("Release manifest version could not be parsed.");
  return *version;
}

std::expected<void, UpdaterError> check_version_install_policy(const PlatformVersion& current,
                                                               const PlatformVersion& candidate,
                                                               bool reinstall) {
  if (current.is_newer_than(candidate))
    return std::unexpected(UpdaterError::make(400, "downgrade_blocked",
                                              "Refusing to downgrade platform from " +
                                                  current.canonical() + " to " +
                                                  candidate.canonical() + "."));
  if (candidate.is_newer_than(current) || reinstall) return {};
  return std::unexpected(
      UpdaterError::make(400, "already_up_to_date", "Platform is already on the latest version."));
}

bool is_downgrade_blocked_error(UpdaterError error) {
  return error.code == "downgrade_blocked";
}
bool is_already_up_to_date_error(UpdaterError error) {
  return error.code == "already_up_to_date";
}

}  // namespace sorvik::lab::platform_updater
