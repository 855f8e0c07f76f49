#pragma once
// The miner's per-video presence state: which face of a frame is which
// person, which hand belongs to whom, one presence tracker per person, and
// the kinematic timeline the fusion reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lesson_intelligence/post_class_requests.hpp"
#include "sorvik_cv/face_landmarks.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_cv/presence_model.hpp"
#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik::lab::corpus_miner {

inline constexpr std::string_view kTrackPrimary = "track_primary";
inline constexpr std::string_view kTrackSecondary = "track_secondary";
inline constexpr std::string_view kTrackLeft = "track_left";
inline constexpr std::string_view kTrackRight = "track_right";

struct TrackEntry {
  std::string_view track_id;
  std::size_t face_index = 0;  // into the frame's face list
};

// At most two entries: one face is the primary track; of more, the two
// highest-ranked become left/right when they sit either side of the midline,
// else primary/secondary. The rest go untracked.
std::vector<TrackEntry> assign_tracks(std::span<const sorvik_cv::RawFaceLandmarks> faces);

// For each hand, the entry (an index into `entries`) it belongs to: the one
// whose face centre is nearest the wrist, else the middle knuckle, else the
// index tip; the first entry otherwise and on ties.
std::vector<std::size_t> assign_hands(std::span<const TrackEntry> entries,
                                      std::span<const sorvik_cv::RawFaceLandmarks> faces,
                                      std::span<const sorvik_cv::RawHandPose> hands);

// n x (1000 / fps) to the nearest millisecond, halves away from zero.
std::uint64_t frame_timestamp_ms(std::uint64_t position, double fps);

// A transcript segment of confidence at least 0.3 covers the moment, within
// 150 ms either side.
bool speech_overlaps(std::span<const lesson_intelligence::LocalWhisperSegment> segments,
                     std::uint64_t timestamp_ms);

// The trackers of one video's people, seeded with the hub's model of the
// moment, and the timeline their frames build.
class MultiTrackPresenceManager {
 public:
  MultiTrackPresenceManager(std::string language, sorvik_cv::PresenceLearnedModel model)
      : language_(std::move(language)), model_(std::move(model)) {}

  // Runs one analysed frame through the trackers of its tracked faces and
  // appends their timeline points.
  void add_frame(std::span<const sorvik_cv::RawFaceLandmarks> faces,
                 std::span<const sorvik_cv::RawHandPose> hands, std::uint32_t image_width,
                 std::uint32_t image_height, double frame_interval_ms, bool speech_overlap,
                 std::uint64_t timestamp_ms);

  std::vector<std::string> track_ids() const;
  std::vector<lesson_intelligence::KinematicTimelinePoint>& timeline() { return timeline_; }

 private:
  sorvik_cv::StatefulPresenceTracker& tracker(std::string_view track_id);

  std::string language_;
  sorvik_cv::PresenceLearnedModel model_;
  std::map<std::string, sorvik_cv::StatefulPresenceTracker, std::less<>> trackers_;
  std::vector<lesson_intelligence::KinematicTimelinePoint> timeline_;
};

// ---- transcript sidecars ----

// Largest sidecar read; a bigger file is passed over.
inline constexpr std::size_t kMaxSidecarBytes = 16 << 20;

// One element of a sidecar's segment array, read leniently; nothing when it is
// not an object with a non-blank "text".
std::optional<lesson_intelligence::LocalWhisperSegment> parse_whisper_segment_value(
    const Json& value);

struct SidecarSegments {
  std::vector<lesson_intelligence::LocalWhisperSegment> segments;  // by start, stable
  bool matched = false;
};

// The first of stem.whisper.json and stem.json beside the video, then in
// whisper_dir, that yields at least one segment.
SidecarSegments find_whisper_sidecar(const std::filesystem::path& video,
                                     const std::optional<std::filesystem::path>& whisper_dir);

}  // namespace sorvik::lab::corpus_miner
