#pragma once
// The opt-in QA flight recorder: its root folder (lab-sessions) and its
// enabled flag, which the recorder's configuration route switches at run
// time and readers check without a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
// A session's other frames stop at the store's whole budget.
inline constexpr std::uint64_t kMaxSessionFrameBytes = 524'288'000;
// Chunks that arrive after the video passed this size are dropped.
inline constexpr std::uint64_t kMaxVideoBytes = 83'886'080;
// Event batches are taken while the log is below this size.
inline constexpr std::uint64_t kMaxEventLogBytes = 64ull << 20;
inline constexpr std::size_t kRetentionMaxSessions = 35;
inline constexpr std::uint64_t kRetentionMaxAgeMs = 604'800'000;
inline constexpr std::uint64_t kSessionsBudgetBytes = 524'288'000;
inline constexpr std::size_t kHistoryAnalysedSessions = 40;

inline constexpr const char* kSessionRecordName = "session.json";
inline constexpr const char* kSessionReportName = "DIAGNOSTIC-REPORT.md";
inline constexpr const char* kSessionVideoName = "recording.webm";
inline constexpr const char* kUsageHistoryName = "USAGE-HISTORY.md";
inline constexpr const char* kSessionsIndexName = "sessions_index.json";
inline constexpr const char* kLearningScoreboardName = "LEARNING-SCOREBOARD.md";

struct SessionMeta;
struct StartSessionRequest;
struct UserCalibrationProfile;

// Writes one line to an event log; tests inject failures through it.
using EventLineWriter =
    std::function<Status(const std::filesystem::path& log, std::string_view line)>;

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
  // Switches on as the configuration route does: makes sure sessions/ exists
  // and writes the first-time ledger when there is none.
  void turn_on();

  // The lab telemetry log and the lab snapshot folder, both in the root.
  std::filesystem::path events_log_path() const { return root_dir_ / kLabTelemetryLogName; }
  std::filesystem::path snapshots_dir() const { return root_dir_ / kSnapshotsDirName; }

  std::filesystem::path sessions_dir() const { return root_dir_ / "sessions"; }
  // root/sessions/<sanitised id>, or none when nothing of the id is left.
  std::optional<std::filesystem::path> session_dir(std::string_view session_id) const;

  // The lock that serialises the recorder's file work; the *_locked
  // operations and the analyses expect the caller to hold it.
  std::mutex& file_lock() { return lock_; }

  // A new session folder (0700, created exclusively: a start in a taken
  // millisecond takes the next one), its session.json and its first event.
  sorvik::Result<SessionMeta> start_session(const StartSessionRequest& request);

  // Each event as one compact line of the session's events.jsonl (0600),
  // objects stamped with "serverTsMs" unless they carry it; a log at 64 MiB
  // takes no more. Fails with "recorder_disabled_by_default", "invalid
  // sessionId", "session not found", or the file error when the log cannot
  // be opened; gives the number of lines written.
  sorvik::Result<std::size_t> append_events(std::string_view session_id,
                                            const std::vector<sorvik::Json>& events);

  struct SavedFrame {
    std::string file;
    std::size_t bytes = 0;
  };
  // frames/<ms>_<kind>_<tag>.jpg (0600, never replacing a frame: a taken
  // name takes the next millisecond), then a "frame_saved" event; keeps at
  // most 140 tick frames. Fails as above, or "invalid frame size" (also once
  // the session's other frames reach kMaxSessionFrameBytes).
  sorvik::Result<SavedFrame> save_frame(std::string_view session_id, std::string_view kind,
                                        std::string_view tag, std::span<const std::uint8_t> jpeg);

  // Appends to recording.webm; gives its size after the call (0 for an empty
  // chunk). Past kMaxVideoBytes chunks are dropped and the size repeated.
  sorvik::Result<std::uint64_t> append_video_chunk(std::string_view session_id,
                                                   std::span<const std::uint8_t> chunk);

  // Deletes folders beyond the newest 35 or older than 7 days, then sheds
  // video and frames from the oldest until sessions/ fits its budget.
  // Caller holds file_lock().
  void apply_retention();

  // Recomputes the session's diagnostics, rewrites session.json and
  // DIAGNOSTIC-REPORT.md; `finalise` ends the session. Caller holds
  // file_lock().
  sorvik::Result<SessionMeta> analyze_and_write_session_report(
      const std::filesystem::path& session_folder, bool finalise);

  // Regenerates sessions_index.json and USAGE-HISTORY.md from the session
  // folders. Caller holds file_lock().
  sorvik::Status rebuild_master_history_locked();
  // Writes the first-time ledger when no regular USAGE-HISTORY.md exists.
  sorvik::Status bootstrap_legacy_history_if_needed();

  // Session folders (directories of sessions/, links to them included),
  // greatest name first.
  std::vector<std::filesystem::path> session_folders_newest_first() const;

  // Ends a session, whether or not recording is on: under the lock, its
  // report (finalised), the ledger, the calibration and retention. `hub` is
  // the behavioral hub's profile, copied before the call. Fails with
  // "invalid sessionId", "session not found" or a file error.
  sorvik::Result<SessionMeta> end_session(std::string_view session_id,
                                          const UserCalibrationProfile& hub);

  // Derives the pointer calibration from the 25 newest sessions and writes
  // user_calibration.json (failures ignored), keeping the bias that `hub`
  // learned when it counted self-corrections. Returns the computation.
  // Caller holds file_lock().
  UserCalibrationProfile compute_and_save_user_calibration_locked(
      const UserCalibrationProfile& hub);

  // Refreshes the 25 newest sessions, writes LEARNING-SCOREBOARD.md and
  // returns the learning-summary reply. Takes the lock itself.
  sorvik::Result<sorvik::Json> build_learning_scoreboard();

  // The audit-latest reply: the newest session refreshed, its report and key
  // frames. Takes the lock itself.
  sorvik::Result<sorvik::Json> audit_latest_session();
  // The audit-pending reply for the sessions after `after` (or the six
  // newest), closing those that have gone quiet. Takes the lock itself.
  sorvik::Result<sorvik::Json> audit_pending_sessions(std::optional<std::string_view> after,
                                                      const UserCalibrationProfile& hub);

  // Test seam: the writer of single event lines.
  void set_event_line_writer(EventLineWriter writer) { line_writer_ = std::move(writer); }

 private:
  // Reserves room for a non-tick frame in the session's running total.
  bool reserve_frame_bytes(const std::string& session, const std::filesystem::path& frames_dir,
                           std::uint64_t bytes);
  void release_frame_bytes(const std::string& session, std::uint64_t bytes);
  void forget_frame_bytes(const std::string& session);

  std::filesystem::path root_dir_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<const Clock> clock_ = system_clock();
  std::mutex lock_;  // serialises the file work
  EventLineWriter line_writer_;
  std::mutex frame_bytes_lock_;  // frames are saved outside lock_
  std::map<std::string, std::uint64_t, std::less<>> frame_bytes_;
};

// The entry's modification time in ms since the epoch (links followed), or
// nothing when it cannot be read or lies before the epoch.
std::optional<std::uint64_t> modified_at_ms(const std::filesystem::path& path);

// Total size of a directory's entries, subdirectories included (links not
// followed); saturates instead of wrapping.
std::uint64_t dir_size_bytes(const std::filesystem::path& dir);

// Text from a page as it goes into a Markdown line: line breaks become
// blanks. As a table cell, "|" is escaped too.
std::string markdown_line_text(std::string_view text);
std::string markdown_cell_text(std::string_view text);

inline constexpr std::size_t kMaxSanitizedIdChars = 64;

// ASCII letters, digits, "-" and "_" in order, at most max_chars of them.
std::string sanitize_id(std::string_view text, std::size_t max_chars = kMaxSanitizedIdChars);

}  // namespace sorvik::lab
