/*
 * Sends the oldest queued envelopes to the cloud and, in reduced form, to a LAN collector, then
 * has the hub record the outcome. flush_offline_sync_for_state picks the two targets and hands
 * them to flush_pending_with_policy, which holds the flush gate, takes a batch and runs the cloud
 * step before the collector step. Both steps share one FlushRun that gathers results and error
 * texts. The switches are read afresh between steps, so turning on simulated offline mode can end
 * a flush halfway. The revision of each envelope travels with the batch to the commit, which tells
 * the hub whether the envelope changed while it was being sent.
 */
#include "offline_sync/offline_sync_flush.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <unordered_map>

#include "device_profiler/device_profiler_hub.hpp"
#include "http/plain_http_client.hpp"
#include "lan_test_fleet/collector_client.hpp"
#include "lan_test_fleet/collector_target.hpp"
#include "lan_test_fleet/lan_fleet_config.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/zero_pii.hpp"
#include "server/app_state.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

using namespace std::chrono_literals;
using http::HttpsFailure;
using http::HttpsFailureKind;
using http::IpAddress;

constexpr auto kCloudFlushTimeout = 6s;
// The address lookup and the post each get their own 4 s, so a slow lookup does not shorten the
// post.
constexpr auto kCollectorFlushTimeout = 4s;
// Used when the queue is empty, so an idle flush gives up on a silent collector in under a second
// instead of the 4 s of a real post.
constexpr auto kCollectorProbeTimeout = 800ms;
constexpr std::size_t kFlushTextMaxChars = 96;
constexpr std::size_t kRecentSummaries = 5;

constexpr const char* kCloudConfigMissing =
    "Davod Ized Odi sync is enabled but cloud configuration is missing; keeping envelopes queued on disk";
constexpr const char* kCloudUrlInvalid = "Davod Ized Odi URL invalid (must be non-empty https:// URL)";
constexpr const char* kCloudClientInitFailed = "Davod Ized Odi HTTP client init failed";
constexpr const char* kCollectorIpRejected = "Private-LAN collector IP rejected by SSRF guard";
constexpr const char* kCollectorUrlRejected = "Private-LAN collector URL rejected by SSRF guard";
constexpr const char* kCollectorClientInitFailed = "LAN collector HTTP client init failed";
constexpr const char* kNothingEnabled =
    "No enabled Davod Ized Odi or Private-LAN collector configured — logs queued safely on disk";
// Stored in the place of the last error although this outcome raises no retry count.
constexpr const char* kLanOnlyDelivery =
    "Davod Ized Odi sync is off; the Private-LAN collector received counts and summaries only — logs stay "
    "queued safely on disk";
constexpr const char* kSimulatedOffline = "Simulated offline mode enabled — logs queued locally on disk";

// The steady clock keeps a change of the system time from stretching or cutting short a deadline
// that is already running.
std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

// The reason word of a transport failure, as the stored error texts name it.
std::string transport_reason(const HttpsFailure& f) {
  // Callers take init_failed out first and report it with a text of their own; the kinds not named
  // here share one word.
  switch (f.kind) {
    case HttpsFailureKind::timeout: return "timeout";
    case HttpsFailureKind::connect_failed: return "connection_refused_or_offline";
    default: return "request_failed";
  }
}

// Header values go on the wire as they are: refuse anything but visible ASCII.
bool is_header_safe(std::string_view value) {
  // The range leaves out space, CR, LF, DEL and bytes from 0x80 up; a CR or LF in a value could
  // start a new header line. An empty value passes, and callers then leave the header out.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  return true;
}

// A reply of 204 counts as delivered; 302 counts as rejected just like 500.
bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Several kinds fold into one category, and a kind not listed is its own category. The exact kind
// is not lost, as the event also carries it as eventCode.
std::string category_of(const std::string& kind) {
  if (kind == "hitl_guided_sample" || kind == "hitl_field_feedback" || kind == "hitl_guided_session" ||
      kind == "hitl_regression_report")
    return "hitl_flywheel";
  if (kind == "computer_study_grade" || kind == "computer_study_unlock") return "computer_study";
  return kind;
}

// Three kinds are warnings by themselves, while a regression report is one only when its payload
// says so.
std::string level_of(const OfflineEnvelope& e) {
  if (e.kind == "diagnostic_bug_report" || e.kind == "behavioral_anomaly_batch" || e.kind == "audio_glitch_diagnosis")
    return "warn";
  if (e.kind == "hitl_regression_report" && e.payload.is_object()) {
    // The type is tested before get<bool>, which throws on a non-boolean; a missing flag or the
    // string "true" therefore leaves the level at "info".
    const Json* flag = json_member(e.payload, "regressionDetected");
    if (flag && flag->is_boolean() && flag->get<bool>()) return "warn";
  }
  return "info";
}

// Events keep the batch order, oldest first. sentAtMs is the start of the flush, not the moment of
// the post, so it matches the attempt time the hub stores.
Json cloud_batch_body(const std::vector<OutboxBatchEntry>& batch, const std::string& app_version,
                      const std::string& install_id, std::uint64_t started_at_ms) {
  Json events = Json::array();
  for (const auto& entry : batch) events.push_back(build_cloud_ingest_event(entry.envelope));
  return Json{{"appVersion", app_version},
              {"events", std::move(events)},
              {"installId", install_id},
              {"privacyMode", "zero_pii"},
              {"sentAtMs", started_at_ms}};
}

Json lan_batch_body(const std::vector<OutboxBatchEntry>& batch, const std::string& app_version,
                    const std::string& install_id, std::uint64_t started_at_ms) {
  // The counts cover the whole batch, unlike the summaries below: 30 envelopes of one kind and 10
  // of another give two counts and an envelopeCount of 40, but five summaries.
  std::map<std::string, std::uint64_t> counts;
  for (const auto& entry : batch) ++counts[entry.envelope.kind];
  Json counts_by_kind = Json::object();
  for (const auto& [kind, n] : counts) counts_by_kind[kind] = n;
  Json recent = Json::array();
  // The batch is oldest first, so walking from the back picks the newest: of seven entries,
  // indexes 6 down to 2 are taken.
  for (auto it = batch.rbegin(); it != batch.rend() && recent.size() < kRecentSummaries; ++it) {
    recent.push_back(Json{{"createdAtMs", it->envelope.created_at_ms},
                          {"envelopeId", it->envelope.envelope_id},
                          {"kind", it->envelope.kind},
                          {"summary", it->envelope.summary}});
  }
  Json summary = Json{{"countsByKind", std::move(counts_by_kind)},
                      {"envelopeCount", batch.size()},
                      {"recentSummaries", std::move(recent)},
                      {"sentAtMs", started_at_ms}};
  // Shaped as a node heartbeat because it is posted to the heartbeat path; the batch summary rides
  // inside "machine". No payload is put in.
  return Json{{"buildVersion", app_version},
              {"experienceMode", "offline_sync_batch"},
              {"installId", install_id},
              {"lastSeenMs", started_at_ms},
              {"machine", Json{{"offlineSyncBatch", std::move(summary)}}},
              {"nodeLabel", "Kavrano-Offline-Sync"},
              {"recentActionsCount", batch.size()}};
}

// Every key is present in each result, with a missing error as null. Where remaining comes from a
// commit and status is taken afterwards under a new lock, an envelope queued in between makes
// status.pendingCount larger than remainingCount.
Json flush_result(bool cloud_synced, std::size_t flushed, bool lan_synced, const std::optional<std::string>& error,
                  const std::string& network_state, bool ok, std::size_t remaining, Json status) {
  return Json{{"cloudSynced", cloud_synced},
              {"flushedCount", flushed},
              {"lanSynced", lan_synced},
              {"lastSyncError", error ? Json(*error) : Json(nullptr)},
              {"networkState", network_state},
              {"ok", ok},
              {"remainingCount", remaining},
              {"status", std::move(status)}};
}

// What a re-check of the configuration found: go on, or end the flush.
enum class Recheck { go, paused, simulated };

// A manual flush ignores the auto-sync switch but not simulated offline mode. Paused is tested
// first, so an automatic flush with both set reports a pause, which writes nothing, instead of a
// simulated attempt, which is saved to disk.
Recheck recheck(const OfflineSyncHub& hub, bool manual) {
  const OfflineSyncConfig c = hub.config();
  if (!manual && !c.auto_sync_enabled) return Recheck::paused;
  if (c.simulate_offline) return Recheck::simulated;
  return Recheck::go;
}

// The working state of one flush. It refers to the hub and the context without owning them, so
// both must outlive it. Errors are added in step order, cloud before collector, and a failed
// destination does not stop the other.
struct FlushRun {
  OfflineSyncHub& hub;
  const OfflineFlushContext& context;
  bool manual;
  std::uint64_t started_at_ms;
  std::vector<OutboxBatchEntry> batch;
  std::string install_id;
  std::string app_version;
  std::vector<std::string> errors;
  bool cloud_synced = false;
  bool lan_synced = false;

  // The cloud post; a non-go value ends the whole flush.
  Recheck cloud_step(const std::optional<CloudFlushTarget>& target) {
    // Failures in this step add an error and return go, so the collector still gets its turn and
    // the commit still runs.
    if (!target) {
      errors.emplace_back(kCloudConfigMissing);
      return Recheck::go;
    }
    if (auto r = recheck(hub, manual); r != Recheck::go) return r;
    auto address = parse_cloud_hub_base_url(target->cloud_base_url);
    if (!address) {
      errors.emplace_back(kCloudUrlInvalid);
      return Recheck::go;
    }
    // One deadline covers the lookup and the post.
    const auto cloud_deadline = deadline_in(kCloudFlushTimeout);
    // The address that passed the check is the one used for the connection below, so a later DNS
    // answer cannot put another in its place.
    auto pinned = resolve_public_cloud_address(*address, cloud_deadline, context.transport.cloud);
    if (!pinned) {
      switch (pinned.error()) {
        case CloudLookupFailure::dns_lookup_failed:
          errors.emplace_back("Davod Ized Odi unreachable (dns_lookup_failed)");
          break;
        case CloudLookupFailure::no_addresses: errors.emplace_back("Davod Ized Odi DNS returned no addresses"); break;
        case CloudLookupFailure::non_public_address:
          errors.emplace_back("Davod Ized Odi IP rejected by SSRF guard (non-public address)");
          break;
      }
      return Recheck::go;
    }
    // The lookup may have taken seconds, and a switch made in that time must still stop the post.
    if (auto r = recheck(hub, manual); r != Recheck::go) return r;

    // Trimming comes before the header check, which refuses spaces and line ends around a key. A
    // key of blanks becomes empty and sends no header.
    const std::string key(trim(target->beta_ingest_key));
    if (!is_header_safe(key)) {
      errors.emplace_back(kCloudClientInitFailed);
      return Recheck::go;
    }
    http::HttpsRequest request;
    request.method = "POST";
    request.host = address->host;
    request.port = address->port;
    // The connection goes to the checked address while host keeps the name from the URL.
    request.address = *pinned;
    request.target = address->path_prefix + kCloudIngestPath;
    request.headers.emplace_back("Content-Type", "application/json");
    if (!key.empty()) request.headers.emplace_back(kBetaKeyHeader, key);
    request.body = dump_json(cloud_batch_body(batch, app_version, install_id, started_at_ms));
    // Only the status counts: the body is never read, whatever its size.
    request.read_body = false;
    request.max_body_bytes = std::numeric_limits<std::size_t>::max();
    // The last look at the switches before the envelopes leave; once the exchange starts, a change
    // no longer stops it.
    if (auto r = recheck(hub, manual); r != Recheck::go) return r;

    // Still the deadline set before the lookup: if that took 2 s, about 4 s are left for the
    // exchange.
    request.deadline = cloud_deadline;
    auto reply = http::https_exchange(request, {.connector = context.transport.cloud.connector,
                                                .trust_anchor_pem = context.transport.cloud.trust_anchor_pem});
    if (!reply) {
      // A client that could not be set up is reported apart from a cloud that could not be
      // reached.
      if (reply.error().kind == HttpsFailureKind::init_failed) errors.emplace_back(kCloudClientInitFailed);
      else errors.push_back("Davod Ized Odi unreachable (" + transport_reason(reply.error()) + ")");
    } else if (!is_2xx(reply->status)) {
      errors.push_back("Davod Ized Odi rejected batch (HTTP " + std::to_string(reply->status) + ")");
    } else {
      // Set on a 2xx reply alone. This flag decides later whether envelopes may leave the queue.
      cloud_synced = true;
    }
    return Recheck::go;
  }

  // Whether the configuration still lets the collector post go out.
  enum class LanGate { send, skip, paused, simulated };
  // Reads the switches again, with the cloud result taken into account. If auto sync went off
  // after the cloud took the batch, skip leaves out just the collector, so the flush goes on to
  // commit the delivery; without a cloud delivery it ends as paused.
  LanGate lan_gate(bool before_send) const {
    const OfflineSyncConfig c = hub.config();
    if (!manual && !c.auto_sync_enabled) {
      // Example for an automatic flush after a cloud delivery, with auto sync now off and
      // simulation now on: the first gate gives simulated, the gate before the send gives skip.
      if (cloud_synced && (before_send || !c.simulate_offline)) return LanGate::skip;
      return cloud_synced ? LanGate::simulated : LanGate::paused;
    }
    return c.simulate_offline ? LanGate::simulated : LanGate::send;
  }

  // The collector post; a non-go value ends the whole flush.
  Recheck lan_step(const LanCollectorFlushTarget& target) {
    // Called for paused and simulated alone, as both call sites deal with skip and send first.
    auto end = [](LanGate g) { return g == LanGate::paused ? Recheck::paused : Recheck::simulated; };
    if (auto g = lan_gate(false); g == LanGate::skip) return Recheck::go;
    else if (g != LanGate::send) return end(g);
    // Tests the pinned address and not the host in the URL, because the pinned address is the one
    // connected to.
    if (!lan_test_fleet::is_allowed_collector_ip(target.pinned_address)) {
      errors.emplace_back(kCollectorIpRejected);
      return Recheck::go;
    }
    auto parsed = lan_test_fleet::parse_and_validate_collector_target(target.url);
    if (!parsed) {
      errors.emplace_back(kCollectorUrlRejected);
      return Recheck::go;
    }
    const std::string token(trim(target.fleet_token));
    if (!is_header_safe(token)) {
      errors.emplace_back(kCollectorClientInitFailed);
      return Recheck::go;
    }
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back(kFleetTokenHeader, token);
    // Body and path are built before the last gate, which keeps the time between that check and
    // the post short.
    std::string body = dump_json(lan_batch_body(batch, app_version, install_id, started_at_ms));
    const std::string path = parsed->base_path + kCollectorHeartbeatPath;
    if (auto g = lan_gate(true); g == LanGate::skip) return Recheck::go;
    else if (g != LanGate::send) return end(g);

    // The time limit starts here, so whatever the cloud step used does not count against the
    // collector.
    auto reply = lan_test_fleet::post_to_pinned_collector(
        *parsed, target.pinned_address,
        {.path = path,
         .headers = std::move(headers),
         .body = std::move(body),
         .deadline = deadline_in(kCollectorFlushTimeout)},
        {.connector = context.transport.collector_connector,
         .trust_anchor_pem = context.transport.collector_trust_anchor_pem});
    if (!reply) {
      if (reply.error().kind == HttpsFailureKind::init_failed) errors.emplace_back(kCollectorClientInitFailed);
      else errors.push_back("LAN collector unreachable (" + transport_reason(reply.error()) + ")");
    } else if (!is_2xx(reply->status)) {
      errors.push_back("LAN collector rejected batch (HTTP " + std::to_string(reply->status) + ")");
    } else {
      // Means that counts and summaries arrived. It sets the LAN sync time but takes nothing out
      // of the queue.
      lan_synced = true;
    }
    return Recheck::go;
  }
};

// Two failed destinations become one text, "first; second"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// An 800 ms TCP connect to the pinned collector; nothing is sent.
bool collector_reachable(const LanCollectorFlushTarget& target, const OfflineFlushTransport& transport) {
  // Both checks run before a socket is opened, so a refused URL or address simply counts as
  // unreachable.
  auto parsed = lan_test_fleet::parse_and_validate_collector_target(target.url);
  if (!parsed || !lan_test_fleet::is_allowed_collector_ip(target.pinned_address)) return false;
  const auto deadline = deadline_in(kCollectorProbeTimeout);
  auto fd = transport.collector_connector ? transport.collector_connector(target.pinned_address, parsed->port, deadline)
                                          : http::system_connect(target.pinned_address, parsed->port, deadline);
  // After a successful connect the descriptor belongs to this function, which closes it before
  // answering.
  if (!fd) return false;
  ::close(*fd);
  return true;
}

}  // namespace

// Nothing is scrubbed here: this relies on the hub having scrubbed summary and payload when it
// queued or loaded the envelope. The payload goes out whole as "metrics".
Json build_cloud_ingest_event(const OfflineEnvelope& e) {
  return Json{{"category", category_of(e.kind)},
              {"dedupeKey", e.dedupe_key ? Json(*e.dedupe_key) : Json(nullptr)},
              {"envelopeId", e.envelope_id},
              {"eventCode", e.kind},
              {"level", level_of(e)},
              {"message", e.summary},
              {"metrics", e.payload},
              {"retryCount", e.retry_count},
              {"tsMs", e.created_at_ms}};
}

// Changes neither memory nor disk, so a pause does not count as an attempt and leaves the backoff
// alone. The pending count is read from the snapshot itself, which keeps the two in agreement.
Json OfflineSyncHub::handle_auto_sync_paused_flush() const {
  Json status = status_snapshot(kFlushStatusPreview);
  std::size_t pending = 0;
  if (const Json* n = json_member(status, "pendingCount"); n && n->is_number_unsigned())
    pending = n->get<std::size_t>();
  Json result = flush_result(false, 0, false, std::nullopt, "auto_sync_paused", true, pending, std::move(status));
  // An extra key that the other flush results do not have, by which a caller can tell a pause from
  // a flush that ran.
  result["flushOutcome"] = "auto_sync_paused";
  return result;
}

// Records an attempt without touching the network. Backoff and retry counts stay as they are,
// since no destination has refused anything.
Json OfflineSyncHub::handle_simulated_offline_flush() {
  const std::uint64_t now = now_ms();
  bool ok = true;
  std::string error = kSimulatedOffline;
  std::size_t remaining = 0;
  {
    // The block ends before status_snapshot is called, because that function takes this same
    // mutex.
    std::lock_guard lock(runtime_mutex_);
    PersistedOutboxState state = runtime_.state;
    state.last_attempt_at_ms = now;
    state.network_state = kNetworkOfflineSimulated;
    state.last_sync_error = error;
    // A failure to serialize and a failure to write end in one Status, so the branch below handles
    // both.
    auto bytes = state.enforce_bounds_and_serialize();
    Status written = bytes ? write_atomic_0600(outbox_path_, *bytes, true) : Status(fail(bytes.error()));
    if (written) {
      runtime_.state = std::move(state);
      runtime_.serialized.clear();
    } else {
      // The edited copy is dropped when saving fails; the live state gets just the attempt time
      // and the error, and the caller sees ok as false.
      error = sanitize_single_line_zero_pii(error + "; disk persistence failed: " + written.error().chain(),
                                            kOutboxErrorMaxChars);
      runtime_.state.last_attempt_at_ms = now;
      runtime_.state.last_sync_error = error;
      ok = false;
    }
    remaining = runtime_.state.envelopes.size();
  }
  return flush_result(false, 0, false, error, kNetworkOfflineSimulated, ok, remaining,
                      status_snapshot(kFlushStatusPreview));
}

Json OfflineSyncHub::flush_pending_with_policy(const std::optional<CloudFlushTarget>& cloud,
                                               const std::optional<LanCollectorFlushTarget>& collector,
                                               const OfflineFlushContext& context, bool manual) {
  // Held until the function returns, so two flushes cannot send the same batch side by side. It is
  // entered before the configuration is read, because the switches may change during the wait.
  Gate::Hold hold = flush_gate_.enter();
  auto end_with = [&](Recheck r) {
    return r == Recheck::paused ? handle_auto_sync_paused_flush() : handle_simulated_offline_flush();
  };
  // This copy fixes the destinations for the whole run; later checks look again at the auto-sync
  // and simulation switches, not at the destinations.
  const OfflineSyncConfig cfg = config();
  if (!manual && !cfg.auto_sync_enabled) return handle_auto_sync_paused_flush();
  if (cfg.simulate_offline) return handle_simulated_offline_flush();

  // One start time serves as attempt time, as sentAtMs in both bodies and as the LAN sync time.
  FlushRun run{.hub = *this, .context = context, .manual = manual, .started_at_ms = now_ms(), .batch = {}};
  // With the cloud on, up to 40 envelopes are taken. Without it nothing can be delivered out of
  // the queue, and the limit is 5, which is also the number of summaries a collector post can
  // carry.
  run.batch = oldest_batch(cfg.sync_to_cloud_hub ? kFlushBatchWithCloud : kFlushBatchLanOnly);

  if (run.batch.empty()) {
    // With nothing to send, the cloud is not contacted; the probe merely helps decide whether the
    // network state reads as online.
    const bool reachable = cfg.sync_to_lan_collector && collector && collector_reachable(*collector, context.transport);
    // The probe can take up to 800 ms, so the switches are read again before its result is
    // recorded.
    if (auto r = recheck(*this, manual); r != Recheck::go) return end_with(r);
    FlushCommit commit = record_empty_flush(run.started_at_ms, reachable);
    return flush_result(false, 0, false, std::nullopt, commit.network_state, true, commit.remaining,
                        status_snapshot(kFlushStatusPreview));
  }

  run.install_id = sanitize_single_line_zero_pii(context.install_id, kFlushTextMaxChars);
  // Tested after scrubbing, because scrubbing can leave a non-empty id empty.
  if (run.install_id.empty()) run.install_id = "anonymous";
  run.app_version = sanitize_single_line_zero_pii(context.app_version, kFlushTextMaxChars);
  if (run.app_version.empty()) run.app_version = kPlatformVersion;

  // The cloud goes first because the collector gate depends on cloud_synced.
  if (cfg.sync_to_cloud_hub) {
    if (auto r = run.cloud_step(cloud); r != Recheck::go) return end_with(r);
  }
  if (cfg.sync_to_lan_collector && collector) {
    if (auto r = run.lan_step(*collector); r != Recheck::go) return end_with(r);
  }

  // The collector gets counts and summaries, never the payloads: only the
  // cloud can take envelopes out of the queue.
  const bool delivered = cfg.sync_to_cloud_hub && run.cloud_synced;
  // After a delivery the switches are not asked again: leaving out the commit would keep delivered
  // envelopes queued and send them a second time.
  if (!delivered) {
    if (auto r = recheck(*this, manual); r != Recheck::go) return end_with(r);
  }

  std::vector<EnvelopeRevision> sent;
  sent.reserve(run.batch.size());
  // The revision is the one read together with the envelope, so a merge made during the post shows
  // up as a mismatch in the commit.
  for (const auto& entry : run.batch) sent.push_back({entry.envelope.envelope_id, entry.revision});
  const std::optional<std::uint64_t> lan_at =
      run.lan_synced ? std::optional<std::uint64_t>(run.started_at_ms) : std::nullopt;

  FlushCommit commit;
  if (delivered) {
    commit = commit_delivered_flush(sent, run.started_at_ms, lan_at);
  } else {
    // A collector that took the summaries while cloud sync is off is no failure: no retry is counted.
    const bool lan_only = !cfg.sync_to_cloud_hub && run.lan_synced;
    // With no errors the text depends on the collector: if it took the summaries while the cloud
    // is off, that is said; otherwise no destination was in use.
    std::string error = run.errors.empty() ? std::string(lan_only ? kLanOnlyDelivery : kNothingEnabled)
                                           : joined(run.errors);
    commit = commit_undelivered_flush(sent, error, run.started_at_ms, !lan_only, lan_at);
  }
  // flushedCount can be lower than the batch: if 40 were sent and one was merged meanwhile, 39 are
  // removed. If the commit cannot be saved, cloudSynced stays true while ok is false and
  // flushedCount is 0.
  return flush_result(run.cloud_synced, commit.removed, run.lan_synced, commit.last_sync_error, commit.network_state,
                      commit.ok, commit.remaining, status_snapshot(kFlushStatusPreview));
}

std::optional<LanCollectorFlushTarget> resolve_lan_collector_addr_for_offline(AppState& state, bool manual,
                                                                           const OfflineFlushTransport& transport) {
  if (!state.offline_sync || !state.lan_fleet) return std::nullopt;
  const OfflineSyncConfig c = state.offline_sync->config();
  // The tests that need no network come first, so a lookup happens only for a collector that may
  // be used now.
  if (c.simulate_offline || !(manual || c.auto_sync_enabled)) return std::nullopt;
  const LanFleetConfig fleet = state.lan_fleet->config();
  if (!fleet.lan_test_mode_enabled) return std::nullopt;
  std::string url = lan_test_fleet::normalize_collector_url(fleet.collector_hub_url);
  if (url.empty()) return std::nullopt;
  if (trim(fleet.fleet_token).empty()) return std::nullopt;
  auto parsed = lan_test_fleet::parse_and_validate_collector_target(url);
  if (!parsed) return std::nullopt;

  // Blocks for the lookup, within the 4 s limit.
  auto pinned = lan_test_fleet::resolve_pinned_collector_address(
      *parsed, transport.collector_resolver, deadline_in(kCollectorFlushTimeout));
  if (!pinned) return std::nullopt;
  // The token is passed on as configured; lan_step trims it before use.
  return LanCollectorFlushTarget{std::move(url), *pinned, fleet.fleet_token};
}

// state.offline_sync must be set. The device profiler and the cloud settings may be absent: the
// install id then stays empty, or the cloud target is missing.
Json flush_offline_sync_for_state(AppState& state, bool manual, const OfflineFlushContext& given) {
  OfflineSyncHub& hub = *state.offline_sync;
  OfflineFlushContext context = given;
  if (context.install_id.empty() && state.device_profiler)
    context.install_id = state.device_profiler->host_device().install_id;
  const OfflineSyncConfig c = hub.config();
  // No target is resolved when sync may not run, which avoids a needless lookup. The hub is still
  // called, since it builds the paused or simulated answer.
  if (c.simulate_offline || !(manual || c.auto_sync_enabled))
    return hub.flush_pending_with_policy(std::nullopt, std::nullopt, context, manual);

  // Stays empty unless both address and key are set; if cloud sync is enabled, cloud_step then
  // reports the missing configuration.
  std::optional<CloudFlushTarget> cloud;
  if (state.cloud_beta) {
    const CloudBetaConfig config = state.cloud_beta->get();
    if (!config.cloud_base_url.empty() && !config.beta_ingest_key.empty())
      cloud = CloudFlushTarget{config.cloud_base_url, config.beta_ingest_key};
  }
  // Resolved before the flush gate is entered, so the target can grow old while another flush
  // runs; lan_step checks the address and URL again before posting.
  auto collector = resolve_lan_collector_addr_for_offline(state, manual, context.transport);
  return hub.flush_pending_with_policy(cloud, collector, context, manual);
}

}  // namespace sorvik::lab
