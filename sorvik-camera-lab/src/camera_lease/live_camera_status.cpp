/*
 * Works out whether a camera is live and from which source, after bringing the native camera
 * records up to date. Hardware probes run one at a time behind a gate and share one last-refresh
 * time in AppState; a bounded variant leaves the probe to the background runner and waits for a
 * limited time. The status itself comes from phone presence, the number of connected cameras other
 * than phones, and the newest side camera frame, with the phone bridge's latest frames as
 * fallback.
 */
#include "camera_lease/live_camera_status.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "device_profiler/device_profiler_hub.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "server/responses.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

std::mutex probe_override_mutex;
NativeCameraProbe probe_override;

Result<std::vector<sorvik_apple_vision::NativeCameraHardwareInfo>> run_probe() {
  NativeCameraProbe probe;
  {
    // The probe is copied under the lock and called after it is released, so a slow probe does not
    // block the setter.
    std::lock_guard lock(probe_override_mutex);
    probe = probe_override;
  }
  return probe ? probe() : sorvik_apple_vision::probe_native_cameras();
}

// Zero stands for no frame yet and is never fresh. An age of exactly kSideCamLiveWindowMs still
// counts.
bool fresh(std::uint64_t now, std::uint64_t at) {
  return at != 0 && ms_since(now, at) <= kSideCamLiveWindowMs;
}

}  // namespace

// An empty probe brings back the real hardware probe.
void set_native_camera_probe_for_test(NativeCameraProbe probe) {
  std::lock_guard lock(probe_override_mutex);
  probe_override = std::move(probe);
}

namespace {

// With the probe gate held.
void refresh_holding_gate(AppState& state, bool force) {
  auto& last = *state.last_native_camera_refresh_ms;
  const std::uint64_t now = state.phone_bridge->now_ms();
  const std::uint64_t before = last.load();
  // Zero means no refresh has finished yet, so the first call probes even without force.
  if (!force && before != 0 && ms_since(now, before) <= kNativeProbeIntervalMs) return;
  std::optional<std::vector<sorvik_apple_vision::NativeCameraHardwareInfo>> listing;
  try {
    // On an error result the listing stays empty, just as after an exception, and the profiler is
    // still called with it.
    if (auto probed = run_probe()) listing = std::move(*probed);
  } catch (const std::exception&) {
    // A probe that fails as a whole counts as one that found no helper.
  }
  if (state.device_profiler)
    (void)state.device_profiler->refresh_native_cameras_with_probe(listing);
  // The clock is read again so the interval runs from the end of the probe. A failed probe is
  // stamped too, which keeps unforced callers from retrying at once.
  last.store(state.phone_bridge->now_ms());
}

}  // namespace

void refresh_native_cameras_serialized(AppState& state, bool force) {
  // Taken before the time is read, so callers queued behind a probe find
  // it fresh and skip.
  Gate::Hold hold = state.camera_probe_gate->enter();
  refresh_holding_gate(state, force);
}

void refresh_native_cameras_bounded(AppState& state, std::chrono::milliseconds fresh_for,
                                    std::chrono::milliseconds max_wait) {
  auto& last = *state.last_native_camera_refresh_ms;
  // Also the value the wait below compares against: a change means that a refresh has finished
  // since this call began.
  const std::uint64_t before = last.load();
  if (before != 0 && ms_since(state.phone_bridge->now_ms(), before) <=
                         static_cast<std::uint64_t>(fresh_for.count()))
    return;
  // One probe job queued at a time, so waiting readers never pile jobs up
  // behind a stuck helper; the job takes the gate only when it runs, so
  // the gate is never held by a job still waiting in the queue.
  if (!state.background) return;
  bool idle = false;
  // Only the caller that flips the flag posts a job; the others go straight to the wait and watch
  // for its result.
  if (state.camera_probe_queued.compare_exchange_strong(idle, true)) {
    const bool posted = state.background->post([&state] {
      // Cleared when the job starts rather than when it ends, so one more job can be queued while
      // this one probes.
      state.camera_probe_queued.store(false);
      refresh_native_cameras_serialized(state, false);
    });
    if (!posted) {
      // A full queue starts nothing worth waiting for.
      state.camera_probe_queued.store(false);
      return;
    }
  }
  // Running out of time is not reported; the caller goes on with whatever records there are.
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (last.load() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Json build_live_camera_status(AppState& state, bool force) {
  refresh_native_cameras_serialized(state, force);
  return live_camera_status_from_records(state);
}

// Runs no probe itself, so the camera count is as old as the last refresh.
Json live_camera_status_from_records(AppState& state) {
  PhoneBridgeHub& hub = *state.phone_bridge;
  const auto pairing = hub.pairing_status();
  const std::string active_room = pairing ? pairing->room : "none";
  const auto [phone_connected, label] = live_phone_bridge_presence(state);
  std::optional<std::string_view> label_view;
  // The view points into label, which has to outlive the summary call at the end.
  if (label) label_view = *label;
  std::size_t n = 0;
  // Without a profiler n stays 0, and then none of the sources below can count as live.
  if (state.device_profiler) {
    state.device_profiler->set_phone_bridge_presence(phone_connected, label_view);
    n = state.device_profiler->with_inner(
        [](DeviceProfilerInner& inner) { return inner.count_connected_non_phone_cameras(); });
  }

  const std::uint64_t now = hub.now_ms();
  std::string source;
  std::uint64_t best_at = 0;
  state.side_cam_cache->for_each_entry(
      [&](const std::string& room, const SideCamRuntimeCache& entry) {
        const std::uint64_t at = entry.last_frame_at_ms;
        // The newest fresh frame wins, and on equal times the entry visited first keeps its place.
        if (!fresh(now, at) || at <= best_at) return;
        // The reserved USB room needs two connected cameras, other rooms a connected phone and at
        // least one. A frame that fails this is passed over however new it is, leaving room for an
        // older one that qualifies.
        if (is_reserved_usb_cam_room(room)) {
          if (n < 2) return;
          source = "usb_cam2";
        } else {
          if (!phone_connected || n < 1) return;
          source = room == "desk-main" ? "desk-main" : "phone_bridge";
        }
        best_at = at;
      });
  bool live = best_at != 0;
  if (!live) {
    // Reached only when no cache entry qualified. Here order decides rather than age: a fresh USB
    // frame is taken even if the phone's is newer.
    if (auto usb = hub.latest_frame_jpeg("usb_cam2"); n >= 2 && usb && fresh(now, usb->first)) {
      live = true;
      source = "usb_cam2";
    } else if (auto phone = pairing && phone_connected && n >= 1
                                ? hub.latest_frame_jpeg(pairing->room)
                                : std::nullopt;
               phone && fresh(now, phone->first)) {
      live = true;
      source = "desk-main";
    } else {
      source.clear();
    }
  }
  Json summary = state.device_profiler ? state.device_profiler->live_camera_presence_summary(
                                             phone_connected, label_view, live, source)
                                       : Json::object();
  summary["activeRoom"] = active_room;
  summary["pairingOpen"] = hub.pairing_status().has_value();
  return summary;
}

HttpResponse api_cameras_live_status(AppState& state, const HttpRequest& request) {
  auto query = read_query<CamerasLiveStatusQuery>(request);
  if (!query) return query_rejection(query.error());
  const std::string_view refresh = query->refresh ? trim_unicode(*query->refresh) : "";
  // Only "1" or "true" in any letter case forces a probe; other values, such as "yes", leave the
  // probe interval in effect.
  const bool force = refresh == "1" || iequals_ascii(refresh, "true");
  return json_response(200, build_live_camera_status(state, force));
}

}  // namespace sorvik::lab
