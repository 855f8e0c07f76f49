#include "auth_hub/auth_routes.hpp"

#include "auth_hub/desktop_auth_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"

namespace sorvik::lab {
namespace {

HttpResponse status_reply(const AuthStatusPayload& payload) {
  return with_no_store(json_response(200, OrderedJson(payload)));
}

HttpResponse render(const AuthStatusResult& result) {
  return result ? status_reply(*result) : auth_http_error_response(result.error());
}

bool simulate_offline(const AppState& state) {
  return state.offline_sync && state.offline_sync->config().simulate_offline;
}

// Body refusals come first, then the guard, then the operation.
template <typename Body, typename Operation>
HttpResponse guarded(AppState& state, const HttpRequest& request, Operation operation) {
  auto body = decode_json_body<Body>(request);
  if (!body) return std::move(body.error());
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  return render(operation(*state.auth, *body, simulate_offline(state), state.cloud_transport));
}

}  // namespace

HttpResponse api_auth_status(AppState& state, const HttpRequest& request) {
  if (!is_loopback_peer(request.peer))
    return with_no_store(api_error(403, "loopback_admin_only",
                                   "Account auth status is restricted to local loopback."));
  return status_reply(state.auth->status());
}

HttpResponse api_auth_register(AppState& state, const HttpRequest& request) {
  return guarded<AuthRegisterRequest>(state, request,
                                      [](DesktopAuthHub& hub, const AuthRegisterRequest& body,
                                         bool offline, const CloudTransport& transport) {
                                        return hub.register_account(body, offline, transport);
                                      });
}

HttpResponse api_auth_login(AppState& state, const HttpRequest& request) {
  return guarded<AuthLoginRequest>(
      state, request,
      [](DesktopAuthHub& hub, const AuthLoginRequest& body, bool offline,
         const CloudTransport& transport) { return hub.login(body, offline, transport); });
}

HttpResponse api_auth_logout(AppState& state, const HttpRequest& request) {
  // Without a Content-Type there is no body: this device only.
  AuthLogoutRequest body;
  if (request.headers.get("content-type")) {
    auto decoded = decode_json_body<AuthLogoutRequest>(request);
    if (!decoded) return std::move(decoded.error());
    body = *decoded;
  }
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  return render(
      state.auth->logout(body.all_devices, simulate_offline(state), state.cloud_transport));
}

}  // namespace sorvik::lab
