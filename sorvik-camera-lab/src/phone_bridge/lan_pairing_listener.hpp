#pragma once
// The pairing listener: HTTPS and secure WebSocket on all interfaces at the
// pairing port while a pairing window is open, serving the phone's subset of
// the routes behind the pairing-token guard; the loopback server's redirect
// of LAN page requests to it; and the periodic refresh that stops it once the
// window has ended and keeps its leaf matching the LAN addresses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/http_types.hpp"
#include "server/periodic_tasks.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct AppState;
class TlsServerConfig;
struct LanListener;

// At most this many phone and page connections at once on the listener.
inline constexpr std::size_t kPairingListenerMaxConnections = 64;

// The running listener, if any. Both fields are set and cleared together;
// `generation` tells a serve task's own entries from a newer listener's.
class LanBridgeController {
 public:
  LanBridgeController() = default;
  LanBridgeController(const LanBridgeController&) = delete;
  LanBridgeController& operator=(const LanBridgeController&) = delete;
  // Stops a listener still running, so no handler outlives the state.
  ~LanBridgeController();

  // Held by a start's bind and by a stop until its port is closed, so a start
  // never finds the port still taken by the listener being stopped. Taken before `mutex`.
  std::mutex start_stop_mutex;
  std::mutex mutex;
  std::shared_ptr<LanListener> server_handle;
  std::shared_ptr<TlsServerConfig> tls_config;
  std::uint64_t generation = 0;
  // Address the listener binds; "0.0.0.0" in the engine. Set from code only (tests).
  std::string bind_address = "0.0.0.0";
  // Endpoint discovery for the start and the refresh; empty: the machine's.
  // Set from code only (tests).
  std::function<std::vector<LanEndpoint>(std::uint16_t port)> discover;
  // From accepting a connection to its first request head; empty: the
  // server's. Set from code only (tests, to tell it from the handshake's).
  std::optional<std::chrono::seconds> first_request_timeout;
};

// Starts the listener unless one runs. The error carries its context.
Status ensure_lan_pairing_listener_started(AppState& state);
// Stops the advertisement and the listener; true when a listener was running.
bool shutdown_lan_pairing_listener(AppState& state);
bool lan_pairing_listener_running(AppState& state);

// The token guard's refusal of a request (403 with the window closed, 401
// without the window's token and room); none for a request it passes, whose
// `pairing_room` it sets to the room of the session it checked the token
// against. The session is read once, so the check and the room agree.
std::optional<HttpResponse> lan_pair_token_auth_middleware(AppState& state, HttpRequest& request);
// The pairing cookie on the phone page's reply when its token came in the query.
void add_pairing_cookie(const HttpRequest& request, HttpResponse& reply);

// The loopback server's 307 to the listener for a page requested under a
// LAN Host; none to pass the request on.
std::optional<HttpResponse> redirect_lan_http_pages_to_https(AppState& state,
                                                             const HttpRequest& request);

// One pass of the periodic refresh.
void refresh_lan_pairing_listener(AppState& state);
PeriodicTaskSpec phone_endpoint_refresh_task(std::shared_ptr<AppState> state);

}  // namespace sorvik::lab
