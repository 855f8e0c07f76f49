#pragma once
// What the two LAN fleet listeners serve: the access guard every request
// meets first, the HTTPS application (the whole router behind the guard)
// and the plain-HTTP collector router with its page redirects.
//
// The guard admits a private-network peer only to routes flagged lan_fleet
// in the route table, judged on the entry the raw path matches, so unknown
// paths and every later route stay loopback-only.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "offline_sync/offline_sync_flush.hpp"  // kFleetTokenHeader
#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;
struct RouteSpec;
class HttpService;

inline constexpr std::string_view kLanFleetConfigPath = "/api/sorvik/lan-fleet/config";

enum class LanPeerClass { loopback, private_network, other };

// 127.0.0.0/8 and ::1 are loopback; the private IPv4 ranges, CGNAT,
// link-local and the private IPv6 forms are the private network.
LanPeerClass classify_lan_fleet_peer(const std::optional<PeerAddress>& peer);

// The guard's refusal, or none to pass the request on. `route` is the entry
// the request's raw path matches in the listener's router (null: none).
std::optional<HttpResponse> lan_fleet_access_guard(AppState& state, const HttpRequest& request,
                                                   const RouteSpec* route);

// GET of a page on the collector: 307 to the same page on the HTTPS listener.
HttpResponse lan_fleet_http_redirect_to_https(AppState& state, const HttpRequest& request);

// The collector's routes: four redirected pages and the core router's own
// entries for the certificate, the fleet routes and two diagnostics.
std::span<const RouteSpec> lan_fleet_collector_route_table();

// The core router with the guard outside it. `peer_ip`, when set, replaces
// every request's peer address (tests).
std::shared_ptr<const HttpService> build_lan_fleet_https_app(
    std::shared_ptr<AppState> state, std::optional<std::string> peer_ip = std::nullopt);

// The collector table inside its body limits, the guard and then the CORS allowlist.
std::shared_ptr<const HttpService> build_lan_fleet_http_collector_router(
    std::shared_ptr<AppState> state, std::optional<std::string> peer_ip = std::nullopt);

}  // namespace sorvik::lab
