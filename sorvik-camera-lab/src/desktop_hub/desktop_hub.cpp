/*
 * Keeps the hub's modes and telemetry state behind one mutex, and turns telemetry requests into
 * journaled, counted and queued records. A parsed request goes to record_telemetry_event, which
 * scrubs it as the privacy mode demands, writes the journal, and only then updates the counters,
 * the recent list and the outbox. take_outbox_for_flush empties the outbox for sending; afterwards
 * record_flush_success counts the batch or restore_outbox_on_error puts it back. Free functions
 * check request fields, endpoints and whether the ingest key may go along.
 */
#include "desktop_hub/desktop_hub.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "journal/jsonl_journal.hpp"
#include "offline_sync/cloud_client.hpp"
#include "offline_sync/zero_pii.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;

namespace {

// Shared by the whole process, so events recorded in the same millisecond still get different ids.
std::atomic<std::uint64_t> g_telemetry_sequence{1};

// Folds the spellings into the three levels the counters compare against. Anything unknown or
// empty becomes info: " ERR " gives error, "debug" gives info.
std::string normalize_level(std::string_view raw) {
  const std::string level = to_ascii_lower(trim_unicode(raw));
  if (level == "err" || level == "error" || level == "fatal") return "error";
  if (level == "warn" || level == "warning") return "warn";
  return "info";
}

// Compares the whole key, ignoring ASCII case. sanitize_zero_pii_value drops a matching key
// together with everything nested under it.
bool is_path_key(std::string_view key) {
  const std::string lower = to_ascii_lower(key);
  return lower == "filepath" || lower == "localpath" || lower == "local_path" ||
         lower == "rawmediapath" || lower == "raw_media_path";
}

// The value under the first present of the keys (null counts as present);
// two present keys name one field twice.
Result<const Json*> aliased(const Json& body, std::initializer_list<const char*> keys) {
  // Stays a null pointer when no key is present, which callers must tell apart from a pointer to a
  // JSON null. The result points into body, so body must outlive it.
  const Json* found = nullptr;
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    // The error names the first spelling whichever pair collided: code beside kind reports a
    // duplicate `event`.
    if (found != nullptr) return fail(std::string("duplicate field `") + *keys.begin() + "`");
    found = &*it;
  }
  return found;
}

// Visible ASCII without '#'. Spaces and line breaks would end or split the request line, and a
// fragment is not part of a request target.
bool is_request_target_byte(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '#';
}

}  // namespace

namespace desktop_hub {

std::string sanitize_zero_pii_text(std::string_view text) {
  return sanitize_zero_pii_text_strict(text);
}

// Walks arrays and objects recursively and cleans keys as well as string values; numbers, booleans
// and null pass unchanged.
Json sanitize_zero_pii_value(Json value) {
  if (value.is_string()) return sanitize_zero_pii_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (Json& item : value) item = sanitize_zero_pii_value(std::move(item));
    return value;
  }
  if (value.is_object()) {
    // Built afresh because cleaning can change a key. Keys that clean to the same text share one
    // member, and the last one visited stays.
    Json out = Json::object();
    for (auto& [key, item] : value.items())
      if (!is_path_key(key))
        out[sanitize_zero_pii_text(key)] = sanitize_zero_pii_value(std::move(item));
    return out;
  }
  return value;
}

}  // namespace desktop_hub

// With null_is_absent unset, an explicit null is a type error, so a null level is rejected while a
// null rawMediaPath reads as not given.
Result<std::optional<std::string>> optional_text_field(const Json& body,
                                                       std::initializer_list<const char*> keys,
                                                       bool null_is_absent) {
  auto value = aliased(body, keys);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr || (null_is_absent && (*value)->is_null()))
    return std::optional<std::string>();
  if (!(*value)->is_string())
    return fail(std::string("invalid type for field `") + *keys.begin() +
                "`: " + json_detail::json_type_label(**value) + ", expected a string");
  return std::optional<std::string>((*value)->get<std::string>());
}

// Unlike the text reader, this one treats null as absent in every case.
Result<std::optional<bool>> optional_bool_field(const Json& body,
                                                std::initializer_list<const char*> keys) {
  auto value = aliased(body, keys);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr || (*value)->is_null()) return std::optional<bool>();
  if (!(*value)->is_boolean())
    return fail(std::string("invalid type for field `") + *keys.begin() +
                "`: " + json_detail::json_type_label(**value) + ", expected a boolean");
  return std::optional<bool>((*value)->get<bool>());
}

std::uint64_t next_telemetry_sequence() {
  return g_telemetry_sequence.fetch_add(1);
}

// Fields are checked in a fixed order and the first bad one fails the whole request. Members with
// other names are ignored.
Result<TelemetryEventRequest> parse_telemetry_event_request(const Json& body) {
  if (!body.is_object())
    return fail("invalid type: " + json_detail::json_type_label(body) + ", expected an object");
  TelemetryEventRequest r;
  auto level = optional_text_field(body, {"level", "severity"}, false);
  if (!level) return fail(std::move(level.error()));
  auto category = optional_text_field(body, {"category"}, false);
  if (!category) return fail(std::move(category.error()));
  auto event = optional_text_field(body, {"event", "code", "kind"}, false);
  if (!event) return fail(std::move(event.error()));
  auto message = optional_text_field(body, {"message", "msg"}, false);
  if (!message) return fail(std::move(message.error()));
  auto raw = optional_text_field(body, {"rawMediaPath"}, true);
  if (!raw) return fail(std::move(raw.error()));
  // Details may be of any JSON type, so only the doubled name is checked.
  auto details = aliased(body, {"details", "metrics"});
  if (!details) return fail(std::move(details.error()));
  r.level = std::move(*level);
  r.category = std::move(*category);
  r.event = std::move(*event);
  r.message = std::move(*message);
  r.raw_media_path = std::move(*raw);
  if (*details != nullptr && !(*details)->is_null()) r.details = **details;
  return r;
}

// Expects text already trimmed and returns the full URL to use, or nothing. With port 8080 the
// path "/x" expands to the engine's own loopback address on 8080; that address may also be written
// out. Everything else must be https.
std::optional<std::string> validate_telemetry_endpoint(std::string_view trimmed,
                                                       std::uint16_t http_port) {
  auto engine_path = [](std::string_view path) -> bool {
    if (!path.starts_with('/')) return false;
    return std::all_of(path.begin(), path.end(), [](char c) {
      return is_request_target_byte(static_cast<unsigned char>(c));
    });
  };
  const std::string self = "http://127.0.0.1:" + std::to_string(http_port);
  if (trimmed.starts_with('/')) {
    if (!engine_path(trimmed)) return std::nullopt;
    return self + std::string(trimmed);
  }
  // The rest must begin with a slash, so port 80801 does not pass for 8080: its remainder starts
  // with "1".
  if (trimmed.starts_with(self) && engine_path(trimmed.substr(self.size())))
    return std::string(trimmed);
  if (!trimmed.starts_with("https://")) return std::nullopt;
  auto address = parse_cloud_hub_base_url(trimmed);
  if (!address) return std::nullopt;
  // Applies to a host written as an IP address, which must lie in the public range; names are not
  // looked up here.
  if (auto literal = http::IpAddress::parse(address->host);
      literal && !is_public_cloud_ip(*literal))
    return std::nullopt;
  return std::string(trimmed);
}

bool should_send_beta_key(std::string_view endpoint, std::string_view cloud_base_url,
                          std::string_view beta_ingest_key) {
  if (beta_ingest_key.empty() || cloud_base_url.empty()) return false;
  if (endpoint == cloud_base_url) return true;
  // The byte after the base must be a slash, otherwise a longer host name that merely begins with
  // the base would be sent the key. This relies on a base without a trailing slash.
  return endpoint.size() > cloud_base_url.size() && endpoint.starts_with(cloud_base_url) &&
         endpoint[cloud_base_url.size()] == '/';
}

DesktopHub::DesktopHub(fs::path printing_root, fs::path data_dir, std::uint16_t http_port,
                       std::uint16_t https_port, bool dev_harness,
                       std::shared_ptr<const Clock> clock)
    : printing_root_(std::move(printing_root)),
      data_dir_(std::move(data_dir)),
      web_platform_base_url_([] {
        auto raw = env_var("KAVRANO_WEB_BASE_URL");
        if (!raw || !is_valid_utf8(*raw)) return std::string(SORVIK_BUILTIN_WEB_PLATFORM_URL);
        // Trailing slashes go so that paths can be appended; a value made only of slashes ends up
        // empty and falls back to the built-in address.
        std::string value = *raw;
        while (value.ends_with('/')) value.pop_back();
        return value.empty() ? std::string(SORVIK_BUILTIN_WEB_PLATFORM_URL) : value;
      }()),
      clock_(std::move(clock)),
      started_(clock_->steady()),
      http_port_(http_port),
      https_port_(https_port),
      dev_harness_(dev_harness) {
  inner_.telemetry.remote_endpoint = loopback_url(kTelemetryIngestPath);
}

void DesktopHub::set_bound_http_port(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // Has to be computed before the new port is stored, or the comparison below would never match.
  // An endpoint still at its default follows the port, say from 8080 to 8123, while one set by
  // hand is kept.
  const std::string old_default = loopback_url(kTelemetryIngestPath);
  http_port_.store(port);
  if (inner_.telemetry.remote_endpoint == old_default)
    inner_.telemetry.remote_endpoint = loopback_url(kTelemetryIngestPath);
}

fs::path DesktopHub::telemetry_journal_path() const {
  return data_dir_ / "lab-sessions" / kTelemetryJournalName;
}
fs::path DesktopHub::telemetry_ingested_journal_path() const {
  return data_dir_ / "lab-sessions" / kTelemetryIngestedJournalName;
}

// Takes no lock, so it can be called while mutex_ is held, as set_bound_http_port does.
std::string DesktopHub::loopback_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_.load()) + std::string(path);
}

// One lock for all three, so a caller never sees half of an apply_modes change.
DesktopModes DesktopHub::modes() const {
  std::lock_guard lock(mutex_);
  return {inner_.active_camera_mode, inner_.experience_mode, inner_.eyes_free_mode};
}

std::string DesktopHub::experience_mode() const {
  std::lock_guard lock(mutex_);
  return inner_.experience_mode;
}

// An absent argument leaves its mode alone. The returned set is read under the same lock and shows
// the state right after this change.
DesktopModes DesktopHub::apply_modes(const std::optional<std::string>& camera_mode,
                                     const std::optional<std::string>& experience_mode,
                                     std::optional<bool> eyes_free) {
  std::lock_guard lock(mutex_);
  if (experience_mode) inner_.experience_mode = *experience_mode;
  if (camera_mode) inner_.active_camera_mode = *camera_mode;
  if (eyes_free) inner_.eyes_free_mode = *eyes_free;
  return {inner_.active_camera_mode, inner_.experience_mode, inner_.eyes_free_mode};
}

Json DesktopHub::status_snapshot() const {
  const auto up = clock_->steady() - started_;
  // Clamped so that a clock reading earlier than the start shows 0 instead of a negative uptime.
  const auto uptime_sec =
      up.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(up).count();
  std::lock_guard lock(mutex_);
  const TelemetryState& t = inner_.telemetry;
  // The outbox size appears under two names, and the whole object is sent as both telemetry and
  // telemetrySummary below.
  const Json telemetry{
      {"errorCount", t.error_count},    {"flushedBatchesCount", t.flushed_batches_count},
      {"outboxCount", t.outbox.size()}, {"pendingOutboxCount", t.outbox.size()},
      {"privacyMode", t.privacy_mode},  {"remoteEndpoint", t.remote_endpoint},
      {"totalEvents", t.total_events},  {"warningCount", t.warning_count}};
  return Json{{"activeCameraMode", inner_.active_camera_mode},
              {"experienceMode", inner_.experience_mode},
              {"eyesFreeMode", inner_.eyes_free_mode},
              {"httpPort", http_port_.load()},
              {"httpsPort", https_port_},
              {"kvWebBaseUrl", web_platform_base_url_},
              {"telemetry", telemetry},
              {"telemetrySummary", telemetry},
              {"uptimeSec", uptime_sec}};
}

Result<Json> DesktopHub::record_telemetry_event(TelemetryEventRequest request) {
  const std::uint64_t ts_ms = now_unix_ms_or_zero();
  const std::uint64_t sequence = next_telemetry_sequence();
  const std::string level = normalize_level(request.level.value_or("info"));
  const std::string category(trim_unicode(request.category.value_or("desktop")));
  const std::string event(trim_unicode(request.event.value_or("")));
  const std::string message(trim_unicode(request.message.value_or("")));

  // The mode is copied once, so the scrubbing, the record's label and the reply agree even if the
  // settings change meanwhile. The lock is released before the journal write, so slow disk work
  // does not block other callers.
  std::string mode;
  {
    std::lock_guard lock(mutex_);
    mode = inner_.telemetry.privacy_mode;
  }
  const bool zero_pii = mode == kPrivacyLearnerZeroPii;
  Json record = Json::object();
  record["category"] = zero_pii ? desktop_hub::sanitize_zero_pii_text(category) : category;
  const std::string event_text = zero_pii ? desktop_hub::sanitize_zero_pii_text(event) : event;
  record["event"] = event_text;
  record["code"] = event_text;
  record["message"] = zero_pii ? desktop_hub::sanitize_zero_pii_text(message) : message;
  if (request.details) {
    // Both keys carry the same (scrubbed) value; pages read either name.
    record["metrics"] = zero_pii ? desktop_hub::sanitize_zero_pii_value(std::move(*request.details))
                                 : std::move(*request.details);
    // Copied from the record because request.details has already been moved from.
    record["details"] = record["metrics"];
  }
  record["id"] = "evt_" + std::to_string(ts_ms) + "_" + std::to_string(sequence);
  record["level"] = level;
  record["severity"] = level;
  record["privacyMode"] = mode;
  if (!zero_pii && request.raw_media_path) record["rawMediaPath"] = *request.raw_media_path;
  // take_outbox_for_flush reads this flag to decide whether the event still needs scrubbing.
  record["redactedZeroPii"] = zero_pii;
  record["tsMs"] = ts_ms;

  // The journal is the record that survives a restart: an event it does not
  // hold must not be acknowledged, counted or flushed.
  SORVIK_TRY_STATUS(
      with_context(append_jsonl(telemetry_journal_path(), record), "journal telemetry event"));

  Json reply;
  {
    std::lock_guard lock(mutex_);
    TelemetryState& t = inner_.telemetry;
    ++t.total_events;
    if (level == "error")
      ++t.error_count;
    else if (level == "warn")
      ++t.warning_count;
    while (t.recent_events.size() >= kTelemetryRecentMax) t.recent_events.pop_front();
    t.recent_events.push_back(record);
    // Makes room for one more by dropping the oldest: a full outbox loses one event, one that is
    // two over loses three. Dropped events are no longer flushed but remain in the journal write
    // made above.
    if (t.outbox.size() >= kTelemetryOutboxMax)
      t.outbox.erase(t.outbox.begin(),
                     t.outbox.begin() +
                         static_cast<std::ptrdiff_t>(t.outbox.size() - kTelemetryOutboxMax + 1));
    t.outbox.push_back(record);
    reply = Json{{"ok", true},
                 {"outboxCount", t.outbox.size()},
                 {"privacyMode", mode},
                 {"totalEvents", t.total_events}};
  }
  // Moved last, after the recent list and the outbox have taken their copies.
  reply["event"] = std::move(record);
  return reply;
}

Status DesktopHub::append_jsonl(const fs::path& path, const Json& value) {
  return append_jsonl_rotated(path, dump_json(value));
}

namespace {

// An event recorded in founder mode, about to leave under the zero-PII label.
void scrub_event_for_zero_pii(Json& record) {
  for (const char* key : {"category", "event", "code", "message"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string())
      *it = desktop_hub::sanitize_zero_pii_text(it->get_ref<const std::string&>());
  }
  for (const char* key : {"metrics", "details"}) {
    auto it = record.find(key);
    if (it != record.end()) *it = desktop_hub::sanitize_zero_pii_value(std::move(*it));
  }
  record.erase("rawMediaPath");
  record["redactedZeroPii"] = true;
}

}  // namespace

TelemetryFlushBatch DesktopHub::take_outbox_for_flush() {
  std::lock_guard lock(mutex_);
  // Endpoint, mode and events are taken under one lock, so a settings change cannot split them.
  TelemetryFlushBatch batch{inner_.telemetry.remote_endpoint, inner_.telemetry.privacy_mode, {}};
  // The swap leaves the outbox empty, so a second flush cannot pick up the same events.
  batch.events.swap(inner_.telemetry.outbox);
  if (batch.privacy_mode == kPrivacyLearnerZeroPii) {
    // The current mode decides, not the one at recording time. An event lacking the flag counts as
    // unscrubbed.
    for (Json& event : batch.events)
      if (event.value("redactedZeroPii", false) != true) scrub_event_for_zero_pii(event);
  }
  return batch;
}

void DesktopHub::restore_outbox_on_error(std::vector<Json> batch) {
  if (batch.empty()) return;
  std::lock_guard lock(mutex_);
  std::vector<Json>& outbox = inner_.telemetry.outbox;
  // The returned batch is older than what was queued since, so it goes in front and the order of
  // events is kept.
  for (Json& newer : outbox) batch.push_back(std::move(newer));
  // Trims from the front. Were the cap 100, 80 returned events and 30 newer ones would lose the 10
  // oldest.
  if (batch.size() > kTelemetryOutboxMax)
    batch.erase(batch.begin(),
                batch.begin() + static_cast<std::ptrdiff_t>(batch.size() - kTelemetryOutboxMax));
  outbox = std::move(batch);
}

void DesktopHub::record_flush_success(Json receipt) {
  std::lock_guard lock(mutex_);
  ++inner_.telemetry.flushed_batches_count;
  // Only the latest receipt is kept.
  inner_.telemetry.last_flush_receipt = std::move(receipt);
}

// Absent arguments change nothing. Events already queued are not touched here; a switch to the
// zero-PII mode reaches them when they are taken for a flush.
DesktopHub::TelemetrySettings DesktopHub::apply_telemetry_settings(
    const std::optional<std::string>& privacy_mode,
    const std::optional<std::string>& remote_endpoint) {
  std::lock_guard lock(mutex_);
  TelemetryState& t = inner_.telemetry;
  if (privacy_mode) t.privacy_mode = *privacy_mode;
  if (remote_endpoint) t.remote_endpoint = *remote_endpoint;
  return {t.privacy_mode, t.remote_endpoint, t.outbox.size()};
}

Json DesktopHub::telemetry_summary() const {
  std::lock_guard lock(mutex_);
  const TelemetryState& t = inner_.telemetry;
  // Copied oldest first, as record_telemetry_event appends at the back.
  Json recent = Json::array();
  for (const Json& event : t.recent_events) recent.push_back(event);
  // lastFlushReceipt stays null until a flush has succeeded.
  return Json{{"errorCount", t.error_count},
              {"flushedBatchesCount", t.flushed_batches_count},
              {"lastFlushReceipt", t.last_flush_receipt ? *t.last_flush_receipt : Json(nullptr)},
              {"ok", true},
              {"outboxCount", t.outbox.size()},
              {"pendingOutboxCount", t.outbox.size()},
              {"privacyMode", t.privacy_mode},
              {"recentEvents", std::move(recent)},
              {"remoteEndpoint", t.remote_endpoint},
              {"totalEvents", t.total_events},
              {"warningCount", t.warning_count}};
}

}  // namespace sorvik::lab
