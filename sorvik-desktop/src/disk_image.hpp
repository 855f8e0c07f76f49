#pragma once
// The distributable disk image with its SHA-256 sidecar and the release
// provenance document (--dmg, and the last step of --bundle).

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop_paths.hpp"
#include "signing_options.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

// Prints the summary on out.
Status run_dmg(const DesktopPaths& paths, const MacosSigningOptions& options, std::FILE* out);

// 64 lower-case hex digits, through "/usr/bin/shasum -a 256".
Result<std::string> compute_file_sha256(const std::filesystem::path& path);
// The path with ".sha256" appended.
std::filesystem::path sha256_sidecar_path(const std::filesystem::path& path);
// "x.dmg" → "x.provenance.json"; any other name gets ".provenance.json" appended.
std::filesystem::path provenance_sidecar_path(const std::filesystem::path& path);

}  // namespace sorvik::desktop
