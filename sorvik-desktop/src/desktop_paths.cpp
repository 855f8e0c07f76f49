/*
 * Turns environment variables into the launcher's paths and its port. resolve starts from HOME,
 * and overrides replace single directories before the remaining paths are derived from them. The
 * port functions fall back to the default instead of failing.
 */
#include "desktop_paths.hpp"

#include <charconv>

#include "sorvik_common/release.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

Result<DesktopPaths> DesktopPaths::resolve() {
  const auto home_text = usable_env_var("HOME");
  if (!home_text) return fail("HOME environment variable is not set");
  const fs::path home(*home_text);
  auto overridden = [](const char* name, const fs::path& fallback) {
    auto value = usable_env_var(name);
    return value ? fs::path(*value) : fallback;
  };

  DesktopPaths paths;
  paths.workspace_root = overridden("SORVIK_KAVRANO_ROOT", home / "Projects" / "kavrano");
  // Built on the workspace root chosen just above, so overriding that one moves the engine too,
  // unless the engine has its own variable.
  paths.engine_root =
      overridden("SORVIK_ENGINE_ROOT", paths.workspace_root / "sorvik" / "desk-engine");
  paths.data_dir = overridden(
      "SORVIK_APP_DATA_DIR", home / "Library" / "Application Support" / release::kBundleIdentifier);
  paths.build_cache_dir = overridden(
      release::kBuildOutputDirEnv,
      home / "Library" / "Caches" / release::kBundleIdentifier / release::kBuildOutputFolder);
  paths.dist_app = paths.engine_root / "dist" / kBundleFolderName;
  paths.desktop_app = home / "Desktop" / kBundleFolderName;
  paths.dist_dmg = paths.engine_root / "dist" / kDiskImageName;
  paths.desktop_dmg = home / "Desktop" / kDiskImageName;
  paths.telemetry_file = paths.data_dir / "lab-sessions" / "desktop-telemetry.jsonl";
  return paths;
}

std::uint16_t parse_lab_port(std::optional<std::string_view> value) {
  if (!value) return kDefaultPort;
  std::string_view digits = *value;
  // A single sign is dropped: "+8080" gives 8080, "++8080" the default port.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes a leading "-"; a port never has one.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kDefaultPort;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // "70000" does not fit 16 bits and sets ec; "80a" stops before the end. Both give the default,
  // so a partly read number is not used.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return kDefaultPort;
  return port;
}

std::uint16_t lab_port_from_env() {
  const auto value = env_var("SORVIK_LAB_PORT");
  if (!value || !is_valid_utf8(*value)) return kDefaultPort;
  return parse_lab_port(*value);
}

}  // namespace sorvik::desktop
