#pragma once
// The presence lab's request and text rules: the lab-sample body, the
// metadata deny-list and scrubbers, and the summary of stored samples.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lesson_intelligence/kinematic_samples.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab::lesson_intelligence {

inline constexpr std::size_t kMaxBurstFrames = 60;
inline constexpr std::size_t kMaxLabNoteChars = 120;
inline constexpr std::size_t kMaxMetaStringChars = 160;
inline constexpr std::size_t kMaxMetaBytes = 4096;
inline constexpr std::size_t kMaxUnsyncedBatch = 64;
inline constexpr double kCorpusSampleWeight = 0.35;

struct LabSampleRequest {
  std::string sample_kind;
  std::string ground_truth_label;
  std::optional<std::string> predicted_label;
  std::optional<double> predicted_confidence;
  std::optional<std::vector<double>> kinematic_vector;
  std::vector<std::vector<double>> burst_vectors;
  bool adult_tester_consent = false;
  std::optional<std::string> language;
  std::optional<std::string> note;
  std::optional<Json> meta;

  static constexpr const char* json_name = "LabSampleRequest";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = LabSampleRequest;
    using sorvik::json_field;
    using sorvik::json_field_aliases;
    return std::tuple{
        json_field_aliases("sampleKind", &R::sample_kind, false, "kind", "sample_kind"),
        json_field_aliases("groundTruthLabel", &R::ground_truth_label, false, "label",
                           "ground_truth_label"),
        json_field_aliases("predictedLabel", &R::predicted_label, true, "predicted_label"),
        json_field_aliases("predictedConfidence", &R::predicted_confidence, true,
                           "predicted_confidence"),
        json_field_aliases("kinematicVector", &R::kinematic_vector, true, "features",
                           "feature_vector", "kinematic_vector"),
        json_field_aliases("burstVectors", &R::burst_vectors, true, "frames", "burst_vectors"),
        json_field_aliases("adultTesterConsent", &R::adult_tester_consent, true,
                           "adult_tester_consent"),
        json_field_aliases("language", &R::language, true, "lang"),
        json_field("note", &R::note),
        json_field("meta", &R::meta)};
  }
};

// Trimmed, home paths and e-mail-like words redacted, white space collapsed,
// control characters removed, cut to max_chars characters.
std::string scrub_lab_text(std::string_view text, std::size_t max_chars);
// Every text inside the value through scrub_lab_text (160); keys unchanged.
Json scrub_meta_strings(const Json& value);
// The first forbidden key as written, or "data_url_media" for inline media.
std::optional<std::string> find_forbidden_biometric_value(const Json& value);

struct LocalLabSampleSummary {
  std::uint64_t local_sample_count = 0;
  std::uint64_t pending_sync_count = 0;
  std::uint64_t reaction_sample_count = 0;
  std::uint64_t viseme_sample_count = 0;
  double empirical_accuracy = 0;
  std::map<std::string, std::uint64_t> class_counts;
};
LocalLabSampleSummary summarize_local_lab_samples(
    std::span<const PresenceKinematicSampleRecord> samples);
Json class_counts_json(const LocalLabSampleSummary& summary);

struct HarvestOutcome {
  std::uint64_t viseme_count = 0;
  std::uint64_t reaction_count = 0;
  std::string model_version;
};

}  // namespace sorvik::lab::lesson_intelligence
