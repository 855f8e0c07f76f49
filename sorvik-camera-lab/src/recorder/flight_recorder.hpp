#pragma once
// The opt-in QA flight recorder: its root folder (lab-sessions) and its
// enabled flag, which the recorder's configuration route switches at run
// time and readers check without a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr const char* kLabTelemetryLogName = "events.jsonl";
inline constexpr const char* kSnapshotsDirName = "snapshots";
inline constexpr std::size_t kMaxRecorderFrameBytes = 8'388'608;
inline constexpr std::size_t kMaxTickFramesPerSession = 140;

class FlightRecorder {
 public:
  FlightRecorder() = default;
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  // Start-up only, before the state is shared. When enabled, creates the
  // "sessions" folder in the root (a failure is ignored). `clock` stamps
  // events and names frames; tests pass a manual one.
  void open(std::filesystem::path root_dir, bool enabled,
            std::shared_ptr<const Clock> clock = system_clock());

  const std::filesystem::path& root_dir() const { return root_dir_; }
  // The clock that stamps the recorder's files; lab snapshots use it too.
  const Clock& clock() const { return *clock_; }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  // The lab telemetry log and the lab snapshot folder, both in the root.
  std::filesystem::path events_log_path() const { return root_dir_ / kLabTelemetryLogName; }
  std::filesystem::path snapshots_dir() const { return root_dir_ / kSnapshotsDirName; }

  // root/sessions/<sanitised id>, or none when nothing of the id is left.
  std::optional<std::filesystem::path> session_dir(std::string_view session_id) const;

  // Each event as one compact line of the session's events.jsonl (0600),
  // objects stamped with "serverTsMs" unless they carry it. Fails with
  // "recorder_disabled_by_default", "invalid sessionId", "session not
  // found", or the file error when not one line went in; gives the number
  // of lines written.
  sorvik::Result<std::size_t> append_events(std::string_view session_id,
                                            const std::vector<sorvik::Json>& events);

  struct SavedFrame {
    std::string file;
    std::size_t bytes = 0;
  };
  // frames/<ms>_<kind>_<tag>.jpg (0600), then a "frame_saved" event; keeps
  // at most 140 tick frames. Fails as above, or "invalid frame size".
  sorvik::Result<SavedFrame> save_frame(std::string_view session_id, std::string_view kind,
                                        std::string_view tag, std::span<const std::uint8_t> jpeg);

 private:
  std::filesystem::path root_dir_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<const Clock> clock_ = system_clock();
  std::mutex lock_;  // serialises the file work
};

inline constexpr std::size_t kMaxSanitizedIdChars = 64;

// ASCII letters, digits, "-" and "_" in order, at most max_chars of them.
std::string sanitize_id(std::string_view text, std::size_t max_chars = kMaxSanitizedIdChars);

}  // namespace sorvik::lab
