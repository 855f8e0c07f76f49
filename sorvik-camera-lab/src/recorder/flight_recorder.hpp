#pragma once
// The opt-in QA flight recorder: its root folder (lab-sessions) and its
// enabled flag, which the recorder's configuration route switches at run
// time and readers check without a lock.

#include <atomic>
#include <filesystem>

namespace sorvik::lab {

inline constexpr const char* kLabTelemetryLogName = "events.jsonl";
inline constexpr const char* kSnapshotsDirName = "snapshots";

class FlightRecorder {
 public:
  FlightRecorder() = default;
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  // Start-up only, before the state is shared. When enabled, creates the
  // "sessions" folder in the root (a failure is ignored).
  void open(std::filesystem::path root_dir, bool enabled);

  const std::filesystem::path& root_dir() const { return root_dir_; }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  // The lab telemetry log and the lab snapshot folder, both in the root.
  std::filesystem::path events_log_path() const { return root_dir_ / kLabTelemetryLogName; }
  std::filesystem::path snapshots_dir() const { return root_dir_ / kSnapshotsDirName; }

 private:
  std::filesystem::path root_dir_;
  std::atomic<bool> enabled_{false};
};

}  // namespace sorvik::lab
