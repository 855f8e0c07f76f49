#pragma once
// The LAN test fleet configuration, lab-sessions/lan-fleet-config.json: whether
// this station takes part, its listener ports, what it shares, its collector,
// its label and the shared fleet token (a secret: never printed).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr const char* kLanFleetConfigFileName = "lan-fleet-config.json";
inline constexpr std::uint16_t kLanFleetHttpsPortDefault = 8792;
inline constexpr std::uint16_t kLanFleetHttpPortDefault = 8793;
inline constexpr std::size_t kNodeLabelMaxChars = 64;

struct LanFleetConfig {
  bool lan_test_mode_enabled = true;
  std::uint16_t lan_https_port = kLanFleetHttpsPortDefault;
  std::uint16_t lan_http_port = kLanFleetHttpPortDefault;
  bool allow_viewport_share = false;
  bool allow_native_screen_capture = false;
  std::string collector_hub_url;
  std::string node_label = "Kavrano-Mac-Node";
  std::string fleet_token;

  bool operator==(const LanFleetConfig&) const = default;

  static constexpr auto json_fields() {
    using C = LanFleetConfig;
    return std::tuple{
        json_field_default("lanTestModeEnabled", &C::lan_test_mode_enabled),
        json_field_default("lanHttpsPort", &C::lan_https_port),
        json_field_default("lanHttpPort", &C::lan_http_port),
        json_field_default("allowViewportShare", &C::allow_viewport_share),
        json_field_default("allowNativeScreenCapture", &C::allow_native_screen_capture),
        json_field_default("collectorHubUrl", &C::collector_hub_url),
        json_field_default("nodeLabel", &C::node_label),
        json_field_default("fleetToken", &C::fleet_token)};
  }
};

namespace lan_test_fleet {

std::string default_node_label();

// 32 to 128 hexadecimal digits in either case.
bool is_valid_fleet_token(std::string_view token);

// 32 fresh lower-case hex digits from the secure random source; empty when
// the source fails (every token-protected request is then refused).
std::string draw_fleet_token();

// The collector address as stored: trimmed, without trailing "/".
std::string normalize_collector_url(std::string_view text);

// Pretty-printed, keys in declared order, no final newline.
std::string serialize_lan_fleet_config(const LanFleetConfig& config);

// Atomic owner-only replacement, synced before the rename.
Status persist_config_file(const std::filesystem::path& path, const LanFleetConfig& config);

// Reads, repairs and (when it lacked a valid token or did not exist) rewrites
// the file in lab_sessions_dir. Never fails: an unusable file gives defaults.
LanFleetConfig load_lan_fleet_config(const std::filesystem::path& lab_sessions_dir);

}  // namespace lan_test_fleet

}  // namespace sorvik::lab
