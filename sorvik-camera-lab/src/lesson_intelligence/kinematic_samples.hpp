#pragma once
// Labelled 21-value kinematic samples: the stored record with its journal
// line and reader, kinds and label vocabularies, vector checks, id minting,
// and the tracker model built from the samples and a stored model document.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/presence_model.hpp"

namespace sorvik::lab::lesson_intelligence {

inline constexpr std::size_t kKinematicDim = 21;

struct PresenceKinematicSampleRecord {
  std::string sample_id;
  std::string sample_kind;
  std::string ground_truth_label;
  std::optional<std::string> predicted_label;
  std::optional<double> predicted_confidence;
  bool was_correct = false;
  std::string language = "en";
  std::uint64_t feature_dim = kKinematicDim;
  std::vector<double> features;
  Json meta;
  std::uint64_t captured_at_ms = 0;
  bool synced_to_cloud = false;

  static constexpr const char* json_name = "PresenceKinematicSampleRecord";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = PresenceKinematicSampleRecord;
    using sorvik::json_field;
    using sorvik::json_field_default;
    return std::tuple{json_field("sampleId", &R::sample_id),
                      json_field("sampleKind", &R::sample_kind),
                      json_field("groundTruthLabel", &R::ground_truth_label),
                      json_field("predictedLabel", &R::predicted_label),
                      json_field("predictedConfidence", &R::predicted_confidence),
                      json_field("wasCorrect", &R::was_correct),
                      json_field_default("language", &R::language),
                      json_field("featureDim", &R::feature_dim),
                      json_field("features", &R::features),
                      json_field_default("meta", &R::meta),
                      json_field("capturedAtMs", &R::captured_at_ms),
                      json_field_default("syncedToCloud", &R::synced_to_cloud)};
  }
};

// The compact journal line, declared key order, absent predictions as null.
std::string sample_journal_line(const PresenceKinematicSampleRecord& record);
// One trimmed line; exactly 21 numeric features, no range check.
Result<PresenceKinematicSampleRecord> read_sample_record(std::string_view line);
// The upload form: an array of the records as sorted objects.
Json samples_upload_form(std::span<const PresenceKinematicSampleRecord> records);

// A vector handed over by the corpus miner or the post-class analysis.
struct HarvestedKinematicVector {
  std::string label;
  std::string track_id;
  std::string sample_kind;
  std::array<double, kKinematicDim> features{};
  double confidence = 0;
  double weight = 1.0;
};

std::optional<std::string> normalize_sample_kind(std::string_view text);
std::optional<std::string> normalize_ground_truth_label(std::string_view kind,
                                                        std::string_view label);
// 21 finite values within [-10, 10], rounded to 5 decimals; else the message.
std::expected<std::array<double, kKinematicDim>, std::string> validate_21d_vector(
    std::span<const double> values);
// A JSON array of exactly 21 finite numbers, unchanged.
std::optional<std::array<double, kKinematicDim>> parse_fixed_21_f64(const Json& value);

// "ks-<kind>-<ms>-<n>-<hex8>" ("cm-" for harvested samples); the counter is
// shared by both intakes and starts at 1.
std::string mint_sample_id(std::string_view prefix, std::string_view kind,
                           std::uint64_t captured_at_ms);

// The tracker model from the samples and the stored model document.
sorvik_cv::PresenceLearnedModel build_cv_learned_model(
    std::span<const PresenceKinematicSampleRecord> samples, const std::optional<Json>& document);

}  // namespace sorvik::lab::lesson_intelligence
