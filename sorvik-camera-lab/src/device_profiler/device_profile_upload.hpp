#pragma once
// The device profiler's background work: the first native camera probe at
// start-up, and the device heartbeat posted to the Derad Oro every 900 s.

#include <chrono>
#include <memory>

#include "server/periodic_tasks.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr const char* kDeviceHeartbeatPath = "/api/v1/beta/devices/heartbeat";
inline constexpr std::chrono::seconds kDeviceHeartbeatTimeout{30};

// One heartbeat: nothing unless cloud sync is on, offline is not simulated
// and the base address (https) and the ingest key are set; then a native
// refresh, the phone's presence and one POST through the pinned public-only
// client. Its outcome changes nothing.
void run_device_profile_upload_cycle(AppState& state);

PeriodicTaskSpec device_profile_upload_task(std::shared_ptr<AppState> state);

// The first native camera listing, behind the camera probe gate and the
// helper's time limit, so a slow helper never holds up the bind. A request
// that reaches the gate first probes in its place.
PeriodicTaskSpec first_native_camera_probe_task(std::shared_ptr<AppState> state);

}  // namespace sorvik::lab
