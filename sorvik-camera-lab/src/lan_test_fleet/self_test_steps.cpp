/*
 * Supplies the self-test checks with made-up camera records, marker tables for the web assets,
 * path helpers and the wording of failures. The signing check uses the bundle lookup to decide
 * whether its live stage runs, and the speech check passes its marker table and the web folder to
 * the set check. That set check goes row by row through the single-file check, which reads the
 * file as bounded UTF-8 text and searches it for each marker. The asset checks return nullopt for
 * a pass and otherwise the first failure as text. Apart from two constant tables built on first
 * use, nothing here keeps state between calls.
 */
#include "lan_test_fleet/self_test_steps.hpp"

#include <cerrno>
#include <cstring>

#include "device_profiler/device_profiler_hub.hpp"
#include "server/static_pages.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Far above any page or script the desk serves.
constexpr std::size_t kMaxWebAssetBytes = 16u << 20;
// Kept in decimal because std::to_string puts both ids into the model id as they stand, giving
// "VendorID_1133 ProductID_2140".
constexpr std::uint32_t kC922VendorId = 1133;
constexpr std::uint32_t kC922ProductId = 2140;

// The file's text, or the system's description of why it cannot be had.
std::expected<std::string, std::string> read_utf8_text(const fs::path& path) {
  std::uint64_t size = 0;
  UniqueFd fd(open_regular_file_for_read(path, &size));
  // errno has to be read right after the failed open, before another library call can overwrite
  // it.
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The limit is 16 << 20, or 16777216 bytes, so a file of unexpected size cannot fill memory
  // during a self-test.
  auto text = read_open_file_bounded(fd.get(), size, path, kMaxWebAssetBytes);
  if (!text) return std::unexpected(text.error().message());
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("the file is not valid UTF-8"));
  return std::move(*text);
}

}  // namespace

// Only the unique id and the connected flag vary. The other fields are constant, so two records
// with different ids look like two units of the same model.
sorvik_apple_vision::NativeCameraHardwareInfo synthetic_webcam_record(std::string_view unique_id,
                                                                      bool connected) {
  sorvik_apple_vision::NativeCameraHardwareInfo info;
  info.unique_id = std::string(unique_id);
  info.localized_name = "C922 Pro Stream Webcam";
  info.manufacturer = "Logitech";
  info.model_id = "UVC Camera VendorID_" + std::to_string(kC922VendorId) + " ProductID_" +
                  std::to_string(kC922ProductId);
  info.device_type = "external";
  info.position = "unspecified";
  info.max_fps = 30.0;
  info.max_width = 1920;
  info.max_height = 1080;
  info.supports_continuous_auto_focus = true;
  info.supports_auto_focus = true;
  info.supports_locked_focus = true;
  info.has_torch = false;
  info.is_connected = connected;
  return info;
}

// Both conditions must hold for the same record: a disconnected "browser:" profile next to a
// connected one of another kind gives false, as does an empty list.
bool has_connected_browser_camera(std::span<const CameraProfileRecord> profiles) {
  for (const CameraProfileRecord& profile : profiles)
    if (profile.camera_key.starts_with("browser:") && profile.currently_connected) return true;
  return false;
}

// Markers are matched as literal text, so renaming one of these ids, classes or keys in a page
// needs the same change here. One class name is listed for both the page and its stylesheet,
// because the style has no effect unless both carry it.
const std::vector<WebAssetMarkers>& learner_tier_web_markers() {
  static const std::vector<WebAssetMarkers> rows{
      {"vizu-riride.html",
       {"ds-learner-simple", R"(id="btnLearnerComplexityToggle")", R"(id="dsHeaderWaySlot")"}},
      {"leafmark.html", {"lm-learner-simple"}},
      {"leafmark.css", {"lm-learner-simple"}},
      {"sorvik-i18n.js",
       {"learner.modeAdvancedBtn", "learner.modeSimpleBtn", "learner.developerModeLink"}}};
  return rows;
}

// The Vietnamese marker is compared byte by byte, so the script must hold the accented letters in
// the same precomposed form; base letters with combining accents would not match.
const std::vector<WebAssetMarkers>& guided_speech_web_markers() {
  static const std::vector<WebAssetMarkers> rows{
      {"vizu-riride.js",
       {"/api/sorvik/desktop/tts/speak", "selHitlVoiceLang", "setHitlLiveInstructionForScenario",
        "ng\u00f3n tr\u1ecf ch\u1ea1m"}},
      {"sorvik-i18n.js", {"hitl.stepProgress", "hitl.getIntoPosition"}}};
  return rows;
}

fs::path web_asset_folder(const fs::path& engine_root) {
  return engine_root / kWebPagesRelDir;
}

// The search is case-sensitive and covers the whole file, so a marker inside a comment counts too.
// The version label appears only in the message and has no effect on the result.
std::optional<std::string> check_web_asset_markers(const fs::path& folder,
                                                   const WebAssetMarkers& row,
                                                   std::string_view version_label) {
  const fs::path path = folder / row.file;
  auto text = read_utf8_text(path);
  if (!text) return "read web asset '" + path.string() + "': " + text.error();
  for (std::string_view marker : row.markers) {
    if (text->find(marker) == std::string::npos)
      return "web asset '" + std::string(row.file) + "' missing required " +
             std::string(version_label) + " marker '" + std::string(marker) + "'";
  }
  return std::nullopt;
}

// Stops at the first failing row, so later files are not read. An empty table passes.
std::optional<std::string> check_web_asset_set(const fs::path& folder,
                                               const std::vector<WebAssetMarkers>& rows,
                                               std::string_view version_label) {
  for (const WebAssetMarkers& row : rows)
    if (auto failure = check_web_asset_markers(folder, row, version_label)) return failure;
  return std::nullopt;
}

// Climbs three levels by name alone, without touching the disk:
// /Applications/X.app/Contents/MacOS/x gives /Applications/X.app, while /usr/local/bin/x stops at
// "bin" and gives nullopt. The names are compared with case.
std::optional<fs::path> locate_app_bundle(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  if (macos.empty() || macos.filename() != "MacOS") return std::nullopt;
  const fs::path contents = macos.parent_path();
  if (contents.empty() || contents.filename() != "Contents") return std::nullopt;
  const fs::path bundle = contents.parent_path();
  if (bundle.empty() || bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

std::string account_probe_failure_text(AccountProbeStep step, std::string_view error) {
  // Starts out empty, so a step value outside the listed cases would yield the bare error text and
  // not a null pointer.
  const char* lead = "";
  switch (step) {
    case AccountProbeStep::create_sessions_dir:
      lead = "create sessions dir: ";
      break;
    case AccountProbeStep::create_cloud_dir:
      lead = "create cloud dir: ";
      break;
    case AccountProbeStep::set_locale_vi:
      lead = "set_ui_locale_local_only('vi') failed: ";
      break;
    case AccountProbeStep::stat_ui_preferences:
      lead = "stat ui-preferences.json: ";
      break;
    case AccountProbeStep::stat_auth_session:
      lead = "stat auth-session.json: ";
      break;
    case AccountProbeStep::serialize_status:
      lead = "serialize AuthStatusPayload: ";
      break;
    case AccountProbeStep::logout_offline:
      lead = "logout_queued_offline failed: ";
      break;
    case AccountProbeStep::serialize_post_logout_status:
      lead = "serialize post-logout AuthStatusPayload: ";
      break;
  }
  // The error has to become a std::string first, since a char pointer and a string_view cannot be
  // joined with +. For logout_offline and "timeout" the result is "logout_queued_offline failed:
  // timeout".
  return lead + std::string(error);
}

std::string learner_complexity_failure_text(bool advanced, std::string_view error) {
  return std::string(advanced ? "set_learner_complexity('advanced') failed: "
                              : "set_learner_complexity('simple') failed: ") +
         std::string(error);
}

// Names both the sheet and the card, because the path alone does not say which entry asked for the
// art: tag 3 and card "a" begin as "sheet #3 card 'a' art file missing at".
std::string card_art_missing_text(std::uint32_t page_tag, std::string_view card_id,
                                  const fs::path& art_path, std::string_view error) {
  return "sheet #" + std::to_string(page_tag) + " card '" + std::string(card_id) +
         "' art file missing at " + art_path.string() + ": " + std::string(error);
}

std::string required_art_missing_text(const fs::path& art_path, std::string_view error) {
  return "required art '" + art_path.string() + "' missing: " + std::string(error);
}

}  // namespace sorvik::lab
