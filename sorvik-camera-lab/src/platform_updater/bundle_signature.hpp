#pragma once
// Signature and notarization checks of an application bundle, and the
// bundle's version from its Info.plist keys. The judges are pure; the rest
// run the platform layers' tools on the install's blocking worker.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform_updater/updater_text.hpp"
#include "sorvik_cv/versioning.hpp"

namespace sorvik::platform {
class BundlePlistReader;
class CodeSignVerifier;
}  // namespace sorvik::platform

namespace sorvik::lab::platform_updater {

// The Apple team that update signatures are pinned to, fixed at build time
// (the bundler's DEFAULT_TEAM_ID); empty refuses every signature.
std::string_view expected_apple_team_id();

struct BundleSigningKind {
  enum class Kind { developer_id, ad_hoc };
  Kind kind = Kind::developer_id;
  std::string team_id;    // developer_id only
  std::string authority;  // the leaf authority line, developer_id only
  bool operator==(const BundleSigningKind&) const = default;
};

// `codesign -dvvvv` output against the given team (trimmed).
std::expected<BundleSigningKind, UpdaterError> verify_bundle_team_identity_output(
    std::string_view text, bool allow_adhoc, std::string_view expected_team);
// The same against the build's pin.
std::expected<BundleSigningKind, UpdaterError> verify_bundle_team_identity_output(
    std::string_view text, bool allow_adhoc);
// `spctl --assess` output: an accepted Notarized Developer ID assessment.
std::expected<void, UpdaterError> verify_spctl_notarized_output(std::string_view text);

std::expected<std::string, UpdaterError> run_plist_buddy_print(platform::BundlePlistReader& reader,
                                                               const std::filesystem::path& plist,
                                                               std::string_view key);
std::optional<sorvik_cv::PlatformVersion> resolve_bundle_platform_version(
    const std::optional<std::string>& canonical, const std::string& short_version,
    const std::optional<std::string>& bundle_version);

// codesign strict, codesign identity, spctl; `label` names the copy checked.
std::expected<BundleSigningKind, UpdaterError> verify_codesign_strict(
    platform::CodeSignVerifier& verifier, const std::filesystem::path& bundle,
    std::string_view label, std::string_view expected_team);

}  // namespace sorvik::lab::platform_updater
