#include "kv_web_client/kv_web_client_routes.hpp"

#include "kv_web_client/kv_web_client_hub.hpp"
#include "server/app_state.hpp"
#include "server/responses.hpp"

namespace sorvik::lab {

HttpResponse api_desktop_kv_web_pkce_start(AppState& state, const HttpRequest&) {
  auto started = state.kv_web->start_pkce();
  if (!started) return api_error(500, "pkce_start_failed", started.error().message());
  return json_response(200, OrderedJson(*started));
}

HttpResponse api_desktop_kv_web_contract_status(AppState& state, const HttpRequest&) {
  return json_response(200, state.kv_web->contract_status());
}

}  // namespace sorvik::lab
