#pragma once
// The distributable disk image with its SHA-256 sidecar and the release
// provenance document (--dmg, and the last step of --bundle).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop_paths.hpp"
#include "signing_options.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

// An image of this size or less cannot hold the bundle: something went wrong.
inline constexpr std::uint64_t kMinDiskImageBytes = 1'048'576;

// Prints the summary on out.
Status run_dmg(const DesktopPaths& paths, const MacosSigningOptions& options, std::FILE* out);

// 64 lower-case hex digits, through "/usr/bin/shasum -a 256".
Result<std::string> compute_file_sha256(const std::filesystem::path& path);
// The path with ".sha256" appended.
std::filesystem::path sha256_sidecar_path(const std::filesystem::path& path);
// "x.dmg" → "x.provenance.json"; any other name gets ".provenance.json" appended.
std::filesystem::path provenance_sidecar_path(const std::filesystem::path& path);

// The common atomic writer as release files need it: 0644, synced, parent
// folders made, and a temporary ".{name}.{pid}.{ms}.{counter}.tmp" that must
// not exist yet.
Status write_release_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace sorvik::desktop
