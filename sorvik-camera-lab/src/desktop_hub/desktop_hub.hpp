#pragma once
// The desktop hub: the desk's display modes (camera setup, experience,
// eyes-free), the ports, its start instant and the desktop telemetry state,
// all behind one mutex that is never held across file or network work.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_hub/cups_client.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

namespace desktop_hub {

// Zero-PII scrub of telemetry texts: home-directory paths (any letter case)
// and e-mail addresses, since these records leave the machine.
std::string sanitize_zero_pii_text(std::string_view text);
// Texts scrubbed as above; entries whose key names a local file path removed.
Json sanitize_zero_pii_value(Json value);

}  // namespace desktop_hub

inline constexpr const char* kPrivacyLearnerZeroPii = "learner_zero_pii";
inline constexpr const char* kPrivacyFounderQaLab = "founder_qa_lab";
inline constexpr const char* kTelemetryJournalName = "desktop-telemetry.jsonl";
inline constexpr const char* kTelemetryIngestedJournalName = "desktop-telemetry-ingested.jsonl";
inline constexpr const char* kTelemetryIngestPath = "/api/sorvik/desktop/telemetry/ingest";
inline constexpr std::size_t kTelemetryRecentMax = 60;
inline constexpr std::size_t kTelemetryOutboxMax = 200;

// Used when KAVRANO_WEB_BASE_URL is not usable; a reserved name until an
// installation sets its own at build time.
#ifndef SORVIK_BUILTIN_WEB_PLATFORM_URL
#define SORVIK_BUILTIN_WEB_PLATFORM_URL "https://kavrano-web.invalid"
#endif

struct TelemetryEventRequest {
  std::optional<std::string> level;
  std::optional<std::string> category;
  std::optional<std::string> event;
  std::optional<std::string> message;
  std::optional<std::string> raw_media_path;
  std::optional<Json> details;
};

// Reads the event body: aliases (severity; code, kind; msg; metrics), null
// for rawMediaPath and details as absent. A field given under two of its
// names, or a text of another type, is refused with a description.
Result<TelemetryEventRequest> parse_telemetry_event_request(const Json& body);

struct TelemetryState {
  std::string privacy_mode = kPrivacyLearnerZeroPii;
  std::string remote_endpoint;
  std::deque<Json> recent_events;
  std::vector<Json> outbox;
  std::optional<Json> last_flush_receipt;
  std::uint64_t total_events = 0;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t flushed_batches_count = 0;
};

struct TelemetryFlushBatch {
  std::string endpoint;
  std::string privacy_mode;
  std::vector<Json> events;
};

struct DesktopModes {
  std::string active_camera_mode;
  std::string experience_mode;
  bool eyes_free_mode = false;
};

// A dry run not yet used or expired; keyed by its token.
struct PendingPrintConfirmation {
  std::string sheet_id;                // the catalogue's id
  std::optional<std::string> printer;  // trimmed; absent for the default printer
  std::uint64_t expires_at_ms = 0;
};

inline constexpr std::size_t kMaxPendingPrintConfirmations = 16;
inline constexpr std::uint64_t kPrintConfirmationTtlMs = 60'000;

// A field under its key or an alias (null counts as absent unless told
// otherwise); two of its names, or a value of another type, is an error.
Result<std::optional<std::string>> optional_text_field(const Json& body,
                                                       std::initializer_list<const char*> keys,
                                                       bool null_is_absent = true);
Result<std::optional<bool>> optional_bool_field(const Json& body,
                                                std::initializer_list<const char*> keys);

// The one process-wide telemetry sequence: starts at 1, each use takes one.
std::uint64_t next_telemetry_sequence();

class DesktopHub {
 public:
  DesktopHub(std::filesystem::path printing_root, std::filesystem::path data_dir,
             std::uint16_t http_port, std::uint16_t https_port, bool dev_harness,
             std::shared_ptr<const Clock> clock = system_clock());
  DesktopHub(const DesktopHub&) = delete;
  DesktopHub& operator=(const DesktopHub&) = delete;

  const std::filesystem::path& printing_root() const { return printing_root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& web_platform_base_url() const { return web_platform_base_url_; }
  SteadyTime started() const { return started_; }
  bool dev_harness() const { return dev_harness_; }
  std::uint16_t http_port() const { return http_port_.load(); }
  std::uint16_t https_port() const { return https_port_; }
  // The port actually bound when the configured one was 0; a default flush
  // target still pointing at the old port follows it.
  void set_bound_http_port(std::uint16_t port);

  std::filesystem::path telemetry_journal_path() const;
  std::filesystem::path telemetry_ingested_journal_path() const;
  // "http://127.0.0.1:<httpPort>" + path.
  std::string loopback_url(std::string_view path) const;

  // ---- modes ----
  DesktopModes modes() const;
  std::string experience_mode() const;
  // Each present value replaces the current one (values already validated).
  DesktopModes apply_modes(const std::optional<std::string>& camera_mode,
                           const std::optional<std::string>& experience_mode,
                           std::optional<bool> eyes_free);

  // The hub's part of the desktop status document (keys sorted), read in
  // one hold of the lock.
  Json status_snapshot() const;

  // ---- printing ----
  // Which print-service commands run; the system's by default. Set from code
  // only (tests).
  void set_cups_commands(CupsCommands commands);
  // The printers reply: the print service's printers and every catalogue
  // sheet with its PDF, if found. Blocking; never fails.
  Json list_printers_and_sheets() const;
  // A dry run (hands out a confirmation token) or a real print (spends
  // one). Blocking; every outcome is a reply object, refusals with a `code`.
  Json print_sheet(std::string_view sheet_id, const std::optional<std::string>& printer,
                   bool dry_run, const std::optional<std::string>& confirm_token);
  std::size_t pending_print_confirmations() const;

  // ---- telemetry ----
  // Journals the event first; only a journaled event is counted, kept among
  // the recent events and queued for the flush. A failed append records nothing.
  Result<Json> record_telemetry_event(TelemetryEventRequest request);
  // Appends the value as one line to a rotated 0600 journal.
  static Status append_jsonl(const std::filesystem::path& path, const Json& value);
  TelemetryFlushBatch take_outbox_for_flush();
  void restore_outbox_on_error(std::vector<Json> batch);
  void record_flush_success(Json receipt);

  struct TelemetrySettings {
    std::string privacy_mode;
    std::string remote_endpoint;
    std::size_t outbox_count = 0;
  };
  // Replaces the given values together (already validated) and reports the result.
  TelemetrySettings apply_telemetry_settings(const std::optional<std::string>& privacy_mode,
                                             const std::optional<std::string>& remote_endpoint);
  // The summary reply, read in one hold of the lock.
  Json telemetry_summary() const;

 private:
  struct Inner {
    std::string active_camera_mode = "1-cam";
    std::string experience_mode = "learner";
    bool eyes_free_mode = false;
    TelemetryState telemetry;
    std::map<std::string, PendingPrintConfirmation> pending_prints;
    CupsCommands cups;
  };

  CupsCommands cups_commands() const;
  // Drops the confirmations expired at `now`; with the lock held.
  void prune_expired_prints_locked(std::uint64_t now);

  const std::filesystem::path printing_root_;
  const std::filesystem::path data_dir_;
  const std::string web_platform_base_url_;
  const std::shared_ptr<const Clock> clock_;
  const SteadyTime started_;
  std::atomic<std::uint16_t> http_port_;
  const std::uint16_t https_port_;
  const bool dev_harness_;

  mutable std::mutex mutex_;
  Inner inner_;
};

// Validates a flush target: a path on this engine ("/…" or the engine's own
// loopback address) or a public https address of the Derad Oro. Gives the
// target to store, or nothing when refused.
std::optional<std::string> validate_telemetry_endpoint(std::string_view trimmed,
                                                       std::uint16_t http_port);

// Whether the flush may carry the beta key to this endpoint.
bool should_send_beta_key(std::string_view endpoint, std::string_view cloud_base_url,
                          std::string_view beta_ingest_key);

}  // namespace sorvik::lab
