#pragma once
// --bundle: lays out, signs and mirrors the application bundle, then builds
// the disk image.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop_paths.hpp"
#include "signing_options.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

// Set from test code only: what run_bundle would otherwise ask the system
// for, so a test bundles small stand-ins instead of its own large binaries.
struct BundleSeams {
  std::optional<std::filesystem::path> running_executable;
  std::optional<std::filesystem::path> built_shell;  // in place of the build-time path
};

// Prints the summary on out and warnings on err.
Status run_bundle(const DesktopPaths& paths, const MacosSigningOptions& options, std::FILE* out,
                  std::FILE* err, const BundleSeams& seams = {});

// The newest native helper build below the two folders (time, then path).
std::optional<std::filesystem::path> pick_newest_apple_vision_in_dirs(
    const std::vector<std::filesystem::path>& dirs);
std::optional<std::filesystem::path> resolve_sorvik_css_source(
    const std::filesystem::path& workspace_root, const std::filesystem::path& engine_root);
std::optional<std::filesystem::path> resolve_cloud_beta_source(
    const std::filesystem::path& data_dir, std::optional<std::string_view> configured_path);
Status verify_designated_requirement_output(std::string_view output, std::string_view team_id);

}  // namespace sorvik::desktop
