#pragma once
// The presence vocabulary: the nine viseme classes (mouth shapes) and eleven
// learner-reaction classes, their codes and parsing, the sounds behind each
// viseme per language, and the record of a viseme-sequence alignment; and the
// presence tracker, which follows one learner's face and hands from frame to
// frame. Pure computation: time is the caller's frame interval.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_cv/face_landmarks.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_cv/presence_model.hpp"

namespace sorvik_cv {

class VisemeClass {
 public:
  // The ordinal indexes every per-viseme table (model classes, training lists).
  enum Value : std::uint8_t { V0, V1, V2, V3, V4, V5, V6, V7, V8 };
  static constexpr std::size_t kCount = 9;

  constexpr VisemeClass(Value v) : value_(v) {}  // NOLINT: implicit by design

  // The code or long name in any letter case, with or without underscores
  // ("V3", "v0SilenceRest", "V2_LABIODENTAL_FV_PH"); surrounding white space ignored.
  static std::optional<VisemeClass> from_code(std::string_view text);
  static std::optional<VisemeClass> from_ordinal(std::size_t ordinal);

  constexpr std::size_t ordinal() const { return value_; }
  constexpr Value value() const { return value_; }
  std::string_view code() const;       // "V0" … "V8"
  std::string_view long_name() const;  // "v0SilenceRest" …
  // The sounds of this class in the language's table (Vietnamese or English).
  std::vector<std::string> possible_sounds(std::string_view lang) const;

  friend constexpr bool operator==(VisemeClass, VisemeClass) = default;

 private:
  Value value_;
};

class ReactionClass {
 public:
  enum Value : std::uint8_t {
    Focused,
    Confused,
    Smiling,
    SilentShadowing,
    LookingAtPaper,
    DistractedAway,
    BlinkingTired,
    Nodding,
    ShakingHead,
    RaiseHand,
    Writing,
  };
  static constexpr std::size_t kCount = 11;

  constexpr ReactionClass(Value v) : value_(v) {}  // NOLINT: implicit by design

  // Letters and digits only are compared, case-insensitively: "Looking-At-Paper",
  // "raise hand!" and "LOOKING_AT_PAPER" all name their class.
  static std::optional<ReactionClass> from_code(std::string_view text);
  static std::optional<ReactionClass> from_ordinal(std::size_t ordinal);

  constexpr std::size_t ordinal() const { return value_; }
  constexpr Value value() const { return value_; }
  std::string_view code() const;  // "focused", "silent_shadowing", …

  friend constexpr bool operator==(ReactionClass, ReactionClass) = default;

 private:
  Value value_;
};

// True for tags beginning "vi" or holding "viet" (case-insensitive, trimmed).
// Any text beginning "vi" counts, even a word such as "video".
bool is_vietnamese_lang(std::string_view lang);

struct VisemeAlignmentResult {
  std::string language;
  std::string target_phrase;
  std::vector<std::string> expected_visemes;  // short codes "V0" … "V8"
  std::vector<std::string> observed_visemes;
  double visual_match = 0;
  std::optional<double> acoustic_score;
  double dtw_similarity = 0;
  double combined_score = 0;
  bool visual_only_estimate = true;
  std::optional<std::string> homophene_warning;
  std::vector<std::string> coaching_hints;
};

// All eleven keys, absent and non-finite values as null.
void to_json(sorvik::Json& j, const VisemeAlignmentResult& result);

// Appends the hint unless an entry equal to it byte for byte is already there.
void push_unique_hint(std::vector<std::string>& hints, std::string_view hint);

// Each run of equal neighbours kept once.
std::vector<VisemeClass> collapse_consecutive_visemes(std::span<const VisemeClass> visemes);

// The mouth shapes a phrase should produce under the language's letter rules
// (Vietnamese or English), with no two equal neighbours.
std::vector<VisemeClass> target_phrase_to_visemes(std::string_view phrase, std::string_view lang);

// The alignment uses at most this many expected and observed (non-rest) classes,
// which bounds its tables whatever the caller passes.
inline constexpr std::size_t kMaxAlignedVisemes = 4096;

// Scores the observed mouth shapes against the phrase's; an acoustic score that
// is not finite counts as none. Never fails.
VisemeAlignmentResult align_viseme_sequence(std::span<const VisemeClass> observed,
                                            std::string_view target_phrase, std::string_view lang,
                                            std::optional<double> acoustic_score = std::nullopt);

// ---- presence tracker ----

enum class AttentionZone : std::uint8_t { Screen, PaperWorksheet, Away, Unknown };
std::string_view attention_zone_text(AttentionZone zone);  // "screen", "paperWorksheet", …

inline constexpr std::string_view kPresenceProxyDisclaimer =
    "Behavioral proxies derived from facial landmark geometry (not direct emotion, attention, or "
    "clinical fatigue diagnosis).";

// The mouth of the primary face, lengths in interocular distances unless named
// otherwise. Precision is noted beside each value.
struct LipMetrics {
  std::string viseme_code;  // "V0" … "V8"
  VisemeClass viseme = VisemeClass::V0;
  std::vector<std::string> possible_sounds;
  double iod_norm = 0;                 // 4, landmark units
  double inner_gap_iod = 0;            // 4
  double outer_gap_iod = 0;            // 4
  double width_iod = 0;                // 4
  double gap_px = 0;                   // 1, scaled units
  double width_px = 0;                 // 1, scaled units
  double rounding_ratio = 0;           // 3
  double lip_press_ratio = 0;          // 3
  double aperture_velocity_per_s = 0;  // 3
  double lower_lip_tuck_score = 0;     // 3
  double confidence = 0;               // 3
  bool homophene_ambiguous = false;
};

struct FaceActivity {
  double ear = 0;           // 3
  double ear_baseline = 0;  // 3
  bool blink_detected = false;
  bool prolonged_closure = false;
  double perclos = 0;    // 3
  double yaw_deg = 0;    // 1
  double pitch_deg = 0;  // 1
  double roll_deg = 0;   // 1
  AttentionZone attention_zone = AttentionZone::Unknown;
  double brow_furrow = 0;  // the proxies below: 0..1, 3 decimals
  double lip_press = 0;
  double postural_stillness = 0;
  double mouth_corner_lift = 0;
  double nod_activity = 0;
  double shake_activity = 0;
  double confusion_friction = 0;
  double engagement_proxy = 0;
  double viseme_transitions_per_s = 0;  // 3
  bool silent_mouthing = false;
  std::string proxy_disclaimer{kPresenceProxyDisclaimer};
};

// One analysed frame; owns everything it holds.
struct PresenceFrameAnalysis {
  bool face_detected = false;
  double elapsed_tracker_ms = 0;  // 1
  std::uint32_t hand_count = 0;
  std::string gesture_label = "none";
  bool raise_hand = false;
  double raise_hand_hold_ms = 0;  // 1
  bool pointing = false;
  bool pen_writing_active = false;
  double pen_writing_cadence_spm = 0;                          // 1
  double stroke_hesitation_ms = 0;                             // 1
  std::array<double, kPresenceFeatureDim> kinematic_vector{};  // 4 each
  std::optional<LipMetrics> lip;
  std::optional<FaceActivity> face_activity;
  std::optional<ReactionPrediction> predicted_reaction;  // at most three candidates
  std::optional<std::string> learned_viseme_code;
  std::optional<double> learned_viseme_confidence;  // 3
};

// The pinch point of a tripod pen grip and the hand scale it was measured in.
struct TripodGrip {
  double x = 0;
  double y = 0;
  double scale = 0;
};

// A hand's size in normalised units (wrist to middle knuckle, else across the
// knuckles), within [0.05, 0.55]; 0.16 when neither can be measured.
double hand_scale(const RawHandPose& hand);
bool is_finger_extended(const RawFingerChain& finger, const std::optional<Joint2D>& wrist,
                        double scale);
std::optional<TripodGrip> detect_tripod_grip(const RawHandPose& hand);

namespace detail {

// Keeps the newest 90 entries, oldest first; never allocates.
template <typename T>
class PresenceRing {
 public:
  static constexpr std::size_t kCapacity = 90;

  void push(const T& value) {
    if (size_ == kCapacity) pop_front();
    data_[(head_ + size_) % kCapacity] = value;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % kCapacity;
    --size_;
  }
  void clear() { head_ = size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[(head_ + i) % kCapacity]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  T& back() { return data_[(head_ + size_ - 1) % kCapacity]; }

 private:
  std::array<T, kCapacity> data_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct TimedViseme {
  double at_ms = 0;
  VisemeClass viseme = VisemeClass::V0;
};
struct TimedAngle {
  double at_ms = 0;
  double deg = 0;
};
struct ClosureSample {
  double dt_ms = 0;
  bool closed = false;
};
struct Vec2 {
  double x = 0;
  double y = 0;
};
struct HeadPose {
  double yaw = 0;
  double pitch = 0;
  double roll = 0;
};

// What a tracker carries from one frame to the next.
struct PresenceTrackerState {
  std::string language;
  double clock_ms = 0;
  std::optional<double> prev_inner_gap;
  double lip_thickness_baseline = 0.25;
  PresenceRing<TimedViseme> viseme_history;
  std::optional<double> ear_baseline;
  double eyes_closed_ms = 0;
  PresenceRing<ClosureSample> eye_closure_ring;
  std::optional<Vec2> prev_face_origin;
  std::optional<HeadPose> prev_head_pose;
  PresenceRing<double> motion_ring;
  PresenceRing<TimedAngle> pitch_ring;
  PresenceRing<TimedAngle> yaw_ring;
  double raise_hold_ms = 0;
  std::optional<Vec2> prev_pen_point;
  std::optional<Vec2> prev_pen_velocity;
  double pen_path = 0;
  double pen_still_ms = 0;
  bool pen_moving = false;
  PresenceRing<double> stroke_times;
};

}  // namespace detail

// Follows one learner over frames: mouth and viseme, eyes, head pose and
// attention, behaviour proxies, raised hands, pointing and pen activity, and
// the learned model's reaction and viseme. One thread at a time.
class StatefulPresenceTracker {
 public:
  // The language trimmed ("en" when blank), the built-in model.
  static StatefulPresenceTracker with_language(std::string_view language);

  // Analyses one frame `dt_ms` after the previous one and updates the history.
  // Either list may be empty; never fails.
  PresenceFrameAnalysis analyze_frame(std::span<const RawFaceLandmarks> faces,
                                      std::span<const RawHandPose> hands, std::uint32_t image_width,
                                      std::uint32_t image_height, double dt_ms, bool muted,
                                      bool audio_evidence);

  // The visemes of the last (at most 90) mouth frames, oldest first.
  std::vector<VisemeClass> recent_visemes() const;

  const std::string& language() const { return state_.language; }
  // As with_language does (trimmed, "en" when blank); the history stays.
  void set_language(std::string_view language);
  double clock_ms() const { return state_.clock_ms; }

  // Scores reactions and visemes; owners may replace it.
  PresenceLearnedModel model;

 private:
  StatefulPresenceTracker() = default;
  detail::PresenceTrackerState state_;
};

}  // namespace sorvik_cv
