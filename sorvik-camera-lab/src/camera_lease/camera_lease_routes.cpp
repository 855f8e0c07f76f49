/*
 * Connects the HTTP handlers to the lease hub held in AppState. Claim, heartbeat and release share
 * one template that decodes the typed body, runs the hub call and wraps the result, while status
 * needs no body and returns the hub's snapshot directly. The hub does its own locking, so the
 * handlers take none.
 */
#include "camera_lease/camera_lease_routes.hpp"

#include "camera_lease/camera_lease_hub.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"

namespace sorvik::lab {
namespace {

// An error result carries only a message, so the 400 body is built here; a refusal arrives as an
// ordinary value and passes through unchanged.
HttpResponse lease_reply(const Result<Json>& reply) {
  if (!reply) return json_response(400, Json{{"error", reply.error().message()}, {"ok", false}});
  return json_response(200, *reply);
}

template <typename Request, typename Operation>
HttpResponse decode_and_run(const HttpRequest& request, Operation operation) {
  auto body = decode_json_body<Request>(request);
  // A body that does not decode is answered with the decoder's own response, and the hub is not
  // called.
  if (!body) return std::move(body.error());
  return lease_reply(operation(*body));
}

}  // namespace

HttpResponse api_cameras_lease_status(AppState& state, const HttpRequest&) {
  return json_response(200, state.camera_lease->status_snapshot());
}

HttpResponse api_cameras_lease_claim(AppState& state, const HttpRequest& request) {
  return decode_and_run<ClaimCameraLeaseRequest>(request, [&](const ClaimCameraLeaseRequest& body) {
    return state.camera_lease->claim(body);
  });
}

HttpResponse api_cameras_lease_heartbeat(AppState& state, const HttpRequest& request) {
  return decode_and_run<HeartbeatCameraLeaseRequest>(
      request,
      [&](const HeartbeatCameraLeaseRequest& body) { return state.camera_lease->heartbeat(body); });
}

HttpResponse api_cameras_lease_release(AppState& state, const HttpRequest& request) {
  return decode_and_run<ReleaseCameraLeaseRequest>(
      request,
      [&](const ReleaseCameraLeaseRequest& body) { return state.camera_lease->release(body); });
}

}  // namespace sorvik::lab
