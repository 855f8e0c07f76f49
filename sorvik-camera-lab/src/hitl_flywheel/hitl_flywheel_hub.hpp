#pragma once
// The HITL hub: the one holder of the store's paths and of all its mutable
// state (sessions, upload queue, active learning, feedback and regression
// lists) behind one mutex.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hitl_flywheel/hitl_active_learning.hpp"
#include "hitl_flywheel/hitl_capture.hpp"
#include "hitl_flywheel/hitl_cloud_upload.hpp"
#include "hitl_flywheel/hitl_evaluation.hpp"
#include "hitl_flywheel/hitl_field_feedback.hpp"
#include "hitl_flywheel/hitl_records.hpp"
#include "hitl_flywheel/hitl_sessions.hpp"
#include "hitl_flywheel/hitl_upload_queue.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kMaxHitlSessions = 60;
inline constexpr std::size_t kMaxRegressionReports = 60;

// `random_hex` of n bytes as 2n lowercase hexadecimal digits.
using RandomHexSource = std::function<Result<std::string>(std::size_t n_bytes)>;

struct HitlFlywheelInner {
  PersistedCloudUploadQueue cloud_queue;
  std::deque<HitlSessionRecord> sessions;
  std::deque<HitlFieldFeedbackRecord> field_feedback;
  std::deque<Json> regression_reports;
  std::optional<std::string> last_storage_error;
  ActiveLearningState active_learning;
  std::unordered_map<std::string, SessionCvTrackers> session_cv_trackers;
  std::map<std::string, std::string> unreadable_samples;
  std::uint64_t id_counter = 0;
  bool queue_storage_degraded = false;
  RandomHexSource random_hex;

  // prefix "_" time "_" 8 hex digits; the counter stands in for a failed
  // random source. The counter advances even when the id is discarded.
  std::string next_id(std::string_view prefix, std::uint64_t time_ms);
  std::uint64_t total_human_samples() const;
};

struct HitlHubOptions {
  std::shared_ptr<const Clock> clock = system_clock();
  RandomHexSource random_hex;  // empty: the system's secure source
  HandTrackSeam track_hands;   // empty: the native helper's hand tracking
};

// Why a field report was not stored.
struct FieldFeedbackError {
  // not_a_verdict: a frame's decode found no room in time; `cause` is
  // answered through busy_reply.
  enum class Kind { consent_required, invalid, not_a_verdict };
  Kind kind = Kind::invalid;
  std::string message;
  Error cause;
};

struct HitlRuntimeUncertaintySignal {
  std::optional<std::string> guidance_code;
  std::optional<std::string> reason_code;
  std::optional<double> est_height_mm;
  std::optional<double> max_touch_height_mm;
  std::optional<bool> cam1_touch;
  std::optional<bool> cam2_touch;
  std::optional<std::uint32_t> sheet_lost_count;
  std::optional<std::string> scenario_hint;
  std::optional<double> uncertainty_override;

  static constexpr const char* json_name = "HitlRuntimeUncertaintySignal";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = HitlRuntimeUncertaintySignal;
    return std::tuple{
        json_field("guidanceCode", &R::guidance_code),
        json_field("reasonCode", &R::reason_code),
        json_field_alias("estHeightMm", "heightMm", &R::est_height_mm),
        json_field("maxTouchHeightMm", &R::max_touch_height_mm),
        json_field("cam1Touch", &R::cam1_touch),
        json_field("cam2Touch", &R::cam2_touch),
        json_field("sheetLostCount", &R::sheet_lost_count),
        json_field("scenarioHint", &R::scenario_hint),
        json_field_alias("uncertaintyOverride", "uncertainty", &R::uncertainty_override)};
  }
};

struct HitlActiveLearningConfigPatch {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> prompt_interval_sec;
  std::optional<double> uncertainty_threshold;
  std::optional<std::uint64_t> snooze_minutes;
  std::optional<std::uint64_t> snooze_sec;
  std::optional<bool> acknowledge_prompt;

  static constexpr const char* json_name = "HitlActiveLearningConfigPatch";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = HitlActiveLearningConfigPatch;
    return std::tuple{json_field("enabled", &R::enabled),
                      json_field("promptIntervalSec", &R::prompt_interval_sec),
                      json_field("uncertaintyThreshold", &R::uncertainty_threshold),
                      json_field("snoozeMinutes", &R::snooze_minutes),
                      json_field("snoozeSec", &R::snooze_sec),
                      json_field("acknowledgePrompt", &R::acknowledge_prompt)};
  }
};

class HitlFlywheelHub {
 public:
  // Loads whatever earlier runs stored, repairs and bounds it, evicts
  // sessions beyond 60 and writes the queue back when that changed. Never
  // fails: what cannot be read starts empty or at its defaults.
  static std::shared_ptr<HitlFlywheelHub> create(const std::filesystem::path& data_dir,
                                                 HitlHubOptions options = {});

  HitlFlywheelHub(const HitlFlywheelHub&) = delete;
  HitlFlywheelHub& operator=(const HitlFlywheelHub&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
  const std::filesystem::path& active_learning_path() const { return active_learning_path_; }
  const std::filesystem::path& cloud_queue_path() const { return cloud_queue_path_; }
  const std::filesystem::path& field_feedback_path() const { return field_feedback_path_; }
  const std::filesystem::path& field_optin_dir() const { return field_optin_dir_; }
  const std::filesystem::path& regression_reports_path() const { return regression_reports_path_; }

  // The one lock over `inner()`; hold it for the whole of an operation.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  HitlFlywheelInner& inner() { return inner_; }
  const HitlFlywheelInner& inner() const { return inner_; }

  // Lock held. Writes the candidate and makes it the queue; on failure the
  // queue stays, storage is marked degraded and the scrubbed text returned.
  Status commit_cloud_upload_queue(PersistedCloudUploadQueue candidate);
  // Lock held.
  Status persist_active_learning();

  Json active_learning_snapshot();
  Json catalog_json();

  // ---- guided sessions ----

  // The whole start under the lock; evicts down to 59 sessions first.
  Result<Json> start_session(HitlStartSessionRequest request,
                             std::string_view default_build_version);
  // Lock held. The session's folder and its session.json.
  Status persist_session(const HitlSessionRecord& session);
  // Pure: reads only the record.
  static Json session_summary_json(const HitlSessionRecord& session);
  // The newest `limit` summaries (the caller clamps it) with the totals.
  Json sessions_list_json(std::size_t limit);
  Json overview_json();
  // Validates and normalises outside the lock, finds hands outside it too,
  // then evaluates, stores and queues under it. `fallback_cam2` is the
  // phone's frame the route took for a request without Cam 2.
  Result<HitlCaptureOutcome> capture_sample(HitlCaptureSampleRequest request,
                                            std::optional<std::vector<std::uint8_t>> fallback_cam2,
                                            std::string_view build_version);
  // The finish report ({ok, session, summary}) of a held session.
  std::optional<Json> session_finish_report(std::string_view session_id);

  // A capture or finish follow-up (outbox flush, then HITL upload) that is
  // queued but has not started yet; later requests join it.
  bool claim_follow_up() { return !follow_up_waiting_.exchange(true); }
  void follow_up_started() { follow_up_waiting_.store(false); }
  // The observe and config routes' work: the change, its save, the snapshot.
  Json observe_runtime_signal(const HitlRuntimeUncertaintySignal& signal);
  Json update_active_learning_config(const HitlActiveLearningConfigPatch& patch);

  // (reply, results-only payload). Decodes and scrubs outside the lock.
  std::expected<std::pair<Json, Json>, FieldFeedbackError> submit_field_feedback(
      HitlFieldFeedbackRequest request, std::optional<std::vector<std::uint8_t>> fallback_cam2,
      std::string_view build_version);
  Json field_feedback_recent(std::size_t limit);

  // Replays every stored sample and the golden cases. Runs on one hub wait
  // for each other. Returns the scrubbed report it stored, or busy or
  // superseded when a stored frame's decode room or its hands found no
  // answer in time: then it stores nothing and the caller says to retry.
  Result<Json> run_regression_suite(std::string_view build_version);
  // The newest report and up to `limit` summaries (12 when absent, 1..60).
  Json latest_regression_json(std::optional<std::size_t> limit);

  // ---- cloud upload (each takes the lock for its whole run) ----

  // At most 4 items of still-pending samples, oldest first; drops ids whose
  // sample or Cam 1 frame is gone or wrong, keeps unreadable ones pending.
  std::vector<HitlCloudSampleUploadItem> next_pending_cloud_upload_batch();
  Status mark_cloud_samples_uploaded(std::span<const std::string> ids, std::uint64_t now_ms);
  Status mark_cloud_samples_rejected(std::span<const std::string> ids, std::string_view reason,
                                     std::uint64_t now_ms);
  Status record_cloud_upload_error(std::string_view message, std::uint64_t now_ms);
  // One more failed acknowledgement per pending id; the ids it moved to the
  // refused list at the third, in order.
  Result<std::vector<std::string>> count_failed_acknowledgements(std::span<const std::string> ids,
                                                                 std::string_view message,
                                                                 std::uint64_t now_ms);
  Json cloud_sync_status_json() const;
  // Lock held.
  Json cloud_sync_status_from_inner() const;

  std::uint64_t now_ms() const { return unix_ms_or_zero(*clock_); }

 private:
  HitlFlywheelHub() = default;
  // Lock held.
  Json snapshot_locked(std::uint64_t now) const;

  std::filesystem::path data_dir_;
  std::filesystem::path sessions_dir_;
  std::filesystem::path active_learning_path_;
  std::filesystem::path cloud_queue_path_;
  std::filesystem::path field_feedback_path_;
  std::filesystem::path field_optin_dir_;
  std::filesystem::path regression_reports_path_;
  std::shared_ptr<const Clock> clock_;
  HandTrackSeam track_hands_;
  std::mutex regression_gate_;
  std::atomic<bool> follow_up_waiting_{false};
  mutable std::mutex mutex_;
  HitlFlywheelInner inner_;
};

}  // namespace sorvik::lab
