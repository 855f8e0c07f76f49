#pragma once
// The desk's pairing controls (open, QR, close, status) and the companion
// contract. The controls serve loopback peers under a loopback Host only.

#include <optional>

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// Loopback peer, loopback Host and, when present, loopback Origin.
std::optional<HttpResponse> pairing_control_guard(const HttpRequest& head);
// The same, and a request a browser made from the desk page itself: the QR
// route opens a window with a plain GET, which any page could send.
std::optional<HttpResponse> pairing_qr_guard(const HttpRequest& head);

HttpResponse api_phone_pair_open(AppState& state, const HttpRequest& request);
HttpResponse api_phone_qr(AppState& state, const HttpRequest& request);
HttpResponse api_phone_pair_close(AppState& state, const HttpRequest& request);
HttpResponse api_phone_pair_status(AppState& state, const HttpRequest& request);
HttpResponse api_phone_companion_contract(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
