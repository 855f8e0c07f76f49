#pragma once
// An application state over a temporary root for tests that call handlers
// directly: engine root <root>/engine, workspace <root>/workspace, data
// directory <root>/data, and the start values of every shared part.

#include <filesystem>
#include <memory>

#include "audio_diagnostics/audio_diagnostics_hub.hpp"
#include "auth_hub/desktop_auth_hub.hpp"
#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "camera_lease/camera_lease_hub.hpp"
#include "computer_study/computer_study_hub.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/listener_controller.hpp"
#include "native_tts/native_tts_hub.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "simulator_hub/simulator_hub.hpp"

namespace sorvik::lab::testing {

inline std::shared_ptr<AppState> make_test_app_state(
    const std::filesystem::path& root, std::shared_ptr<const Clock> clock = system_clock()) {
  auto state = std::make_shared<AppState>();
  state->workspace_root = root / "workspace";
  state->engine_root = root / "engine";
  RuntimePaths& paths = state->runtime_paths;
  paths.data_dir = root / "data";
  paths.certs_dir = paths.data_dir / "certs";
  paths.lab_sessions_dir = paths.data_dir / "lab-sessions";
  paths.config_env_path = paths.data_dir / "config.env";
  paths.build_cache_dir = root / "build-cache";
  state->phone_bridge = std::make_shared<PhoneBridgeHub>(clock);
  state->last_native_camera_refresh_ms =
      std::make_shared<std::atomic<std::uint64_t>>(unix_ms_or_zero(*clock));
  state->camera_lease = std::make_shared<CameraLeaseHub>(clock);
  // No voices and no listing run: a speech test builds its own hub.
  state->native_tts = NativeTtsHub::with_inventory({});
  // Off, as at a normal start; a test switches it on with set_enabled.
  state->recorder.open(paths.lab_sessions_dir, false, clock);
  state->behavioral_learning = BehavioralLearningHub::create(paths.lab_sessions_dir);
  state->gemini.budget_path = paths.data_dir / "gemini_budget.json";
  state->gemini_budget = std::make_shared<GeminiBudgetGuard>(
      state->gemini.budget_path, state->gemini.max_rpm, state->gemini.max_daily_calls, clock);
  state->privacy_policy = std::make_shared<PrivacyPolicy>();
  state->rate_limiter = std::make_shared<SlidingWindowRateLimiter>();
  for (auto* gate : {&state->lan_listener_gate, &state->self_test_gate, &state->camera_probe_gate,
                     &state->hitl_upload_gate})
    *gate = std::make_shared<Gate>();
  state->side_cam_cache = std::make_shared<SideCamCache>();
  state->background = std::make_shared<BackgroundRunner>();
  state->uploads = std::make_shared<BackgroundRunner>(kUploadRunnerCapacity);
  state->audio_diagnostics = AudioDiagnosticsHub::new_with_cap(paths.data_dir);
  // Default fleet configuration, no token, and no host id: the local id is "local-node".
  state->lan_fleet = std::make_shared<LanTestFleetHub>(
      paths.lab_sessions_dir / kLanFleetConfigFileName, LanFleetConfig{}, "", clock);
  state->simulator = simulator_hub::VirtualSimulatorHub::new_with_cap(paths.data_dir);
  state->lan_fleet_listeners = std::make_shared<LanFleetListenerController>();
  // No sheet maps: a test that needs decks builds its own hub over a table.
  state->sheet_maps = std::make_shared<const SheetMapTable>();
  state->computer_study = std::make_shared<ComputerStudyHub>(paths.data_dir, *state->sheet_maps);
  // No account service configured; account tests build their own hub.
  state->updater = platform_updater::PlatformUpdaterHub::new_with_persist_fn(
      paths.data_dir, platform_updater::persist_state_0600, clock);
  state->auth = std::make_shared<DesktopAuthHub>(paths.lab_sessions_dir, paths.data_dir / "cloud",
                                                 "", "", "", std::move(clock));
  return state;
}

}  // namespace sorvik::lab::testing
