#pragma once
// Small steps shared by the self-test suite's probes: the synthetic webcam,
// the browser-camera test, the web-asset marker check, the bundle locator
// and the failure texts of the account, learner-tier and art steps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_apple_vision/one_shot.hpp"

namespace sorvik::lab {

struct CameraProfileRecord;

// What a probe body answers: its success text, or the reason it failed.
using ProbeOutcome = std::expected<std::string, std::string>;

// A Logitech C922 as the native camera listing would report it.
sorvik_apple_vision::NativeCameraHardwareInfo synthetic_webcam_record(std::string_view unique_id,
                                                                      bool connected);

// Some profile keyed "browser:…" (exact case) is connected.
bool has_connected_browser_camera(std::span<const CameraProfileRecord> profiles);

// One file of the web-asset folder and the texts it must hold.
struct WebAssetMarkers {
  std::string_view file;
  std::vector<std::string_view> markers;
};

// The learner-tier set ("v2.9") and the guided-capture speech set ("v2.10").
const std::vector<WebAssetMarkers>& learner_tier_web_markers();
const std::vector<WebAssetMarkers>& guided_speech_web_markers();

// The folder the page routes serve under the engine root.
std::filesystem::path web_asset_folder(const std::filesystem::path& engine_root);

// Nothing when every marker occurs (case-sensitive), else the failure text.
std::optional<std::string> check_web_asset_markers(const std::filesystem::path& folder,
                                                   const WebAssetMarkers& row,
                                                   std::string_view version_label);
// Row by row, stopping at the first failure.
std::optional<std::string> check_web_asset_set(const std::filesystem::path& folder,
                                               const std::vector<WebAssetMarkers>& rows,
                                               std::string_view version_label);

// ".../X.app/Contents/MacOS/x" gives ".../X.app"; anything else nothing.
// Only the path's text is looked at.
std::optional<std::filesystem::path> locate_app_bundle(const std::filesystem::path& executable);

// Failure texts of the account and locale probe.
enum class AccountProbeStep {
  create_sessions_dir,
  create_cloud_dir,
  set_locale_vi,
  stat_ui_preferences,
  stat_auth_session,
  serialize_status,
  logout_offline,
  serialize_post_logout_status,
};
std::string account_probe_failure_text(AccountProbeStep step, std::string_view error);

// Failure texts of the learner-tier probe.
std::string learner_complexity_failure_text(bool advanced, std::string_view error);

// Failure texts of the illustrated-art probe.
std::string card_art_missing_text(std::uint32_t page_tag, std::string_view card_id,
                                  const std::filesystem::path& art_path, std::string_view error);
std::string required_art_missing_text(const std::filesystem::path& art_path,
                                      std::string_view error);

}  // namespace sorvik::lab
