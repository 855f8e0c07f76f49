#pragma once
// The launcher's paths and port, resolved once at start from the environment.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

inline constexpr const char* kBundleFolderName = "Kavrano Sorvik Vare.app";
inline constexpr const char* kDiskImageName = "Kavrano-Sorvik-Vare-v2.29-r81-macOS-arm64.dmg";
inline constexpr std::uint16_t kDefaultPort = 8788;

struct DesktopPaths {
  std::filesystem::path workspace_root;
  std::filesystem::path engine_root;
  std::filesystem::path data_dir;
  std::filesystem::path build_cache_dir;
  std::filesystem::path dist_app;
  std::filesystem::path desktop_app;
  std::filesystem::path dist_dmg;
  std::filesystem::path desktop_dmg;
  std::filesystem::path telemetry_file;

  // From HOME and the override variables; creates nothing. Fails when HOME
  // is missing or blank.
  static Result<DesktopPaths> resolve();

  std::filesystem::path lab_sessions_dir() const { return telemetry_file.parent_path(); }
};

// SORVIK_LAB_PORT's value: decimal, an optional "+", no blanks. Anything
// else, and 0 (which no shell address can use), gives the default port.
std::uint16_t parse_lab_port(std::optional<std::string_view> value);
std::uint16_t lab_port_from_env();

}  // namespace sorvik::desktop
