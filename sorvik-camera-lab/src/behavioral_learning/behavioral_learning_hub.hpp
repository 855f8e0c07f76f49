#pragma once
// The behavioral learning hub: running counts of the pointer anomalies that
// the pages report, the newest records, the queue of records waiting for the
// Derad Oro and the learner's pointer calibration. Everything lives in memory
// under one lock and is saved whole after each change to
// lab-sessions/behavioral-anomalies.json and user_calibration.json. The
// recorder writes the calibration file too; the hub reads both files only at
// start-up.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "recorder/user_calibration.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr const char* kBehavioralAnomaliesName = "behavioral-anomalies.json";
inline constexpr std::size_t kRecentAnomaliesMax = 200;
inline constexpr std::size_t kCloudAnomalyOutboxMax = 250;

struct CloudAnomalyRecord {
  std::string anomaly_id;
  std::string camera_key;
  std::string sheet_id;
  std::string kind;
  std::string from_zone_id;
  std::string to_zone_id;
  double dt_ms = 0;
  double pointer_jump_mm = 0;
  double inferred_err_x_mm = 0;
  double inferred_err_y_mm = 0;
  double recommended_extra_pad_mm = 0;
  bool speech_preempted = false;
  double sharpness = 0;
  std::string summary;
  std::uint64_t created_at = 0;

  static constexpr const char* json_name = "CloudAnomalyRecord";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = CloudAnomalyRecord;
    return std::tuple{json_field("anomalyId", &R::anomaly_id),
                      json_field("cameraKey", &R::camera_key),
                      json_field("sheetId", &R::sheet_id),
                      json_field("kind", &R::kind),
                      json_field("fromZoneId", &R::from_zone_id),
                      json_field("toZoneId", &R::to_zone_id),
                      json_field("dtMs", &R::dt_ms),
                      json_field("pointerJumpMm", &R::pointer_jump_mm),
                      json_field("inferredErrXMm", &R::inferred_err_x_mm),
                      json_field("inferredErrYMm", &R::inferred_err_y_mm),
                      json_field("recommendedExtraPadMm", &R::recommended_extra_pad_mm),
                      json_field("speechPreempted", &R::speech_preempted),
                      json_field("sharpness", &R::sharpness),
                      json_field("summary", &R::summary),
                      json_field("createdAt", &R::created_at)};
  }

  bool operator==(const CloudAnomalyRecord&) const = default;
};

using AnomalyCounts = std::map<std::string, std::uint64_t, std::less<>>;

// The content of behavioral-anomalies.json; every key may be missing.
struct PersistedBehavioralState {
  std::uint64_t total_anomalies = 0;
  AnomalyCounts by_kind;
  AnomalyCounts confused_zone_pairs;
  AnomalyCounts by_sheet;
  AnomalyCounts by_camera;
  double mean_err_x_mm = 0;
  double mean_err_y_mm = 0;
  std::uint64_t err_samples = 0;
  std::vector<CloudAnomalyRecord> recent_anomalies;  // oldest first
  std::vector<CloudAnomalyRecord> cloud_outbox;      // oldest first

  static constexpr const char* json_name = "PersistedBehavioralState";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using S = PersistedBehavioralState;
    return std::tuple{json_field_default("totalAnomalies", &S::total_anomalies),
                      json_field_default("byKind", &S::by_kind),
                      json_field_default("confusedZonePairs", &S::confused_zone_pairs),
                      json_field_default("bySheet", &S::by_sheet),
                      json_field_default("byCamera", &S::by_camera),
                      json_field_default("meanErrXMm", &S::mean_err_x_mm),
                      json_field_default("meanErrYMm", &S::mean_err_y_mm),
                      json_field_default("errSamples", &S::err_samples),
                      json_field_default("recentAnomalies", &S::recent_anomalies),
                      json_field_default("cloudOutbox", &S::cloud_outbox)};
  }

  bool operator==(const PersistedBehavioralState&) const = default;
};

// Pretty JSON, keys in declared order (maps sorted), no final newline.
std::string behavioral_state_file_text(const PersistedBehavioralState& state);
// Strict: a repeated key or one record missing a key fails the whole file.
// The rings come back cut to their newest 200 and 250 records.
Result<PersistedBehavioralState> parse_behavioral_state(std::string_view text);

// A batch of queued records handed to one upload. The records stay in the
// saved queue until the upload is acknowledged, so a process killed while
// the upload is open loses none of them.
struct CloudAnomalyBatch {
  std::uint64_t id = 0;  // 0: nothing was taken
  std::vector<CloudAnomalyRecord> records;
};

// What the hub's lock guards.
class BehavioralHubInner {
 public:
  PersistedBehavioralState state;
  UserCalibrationProfile calibration;

  // Appends to the upload queue, dropping its oldest record at 250.
  void queue_for_cloud(CloudAnomalyRecord record);

 private:
  friend class BehavioralLearningHub;
  // The upload batch of each queued record, 0 while it waits; always as long
  // as state.cloud_outbox.
  std::vector<std::uint64_t> outbox_batch_;
  std::uint64_t last_batch_ = 0;
};

class BehavioralLearningHub {
 public:
  // Reads both files under lab_sessions_dir. A file that is missing gives the
  // empty state or the default profile; one that exists but does not read is
  // moved aside ("<name>.corrupt-<ms>") so no later save replaces it.
  static std::shared_ptr<BehavioralLearningHub> create(
      const std::filesystem::path& lab_sessions_dir,
      std::shared_ptr<const Clock> clock = system_clock());

  const std::filesystem::path& state_path() const { return state_path_; }
  const std::filesystem::path& calibration_path() const { return calibration_path_; }
  std::uint64_t now_ms() const { return unix_ms_or_zero(*clock_); }

  // Runs `fn(inner)` under the hub's lock; `fn` may call the persist
  // operations, which write while the lock is held.
  template <typename Fn>
  decltype(auto) with_inner(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(inner_);
  }

  // A copy taken under the lock; callers release it before any other lock.
  UserCalibrationProfile calibration() const;
  // Replaces the profile and saves it before the lock is released.
  void set_calibration(UserCalibrationProfile profile);

  // Save the file through the atomic writer (0600, temporary sibling named
  // after the target, then a rename). Failures are dropped: memory stays
  // authoritative and the next save rewrites the whole file. Call with the
  // lock held (inside with_inner).
  void persist_state_locked(const PersistedBehavioralState& state);
  void persist_calibration_locked(const UserCalibrationProfile& profile);

  // Marks every queued record not already in an upload as taken by a new
  // batch and returns copies of them, oldest first; they stay queued.
  CloudAnomalyBatch take_cloud_outbox();
  // After a 2xx reply: the batch's records that are still queued leave the
  // queue, which is saved.
  void acknowledge_cloud_outbox(std::uint64_t batch_id);
  // After a failed upload: the batch's records wait again, in their place
  // in front of the records queued since.
  void restore_cloud_outbox(std::uint64_t batch_id);

 private:
  BehavioralLearningHub(std::filesystem::path lab_sessions_dir, std::shared_ptr<const Clock> clock);

  std::filesystem::path state_path_;
  std::filesystem::path calibration_path_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  BehavioralHubInner inner_;
  // An unreadable file that could not be moved aside at start-up: it is
  // tried again before each save, which waits until that succeeds.
  bool state_file_in_place_ = false;
  bool calibration_file_in_place_ = false;
};

}  // namespace sorvik::lab
