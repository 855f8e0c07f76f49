/*
 * Handles the desktop hub's mode and telemetry requests. Each handler that takes a body reads it,
 * checks its shape, settles every value and only then touches the hub, so a rejected request
 * leaves the state as it was. Telemetry travels in two stages: single events are recorded through
 * the hub, and a flush takes the outbox as one batch and delivers it to the configured endpoint.
 * From the moment the outbox is taken, the flush must end either in restoring the events or in
 * recording success. Batches that arrive at the ingest route and batches flushed to this same
 * engine share one journaling function.
 */
#include "desktop_hub/desktop_routes.hpp"

#include <cstdio>

#include "build_info.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "http/plain_http_client.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_post.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Passed with the same disk-write bucket by the event and ingest routes, so both draw on one
// allowance.
constexpr std::size_t kTelemetryWriteMax = 120;
constexpr const char* kTelemetryRateLimited =
    "Telemetry write rate limit exceeded. Wait briefly and retry.";
// The general client's time limit.
constexpr std::chrono::seconds kFlushTimeout{30};

constexpr const char* kTelemetryStoreFailed = "telemetry_store_failed";

// Answers an unsupported value with HTTP 200 and ok false, so a client has to read `ok` and not
// just the status. A field of the wrong JSON type goes through json_shape_rejection instead.
HttpResponse refusal(std::string_view message) {
  return json_response(200, Json{{"error", message}, {"ok", false}});
}

HttpResponse modes_reply(const DesktopModes& m) {
  return json_response(200, Json{{"activeCameraMode", m.active_camera_mode},
                                 {"experienceMode", m.experience_mode},
                                 {"eyesFreeMode", m.eyes_free_mode},
                                 {"ok", true}});
}

// Spells out the values that valid_camera_mode accepts; a new mode has to be added in both places.
constexpr const char* kCameraRefusal = "Invalid activeCameraMode. Expected '1-cam' or '2-cam-3d'.";
constexpr const char* kExperienceRefusal =
    "Invalid experienceMode. Expected 'learner' or 'tester'.";

// Trims the text but keeps its case: " 2-cam-3d " becomes "2-cam-3d", while "1-CAM" gives nullopt.
// The caller turns nullopt into a refusal.
std::optional<std::string> valid_camera_mode(const std::string& raw) {
  std::string mode(trim_unicode(raw));
  if (mode == "1-cam" || mode == "2-cam-3d") return mode;
  return std::nullopt;
}

// Common outcome of the three delivery ways of a flush. A result of this type only means that a
// reply came back; the flush still has to judge `status`.
struct SendResult {
  std::uint16_t status = 0;
  std::optional<std::string> body;  // set when the body was read
};

// Picks the transport from the endpoint's prefix. A failed Result means no reply was obtained,
// whereas an HTTP error status comes back as a normal SendResult.
Result<SendResult> send_batch(const DesktopHub& hub, const std::string& endpoint,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::string body) {
  const std::string self = hub.loopback_url("");
  // The added slash makes the match end at the port. If `self` ended in ":80", a bare prefix test
  // would also take an address on ":8080" for this engine.
  if (endpoint.starts_with(self + "/")) {
    http::PlainHttpRequest request;
    request.method = "POST";
    request.host = "127.0.0.1";
    request.port = hub.http_port();
    request.address = http::IpAddress::v4(127, 0, 0, 1);
    // Cutting off `self` leaves the path with its leading slash, since the test above required
    // that slash right after the prefix.
    request.target = endpoint.substr(self.size());
    headers.emplace_back("Content-Type", "application/json");
    request.headers = std::move(headers);
    request.body = std::move(body);
    // The deadline is a fixed point on the steady clock, so it is computed here, just before the
    // exchange, and wall clock changes don't move it.
    request.deadline = std::chrono::steady_clock::now() + kFlushTimeout;
    auto reply = http::plain_http_exchange(request);
    if (!reply) return fail(reply.error().detail);
    return SendResult{reply->status, std::move(reply->body)};
  }
  if (endpoint.starts_with("https://")) {
    auto reply =
        post_json_to_public_https(endpoint, std::move(headers), std::move(body), kFlushTimeout);
    if (!reply) return fail(std::move(reply.error()));
    // The body stays unset unless it was really read. The flush then makes up a receipt from the
    // status instead of treating unread content as an empty reply.
    SendResult out{reply->status, std::nullopt};
    if (reply->body_read) out.body = std::move(reply->body);
    return out;
  }
  // Plain http to other hosts ends here, because only this engine's own base address may be
  // reached without https.
  return fail("the endpoint is neither a path on this engine nor a public https address");
}

}  // namespace

HttpResponse api_desktop_mode(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  // The error held by read_json_body is already a complete response, so it is passed on unchanged.
  if (!body) return std::move(body.error());
  if (!body->is_object()) return json_shape_rejection("expected a JSON object");
  // Two layers are at work: the Result fails when the field has the wrong shape, and the optional
  // inside it is empty when the request gave no value.
  auto eyes = optional_bool_field(*body, {"eyesFreeMode"});
  if (!eyes) return json_shape_rejection(eyes.error().message());
  auto camera = optional_text_field(*body, {"activeCameraMode", "cameraMode"});
  if (!camera) return json_shape_rejection(camera.error().message());
  std::optional<std::string> camera_mode;
  // Tests the inner optional, not the Result. Returning on a bad mode before apply_modes also
  // holds back a valid eyesFreeMode sent in the same body.
  if (*camera) {
    camera_mode = valid_camera_mode(**camera);
    if (!camera_mode) return refusal(kCameraRefusal);
  }
  // This route never sets the experience mode, hence the nullopt. The reply is built from what
  // apply_modes returns, not from the request.
  return modes_reply(state.desktop->apply_modes(camera_mode, std::nullopt, *eyes));
}

HttpResponse api_desktop_state(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  if (!body->is_object()) return json_shape_rejection("expected a JSON object");
  auto experience = optional_text_field(*body, {"experienceMode", "viewMode"});
  if (!experience) return json_shape_rejection(experience.error().message());
  auto eyes = optional_bool_field(*body, {"eyesFreeMode"});
  if (!eyes) return json_shape_rejection(eyes.error().message());
  auto camera = optional_text_field(*body, {"activeCameraMode", "cameraMode"});
  if (!camera) return json_shape_rejection(camera.error().message());
  std::optional<std::string> experience_mode;
  if (*experience) {
    // Unlike the camera mode, this value is lowercased after trimming, so " Tester " is accepted
    // as "tester".
    experience_mode = to_ascii_lower(trim_unicode(**experience));
    if (*experience_mode != "learner" && *experience_mode != "tester")
      return refusal(kExperienceRefusal);
  }
  // Both modes are settled before the single apply_modes call, so a good experienceMode isn't
  // applied when the camera mode beside it is refused.
  std::optional<std::string> camera_mode;
  if (*camera) {
    camera_mode = valid_camera_mode(**camera);
    if (!camera_mode) return refusal(kCameraRefusal);
  }
  return modes_reply(state.desktop->apply_modes(camera_mode, experience_mode, *eyes));
}

HttpResponse api_desktop_telemetry_event(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  auto event = parse_telemetry_event_request(*body);
  if (!event) return json_shape_rejection(event.error().message());
  // Comes after parsing, so a malformed event is rejected without being counted against the write
  // limit.
  if (!state.rate_limiter->check(kDiskWriteBucket, kTelemetryWriteMax))
    return api_error(429, "rate_limited", kTelemetryRateLimited);
  // A storage failure is answered with 500 rather than a 200 refusal, as the request itself was in
  // order.
  auto recorded = state.desktop->record_telemetry_event(std::move(*event));
  if (!recorded)
    return api_error(500, kTelemetryStoreFailed,
                     "Telemetry event was not stored: " + recorded.error().chain());
  return json_response(200, std::move(*recorded));
}

HttpResponse api_desktop_telemetry_mode(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  if (!body->is_object()) return json_shape_rejection("expected a JSON object");
  auto privacy = optional_text_field(*body, {"privacyMode"});
  if (!privacy) return json_shape_rejection(privacy.error().message());
  auto endpoint = optional_text_field(*body, {"remoteEndpoint"});
  if (!endpoint) return json_shape_rejection(endpoint.error().message());

  // Both values are checked before either is applied, so a refusal changes nothing.
  std::optional<std::string> new_mode;
  if (*privacy) {
    std::string mode(trim_unicode(**privacy));
    // Blank text counts as not sent: "  " trims to nothing and leaves new_mode empty instead of
    // being refused.
    if (!mode.empty()) {
      if (mode != kPrivacyLearnerZeroPii && mode != kPrivacyFounderQaLab)
        return refusal("Invalid privacyMode. Expected 'learner_zero_pii' or 'founder_qa_lab'.");
      new_mode = std::move(mode);
    }
  }
  std::optional<std::string> new_endpoint;
  if (*endpoint) {
    // The view points into the string held by `endpoint`, which lives until the handler returns,
    // so it stays valid through the validation below.
    std::string_view text = trim_unicode(**endpoint);
    if (!text.empty()) {
      // Keeps the validator's result rather than the raw text. The port is handed over because the
      // endpoint may be given as a path on this engine.
      new_endpoint = validate_telemetry_endpoint(text, state.desktop->http_port());
      if (!new_endpoint)
        return refusal(
            "Invalid remoteEndpoint. Use a path on this engine starting with / or a public "
            "https:// address.");
    }
  }
  auto settings = state.desktop->apply_telemetry_settings(new_mode, new_endpoint);
  // outboxCount and pendingOutboxCount carry the same number under two keys.
  return json_response(200, Json{{"ok", true},
                                 {"outboxCount", settings.outbox_count},
                                 {"pendingOutboxCount", settings.outbox_count},
                                 {"privacyMode", settings.privacy_mode},
                                 {"remoteEndpoint", settings.remote_endpoint}});
}

Json telemetry_flush_receipt(std::uint16_t status, const std::string* body,
                             std::size_t event_count) {
  // Any body that parses is returned as the receipt, whatever its shape. With no body, status 204
  // and 3 events, the result is acceptedCount 3, ok true, status 204.
  if (body != nullptr)
    if (auto parsed = parse_json_strict(*body)) return std::move(*parsed);
  return Json{{"acceptedCount", event_count}, {"ok", true}, {"status", status}};
}

namespace {
// Declared ahead because the flush handler below calls it before its definition in the reopened
// unnamed namespace.
Result<Json> ingest_telemetry_batch(AppState& state, Json batch);
}  // namespace

// Takes the outbox, builds one payload, delivers it and settles the result. Delivery failures are
// answered with HTTP 200 and ok false, after the events went back to the hub.
HttpResponse api_desktop_telemetry_flush(AppState& state, const HttpRequest&) {
  DesktopHub& hub = *state.desktop;
  TelemetryFlushBatch batch = hub.take_outbox_for_flush();
  const std::size_t n = batch.events.size();
  // An empty outbox is a success with flushed false; returning here avoids sending an empty batch
  // or recording a flush.
  if (n == 0)
    return json_response(200, Json{{"endpoint", batch.endpoint},
                                   {"eventCount", 0},
                                   {"flushed", false},
                                   {"flushedCount", 0},
                                   {"message", "Telemetry outbox is empty."},
                                   {"ok", true},
                                   {"payloadBytes", 0}});

  const std::string install_id =
      state.device_profiler ? state.device_profiler->host_device().install_id : "";
  Json events = Json::array();
  // Copies the events instead of moving them, because `failed` needs the originals in batch.events
  // to restore them.
  for (const Json& event : batch.events) events.push_back(event);
  const Json payload{{"buildVersion", kBuildVersion},
                     {"events", std::move(events)},
                     {"installId", install_id},
                     {"privacyMode", batch.privacy_mode},
                     {"sentAtMs", now_unix_ms_or_zero()}};
  std::string text = dump_json(payload);
  // Measured now because send_batch later moves `text` away. The in-process path reports the same
  // size although it never sends the text.
  const std::size_t payload_bytes = text.size();

  std::vector<std::pair<std::string, std::string>> headers;
  if (state.cloud_beta) {
    const CloudBetaConfig config = state.cloud_beta->get();
    // The key is attached only if this check approves the endpoint against the configured cloud
    // address, so it doesn't travel to every endpoint a user may set.
    if (should_send_beta_key(batch.endpoint, config.cloud_base_url, config.beta_ingest_key))
      headers.emplace_back(kBetaKeyHeader, config.beta_ingest_key);
  }

  // Moves batch.events out, so it may run only once per flush; each call below returns at once.
  // The batch's endpoint is left intact for the reply.
  auto failed = [&](std::string error) {
    hub.restore_outbox_on_error(std::move(batch.events));
    return json_response(200, Json{{"endpoint", batch.endpoint},
                                   {"error", std::move(error)},
                                   {"flushed", false},
                                   {"flushedCount", 0},
                                   {"ok", false},
                                   {"payloadBytes", payload_bytes},
                                   {"restoredCount", n}});
  };
  // The default target is this engine's own ingest route: hand the batch over
  // in process, so the write rate limit (kept for outside posts) and the
  // request body limit do not refuse events that were already admitted.
  Result<SendResult> sent = SendResult{};
  // Only the exact ingest address takes this path. Another path on this engine goes through
  // send_batch as a real loopback request.
  if (batch.endpoint == hub.loopback_url(kTelemetryIngestPath)) {
    // `payload` is const, so the function receives a copy that it can move into the journal.
    auto receipt = ingest_telemetry_batch(state, payload);
    if (receipt)
      sent = SendResult{200, dump_json(*receipt)};
    else
      sent = fail(receipt.error().chain());
  } else {
    sent = send_batch(hub, batch.endpoint, std::move(headers), std::move(text));
  }
  if (!sent) return failed("Failed to flush telemetry batch: " + sent.error().message());
  // Only 200 to 299 count as delivered; a redirect such as 302 restores the events just like a
  // 500.
  if (sent->status < 200 || sent->status > 299)
    return failed("Remote telemetry ingest returned HTTP " + std::to_string(sent->status) + ".");

  Json receipt = telemetry_flush_receipt(sent->status, sent->body ? &*sent->body : nullptr, n);
  // Must run before the receipt is moved into the reply, and only on this path, where the events
  // are not restored.
  hub.record_flush_success(receipt);
  return json_response(200, Json{{"endpoint", batch.endpoint},
                                 {"eventCount", n},
                                 {"flushed", true},
                                 {"flushedCount", n},
                                 {"ok", true},
                                 {"payloadBytes", payload_bytes},
                                 {"receipt", std::move(receipt)}});
}

namespace {

// Journals one ingested batch, queues its outbox envelope and answers the
// receipt. The journal line is what makes the batch stored: when it cannot be
// written nothing is queued and the batch is refused; once it is written the
// batch is acknowledged even if the envelope fails, as a retry would journal
// it twice.
Result<Json> ingest_telemetry_batch(AppState& state, Json batch) {
  // Points into `batch`, so all reads through it have to come before the batch is moved into the
  // journal line.
  const Json* body = &batch;
  const std::uint64_t now = now_unix_ms_or_zero();
  const std::uint64_t sequence = next_telemetry_sequence();
  std::size_t accepted = 0;
  std::string privacy_mode = kPrivacyLearnerZeroPii;
  // A batch that is not an object is still journaled, with 0 accepted events and the default
  // privacy mode. An `events` member that is not an array also counts as 0.
  if (body->is_object()) {
    if (const Json* events = json_member(*body, "events"); events != nullptr && events->is_array())
      accepted = events->size();
    if (auto mode = json_string(*body, "privacyMode")) privacy_mode = *mode;
  }
  // The id joins time and sequence, as in "rcpt_1700000000000_7", so it doesn't rest on the
  // millisecond alone. The receipt is copied into the journal line and returned to the caller.
  Json receipt{{"acceptedCount", accepted},
               {"ingestedAtMs", now},
               {"ok", true},
               {"privacyMode", privacy_mode},
               {"receiptId", "rcpt_" + std::to_string(now) + "_" + std::to_string(sequence)}};
  SORVIK_TRY_STATUS(with_context(
      DesktopHub::append_jsonl(state.desktop->telemetry_ingested_journal_path(),
                               Json{{"batch", std::move(batch)}, {"receipt", receipt}}),
      "journal telemetry batch"));
  // The handler already runs on the blocking pool; the envelope is queued
  // before the reply so a flush that reports success has left its trace.
  if (state.offline_sync) {
    auto queued = state.offline_sync->enqueue(
        "machine_health_snapshot", std::nullopt,
        "Desktop telemetry batch (" + std::to_string(accepted) + " event(s))",
        Json{{"acceptedCount", accepted}, {"source", "desktop_telemetry_ingest"}});
    if (!queued)
      std::fprintf(stderr, "warning: telemetry batch %s journaled but not queued for upload: %s\n",
                   receipt["receiptId"].get<std::string>().c_str(), queued.error().chain().c_str());
  }
  return receipt;
}

}  // namespace

HttpResponse api_desktop_telemetry_ingest(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  // Checked here and not in ingest_telemetry_batch, so that a flush handing over its batch in
  // process skips the limit.
  if (!state.rate_limiter->check(kDiskWriteBucket, kTelemetryWriteMax))
    return api_error(429, "rate_limited", kTelemetryRateLimited);
  auto receipt = ingest_telemetry_batch(state, std::move(*body));
  if (!receipt)
    return api_error(500, kTelemetryStoreFailed,
                     "Telemetry batch was not stored: " + receipt.error().chain());
  return json_response(200, std::move(*receipt));
}

HttpResponse api_desktop_telemetry_summary(AppState& state, const HttpRequest&) {
  return json_response(200, state.desktop->telemetry_summary());
}

}  // namespace sorvik::lab
