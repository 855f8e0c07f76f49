/*
 * Sends pending samples to the cloud hub in batches and condenses the result into one JSON answer.
 * The flush loop asks the sync policy, takes a batch from the flywheel hub, posts it and applies
 * the reply to the hub's queue; the apply functions return whether another batch may follow.
 * HitlCloudFlushSummary carries counts, the last error and the stop reason through the loop, and
 * together with a snapshot taken afterwards it decides the outcome. The policy is asked again at
 * several points, because settings can change while a flush runs.
 */
#include "hitl_flywheel/hitl_cloud_flush.hpp"

#include <chrono>
#include <initializer_list>

#include "device_profiler/device_profiler_hub.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "http/https_client.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/gate.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

using Kind = CloudHubPostResult::Kind;
using Decision = HitlSyncFlushPolicyDecision;

constexpr const char* kRetryableMessage =
    "Derad Oro reported temporary storage failure; keeping samples queued for retry";
// Fallback for a 503 reply without usable error text, and last resort of the final answer when an
// error was flagged but no text is at hand.
constexpr const char* kHttp503Message = "Derad Oro returned HTTP 503 (retryable storage failure)";
constexpr const char* kUnconfiguredMessage = "Davod Ized Odi URL or ingest key is not configured.";
constexpr const char* kCloudDisabledMessage =
    "Derad Oro sync is disabled in desktop offline-sync settings.";

std::string rejected_batch(std::uint16_t status) {
  return "Davod Ized Odi rejected batch (HTTP " + std::to_string(status) + ")";
}

// Status 0 stands for an exchange that gave no HTTP status to report.
CloudHubPostResult transport(std::string message) {
  return {Kind::transport, 0, {}, std::move(message), {}};
}
CloudHubPostResult http_error(std::string message, std::uint16_t status) {
  return {Kind::http_error, status, {}, std::move(message), {}};
}
// An empty check means there is no policy to ask. The result is set just when the caller has to
// stop, so callers can return it as it is.
std::optional<CloudHubPostResult> blocked_by(const HitlDispatchCheck& check) {
  if (!check) return std::nullopt;
  auto refusal = check();
  if (!refusal) return std::nullopt;
  return CloudHubPostResult{
      Kind::blocked, 0, {}, std::move(refusal->message), std::move(refusal->reason_code)};
}

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The path is appended to the base URL's prefix, so it must start with a slash and hold no query,
// fragment, backslash, space or control byte: "/a?b=1" fails at the question mark. The ".." test
// is a plain substring search, so "/a..b" is refused as well.
bool is_valid_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos) return false;
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up would compare as negative; the cast makes them fall
    // under the upper bound test.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

// Header values go on the wire as they are: refuse anything but visible ASCII.
bool is_header_safe(std::string_view value) {
  // An empty value passes; the caller leaves the header out in that case. A space (0x20) fails, a
  // tilde (0x7E) passes.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  return true;
}

// Text for a failure that escaped a hub call, as distinct from an error the hub returned; `what`
// names the queue step.
std::string task_failure(std::string_view what, const std::string& text) {
  return "HITL queue " + std::string(what) + " task error: " + text;
}

// The queue's record of a failed exchange; a failed write is added to the text.
void record_error(HitlFlywheelHub& hub, const std::string& message, std::uint64_t sent_at_ms,
                  HitlCloudFlushSummary& summary) {
  // There are two layers of result: the outer one is empty when the call itself broke out, the
  // inner one when the hub reported an error. Here just the inner case rewrites last_error, so
  // callers set their message before calling.
  auto recorded = catch_escaping_failure(
      "unknown failure", [&] { return hub.record_cloud_upload_error(message, sent_at_ms); });
  if (recorded && !*recorded)
    summary.last_error = message + "; queue persist failed: " + recorded->error().message();
}

// Codes outside these three give std::nullopt, which the blocked case treats as an error and not
// as an orderly stop.
std::optional<Decision> decision_of_code(std::string_view code) {
  if (code == "auto_sync_paused") return Decision::auto_sync_paused;
  if (code == "offline_simulated") return Decision::offline_simulated;
  if (code == "cloud_disabled") return Decision::cloud_disabled;
  return std::nullopt;
}

// Accepts integers above zero: 3 passes, while 0, -1, 3.0 and "3" do not. Signed and unsigned
// values are read by their own type so that a large unsigned count is not taken for a negative
// one.
bool positive_integer(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_number_integer()) return false;
  return v->is_number_unsigned() ? v->get<std::uint64_t>() > 0 : v->get<std::int64_t>() > 0;
}

// Missing, non-integer and negative values all count as 0, so -5 and 2.5 both give 0.
std::uint64_t count_or_zero(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The object check lets callers pass a reply of unknown shape and get std::nullopt for it.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  return json_string(object, key);
}

// Both parts are trimmed and non-empty whenever configured_target() returns one.
struct CloudTarget {
  std::string base_url;
  std::string ingest_key;
};

// Blanks count as missing: a key of spaces would only ever be refused.
std::optional<CloudTarget> configured_target(const AppState& state) {
  if (!state.cloud_beta) return std::nullopt;
  // One read of the settings supplies both URL and key, so the pair belongs together. The trimmed
  // parts are copied into strings because `config` ends with this function.
  const CloudBetaConfig config = state.cloud_beta->get();
  CloudTarget target{std::string(trim(config.cloud_base_url)),
                     std::string(trim(config.beta_ingest_key))};
  if (target.base_url.empty() || target.ingest_key.empty()) return std::nullopt;
  return target;
}

// Without an offline-sync hub the default settings apply, to the policy decision as well as to the
// status snapshot.
OfflineSyncConfig sync_settings(const AppState& state) {
  return state.offline_sync ? state.offline_sync->config() : OfflineSyncConfig{};
}

// Builds the one reply shape shared by flushes that send and those that do not. rejectedCount
// includes the poison rejects: 2 refused by the cloud and 1 poison give 3, with
// poisonRejectedCount 1.
Json reply_object(std::string_view outcome, bool ok, bool configured, Json error,
                  Json last_upload_error, Json snapshot, const HitlCloudFlushSummary& summary) {
  // Copied out before the snapshot is moved into the reply below; "standby" stays when the
  // snapshot has no such key.
  Json network_state = "standby";
  if (snapshot.is_object())
    if (const Json* v = json_member(snapshot, "networkState")) network_state = *v;
  return Json{{"cloudConfigured", configured},
              {"error", std::move(error)},
              {"flushOutcome", outcome},
              {"hitlCloudSync", std::move(snapshot)},
              {"lastUploadError", std::move(last_upload_error)},
              {"networkState", std::move(network_state)},
              {"ok", ok},
              {"poisonRejectedCount", summary.poison_rejected},
              {"rejectedCount", saturating_add(summary.rejected, summary.poison_rejected)},
              {"retryableCount", summary.retryable},
              {"uploadedCount", summary.uploaded}};
}

Json snapshot_last_upload_error(const Json& snapshot) {
  if (!snapshot.is_object()) return nullptr;
  const Json* v = json_member(snapshot, "lastUploadError");
  return v != nullptr ? *v : Json(nullptr);
}

// Answers a flush that sends nothing. The outcome also replaces the snapshot's networkState, so
// both fields of the reply agree, and the counts are those of an empty summary.
Json immediate_answer(AppState& state, std::string_view outcome, bool configured) {
  Json snapshot = hitl_cloud_sync_snapshot_with_net(state);
  if (snapshot.is_object()) snapshot["networkState"] = outcome;
  bool ok = false;
  Json error = nullptr;
  Json last_upload_error = snapshot_last_upload_error(snapshot);
  if (outcome == "auto_sync_paused") {
    // A pause counts as success, so an upload error left from an earlier flush is not repeated in
    // the answer.
    ok = true;
    last_upload_error = nullptr;
  } else if (outcome == "offline_simulated") {
    // Offline mode is a failure just when samples wait: 4 pending gives ok false and an error, 0
    // pending gives ok true.
    ok = !(snapshot.is_object() && positive_integer(snapshot, "pendingCloudSamples"));
    if (!ok)
      error =
          "Simulated offline mode is enabled; pending HITL samples remain queued locally on disk.";
  } else if (outcome == "cloud_disabled") {
    error = kCloudDisabledMessage;
  } else {
    error = kUnconfiguredMessage;
    // Also reached when a target exists but the flywheel hub does not, hence the forced false.
    configured = false;
  }
  return reply_object(outcome, ok, configured, std::move(error), std::move(last_upload_error),
                      std::move(snapshot), HitlCloudFlushSummary{});
}

// Wall time, because the value goes into the batch body and the queue records; a clock set before
// the epoch gives 0.
std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The first optional that holds a value wins, even if its text is empty. The list holds pointers,
// so the optionals must outlive the call.
std::string first_of(std::initializer_list<const std::optional<std::string>*> chain,
                     std::string fallback) {
  for (const auto* v : chain)
    if (*v) return **v;
  return fallback;
}

}  // namespace

// Posts one body and reports the result as a kind instead of an error type. The dispatch check
// runs three times: before any work, after the address lookup, and right before the exchange. One
// deadline covers lookup and exchange together.
CloudHubPostResult post_json_to_cloud_hub_with_policy(std::string_view base_url,
                                                      std::string_view ingest_key,
                                                      std::string_view path, const Json& body,
                                                      std::uint64_t timeout_sec,
                                                      const HitlDispatchCheck& dispatch_check,
                                                      const CloudTransport& cloud) {
  // Asked first, so a refused flush causes no network lookup.
  if (auto refused = blocked_by(dispatch_check)) return std::move(*refused);
  const std::string_view trimmed_path = trim(path);
  if (!is_valid_request_path(trimmed_path))
    return transport("Davod Ized Odi request path is invalid");
  auto address = parse_cloud_hub_base_url(base_url);
  if (!address) return transport("Davod Ized Odi URL invalid (must be non-empty https:// URL)");

  // The steady clock keeps the deadline still when the wall time is changed. If the clamped
  // timeout is 20 s and the lookup takes 3 s, 17 s remain for the exchange.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(clamp_cloud_timeout_sec(timeout_sec));
  auto pinned = resolve_public_cloud_address(*address, deadline, cloud);
  if (!pinned && pinned.error() == CloudLookupFailure::dns_lookup_failed)
    return transport("Davod Ized Odi unreachable (dns_lookup_failed)");
  // The lookup can take a while, so the policy is asked again. A refusal here takes precedence
  // over the address errors below, but not over a failed lookup.
  if (auto refused = blocked_by(dispatch_check)) return std::move(*refused);
  if (!pinned)
    return transport(pinned.error() == CloudLookupFailure::no_addresses
                         ? "Davod Ized Odi DNS returned no addresses"
                         : "Davod Ized Odi IP rejected by SSRF guard (non-public address)");

  const std::string key(trim(ingest_key));
  // Trimming removes outer blanks, but a key with a space or line break inside would still reach
  // the header line. It is refused before a request is built.
  if (!is_header_safe(key)) return transport("Davod Ized Odi HTTP client init failed");
  http::HttpsRequest request;
  request.method = "POST";
  request.host = address->host;
  request.port = address->port;
  // The address checked above goes with the request beside the host name; both must come from the
  // same parsed URL.
  request.address = *pinned;
  // The path check guarantees the leading slash, so a prefix "/lab" and a path "/x" join to
  // "/lab/x".
  request.target = address->path_prefix + std::string(trimmed_path);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) request.headers.emplace_back(kBetaKeyHeader, key);
  request.body = dump_json(body);
  request.deadline = deadline;
  // Only a receipt is read, capped; any other reply is judged by its status
  // alone and its body never read.
  std::string reply_body;
  // The two flags remember why the sink stopped the transfer. The exchange reports such a stop as
  // a read failure, and without them a plain HTTP refusal would look like a broken connection.
  bool unread_status = false;
  bool too_large = false;
  http::BodySink sink{[&](const http::HttpsResponse& head, std::optional<std::uint64_t> length) {
                        unread_status = !is_2xx(head.status) && head.status != 503;
                        // A declared length over the cap ends the transfer before the body is
                        // read; a reply without one is caught by the count in the chunk callback.
                        too_large = length && *length > kCloudReplyMaxBytes;
                        return !unread_status && !too_large;
                      },
                      [&](std::string_view chunk) {
                        // Counts the chunk before keeping it. With a cap of 100, 90 bytes held and
                        // a chunk of 20 make 110, so the chunk is dropped and the transfer ends.
                        too_large = reply_body.size() + chunk.size() > kCloudReplyMaxBytes;
                        if (!too_large) reply_body.append(chunk);
                        return !too_large;
                      }};
  // Stores a pointer to a local, whose callbacks refer to further locals; all of them must stay
  // alive until the exchange returns.
  request.body_sink = &sink;
  // Last chance to stop: a setting changed after this point does not call back the request, but it
  // is seen before the next batch.
  if (auto refused = blocked_by(dispatch_check)) return std::move(*refused);

  auto reply = http::https_exchange(
      request, {.connector = cloud.connector, .trust_anchor_pem = cloud.trust_anchor_pem});
  if (!reply) {
    const http::HttpsFailure& f = reply.error();
    switch (f.kind) {
      case http::HttpsFailureKind::init_failed:
        return transport("Davod Ized Odi HTTP client init failed");
      case http::HttpsFailureKind::timeout:
        return transport("Davod Ized Odi unreachable (timeout)");
      case http::HttpsFailureKind::connect_failed:
        return transport("Davod Ized Odi unreachable (connection_refused_or_offline)");
      case http::HttpsFailureKind::request_failed:
        return transport("Davod Ized Odi unreachable (request_failed)");
      case http::HttpsFailureKind::body_too_large:
      case http::HttpsFailureKind::read_failed:
        // The order of these tests matters. A status the sink declined to read comes first, so a
        // 404 is reported as a refusal; then the size cap, then a 503 whose body broke off. What
        // is left is a true read failure.
        if (unread_status) return http_error(rejected_batch(f.status), f.status);
        if (too_large)
          return http_error(
              "Davod Ized Odi response exceeded size limit (HTTP " + std::to_string(f.status) + ")",
              f.status);
        if (f.status == 503) return http_error(rejected_batch(503), 503);
        return transport("Davod Ized Odi unreachable (response_read_failed)");
    }
    // Covers a kind outside the listed ones, so each failure ends in a result.
    return transport("Davod Ized Odi unreachable (request_failed)");
  }
  const std::uint16_t status = reply->status;
  // Gives the same verdict as above for a refusal whose exchange completed without an error.
  if (!is_2xx(status) && status != 503) return http_error(rejected_batch(status), status);
  auto parsed = parse_json_strict(reply_body);
  if (!parsed || !parsed->is_object()) {
    // A 503 may carry a receipt, which is why its body is parsed at all. Without a usable object
    // it falls back to the status alone.
    if (status == 503) return http_error(rejected_batch(503), 503);
    return http_error(
        "Davod Ized Odi returned non-JSON response (HTTP " + std::to_string(status) + ")", status);
  }
  return CloudHubPostResult{Kind::json, status, std::move(*parsed), {}, {}};
}

// Settles one receipt in the hub's queue, in the order accepted, rejected, unaccounted, retryable.
// Returns true when the flush may take another batch. A failed queue write ends the flush at once,
// since the queue may still list samples the cloud has already answered for.
bool apply_hitl_cloud_ingest_response(HitlFlywheelHub& hub, const Json& reply,
                                      std::span<const std::string> batch_ids,
                                      std::uint64_t sent_at_ms, HitlCloudFlushSummary& summary,
                                      bool last_batch) {
  // A missing "ok" counts as not acknowledged, but the id lists are still honoured below.
  const bool acknowledged = reply.is_object() && json_bool(reply, "ok") == true;
  const HitlCloudIngestReceipt receipt = parse_hitl_cloud_ingest_receipt(reply, batch_ids);
  const auto count = [](const std::vector<std::string>& ids) {
    return static_cast<std::uint64_t>(ids.size());
  };

  if (!receipt.accepted_sample_ids.empty()) {
    auto marked = catch_escaping_failure("unknown failure", [&] {
      return hub.mark_cloud_samples_uploaded(receipt.accepted_sample_ids, sent_at_ms);
    });
    if (!marked) {
      summary.last_error = task_failure("upload", marked.error());
      return false;
    }
    if (!*marked) {
      summary.last_error =
          "Failed to persist uploaded HITL queue state: " + marked->error().message();
      return false;
    }
    // Added after the hub has confirmed the write, so a sample whose mark failed is not reported
    // as uploaded.
    summary.uploaded = saturating_add(summary.uploaded, count(receipt.accepted_sample_ids));
  }
  // Not an alternative to the block above: one receipt can accept some ids and reject others.
  if (!receipt.rejected_sample_ids.empty()) {
    auto marked = catch_escaping_failure("unknown failure", [&] {
      return hub.mark_cloud_samples_rejected(receipt.rejected_sample_ids, receipt.reject_reason,
                                             sent_at_ms);
    });
    if (!marked) {
      summary.last_error = task_failure("reject", marked.error());
      return false;
    }
    if (!*marked) {
      summary.last_error =
          "Failed to persist rejected HITL queue state: " + marked->error().message();
      return false;
    }
    summary.rejected = saturating_add(summary.rejected, count(receipt.rejected_sample_ids));
  }

  // Retryable ids end the flush; their counts stay as they are.
  auto record_retryable = [&](const std::string& message) {
    // Raised before the write, so the final answer knows about the retryable samples even if
    // recording fails. A false return means last_error is already filled in.
    summary.retryable = saturating_add(summary.retryable, count(receipt.retryable_sample_ids));
    auto recorded = catch_escaping_failure(
        "unknown failure", [&] { return hub.record_cloud_upload_error(message, sent_at_ms); });
    if (!recorded) {
      summary.last_error = task_failure("error", recorded.error());
      return false;
    }
    if (!*recorded) {
      summary.last_error = message + "; queue persist failed: " + recorded->error().message();
      return false;
    }
    return true;
  };

  if (acknowledged) {
    bool stop = false;
    // These are ids that were sent but that the receipt does not settle or list as retryable. The
    // hub counts the miss for them and returns the ids it has given up on.
    if (!receipt.unaccounted_sample_ids.empty()) {
      const std::uint64_t n = count(receipt.unaccounted_sample_ids);
      const std::string message =
          "Davod Ized Odi did not acknowledge " + std::to_string(n) + " HITL sample(s) from batch";
      auto counted = catch_escaping_failure("unknown failure", [&] {
        return hub.count_failed_acknowledgements(receipt.unaccounted_sample_ids, message,
                                                 sent_at_ms);
      });
      if (!counted) {
        summary.last_error = task_failure("retry", counted.error());
        return false;
      }
      if (!*counted) {
        summary.last_error = message + "; queue persist failed: " + counted->error().message();
        return false;
      }
      const std::uint64_t k = count(**counted);
      summary.poison_rejected = saturating_add(summary.poison_rejected, k);
      // True when this batch changed nothing for good, in which case asking for another batch
      // could bring the same samples back.
      const bool nothing_settled =
          receipt.accepted_sample_ids.empty() && receipt.rejected_sample_ids.empty() && k == 0;
      // Take 5 samples with 3 accepted, 2 unaccounted and k = 0: the flush goes on, unless this
      // was the last batch. With none accepted or rejected it stops at once. With k = 2 the
      // missing ids are dealt with and no message is left. Retryable ids skip this test because
      // they end the flush below anyway.
      if (receipt.retryable_sample_ids.empty() && (nothing_settled || (k < n && last_batch))) {
        summary.last_error = message;
        stop = true;
      }
    }
    // After an acknowledged receipt, retryable ids leave last_error unset unless recording fails;
    // the final answer then finds its text through the retryable count.
    if (receipt.retryable_sample_ids.empty()) return !stop;
    (void)record_retryable(kRetryableMessage);
    return false;
  }

  // From here on the cloud did not report success, although accepted and rejected ids have already
  // been applied.
  const std::optional<std::string> error_text = text_member(reply, "error");
  if (!receipt.retryable_sample_ids.empty()) {
    std::string message = error_text ? sanitize_text_strict(*error_text, 240) : std::string();
    // Covers a missing error text as well as one that is empty after scrubbing.
    if (message.empty()) message = kRetryableMessage;
    // Does not overwrite: a failed recording has set its own, fuller text.
    if (record_retryable(message) && !summary.last_error) summary.last_error = message;
    return false;
  }
  // Scrubbed like every other cloud text that reaches the page.
  const std::string message = error_text ? sanitize_text_strict(*error_text, 240)
                                         : "Davod Ized Odi rejected HITL sample batch";
  // Without a rejected id the refusal concerns the batch as a whole, so the message is also
  // recorded in the queue.
  if (receipt.rejected_sample_ids.empty()) {
    summary.last_error = message;
    auto recorded = catch_escaping_failure(
        "unknown failure", [&] { return hub.record_cloud_upload_error(message, sent_at_ms); });
    if (recorded && !*recorded)
      summary.last_error = message + "; queue persist failed: " + recorded->error().message();
    return false;
  }
  // With no retryable or unaccounted ids left, each sample has its verdict and the flush may go on
  // despite the missing "ok". For example, 4 sent, 3 accepted and 1 rejected returns true.
  if (receipt.unaccounted_sample_ids.empty()) return true;
  summary.last_error = message;
  return false;
}

// Turns one post result into summary state. A true return can come just from a 2xx receipt; the
// other paths end the flush. had_error is set for HTTP and transport failures but not for a
// recognised policy stop, and the final answer depends on that difference.
bool apply_hitl_cloud_post_result(HitlFlywheelHub& hub, const CloudHubPostResult& result,
                                  std::span<const std::string> batch_ids, std::uint64_t sent_at_ms,
                                  HitlCloudFlushSummary& summary, bool last_batch) {
  switch (result.kind) {
    case Kind::json: {
      if (is_2xx(result.status))
        return apply_hitl_cloud_ingest_response(hub, result.reply, batch_ids, sent_at_ms, summary,
                                                last_batch);
      summary.had_error = true;
      // The post function yields parsed JSON for 2xx and 503 alone; this branch handles other
      // statuses a caller might pass in.
      if (result.status != 503) {
        const std::string message = rejected_batch(result.status);
        summary.last_error = message;
        record_error(hub, message, sent_at_ms, summary);
        return false;
      }
      std::string message;
      if (auto text = text_member(result.reply, "error"))
        message = sanitize_text_strict(*text, 240);
      if (message.empty()) message = kHttp503Message;
      // A 503 can still settle part of a batch. One array among the three lists is enough to apply
      // the whole receipt, once, which is why the loop breaks after the first hit.
      for (const char* key : {"acceptedSampleIds", "rejectedSampleIds", "retryableSampleIds"}) {
        const Json* list = result.reply.is_object() ? json_member(result.reply, key) : nullptr;
        if (list == nullptr || !list->is_array()) continue;
        Json receipt = result.reply;
        // The copy is forced to "not ok" and given the scrubbed message, so a contradictory "ok"
        // in a 503 body cannot be taken as an acknowledgement.
        receipt["ok"] = false;
        receipt["error"] = message;
        (void)apply_hitl_cloud_ingest_response(hub, receipt, batch_ids, sent_at_ms, summary,
                                               last_batch);
        break;
      }
      // Still empty when no list was present, or when the receipt settled all ids with at least
      // one rejected. The 503 itself is then recorded as the error.
      if (!summary.last_error) {
        summary.last_error = message;
        record_error(hub, message, sent_at_ms, summary);
      }
      return false;
    }
    case Kind::http_error: {
      summary.had_error = true;
      const std::string message =
          result.message.empty() ? rejected_batch(result.status) : result.message;
      // Set before record_error(), which replaces it with a longer text just when the queue write
      // fails.
      summary.last_error = message;
      record_error(hub, message, sent_at_ms, summary);
      return false;
    }
    case Kind::transport:
      summary.had_error = true;
      summary.last_error = result.message;
      record_error(hub, result.message, sent_at_ms, summary);
      return false;
    case Kind::blocked:
      // A recognised code is an orderly stop: the reason is kept for the final answer and nothing
      // is written to the queue.
      if (auto decision = decision_of_code(result.reason_code)) {
        summary.stop_reason = *decision;
        return false;
      }
      summary.had_error = true;
      summary.last_error = sanitize_text_strict(result.message, 240);
      if (summary.last_error->empty())
        summary.last_error = "Derad Oro flush blocked by desktop sync policy.";
      return false;
  }
  // A kind outside the listed ones stops the flush.
  return false;
}

// Starts from the flywheel hub's own status and lays the sync settings over it, so the keys set
// here win over equal ones from the hub. Absent hubs simply contribute nothing.
Json hitl_cloud_sync_snapshot_with_net(AppState& state) {
  const OfflineSyncConfig settings = sync_settings(state);
  const Json outbox = state.offline_sync ? state.offline_sync->status_snapshot(0) : Json::object();
  const bool configured = configured_target(state).has_value();
  Json out = state.hitl ? state.hitl->cloud_sync_status_json() : Json::object();
  out["ok"] = true;
  out["cloudConfigured"] = configured;
  out["cloudSyncEnabled"] = settings.sync_to_cloud_hub;
  out["autoSyncEnabled"] = settings.auto_sync_enabled;
  out["simulateOffline"] = settings.simulate_offline;
  // The order sets the precedence: simulated offline hides a disabled sync, and both hide a
  // missing configuration. The outbox's own state shows through just when none of them applies.
  if (settings.simulate_offline)
    out["networkState"] = "offline_simulated";
  else if (!settings.sync_to_cloud_hub)
    out["networkState"] = "cloud_disabled";
  else if (!configured)
    out["networkState"] = "cloud_unconfigured";
  else
    out["networkState"] = text_member(outbox, "networkState").value_or("standby");
  return out;
}

// Runs one flush from policy check to final answer. `force` is passed on to both the flush policy
// and the dispatch check, so the two judge by the same terms.
Json flush_hitl_cloud_samples_for_state(AppState& state, bool force,
                                        const HitlCloudFlushContext& context) {
  // Held until the function returns, so it covers the batch loop and the closing snapshot alike.
  std::optional<Gate::Hold> hold;
  if (state.hitl_upload_gate) hold.emplace(state.hitl_upload_gate->enter());

  // Reads the settings anew on each call, which is how the loop notices a change made during a
  // flush.
  const auto decide = [&] { return evaluate_hitl_sync_flush_policy(sync_settings(state), force); };
  const Decision decision = decide();
  const std::optional<CloudTarget> target = configured_target(state);
  // A policy stop is answered before a missing configuration, but still reports whether a target
  // is configured.
  if (decision != Decision::proceed)
    return immediate_answer(state, hitl_flush_reason_code(decision), target.has_value());
  if (!target || !state.hitl) return immediate_answer(state, "cloud_unconfigured", false);

  HitlFlywheelHub& hub = *state.hitl;
  // Transport and install id from the context take precedence over those of the application state.
  const CloudTransport& cloud = context.transport ? *context.transport : state.cloud_transport;
  std::string install_id;
  if (context.install_id)
    install_id = *context.install_id;
  else if (state.device_profiler)
    install_id = state.device_profiler->host_device().install_id;
  // Captures by reference, so it must not outlive this call. Without an offline-sync hub it
  // refuses nothing.
  const HitlDispatchCheck check = [&]() -> std::optional<HitlDispatchRefusal> {
    if (!state.offline_sync) return std::nullopt;
    return hitl_flush_dispatch_check(*state.offline_sync, force);
  };

  HitlCloudFlushSummary summary;
  // The batch cap bounds one flush; samples beyond it stay queued for a later one.
  for (std::size_t index = 0; index < kHitlUploadMaxBatches; ++index) {
    if (const Decision d = decide(); d != Decision::proceed) {
      summary.stop_reason = d;
      break;
    }
    auto built = catch_escaping_failure("unknown failure",
                                        [&] { return hub.next_pending_cloud_upload_batch(); });
    if (!built) {
      // A batch that could not be built leaves samples pending: not a success.
      summary.had_error = true;
      summary.last_error = task_failure("batch", built.error());
      break;
    }
    // Nothing left to send: the normal end of the loop, with no stop reason set.
    if (built->empty()) break;
    // Asked again because building the batch takes time in which the settings may have changed.
    if (const Decision d = decide(); d != Decision::proceed) {
      summary.stop_reason = d;
      break;
    }
    // The ids are copied out before the batch is cleared, as they are needed to match the receipt
    // after the post.
    std::vector<std::string> ids;
    ids.reserve(built->size());
    for (const HitlCloudSampleUploadItem& item : *built) ids.push_back(item.sample_id);
    // One timestamp serves the body and the queue records, so both name the same moment for this
    // batch.
    const std::uint64_t sent_at_ms = wall_ms();
    const Json body = hitl_cloud_batch_body(*built, install_id, sent_at_ms);
    // The body is complete by now, so the items are released before the slow exchange.
    built->clear();
    const CloudHubPostResult result =
        post_json_to_cloud_hub_with_policy(target->base_url, target->ingest_key, kHitlIngestPath,
                                           body, kHitlUploadTimeoutSec, check, cloud);
    // The last argument is true on the final permitted pass. Samples without an acknowledgement
    // must be reported then, because no later batch in this flush can settle them.
    if (!apply_hitl_cloud_post_result(hub, result, ids, sent_at_ms, summary,
                                      index + 1 == kHitlUploadMaxBatches))
      break;
  }

  // Taken after the loop, so that pending counts and stored errors reflect what this flush did.
  Json snapshot = hitl_cloud_sync_snapshot_with_net(state);
  const std::uint64_t u = summary.uploaded;
  const std::uint64_t r = saturating_add(summary.rejected, summary.poison_rejected);
  const std::uint64_t t = summary.retryable;
  const std::optional<std::string>& l = summary.last_error;
  const bool is_object = snapshot.is_object();
  const std::uint64_t n = is_object ? count_or_zero(snapshot, "unreadableSampleCount") : 0;
  // Storage counts as degraded when the hub says so, or when at least one sample could not be
  // read.
  const bool d = (is_object && json_bool(snapshot, "storageDegraded") == true) || n > 0;
  // These two come from the stored status and may date from before this flush, so `l`, the error
  // of this flush, is preferred below wherever both are offered.
  const std::optional<std::string> su = text_member(snapshot, "lastUploadError");
  const std::optional<std::string> ss = text_member(snapshot, "lastStorageError");

  std::string outcome;
  bool ok = false;
  Json error = nullptr;
  bool storage_suffix = true;
  std::optional<std::string> network_override;
  // The first matching branch decides, so the order is a ranking. With u = 3, r = 1, t = 0 and
  // sound storage the outcome is partial_rejected; with t = 2 instead, the same counts fall
  // through to partial_failed.
  if (summary.had_error) {
    outcome = u > 0 ? "partial_failed" : "failed";
    error = first_of({&l, &su, &ss}, kHttp503Message);
  } else if (u > 0 && r > 0 && t == 0 && !d) {
    outcome = "partial_rejected";
    error = first_of({&l, &su}, "Uploaded " + std::to_string(u) + " HITL sample(s), but " +
                                    std::to_string(r) + " sample(s) were permanently rejected.");
  } else if (u > 0 && (t > 0 || l || d)) {
    // Something was uploaded but something else remains. The error of this flush comes first, then
    // the retryable text, then the stored errors.
    outcome = "partial_failed";
    if (l)
      error = *l;
    else if (t > 0)
      error = kRetryableMessage;
    else
      error = first_of({&ss, &su}, "Uploaded " + std::to_string(u) +
                                       " HITL sample(s), but remaining samples failed to sync.");
  } else if (u == 0 && r > 0 && t == 0 && !d) {
    outcome = "rejected_only";
    error =
        first_of({&l, &su}, "Davod Ized Odi rejected " + std::to_string(r) + " HITL sample(s).");
  } else if (u == 0 && (t > 0 || l)) {
    outcome = "failed";
    error = first_of({&l, &su}, kRetryableMessage);
  } else if (u == 0 && n > 0) {
    // Nothing was sent and unreadable samples remain, so the storage error explains more than an
    // upload error would.
    outcome = "failed";
    error = first_of({&ss}, "Local HITL frame read failed; sample remains pending.");
  } else {
    // No branch above matched, so the reason the loop stopped is looked at next. The texts here
    // are complete and take no storage suffix.
    storage_suffix = false;
    if (summary.stop_reason == Decision::cloud_disabled) {
      outcome = "cloud_disabled";
      error = "Derad Oro sync was disabled mid-sync.";
      network_override = "cloud_disabled";
    } else if (summary.stop_reason == Decision::offline_simulated) {
      outcome = "offline_simulated";
      // Same rule as in immediate_answer(): offline is fine as long as nothing waits.
      ok = !(is_object && positive_integer(snapshot, "pendingCloudSamples"));
      if (!ok)
        error = "Simulated offline mode enabled mid-sync; remaining HITL samples queued on disk.";
      network_override = "offline_simulated";
    } else if (summary.stop_reason == Decision::auto_sync_paused) {
      outcome = "auto_sync_paused";
      ok = true;
      network_override = "auto_sync_paused";
    } else if (d) {
      // Reached just with u = 0, because uploads combined with degraded storage have already
      // matched partial_failed.
      outcome = "failed";
      error = first_of({&ss}, "HITL cloud upload queue storage is degraded.");
    } else if (u == 0) {
      // No upload and no complaint means the queue had nothing to send; networkState stays as the
      // snapshot gave it.
      outcome = "up_to_date";
      ok = true;
    } else {
      outcome = "synced";
      ok = true;
      network_override = "online";
    }
  }
  // Adds the storage error when unreadable samples exist. The search avoids saying it twice when
  // the chosen error already contains that text.
  if (storage_suffix && n > 0 && ss && error.is_string()) {
    const std::string text = error.get<std::string>();
    if (text.find(*ss) == std::string::npos) error = text + "; " + *ss;
  }
  // Must come before reply_object(), which copies networkState out of the snapshot to the top
  // level.
  if (network_override && is_object) snapshot["networkState"] = *network_override;
  Json last_upload_error = l ? Json(*l) : su ? Json(*su) : Json(nullptr);
  return reply_object(outcome, ok, true, std::move(error), std::move(last_upload_error),
                      std::move(snapshot), summary);
}

}  // namespace sorvik::lab
