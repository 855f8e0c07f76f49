/*
 * Keeps a queue of scrubbed envelopes in memory and mirrors it to one JSON file, so that pending
 * data survives a restart. Loading repairs single faults and sets an unusable file aside;
 * afterwards enqueue adds or merges envelopes, and the acknowledge and commit functions take out
 * what a flush delivered or note why it failed. Apart from the fast path of enqueue, queue changes
 * are made on a copy that goes live after the file is written, so a failed write keeps the old
 * queue. Each envelope has a revision that a merge raises, and an acknowledgement with an old
 * revision removes nothing. Where both mutexes are needed, config_mutex_ comes first.
 */
#include "sorvik_common/numbers.hpp"
#include "offline_sync/offline_sync_hub.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "offline_sync/zero_pii.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// A bounded outbox is at most 1.5 MiB; anything far larger is not ours to parse.
constexpr std::size_t kMaxOutboxFileBytes = 16u << 20;
constexpr std::size_t kMaxConfigFileBytes = 64u << 10;
// How far the side maps may outgrow the queue before they are pruned, so that a cleanup does not
// follow every small change.
constexpr std::size_t kRevisionSlack = 32;

// Error texts can end up in the stored state and in status replies, so they are scrubbed and cut
// to one bounded line here.
Error outbox_error(std::string_view text) {
  return Error(sanitize_single_line_zero_pii(text, kOutboxErrorMaxChars));
}

// dump_json adds the quotes and escapes, so a quote or line break in the text cannot break the
// JSON built by hand around it.
void append_string(std::string& out, std::string_view text) { out += dump_json(Json(text)); }

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) append_string(out, *text);
  else out += "null";
}

void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& n) {
  out += n ? std::to_string(*n) : std::string("null");
}

// The keys are written by hand to keep this fixed order, which the sorted writer would change. The
// payload goes through dump_json and so has its keys sorted.
void append_envelope(std::string& out, const OfflineEnvelope& e) {
  out += "{\"envelopeId\":";
  append_string(out, e.envelope_id);
  out += ",\"dedupeKey\":";
  append_optional_string(out, e.dedupe_key);
  out += ",\"kind\":";
  append_string(out, e.kind);
  out += ",\"createdAtMs\":";
  out += std::to_string(e.created_at_ms);
  out += ",\"retryCount\":";
  out += std::to_string(e.retry_count);
  out += ",\"summary\":";
  append_string(out, e.summary);
  out += ",\"payload\":";
  out += dump_json(e.payload);
  out += '}';
}

Json truncation_marker() {
  // Written through the sorted writer, "reason" comes before "truncated" as declared.
  return Json{{"reason", "exceeded_outbox_byte_budget"}, {"truncated", true}};
}

// ---- reading the files ----

std::optional<std::uint64_t> as_u64(const Json& v) {
  // Accepts whole numbers from zero up, in whichever integer form the parser holds them. A value
  // of -5, 3.5 or "7" gives nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Reads one envelope as stored; nullopt when a required key is missing or any key has the wrong type.
std::optional<OfflineEnvelope> read_envelope(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  OfflineEnvelope e;
  const Json* id = json_member(v, "envelopeId");
  const Json* kind = json_member(v, "kind");
  const Json* created = json_member(v, "createdAtMs");
  const Json* summary = json_member(v, "summary");
  // These four keys are required; leaving one out rejects the envelope, while the optional keys
  // below may be absent.
  if (!id || !id->is_string() || !kind || !kind->is_string() || !created || !summary ||
      !summary->is_string())
    return std::nullopt;
  auto created_ms = as_u64(*created);
  if (!created_ms) return std::nullopt;
  e.envelope_id = id->get<std::string>();
  e.kind = kind->get<std::string>();
  e.created_at_ms = *created_ms;
  e.summary = summary->get<std::string>();
  // A missing key and null both mean that the envelope has no dedupe key; another type rejects the
  // whole envelope.
  if (const Json* key = json_member(v, "dedupeKey"); key && !key->is_null()) {
    if (!key->is_string()) return std::nullopt;
    e.dedupe_key = key->get<std::string>();
  }
  if (const Json* retry = json_member(v, "retryCount")) {
    auto n = as_u64(*retry);
    // A count above 4294967295 would be cut off by the cast below, so the envelope is rejected
    // instead.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    e.retry_count = static_cast<std::uint32_t>(*n);
  }
  // Any JSON type is taken as it is; load scrubs it afterwards.
  if (const Json* payload = json_member(v, "payload")) e.payload = *payload;
  return e;
}

// What could be read, along with what could not: skipped counts rejected envelopes, and bad_fields
// names the top-level keys whose values were ignored and left at their defaults.
struct ParsedOutbox {
  PersistedOutboxState state;
  std::size_t skipped = 0;
  std::vector<std::string> bad_fields;
};

// Fails only when the file as a whole is unusable (not JSON, not an object,
// or no readable envelope list); single faults are skipped and counted.
Result<ParsedOutbox> parse_outbox(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("the outbox file is not a JSON object");
  ParsedOutbox out;
  PersistedOutboxState& s = out.state;
  // A missing or null list means an empty queue; a list of another type makes the whole file
  // unusable.
  if (const Json* list = json_member(*doc, "envelopes"); list && !list->is_null()) {
    if (!list->is_array()) return fail("envelopes is not an array");
    for (const Json& item : *list) {
      if (auto e = read_envelope(item)) s.envelopes.push_back(std::move(*e));
      else ++out.skipped;
    }
  }
  // For these counters null is a bad value, whereas the optional times below take null as "not
  // set". In both cases a bad value is noted and the default stays.
  auto read_u64 = [&](const char* key, std::uint64_t& into) {
    const Json* v = json_member(*doc, key);
    if (!v) return;
    if (auto n = as_u64(*v)) into = *n;
    else out.bad_fields.emplace_back(key);
  };
  auto read_opt_u64 = [&](const char* key, std::optional<std::uint64_t>& into) {
    const Json* v = json_member(*doc, key);
    if (!v || v->is_null()) return;
    if (auto n = as_u64(*v)) into = *n;
    else out.bad_fields.emplace_back(key);
  };
  read_u64("totalEnqueued", s.total_enqueued);
  read_u64("totalSynced", s.total_synced);
  read_opt_u64("lastSyncAtMs", s.last_sync_at_ms);
  read_opt_u64("lastAttemptAtMs", s.last_attempt_at_ms);
  read_opt_u64("lastLanSyncAtMs", s.last_lan_sync_at_ms);
  read_u64("backoffSec", s.backoff_sec);
  if (const Json* v = json_member(*doc, "lastSyncError"); v && !v->is_null()) {
    if (v->is_string()) s.last_sync_error = v->get<std::string>();
    else out.bad_fields.emplace_back("lastSyncError");
  }
  if (const Json* v = json_member(*doc, "networkState")) {
    if (v->is_string()) s.network_state = v->get<std::string>();
    else out.bad_fields.emplace_back("networkState");
  }
  return out;
}

// All or nothing: a file that cannot be read or parsed, or one switch of the wrong type, gives the
// defaults for every switch. A missing key keeps just its own default.
OfflineSyncConfig read_config_file(const fs::path& path) {
  auto text = read_file_bounded(path, kMaxConfigFileBytes);
  if (!text) return {};
  auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return {};
  OfflineSyncConfig config;
  const std::pair<const char*, bool OfflineSyncConfig::*> keys[] = {
      {"autoSyncEnabled", &OfflineSyncConfig::auto_sync_enabled},
      {"simulateOffline", &OfflineSyncConfig::simulate_offline},
      {"syncToCloudHub", &OfflineSyncConfig::sync_to_cloud_hub},
      {"syncToLanCollector", &OfflineSyncConfig::sync_to_lan_collector}};
  for (const auto& [key, member] : keys) {
    const Json* v = json_member(*doc, key);
    if (!v) continue;
    // Also discards switches already read in earlier rounds, so a damaged file cannot yield a mix
    // of stored and default values.
    if (!v->is_boolean()) return {};
    config.*member = v->get<bool>();
  }
  return config;
}

// The fallback keeps ids available when no random digits can be had; the caller must choose one
// that does not repeat.
std::string random_suffix_or(std::string fallback) {
  auto hex = runtime_paths::random_hex(4);
  return hex ? *hex : fallback;
}

// Pads to at least eight digits: 42 becomes "0000002a". The largest value needs 16 digits and the
// end mark, which fits in 24 bytes.
std::string hex8(std::uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(n));
  return buf;
}

// For example, time 1000 and suffix "0000002a" give "env_1000_0000002a".
std::string new_envelope_id(std::uint64_t created_at_ms, std::string suffix) {
  return "env_" + std::to_string(created_at_ms) + "_" + suffix;
}

// A key that scrubs to nothing counts as no key; otherwise unrelated envelopes would merge under
// the empty text.
std::optional<std::string> scrub_dedupe_key(std::string_view key) {
  std::string scrubbed = sanitize_single_line_zero_pii(key, kDedupeKeyMaxChars);
  if (scrubbed.empty()) return std::nullopt;
  return scrubbed;
}

// Gives the first match or null. The pointer is into the vector, so it holds only until the queue
// is changed in size.
OfflineEnvelope* find_by_dedupe_key(std::vector<OfflineEnvelope>& queue, const std::string& key) {
  for (auto& e : queue)
    if (e.dedupe_key && *e.dedupe_key == key) return &e;
  return nullptr;
}

}  // namespace

// ---- free functions ----

std::string normalize_envelope_kind(std::string_view text) {
  // Scrubbing and lowercasing come before the comparison, so case and outer blanks do not matter.
  // The result is one of the listed kinds or the fallback, never the caller's own text. lowered
  // must stay alive because kind is a view into it.
  std::string lowered = to_ascii_lower(sanitize_single_line_zero_pii(text, kEnvelopeKindMaxChars));
  std::string_view kind = trim(lowered);
  for (std::string_view canonical : kEnvelopeKinds)
    if (kind == canonical) return std::string(canonical);
  return std::string(kFallbackEnvelopeKind);
}

std::string default_network_state() { return kNetworkStandby; }

// The file is replaced as a whole, so a reader finds the old or the new content and not a part of
// it. Errors come back scrubbed, ready to be stored.
Status write_atomic_0600(const fs::path& path, std::string_view bytes, bool sync) {
  if (auto written = write_file_atomic(path, bytes, {.sync = sync, .parent_dir_0700 = true});
      !written)
    return fail(outbox_error(written.error().chain()));
  return {};
}

std::string serialize_outbox_state(const PersistedOutboxState& s) { return serialize_outbox_state(s, nullptr); }

// Builds the whole file text. With a cache, an unchanged envelope is copied from its earlier
// rendering, so adding one to a long queue renders one; without a cache every envelope is rendered
// anew.
std::string serialize_outbox_state(const PersistedOutboxState& s, OutboxRuntime* cache) {
  std::string out;
  out.reserve(256 + s.envelopes.size() * 256);
  out += "{\"envelopes\":[";
  for (std::size_t i = 0; i < s.envelopes.size(); ++i) {
    if (i) out += ',';
    const OfflineEnvelope& e = s.envelopes[i];
    if (!cache) {
      append_envelope(out, e);
      continue;
    }
    // A slot made on first use has empty text and is therefore rendered below.
    const std::uint64_t revision = cache->revision_of(e.envelope_id);
    auto& slot = cache->serialized[e.envelope_id];
    // The retry count is compared as well because a failed flush raises it without giving the
    // envelope a new revision.
    if (slot.text.empty() || slot.revision != revision || slot.retry_count != e.retry_count) {
      slot.text.clear();
      append_envelope(slot.text, e);
      slot.revision = revision;
      slot.retry_count = e.retry_count;
    }
    out += slot.text;
  }
  out += "],\"totalEnqueued\":";
  out += std::to_string(s.total_enqueued);
  out += ",\"totalSynced\":";
  out += std::to_string(s.total_synced);
  out += ",\"lastSyncAtMs\":";
  append_optional_u64(out, s.last_sync_at_ms);
  out += ",\"lastAttemptAtMs\":";
  append_optional_u64(out, s.last_attempt_at_ms);
  out += ",\"lastSyncError\":";
  append_optional_string(out, s.last_sync_error);
  out += ",\"backoffSec\":";
  out += std::to_string(s.backoff_sec);
  out += ",\"networkState\":";
  append_string(out, s.network_state);
  // Written only once a collector has answered, so older files keep their form.
  if (s.last_lan_sync_at_ms) {
    out += ",\"lastLanSyncAtMs\":";
    out += std::to_string(*s.last_lan_sync_at_ms);
  }
  out += '}';
  return out;
}

// Brings the state within both limits by dropping from the front, where the oldest envelopes are,
// and returns the text of what is left. It changes the object, so callers that must be able to
// back out run it on a copy.
Result<std::string> PersistedOutboxState::enforce_bounds_and_serialize() {
  if (envelopes.size() > kOutboxMaxEnvelopes)
    envelopes.erase(envelopes.begin(),
                    envelopes.begin() + static_cast<std::ptrdiff_t>(envelopes.size() - kOutboxMaxEnvelopes));
  std::string bytes = serialize_outbox_state(*this);
  // Each pass estimates how many envelopes to drop, then measures again, as real sizes differ from
  // the average.
  while (bytes.size() > kOutboxMaxBytes && envelopes.size() >= 2) {
    const std::size_t count = envelopes.size();
    // The lower limit of 128 bytes per envelope holds down the number dropped in one pass.
    const std::size_t average = std::max<std::size_t>(bytes.size() / count, 128);
    // Being 50,000 bytes over with an average of 8,000 gives 6. Being 10,000 over with an average
    // of 15,000 gives 0, which the next line raises to 1.
    std::size_t n = (bytes.size() - kOutboxMaxBytes) / average;
    // At least one goes, so the loop makes progress; at most count - 1 go, so the newest envelope
    // remains.
    n = std::clamp<std::size_t>(n, 1, count - 1);
    envelopes.erase(envelopes.begin(), envelopes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = serialize_outbox_state(*this);
  }
  // A single envelope that is still too large keeps its id, kind and summary and loses its payload
  // to the marker.
  if (bytes.size() > kOutboxMaxBytes && !envelopes.empty()) {
    envelopes.front().payload = truncation_marker();
    bytes = serialize_outbox_state(*this);
  }
  return bytes;
}

// An id without an entry counts as revision 1, the value that load gives to everything read from
// disk.
std::uint64_t OutboxRuntime::revision_of(const std::string& envelope_id) const {
  auto it = revisions.find(envelope_id);
  return it == revisions.end() ? 1 : it->second;
}

// Drops side data of envelopes that have left the queue. With 10 queued, up to 42 entries are
// tolerated and the 43rd starts a cleanup; the two maps are judged separately.
void OutboxRuntime::prune_orphan_revisions() {
  if (serialized.size() > state.envelopes.size() + kRevisionSlack) {
    // Holds views of the ids inside the queue, which must not change while the set is in use.
    std::unordered_set<std::string_view> queued;
    for (const auto& e : state.envelopes) queued.insert(e.envelope_id);
    std::erase_if(serialized, [&](const auto& entry) { return !queued.contains(entry.first); });
  }
  if (revisions.size() <= state.envelopes.size() + kRevisionSlack) return;
  std::unordered_map<std::string, std::uint64_t> rebuilt;
  rebuilt.reserve(state.envelopes.size());
  // Takes the current revision of each queued envelope, so acknowledgements still on their way
  // remain comparable.
  for (const auto& e : state.envelopes) rebuilt.emplace(e.envelope_id, revision_of(e.envelope_id));
  revisions = std::move(rebuilt);
}

// ---- the hub ----

OfflineSyncHub::OfflineSyncHub(fs::path lab_sessions_dir, std::shared_ptr<const Clock> clock)
    : lab_sessions_dir_(std::move(lab_sessions_dir)),
      outbox_path_(lab_sessions_dir_ / kOutboxFileName),
      config_path_(lab_sessions_dir_ / kOutboxConfigFileName),
      clock_(clock ? std::move(clock) : system_clock()) {
  // Runs without locks, since no other thread can reach the object while it is being constructed.
  load();
}

std::uint64_t OfflineSyncHub::now_ms() const {
  return unix_ms_or_zero(*clock_);
}

void OfflineSyncHub::load() {
  // Leftovers of writes cut short by a kill; young ones may still be in flight.
  remove_stale_atomic_temps(config_path_, kStaleAtomicTempAge);
  remove_stale_atomic_temps(outbox_path_, kStaleAtomicTempAge);
  // Read before the outbox because the simulation switch decides the network state at the end.
  config_ = read_config_file(config_path_);

  PersistedOutboxState loaded;
  // Moves an unusable file away instead of leaving it to be replaced by the next save. Loading
  // goes on with an empty queue, and the report tells the status reader what happened.
  auto keep_aside = [&](std::string_view why) {
    std::string reason(why);
    if (auto moved = set_aside_file(outbox_path_)) {
      load_report_.corrupt_file_kept_as = "lab-sessions/" + moved->filename().string();
    } else {
      reason += "; moving it aside failed: " + moved.error().chain();
    }
    load_report_.problem = sanitize_single_line_zero_pii("unreadable outbox file: " + reason, kOutboxErrorMaxChars);
  };
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link to nowhere counts as present and
  // is handled as an unreadable file. A missing file is the normal first start and is not
  // reported.
  const bool exists = fs::symlink_status(outbox_path_, ec).type() != fs::file_type::not_found;
  if (exists && !ec) {
    if (auto text = read_file_bounded(outbox_path_, kMaxOutboxFileBytes); !text) {
      keep_aside(text.error().chain());
    } else if (auto parsed = parse_outbox(*text); !parsed) {
      keep_aside(parsed.error().chain());
    } else {
      loaded = std::move(parsed->state);
      load_report_.skipped_envelopes = parsed->skipped;
      if (!parsed->bad_fields.empty()) {
        std::string fields;
        // The list is joined with commas, for example "backoffSec, networkState"; the rest of the
        // file is still used.
        for (const auto& f : parsed->bad_fields) fields += (fields.empty() ? "" : ", ") + f;
        load_report_.problem = "ignored invalid fields: " + fields;
      }
    }
  }

  // Scrub again and merge repeated dedupe keys, oldest first.
  PersistedOutboxState& state = runtime_.state;
  state = std::move(loaded);
  std::vector<OfflineEnvelope> queue;
  queue.reserve(state.envelopes.size());
  std::unordered_set<std::string> seen_ids;
  for (auto& e : state.envelopes) {
    e.envelope_id = sanitize_single_line_zero_pii(e.envelope_id, kEnvelopeIdMaxChars);
    // Ids key the acknowledgement: a blank or repeated one (a hand-edited file,
    // two ids scrubbed to the same text) gets a fresh id so no envelope can
    // stand in for another.
    for (std::size_t attempt = 0; e.envelope_id.empty() || seen_ids.contains(e.envelope_id); ++attempt)
      e.envelope_id = new_envelope_id(
          e.created_at_ms, random_suffix_or(std::to_string(seen_ids.size()) + "x" + std::to_string(attempt)));
    // Added even if the envelope is merged below, so a later one cannot take the same id.
    seen_ids.insert(e.envelope_id);
    e.dedupe_key = e.dedupe_key ? scrub_dedupe_key(*e.dedupe_key) : std::nullopt;
    e.kind = normalize_envelope_kind(e.kind);
    e.summary = sanitize_single_line_zero_pii(e.summary, kSummaryMaxChars);
    e.payload = sanitize_zero_pii_value_depth(std::move(e.payload), 0);
    // The earlier envelope keeps its place, id and creation time and takes over the later content.
    // The higher retry count wins: 2 and 5 give 5.
    if (OfflineEnvelope* earlier = e.dedupe_key ? find_by_dedupe_key(queue, *e.dedupe_key) : nullptr) {
      earlier->kind = std::move(e.kind);
      earlier->summary = std::move(e.summary);
      earlier->payload = std::move(e.payload);
      earlier->retry_count = std::max(earlier->retry_count, e.retry_count);
      continue;
    }
    queue.push_back(std::move(e));
  }
  state.envelopes = std::move(queue);
  if (state.last_sync_error) {
    std::string scrubbed = sanitize_single_line_zero_pii(*state.last_sync_error, kOutboxErrorMaxChars);
    // An error that scrubs to nothing is cleared, so the status does not show an empty one.
    state.last_sync_error = scrubbed.empty() ? std::nullopt : std::optional(std::move(scrubbed));
  }
  (void)state.enforce_bounds_and_serialize();
  // The switch overrides whatever state was stored; a blank stored state becomes standby.
  if (config_.simulate_offline) state.network_state = kNetworkOfflineSimulated;
  else if (trim(state.network_state).empty()) state.network_state = kNetworkStandby;

  // No send is under way at start, so all envelopes can begin at revision 1. The next change gets
  // 2, which differs from each of these.
  for (const auto& e : state.envelopes) runtime_.revisions.emplace(e.envelope_id, 1);
  runtime_.last_revision = 1;
}

// Returns a copy made under the lock, so the four switches belong together even while an update
// runs.
OfflineSyncConfig OfflineSyncHub::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

// The lock is held from reading to storing, so two patches at the same time cannot undo each
// other. Switches absent from the patch keep their values.
Result<OfflineSyncConfig> OfflineSyncHub::update_config(const OfflineSyncConfigPatch& patch) {
  std::lock_guard config_lock(config_mutex_);
  OfflineSyncConfig merged = config_;
  if (patch.auto_sync_enabled) merged.auto_sync_enabled = *patch.auto_sync_enabled;
  if (patch.simulate_offline) merged.simulate_offline = *patch.simulate_offline;
  if (patch.sync_to_cloud_hub) merged.sync_to_cloud_hub = *patch.sync_to_cloud_hub;
  if (patch.sync_to_lan_collector) merged.sync_to_lan_collector = *patch.sync_to_lan_collector;
  OrderedJson doc = merged;
  // Saved before it takes effect: when the write fails the function returns here, and the running
  // configuration still matches the file.
  SORVIK_TRY_STATUS(write_atomic_0600(config_path_, dump_json_pretty(doc), true));
  config_ = merged;

  // Taken while config_mutex_ is held. Code that holds runtime_mutex_ must therefore not call
  // config(), or the two could wait for each other.
  std::lock_guard runtime_lock(runtime_mutex_);
  std::string& network = runtime_.state.network_state;
  // The stored state follows the switch at once. Leaving simulation changes it only if it still
  // says simulated, so a state set by a real flush is kept.
  if (merged.simulate_offline) {
    network = kNetworkOfflineSimulated;
  } else if (network == kNetworkOfflineSimulated) {
    // No delivery has been tried yet, so the state goes by the queue: empty means standby,
    // otherwise queued.
    network = runtime_.state.envelopes.empty() ? kNetworkStandby : kNetworkOfflineQueued;
  }
  return merged;
}

// Adds an envelope, or renews the content of the queued one with the same dedupe key. A merge
// keeps the id, creation time, retry count and place in the queue, and does not raise
// total_enqueued.
Result<OfflineEnvelope> OfflineSyncHub::enqueue(std::string_view kind, std::optional<std::string_view> dedupe_key,
                                                std::string_view summary, Json payload) {
  // Scrubbing is done before the lock is taken, so a large payload does not hold up other users of
  // the queue.
  std::string canonical_kind = normalize_envelope_kind(kind);
  std::optional<std::string> key = dedupe_key ? scrub_dedupe_key(*dedupe_key) : std::nullopt;
  std::string clean_summary = sanitize_single_line_zero_pii(summary, kSummaryMaxChars);
  if (clean_summary.empty()) clean_summary = canonical_kind;
  Json clean_payload = sanitize_zero_pii_value_depth(std::move(payload), 0);
  // Read before runtime_mutex_ is locked, to keep the lock order of update_config.
  const bool simulate_offline = config().simulate_offline;

  std::lock_guard lock(runtime_mutex_);
  // Not stored in last_revision until the write has succeeded, so a failed enqueue leaves the
  // counter unchanged.
  const std::uint64_t revision = saturating_add(runtime_.last_revision, 1);
  OfflineEnvelope incoming;
  incoming.dedupe_key = std::move(key);
  incoming.kind = std::move(canonical_kind);
  incoming.summary = std::move(clean_summary);
  incoming.payload = std::move(clean_payload);

  // Fast path: change the live state in place, serialize with the cached text
  // of the untouched envelopes, and undo everything if the bounds would have
  // to drop something or the write fails.
  PersistedOutboxState& state = runtime_.state;
  const std::string old_network = state.network_state;
  const std::uint64_t old_total = state.total_enqueued;
  OfflineEnvelope* target = incoming.dedupe_key ? find_by_dedupe_key(state.envelopes, *incoming.dedupe_key) : nullptr;
  std::optional<std::uint64_t> old_revision;
  const bool appended = target == nullptr;
  if (!appended) {
    // Kept for undo; an id without an entry is noted as such, so undo erases the new entry instead
    // of inventing a value.
    if (auto it = runtime_.revisions.find(target->envelope_id); it != runtime_.revisions.end()) old_revision = it->second;
    // Swapping leaves the old content in incoming. Undo swaps back, which restores the queue and
    // at the same time gives incoming the new content for enqueue_bounded.
    std::swap(target->kind, incoming.kind);
    std::swap(target->summary, incoming.summary);
    std::swap(target->payload, incoming.payload);
  } else {
    // A copy, because incoming is needed whole if the bounded path has to take over.
    OfflineEnvelope e = incoming;
    e.created_at_ms = now_ms();
    e.envelope_id = new_envelope_id(e.created_at_ms, random_suffix_or(hex8(revision)));
    state.envelopes.push_back(std::move(e));
    state.total_enqueued = saturating_add(state.total_enqueued, 1);
    // Taken after push_back, which may move the vector's elements; undo and the lines below rely
    // on it until the queue changes again.
    target = &state.envelopes.back();
  }
  // A copy, since undo still needs the id after pop_back has destroyed the envelope.
  const std::string target_id = target->envelope_id;
  runtime_.revisions[target_id] = revision;
  // Copied while the change is in place; the caller receives it only if the write succeeds.
  OfflineEnvelope returned = *target;
  if (simulate_offline) state.network_state = kNetworkOfflineSimulated;

  auto undo = [&] {
    if (appended) {
      state.envelopes.pop_back();
      state.total_enqueued = old_total;
    } else {
      std::swap(target->kind, incoming.kind);
      std::swap(target->summary, incoming.summary);
      std::swap(target->payload, incoming.payload);
    }
    if (old_revision) runtime_.revisions[target_id] = *old_revision;
    else runtime_.revisions.erase(target_id);
    // The cached text was rendered for the content that did not land.
    runtime_.serialized.erase(target_id);
    state.network_state = old_network;
  };

  std::string bytes;
  // With too many envelopes bytes stays empty, which sends the call to the bounded path below
  // without rendering anything.
  if (state.envelopes.size() <= kOutboxMaxEnvelopes) {
    bytes = serialize_outbox_state(state, &runtime_);
  }
  // Something would have to be dropped, which undo cannot bring back, so the live state is
  // restored and the work is repeated on a copy.
  if (bytes.empty() || bytes.size() > kOutboxMaxBytes) {
    undo();
    return enqueue_bounded(std::move(incoming), revision, simulate_offline);
  }
  // Synced before the rename: the queue must survive a power loss.
  if (auto written = write_atomic_0600(outbox_path_, bytes, true); !written) {
    undo();
    return fail(written.error());
  }
  runtime_.last_revision = revision;
  runtime_.prune_orphan_revisions();
  return returned;
}

// The slower path for a full outbox. The caller must hold runtime_mutex_, as no lock is taken
// here, and must pass content that is already scrubbed. Copies of state and revisions take the
// changes, so each early return leaves the live queue untouched.
Result<OfflineEnvelope> OfflineSyncHub::enqueue_bounded(OfflineEnvelope incoming, std::uint64_t revision,
                                                        bool simulate_offline) {
  PersistedOutboxState state = runtime_.state;
  auto revisions = runtime_.revisions;

  OfflineEnvelope returned;
  if (OfflineEnvelope* existing = incoming.dedupe_key ? find_by_dedupe_key(state.envelopes, *incoming.dedupe_key) : nullptr) {
    existing->kind = std::move(incoming.kind);
    existing->summary = std::move(incoming.summary);
    existing->payload = std::move(incoming.payload);
    revisions[existing->envelope_id] = revision;
    // Copied before the bounds are applied, so it shows the payload as it was handed in even if
    // the stored one is replaced by the marker.
    returned = *existing;
  } else {
    OfflineEnvelope e = std::move(incoming);
    e.created_at_ms = now_ms();
    e.envelope_id = new_envelope_id(e.created_at_ms, random_suffix_or(hex8(revision)));
    revisions[e.envelope_id] = revision;
    state.total_enqueued = saturating_add(state.total_enqueued, 1);
    state.envelopes.push_back(std::move(e));
    returned = state.envelopes.back();
  }
  if (simulate_offline) state.network_state = kNetworkOfflineSimulated;

  auto bytes = state.enforce_bounds_and_serialize();
  if (!bytes) return fail(bytes.error());
  SORVIK_TRY_STATUS(write_atomic_0600(outbox_path_, *bytes, true));

  // Reached only after the file is written; from here on nothing can fail halfway, and the copies
  // become the live state.
  runtime_.last_revision = revision;
  runtime_.state = std::move(state);
  runtime_.revisions = std::move(revisions);
  runtime_.serialized.clear();  // the bounds may have rewritten a payload
  runtime_.prune_orphan_revisions();
  return returned;
}

// Gives the state for display: the newest envelopes first, up to limit, without their payloads.
// pendingCount still covers the whole queue.
Json OfflineSyncHub::status_snapshot(std::size_t limit) const {
  // Fetched before the runtime lock for the sake of the lock order; the two parts may thus be a
  // moment apart.
  const OfflineSyncConfig cfg = config();
  std::lock_guard lock(runtime_mutex_);
  const PersistedOutboxState& s = runtime_.state;
  Json preview = Json::array();
  for (auto it = s.envelopes.rbegin(); it != s.envelopes.rend() && preview.size() < limit; ++it) {
    preview.push_back(Json{{"createdAtMs", it->created_at_ms},
                           {"dedupeKey", it->dedupe_key ? Json(*it->dedupe_key) : Json(nullptr)},
                           {"envelopeId", it->envelope_id},
                           {"kind", it->kind},
                           {"retryCount", it->retry_count},
                           {"summary", it->summary}});
  }
  auto opt_u64 = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json recovery = nullptr;
  // Stays null after a load without problems, so a reader can test this one key.
  if (!load_report_.clean()) {
    recovery = Json{{"corruptFileKeptAs", load_report_.corrupt_file_kept_as
                                              ? Json(*load_report_.corrupt_file_kept_as)
                                              : Json(nullptr)},
                    {"problem", load_report_.problem ? Json(*load_report_.problem) : Json(nullptr)},
                    {"skippedEnvelopes", load_report_.skipped_envelopes}};
  }
  // While simulation is on, networkState says so regardless of the stored value.
  return Json{{"backoffSec", s.backoff_sec},
              {"config", Json{{"autoSyncEnabled", cfg.auto_sync_enabled},
                              {"simulateOffline", cfg.simulate_offline},
                              {"syncToCloudHub", cfg.sync_to_cloud_hub},
                              {"syncToLanCollector", cfg.sync_to_lan_collector}}},
              {"lastAttemptAtMs", opt_u64(s.last_attempt_at_ms)},
              {"lastLanSyncAtMs", opt_u64(s.last_lan_sync_at_ms)},
              {"lastSyncAtMs", opt_u64(s.last_sync_at_ms)},
              {"lastSyncError", s.last_sync_error ? Json(*s.last_sync_error) : Json(nullptr)},
              {"networkState", cfg.simulate_offline ? std::string(kNetworkOfflineSimulated) : s.network_state},
              {"ok", true},
              {"pendingCount", s.envelopes.size()},
              {"pendingPreview", std::move(preview)},
              {"storagePath", kOutboxStoragePath},
              {"storageRecovery", std::move(recovery)},
              {"totalEnqueued", s.total_enqueued},
              {"totalSynced", s.total_synced}};
}

PersistedOutboxState OfflineSyncHub::state() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_.state;
}

// Needs no lock because the report is written during construction and not changed afterwards.
OutboxLoadReport OfflineSyncHub::load_report() const { return load_report_; }

// The queue is oldest first, so the front is taken; a limit of 40 with three queued gives three.
// Envelope and revision are read under one lock and so belong together. The envelopes are copies
// and stay queued.
std::vector<OutboxBatchEntry> OfflineSyncHub::oldest_batch(std::size_t max_count) const {
  std::lock_guard lock(runtime_mutex_);
  std::vector<OutboxBatchEntry> batch;
  const auto& queue = runtime_.state.envelopes;
  for (std::size_t i = 0; i < queue.size() && i < max_count; ++i)
    batch.push_back({queue[i], runtime_.revision_of(queue[i].envelope_id)});
  return batch;
}

namespace {

// Removes from `state` the envelopes delivered at their current revision (an
// envelope merged since it was sent stays) and counts them as synced.
template <typename Revisions>
std::size_t remove_acknowledged(const OutboxRuntime& runtime, std::span<const EnvelopeRevision> delivered,
                                PersistedOutboxState& state, Revisions& revisions) {
  // The keys are views into the caller's list, which outlives this map. If an id appears twice,
  // its first revision counts.
  std::unordered_map<std::string_view, std::uint64_t> acked;
  for (const auto& d : delivered) acked.emplace(d.envelope_id, d.revision);
  std::size_t removed = 0;
  std::erase_if(state.envelopes, [&](const OfflineEnvelope& e) {
    auto it = acked.find(e.envelope_id);
    // An envelope sent at revision 4 and merged to revision 7 in the meantime stays, because its
    // new content has not been delivered. The comparison uses the live revisions, while the
    // erasing below is done on the copy.
    if (it == acked.end() || it->second != runtime.revision_of(e.envelope_id)) return false;
    revisions.erase(e.envelope_id);
    ++removed;
    return true;
  });
  // Counts the envelopes really removed, not those sent.
  state.total_synced = saturating_add(state.total_synced, removed);
  return removed;
}

}  // namespace

// Removes delivered envelopes and saves the result in one step. On failure nothing is removed, and
// the same list can be acknowledged again.
Result<std::size_t> OfflineSyncHub::acknowledge(std::span<const EnvelopeRevision> delivered,
                                                const std::function<void(PersistedOutboxState&)>& also) {
  std::lock_guard lock(runtime_mutex_);
  PersistedOutboxState state = runtime_.state;
  auto revisions = runtime_.revisions;
  const std::size_t removed = remove_acknowledged(runtime_, delivered, state, revisions);
  // Runs under runtime_mutex_, so the callback must not call hub functions that take this lock.
  // Its changes to the copy are saved or lost together with the removal.
  if (also) also(state);

  auto bytes = state.enforce_bounds_and_serialize();
  if (!bytes) return fail(bytes.error());
  SORVIK_TRY_STATUS(write_atomic_0600(outbox_path_, *bytes, true));
  runtime_.state = std::move(state);
  runtime_.revisions = std::move(revisions);
  runtime_.serialized.clear();  // `also` may have changed any envelope
  runtime_.prune_orphan_revisions();
  return removed;
}

// ---- flush bookkeeping ----

std::uint64_t next_backoff_sec(std::uint64_t current) {
  // Repeated failures wait 15, 30, 60, 120 and then 180 seconds, and stay at 180. A stored value
  // between two steps goes to the step after the next higher one: 20 gives 60.
  if (current == 0) return 15;
  if (current <= 15) return 30;
  if (current <= 30) return 60;
  if (current <= 60) return 120;
  return 180;
}

// Looks at the queue and the waiting time alone, not at the switches, which the flush tests
// itself.
bool OfflineSyncHub::auto_flush_due() const {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(runtime_mutex_);
  const PersistedOutboxState& s = runtime_.state;
  if (s.envelopes.empty()) return false;
  // Without a backoff or a recorded attempt there is nothing to wait for.
  if (s.backoff_sec == 0 || !s.last_attempt_at_ms) return true;
  // If the clock was set back, the difference would wrap to a huge number and end the wait; it
  // counts as 0 instead.
  const std::uint64_t elapsed = now > *s.last_attempt_at_ms ? now - *s.last_attempt_at_ms : 0;
  // A stored backoff may be any 64-bit number, so the product is capped before it can overflow.
  // With 30 s and an attempt at 100000 ms, a flush is due from 130000 ms.
  const std::uint64_t wait_ms =
      s.backoff_sec > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : s.backoff_sec * 1000;
  return elapsed >= wait_ms;
}

// Records a cloud delivery. The removal and the new times are saved together, so the file cannot
// show a sync time while the delivered envelopes are still in it.
FlushCommit OfflineSyncHub::commit_delivered_flush(std::span<const EnvelopeRevision> batch,
                                                   std::uint64_t started_at_ms,
                                                   std::optional<std::uint64_t> lan_synced_at_ms) {
  std::lock_guard lock(runtime_mutex_);
  PersistedOutboxState state = runtime_.state;
  auto revisions = runtime_.revisions;
  const std::size_t removed = remove_acknowledged(runtime_, batch, state, revisions);
  state.last_attempt_at_ms = started_at_ms;
  // The time of the commit, which lies after the attempt time by as long as the flush took.
  state.last_sync_at_ms = now_ms();
  state.backoff_sec = 0;
  state.network_state = kNetworkOnline;
  state.last_sync_error.reset();
  // Without a collector success the earlier LAN time is kept.
  if (lan_synced_at_ms) state.last_lan_sync_at_ms = lan_synced_at_ms;

  FlushCommit commit;
  auto bytes = state.enforce_bounds_and_serialize();
  Status written = bytes ? write_atomic_0600(outbox_path_, *bytes, true) : Status(fail(bytes.error()));
  if (written) {
    runtime_.state = std::move(state);
    runtime_.revisions = std::move(revisions);
    runtime_.serialized.clear();  // the bounds may have rewritten a payload
    runtime_.prune_orphan_revisions();
    commit.removed = removed;
  } else {
    // The file still lists the envelopes, so memory keeps them too and a later flush sends them
    // again under the same ids. Just the attempt time and the error are changed.
    PersistedOutboxState& live = runtime_.state;
    live.last_attempt_at_ms = started_at_ms;
    live.last_sync_error = sanitize_single_line_zero_pii(
        "Failed to persist outbox ack to disk: " + written.error().chain(), kOutboxErrorMaxChars);
    commit.ok = false;
    commit.last_sync_error = live.last_sync_error;
  }
  // Read from the live state, so the values are right for both branches.
  commit.network_state = runtime_.state.network_state;
  commit.remaining = runtime_.state.envelopes.size();
  return commit;
}

// Records a flush that took nothing out of the queue. The envelopes stay, the wait before the next
// automatic flush grows, and the reason is stored for the status.
FlushCommit OfflineSyncHub::commit_undelivered_flush(std::span<const EnvelopeRevision> batch,
                                                     std::string_view error, std::uint64_t started_at_ms,
                                                     bool raise_retry_counts,
                                                     std::optional<std::uint64_t> lan_synced_at_ms) {
  // Views into the caller's batch, which must stay alive until the function ends. Revisions are
  // ignored here, so an envelope merged during the flush still has its retry counted.
  std::unordered_set<std::string_view> ids;
  for (const auto& d : batch) ids.insert(d.envelope_id);
  const std::string stored = sanitize_single_line_zero_pii(error, kOutboxErrorMaxChars);

  std::lock_guard lock(runtime_mutex_);
  PersistedOutboxState state = runtime_.state;
  state.last_attempt_at_ms = started_at_ms;
  if (raise_retry_counts) {
    // A count already at the 32-bit maximum stays there instead of wrapping to 0.
    for (auto& e : state.envelopes)
      if (ids.contains(e.envelope_id) && e.retry_count < std::numeric_limits<std::uint32_t>::max()) ++e.retry_count;
  }
  // Also raised when a collector took the summaries with the cloud off: retry counts are spared
  // then, but the wait still grows.
  state.backoff_sec = next_backoff_sec(state.backoff_sec);
  state.network_state = kNetworkOfflineQueued;
  state.last_sync_error = stored;
  if (lan_synced_at_ms) state.last_lan_sync_at_ms = lan_synced_at_ms;

  FlushCommit commit;
  auto bytes = state.enforce_bounds_and_serialize();
  Status written = bytes ? write_atomic_0600(outbox_path_, *bytes, true) : Status(fail(bytes.error()));
  if (written) {
    runtime_.state = std::move(state);
    // Clears the cached text, since retry counts and perhaps a payload have changed. Revisions
    // stay, as no envelope content was renewed.
    runtime_.serialized.clear();
    runtime_.prune_orphan_revisions();
  } else {
    // Backoff and retry counts go back with the dropped copy; the stored text then holds both the
    // delivery error and the disk error.
    PersistedOutboxState& live = runtime_.state;
    live.last_attempt_at_ms = started_at_ms;
    live.last_sync_error = sanitize_single_line_zero_pii(
        stored + "; disk persistence failed: " + written.error().chain(), kOutboxErrorMaxChars);
    commit.ok = false;
  }
  commit.network_state = runtime_.state.network_state;
  // Returned in either case, unlike after a delivery, where an error appears only if saving fails.
  commit.last_sync_error = runtime_.state.last_sync_error;
  commit.remaining = runtime_.state.envelopes.size();
  return commit;
}

// Changes memory without writing the file; the new values reach the disk with the next save of the
// queue.
FlushCommit OfflineSyncHub::record_empty_flush(std::uint64_t started_at_ms, bool collector_reachable) {
  std::lock_guard lock(runtime_mutex_);
  PersistedOutboxState& s = runtime_.state;
  s.last_attempt_at_ms = started_at_ms;
  s.backoff_sec = 0;
  s.last_sync_error.reset();
  // A reachable collector or an earlier cloud sync makes the state online; if neither ever
  // happened it is standby. The earlier sync may be one read from the file.
  s.network_state = collector_reachable || s.last_sync_at_ms ? kNetworkOnline : kNetworkStandby;
  FlushCommit commit;
  commit.network_state = s.network_state;
  commit.remaining = s.envelopes.size();
  return commit;
}

}  // namespace sorvik::lab
