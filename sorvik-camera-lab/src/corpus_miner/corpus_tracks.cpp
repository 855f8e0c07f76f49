/*
 * Turns one frame's faces and hands into timeline points, one per tracked face. add_frame takes at
 * most two faces from assign_tracks, gives each hand to one of them through assign_hands, then
 * runs the tracker kept under each track id on that face and its own hands. Trackers and timeline
 * live across frames, so points stand in the order of the calls.
 */
#include "corpus_miner/corpus_tracks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "sorvik_common/numbers.hpp"

namespace sorvik::lab::corpus_miner {
namespace li = lesson_intelligence;

namespace {

// Box area times confidence, with negative sides counted as zero. The 0.05 floor keeps size
// decisive when confidence is zero: a 0.4 x 0.5 face at confidence 0 scores 0.01 and still beats a
// 0.05 x 0.05 face at confidence 1, which scores 0.0025.
double face_rank_score(const sorvik_cv::RawFaceLandmarks& face) {
  return std::max(face.bbox.w, 0.0) * std::max(face.bbox.h, 0.0) * std::max(face.confidence, 0.05);
}

double centre_x(const sorvik_cv::RawFaceLandmarks& face) {
  return face.bbox.x + face.bbox.w / 2;
}

// Boxes may come in unit or pixel coordinates. The tolerance of 2 lets a unit box hang over the
// frame edge. For pixels the image width is not at hand, so half the rightmost face edge stands
// in: right edges at 600 and 1800 give 900.
double midline(std::span<const sorvik_cv::RawFaceLandmarks> faces) {
  auto within = [](double v) { return v >= -2.0 && v <= 2.0; };
  bool normalised = std::ranges::all_of(
      faces, [&](const auto& f) { return within(f.bbox.x) && within(f.bbox.x + f.bbox.w); });
  if (normalised) return 0.5;
  double right_edge = -std::numeric_limits<double>::infinity();
  for (const auto& f : faces) right_edge = std::max(right_edge, f.bbox.x + f.bbox.w);
  // Small right edges get here when some left edge lies below -2; they still count as unit
  // coordinates.
  return right_edge <= 2.0 ? 0.5 : right_edge / 2;
}

std::optional<double> hand_reference_x(const sorvik_cv::RawHandPose& hand) {
  if (hand.wrist) return hand.wrist->x;
  if (hand.middle.mcp) return hand.middle.mcp->x;
  if (hand.index.tip) return hand.index.tip->x;
  return std::nullopt;
}

}  // namespace

std::vector<TrackEntry> assign_tracks(std::span<const sorvik_cv::RawFaceLandmarks> faces) {
  if (faces.empty()) return {};
  if (faces.size() == 1) return {{kTrackPrimary, 0}};
  std::vector<std::size_t> order(faces.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so faces with equal scores keep the order of the face list.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return face_rank_score(faces[a]) > face_rank_score(faces[b]);
  });
  const std::size_t a = order[0];
  const std::size_t b = order[1];
  const double mid = midline(faces);
  const bool a_left = centre_x(faces[a]) <= centre_x(faces[b]);
  const std::size_t left = a_left ? a : b;
  const std::size_t right = a_left ? b : a;
  // Centres 0.3 and 0.7 become left and right; 0.6 and 0.8 stay primary and secondary, by rank.
  // Equal centres can never straddle the midline. A person's id, and with it the tracker, can
  // therefore change from one frame to the next.
  if (centre_x(faces[left]) < mid && centre_x(faces[right]) >= mid)
    return {{kTrackLeft, left}, {kTrackRight, right}};
  return {{kTrackPrimary, a}, {kTrackSecondary, b}};
}

std::vector<std::size_t> assign_hands(std::span<const TrackEntry> entries,
                                      std::span<const sorvik_cv::RawFaceLandmarks> faces,
                                      std::span<const sorvik_cv::RawHandPose> hands) {
  std::vector<std::size_t> owner(hands.size(), 0);
  // With no entries the zeros index nothing; add_frame returns before that case arises.
  if (entries.size() < 2) return owner;
  for (std::size_t h = 0; h < hands.size(); ++h) {
    auto x = hand_reference_x(hands[h]);
    if (!x) continue;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t e = 0; e < entries.size(); ++e) {
      double d = std::abs(centre_x(faces[entries[e].face_index]) - *x);
      // Strictly less, so a tie stays with the earlier entry.
      if (d < best) {
        best = d;
        owner[h] = e;
      }
    }
  }
  return owner;
}

std::uint64_t frame_timestamp_ms(std::uint64_t position, double fps) {
  double ms = round_half_away(static_cast<double>(position) * (1000.0 / fps));
  // Written as a negation so that NaN, from position 0 at fps 0, also gives 0.
  if (!(ms > 0)) return 0;
  // The bound is 2^64. Converting a double that large to the integer is undefined, so it
  // saturates, as does the infinity a later position gives at fps 0.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

bool speech_overlaps(std::span<const li::LocalWhisperSegment> segments,
                     std::uint64_t timestamp_ms) {
  constexpr std::uint64_t kSlackMs = 150;
  return std::ranges::any_of(segments, [&](const li::LocalWhisperSegment& s) {
    // Unsigned subtraction would wrap for a segment starting in the first 150 ms. A segment from
    // 1000 to 2000 covers 850 to 2150, both ends included.
    const std::uint64_t from = s.start_ms > kSlackMs ? s.start_ms - kSlackMs : 0;
    return s.acoustic_confidence >= 0.3 && from <= timestamp_ms &&
           timestamp_ms <= saturating_add(s.end_ms, kSlackMs);
  });
}

// Creates the tracker the first time an id appears, seeded with the manager's language and model;
// later frames reuse it with the state it has built up.
sorvik_cv::StatefulPresenceTracker& MultiTrackPresenceManager::tracker(std::string_view track_id) {
  auto it = trackers_.find(track_id);
  if (it == trackers_.end()) {
    auto fresh = sorvik_cv::StatefulPresenceTracker::with_language(language_);
    fresh.model = model_;
    it = trackers_.emplace(std::string(track_id), std::move(fresh)).first;
  }
  return it->second;
}

void MultiTrackPresenceManager::add_frame(std::span<const sorvik_cv::RawFaceLandmarks> faces,
                                          std::span<const sorvik_cv::RawHandPose> hands,
                                          std::uint32_t image_width, std::uint32_t image_height,
                                          double frame_interval_ms, bool speech_overlap,
                                          std::uint64_t timestamp_ms) {
  const std::vector<TrackEntry> entries = assign_tracks(faces);
  // A frame without faces adds no point and advances no tracker, even when hands were found.
  if (entries.empty()) return;
  const std::vector<std::size_t> owners = assign_hands(entries, faces, hands);
  std::vector<sorvik_cv::RawHandPose> own_hands;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    own_hands.clear();
    for (std::size_t h = 0; h < hands.size(); ++h)
      if (owners[h] == e) own_hands.push_back(hands[h]);
    const auto analysis =
        tracker(entries[e].track_id)
            .analyze_frame(faces.subspan(entries[e].face_index, 1), own_hands, image_width,
                           image_height, frame_interval_ms, !speech_overlap, speech_overlap);
    li::KinematicTimelinePoint point;
    point.timestamp_ms = timestamp_ms;
    point.track_id = std::string(entries[e].track_id);
    // Parts the analysis did not produce leave the point's fields at their defaults.
    if (analysis.lip) {
      point.viseme_code = analysis.lip->viseme_code;
      point.viseme_confidence = analysis.lip->confidence;
    }
    if (analysis.predicted_reaction) {
      point.predicted_reaction = analysis.predicted_reaction->reaction;
      point.reaction_confidence = analysis.predicted_reaction->confidence;
    }
    if (const auto& block = analysis.face_activity) {
      point.attention_zone = std::string(sorvik_cv::attention_zone_text(block->attention_zone));
      point.engagement_proxy = block->engagement_proxy;
      point.confusion_friction = block->confusion_friction;
      point.viseme_transitions_per_s = block->viseme_transitions_per_s;
      point.silent_mouthing = block->silent_mouthing;
    }
    point.kinematic_vector.assign(analysis.kinematic_vector.begin(),
                                  analysis.kinematic_vector.end());
    timeline_.push_back(std::move(point));
  }
}

// Lists every id seen so far, in the map's alphabetical order rather than order of appearance.
std::vector<std::string> MultiTrackPresenceManager::track_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, tracker] : trackers_) ids.push_back(id);
  return ids;
}

}  // namespace sorvik::lab::corpus_miner
