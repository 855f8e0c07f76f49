#pragma once
// Start and stop of the two LAN fleet listeners: the guarded HTTPS listener
// serving the whole router to the private network, and the plain-HTTP
// collector. Both are bound on every IPv4 interface, or neither is.

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct AppState;

// Takes lan_listener_gate for the start below.
Status ensure_lan_fleet_listeners_started(AppState& state);
// With the gate held: starts the pair when LAN test mode is on and the pair
// is not already running. The error's outer message names the failed step.
Status ensure_lan_fleet_listeners_started_locked(AppState& state);
// With the gate held: stops whatever runs; a serve task that does not end
// within the stop wait is left to end on its own.
void shutdown_lan_fleet_listeners_locked(AppState& state);

}  // namespace sorvik::lab
