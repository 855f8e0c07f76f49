#pragma once
// Live lesson intelligence: the one hub per process over the lesson sessions,
// the latest activity snapshot, the learned presence model and the three
// lab-sessions files. Its operations take plain records and return JSON
// values or refusals, so the desk routes, the MCP tool server and the corpus
// miner call the same code. Locks nest only in one order: the file lock, then
// the sessions (or a model) lock, then the snapshot lock.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lesson_intelligence/kinematic_samples.hpp"
#include "lesson_intelligence/lab_samples.hpp"
#include "lesson_intelligence/learned_model.hpp"
#include "lesson_intelligence/lesson_journal.hpp"
#include "lesson_intelligence/lesson_records.hpp"
#include "lesson_intelligence/lesson_requests.hpp"
#include "lesson_intelligence/overview_rollup.hpp"
#include "lesson_intelligence/post_class_requests.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/presence_model.hpp"
#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik_apple_vision {
struct FastPresenceResult;
}

namespace sorvik::lab {

namespace lesson_intelligence {

struct ConfusionHotspot {
  std::string attention_zone;
  std::string reason;
  std::uint64_t offset_ms = 0;
  double peak_confusion = 0;
};

// The stamp of a closing record: the session's tags at that moment.
struct SegmentIdentity {
  std::string_view lesson_id;
  std::string_view platform;
  std::string_view language;
  std::string_view org_id;
  std::string_view course_id;
  std::string_view block_id;
  std::string_view activity_type;
  std::string_view actor_role;
  std::uint64_t planned_duration_ms = 0;
};

// Statistics of the open block of one lesson.
struct SegmentAccumulator {
  std::vector<std::uint64_t> hand_raise_latencies_ms;
  double duration_ms = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t face_frame_count = 0;
  std::uint64_t screen_frames = 0;
  std::uint64_t paper_frames = 0;
  std::uint64_t away_frames = 0;
  double perclos_sum = 0;
  std::uint64_t speaking_frames = 0;
  std::uint64_t silent_mouthing_count = 0;
  double viseme_score_sum = 0;
  std::uint64_t viseme_score_samples = 0;
  double engagement_sum = 0;
  double confusion_sum = 0;
  std::uint64_t confusion_peaks = 0;
  std::uint64_t hand_raise_count = 0;
  double cadence_sum_spm = 0;
  std::uint64_t cadence_samples = 0;
  double stroke_hesitation_sum_ms = 0;
  std::uint64_t stroke_hesitation_samples = 0;
  double active_speech_ms = 0;
  double silent_shadowing_ms = 0;
  double active_writing_ms = 0;
  std::uint64_t retry_count = 0;
  std::uint64_t hint_request_count = 0;
  std::uint64_t answer_submit_count = 0;
  double viseme_confidence_sum = 0;
  std::uint64_t viseme_frames = 0;

  bool has_data() const;
  void reset() { *this = SegmentAccumulator{}; }
  // A finite alignment score, clamped to [0, 1], joins the block's mean.
  void add_viseme_score(double combined_score);
  // The block's Zero-PII record with its verdict; draws one sequence number.
  LessonSegmentRecord build_record(const SegmentIdentity& identity,
                                   std::uint64_t recorded_at_ms) const;
};

struct LiveActivitySnapshot {
  std::optional<std::string> lesson_id;
  std::string viseme_code = "V0";
  std::vector<std::string> possible_sounds;
  std::string attention_zone = "unknown";
  double confusion_friction = 0;
  double engagement_proxy = 0;
  bool silent_mouthing = false;
  std::string hand_state;
  double gap_px = 0;
  double width_px = 0;
  std::uint64_t updated_at_ms = 0;
};
Json snapshot_json(const LiveActivitySnapshot& snapshot);

inline constexpr std::size_t kMaxLessonSessions = 32;
inline constexpr std::size_t kMaxEphemeralSegments = 256;
inline constexpr std::size_t kMaxConfusionHotspots = 64;
inline constexpr std::size_t kMaxDecodedImageBytes = 6'291'456;

struct ActiveLessonSession {
  std::string lesson_id;
  std::string platform;
  std::string language;
  std::string org_id;
  std::string course_id;
  std::string block_id;
  std::string activity_type;
  std::string actor_role;
  std::vector<std::string> target_phrases;
  sorvik_cv::StatefulPresenceTracker tracker;
  SegmentAccumulator accumulator;
  std::deque<LessonSegmentRecord> ephemeral_segments;
  std::deque<ConfusionHotspot> confusion_hotspots;
  std::uint64_t planned_duration_ms = 0;
  std::uint64_t started_at_ms = 0;
  double elapsed_ms = 0;
  std::optional<double> pending_hand_raise_at_ms;
  std::uint64_t segments_persisted = 0;
  bool adult_analytics_consent = false;
  bool persist_segments = false;
  bool ephemeral_consent = false;
  bool muted = false;
  bool hand_raise_active = false;
  bool confusion_peak_active = false;
  bool silent_mouthing_active = false;
  // Tells this session from a later one started under the same id.
  std::uint64_t generation = 0;

  void push_ephemeral_segment(LessonSegmentRecord record);
  void push_confusion_hotspot(ConfusionHotspot hotspot);
  SegmentIdentity identity() const;
};

// A frame's image text (base64, or a data URL whose payload follows the first
// comma) decoded and checked against the 6,291,456-byte cap.
std::expected<std::vector<std::uint8_t>, LessonHubError> decode_frame_image(std::string_view image);

// One frame's readings as the accumulation uses them.
void accumulate_lesson_frame(ActiveLessonSession& session,
                             const sorvik_cv::PresenceFrameAnalysis& analysis, double dt_ms,
                             std::uint32_t retry_count_delta,
                             std::optional<std::string_view> event);

}  // namespace lesson_intelligence

class LessonIntelligenceHub {
 public:
  using Session = lesson_intelligence::ActiveLessonSession;
  using HubError = lesson_intelligence::LessonHubError;

  // Builds the hub over data_dir/lab-sessions: reads the stored model document
  // and the samples journal; creates nothing and never fails.
  static std::shared_ptr<LessonIntelligenceHub> create(
      const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock = system_clock());

  const std::filesystem::path& lab_sessions_dir() const { return lab_sessions_dir_; }
  const std::filesystem::path& segments_path() const { return segments_path_; }
  const std::filesystem::path& kinematic_samples_path() const { return samples_path_; }
  const std::filesystem::path& learned_model_path() const { return learned_model_path_; }
  // Held for every read and write of the three files, in every process.
  lesson_intelligence::LabFileLock& file_lock() { return file_lock_; }

  sorvik_cv::PresenceLearnedModel current_cv_model() const;
  std::optional<Json> stored_learned_model() const;

  std::expected<Json, HubError> start_lesson(const lesson_intelligence::LessonStartRequest& request,
                                             bool kids_safe);
  // The failure is the message text.
  std::expected<Json, std::string> purge_lesson(std::string_view lesson_id);
  std::expected<Json, HubError> ingest_frame(lesson_intelligence::PresenceFrameRequest request,
                                             bool kids_safe);
  Json align_visemes(std::optional<std::string> lesson_id,
                     lesson_intelligence::VisemeAlignInput input);
  Json activity_summary(bool kids_safe);

  // The coaching summary of one lesson over its stored, kept and open
  // blocks, or the invalid-id reply. Reads only.
  Json lesson_report(std::string_view lesson_id);
  // The rollup of every visible segment under the optional org and course
  // filters (compared ignoring ASCII case). Reads only.
  Json manager_overview(std::optional<std::string> org, std::optional<std::string> course);

  // Every stored segment line that reads as a record, in file order.
  std::vector<lesson_intelligence::LessonSegmentRecord> read_segments();
  // The same, one record at a time, so callers keep only what they need;
  // a line may_hold refuses (given the trimmed line) is not parsed at all.
  void for_each_stored_segment(
      const std::function<void(lesson_intelligence::LessonSegmentRecord&&)>& on_record,
      const std::function<bool(std::string_view)>& may_hold = {});
  // A copy of one live session's state, if live (reports and tests).
  std::optional<Session> session_copy(std::string_view lesson_id);
  // Tests only: edits a live session in place under the sessions lock.
  bool edit_session_for_test(std::string_view lesson_id, const std::function<void(Session&)>& edit);
  // Tests only, set from code before any frame: stands in for the helper's
  // presence call (an image frame and its lesson's stream, if any).
  using PresenceTracker = std::function<Result<sorvik_apple_vision::FastPresenceResult>(
      std::span<const std::uint8_t>, const std::optional<std::string>&)>;
  void set_presence_tracker_for_test(PresenceTracker tracker) {
    presence_for_test_ = std::move(tracker);
  }

  // The presence lab: the samples journal, the learned model, the status
  // reports, both intakes and the cloud merge.
  using Sample = lesson_intelligence::PresenceKinematicSampleRecord;
  std::vector<Sample> load_all_lab_samples();
  // The first 64 samples not yet synced, in journal order.
  std::vector<Sample> unsynced_lab_samples();
  // The number newly marked; the journal is rewritten only when it changes.
  Result<std::size_t> mark_lab_samples_synced(std::span<const std::string> ids);
  Status append_lab_samples(std::span<const Sample> records);
  Status write_learned_model_0600(const Json& model);
  sorvik_cv::PresenceLearnedModel refresh_active_cv_model(std::span<const Sample> samples,
                                                          const std::optional<Json>& document);
  Json lab_status(bool kids_safe);
  Json corpus_status(bool kids_safe);
  std::expected<Json, HubError> record_lab_sample(
      const lesson_intelligence::LabSampleRequest& request, bool kids_safe);
  std::expected<lesson_intelligence::HarvestOutcome, HubError> record_corpus_harvested_vectors(
      std::span<const lesson_intelligence::HarvestedKinematicVector> vectors,
      std::string_view language, std::string_view lesson_id, std::string_view stage, bool kids_safe,
      bool adult_corpus_consent);
  // The saved model's value, or the failure text.
  std::expected<Json, std::string> apply_cloud_learned_model(const Json& payload);

  // Post-class analysis: the consent gate, the lesson-id check, the fusion
  // and, when contributing, the store of its harvested vectors. No lock is
  // held while the fusion runs. The reply is JSON text, written as it is
  // built.
  std::expected<std::string, HubError> analyze_post_class(
      lesson_intelligence::PostClassAnalyzeRequest request, bool kids_safe);

 private:
  LessonIntelligenceHub(const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock);
  std::uint64_t now_ms() const;
  // The caller holds the file lock (exclusive for the writers).
  std::vector<Sample> read_lab_samples_locked();
  Status append_lab_samples_locked(std::span<const Sample> records);
  Status write_learned_model_locked(const Json& model);
  std::optional<Json> reload_stored_model_locked();
  struct ModelFileStamp {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t mtime_sec;
    long mtime_nsec;
    bool operator==(const ModelFileStamp&) const = default;
  };
  std::optional<ModelFileStamp> model_file_stamp() const;
  // The purge's journal step: the number of the lesson's lines removed.
  Result<std::size_t> rewrite_segments_excluding(const std::string& lesson_id);
  // Whether a purge named lesson_id after purge serial `serial` was read
  // (sessions lock held).
  bool purged_since(const std::string& lesson_id, std::uint64_t serial) const;

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, Session> sessions_;
  std::uint64_t next_generation_ = 1;
  static constexpr std::size_t kRecentPurgesKept = 64;
  std::uint64_t purge_serial_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> recent_purges_;
  mutable std::mutex snapshot_mutex_;
  std::optional<lesson_intelligence::LiveActivitySnapshot> latest_snapshot_;
  std::filesystem::path lab_sessions_dir_;
  std::filesystem::path segments_path_;
  std::filesystem::path samples_path_;
  std::filesystem::path learned_model_path_;
  mutable std::mutex stored_model_mutex_;
  std::optional<Json> stored_learned_model_;
  // Under the file lock: the model file as last read, and whether it did
  // not read (it is kept aside before the next save).
  std::optional<ModelFileStamp> model_file_stamp_;
  bool model_file_unreadable_ = false;
  // Under the file lock: the journal's share of the manager overview.
  lesson_intelligence::StoredOverviewSummary stored_overview_;
  mutable std::mutex model_mutex_;
  sorvik_cv::PresenceLearnedModel cv_model_;
  lesson_intelligence::LabFileLock file_lock_;
  PresenceTracker presence_for_test_;
};

}  // namespace sorvik::lab
