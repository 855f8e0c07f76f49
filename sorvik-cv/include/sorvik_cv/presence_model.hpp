#pragma once
// The learned presence model: one diagonal Gaussian per class over the
// 21-value kinematic vector (reactions) or its first seven lip values
// (visemes), seeded from built-in priors, shrunk towards weighted samples with
// the priors counting as pseudo-samples, and scored by Mahalanobis distance
// and a stable softmax. A plain value: holders copy or replace it whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik_cv {

inline constexpr std::size_t kPresenceFeatureDim = 21;
inline constexpr std::size_t kVisemeFeatureDim = 7;  // positions 0..6, the lip features

struct LearnedClassStats {
  std::string label;  // "V0".."V8" or a reaction code
  std::uint64_t sample_count = 0;
  std::vector<double> empirical_mean;
  std::vector<double> empirical_var;
  std::vector<double> prior_mean;
  std::vector<double> prior_var;
  std::vector<double> posterior_mean;
  std::vector<double> posterior_var;

  static constexpr const char* json_name = "LearnedClassStats";
  static constexpr auto json_fields() {
    using S = LearnedClassStats;
    using sorvik::json_field;
    return std::tuple{json_field("label", &S::label),
                      json_field("sampleCount", &S::sample_count),
                      json_field("empiricalMean", &S::empirical_mean),
                      json_field("empiricalVar", &S::empirical_var),
                      json_field("priorMean", &S::prior_mean),
                      json_field("priorVar", &S::prior_var),
                      json_field("posteriorMean", &S::posterior_mean),
                      json_field("posteriorVar", &S::posterior_var)};
  }
  friend bool operator==(const LearnedClassStats&, const LearnedClassStats&) = default;
};

struct PresencePriorSource {
  std::string name;
  std::string license;
  bool commercial_safe = true;
  std::string scope;

  static constexpr const char* json_name = "PresencePriorSource";
  static constexpr auto json_fields() {
    using S = PresencePriorSource;
    using sorvik::json_field;
    return std::tuple{json_field("name", &S::name), json_field("license", &S::license),
                      json_field("commercialSafe", &S::commercial_safe),
                      json_field("scope", &S::scope)};
  }
  friend bool operator==(const PresencePriorSource&, const PresencePriorSource&) = default;
};

// One training sample (in memory only).
struct WeightedLabeledVector {
  std::string kind;                   // "viseme" or "reaction", any case, trimmed
  std::string label;                  // a class code as the class parsers accept it
  std::vector<double> features;       // the 21-value kinematic vector
  std::optional<std::string> source;  // "corpus_miner" marks classroom-video samples
  double weight = 1.0;
};

struct ReactionCandidateScore {
  std::string reaction;
  double probability = 0;     // 4 decimals
  double mahalanobis_sq = 0;  // 3 decimals

  static constexpr auto json_fields() {
    using S = ReactionCandidateScore;
    using sorvik::json_field;
    return std::tuple{json_field("reaction", &S::reaction),
                      json_field("probability", &S::probability),
                      json_field("mahalanobisSq", &S::mahalanobis_sq)};
  }
};

struct ReactionPrediction {
  std::string reaction;
  double confidence = 0;
  std::vector<ReactionCandidateScore> top_candidates;  // at most four, best first
  std::string model_version;
  std::uint64_t empirical_sample_count = 0;
  bool zero_ai_cost = true;

  static constexpr auto json_fields() {
    using S = ReactionPrediction;
    using sorvik::json_field;
    return std::tuple{json_field("reaction", &S::reaction),
                      json_field("confidence", &S::confidence),
                      json_field("topCandidates", &S::top_candidates),
                      json_field("modelVersion", &S::model_version),
                      json_field("empiricalSampleCount", &S::empirical_sample_count),
                      json_field("zeroAiCost", &S::zero_ai_cost)};
  }
};

struct PresenceLearnedModel {
  std::string model_version;
  bool commercial_safe = true;
  bool zero_ai_cost = true;
  std::uint64_t feature_dim = kPresenceFeatureDim;
  double prior_pseudo_count = 8.0;
  std::vector<std::string> excluded_non_commercial_datasets;
  std::vector<PresencePriorSource> prior_sources;
  std::uint64_t total_reaction_samples = 0;
  std::uint64_t total_viseme_samples = 0;
  double effective_weight_sum = 0;
  std::uint64_t corpus_mined_samples = 0;
  std::vector<LearnedClassStats> reaction_classes;  // reaction ordinal order
  std::vector<LearnedClassStats> viseme_classes;    // viseme ordinal order

  // The built-in model, always the same value.
  static PresenceLearnedModel seeded_commercial_safe_priors();
  // The built-in model trained from the samples; unusable samples are skipped.
  static PresenceLearnedModel train_from_weighted_samples(
      std::string_view version, std::span<const WeightedLabeledVector> samples);

  // Scores the 21-value vector against the reaction classes (the built-in ones
  // when this model has none).
  ReactionPrediction predict_reaction(std::span<const double> features) const;

  static constexpr const char* json_name = "PresenceLearnedModel";
  static constexpr auto json_fields() {
    using S = PresenceLearnedModel;
    using sorvik::json_field;
    using sorvik::json_field_default;
    return std::tuple{
        json_field("modelVersion", &S::model_version),
        json_field("commercialSafe", &S::commercial_safe),
        json_field("zeroAiCost", &S::zero_ai_cost),
        json_field("featureDim", &S::feature_dim),
        json_field("priorPseudoCount", &S::prior_pseudo_count),
        json_field("excludedNonCommercialDatasets", &S::excluded_non_commercial_datasets),
        json_field("priorSources", &S::prior_sources),
        json_field("totalReactionSamples", &S::total_reaction_samples),
        json_field("totalVisemeSamples", &S::total_viseme_samples),
        json_field_default("effectiveWeightSum", &S::effective_weight_sum),
        json_field_default("corpusMinedSamples", &S::corpus_mined_samples),
        json_field("reactionClasses", &S::reaction_classes),
        json_field("visemeClasses", &S::viseme_classes)};
  }
  friend bool operator==(const PresenceLearnedModel&, const PresenceLearnedModel&) = default;
};

// The shape every model must have before it is adopted: feature dimension 21;
// either no reaction classes or eleven, each with six 21-value lists; either
// no viseme classes or nine, each with six 7-value lists.
sorvik::Status check_presence_model_shape(const PresenceLearnedModel& model);

// Reads a stored or downloaded model (object, or array in field order) and
// refuses one whose shape is wrong, so a holder keeps its current model.
sorvik::Result<PresenceLearnedModel> read_presence_learned_model(const sorvik::Json& value);
sorvik::Result<std::vector<LearnedClassStats>> read_learned_class_stats_list(
    const sorvik::Json& value);
sorvik::Result<std::vector<PresencePriorSource>> read_presence_prior_sources(
    const sorvik::Json& value);

struct PooledClassEmpirical {
  std::vector<double> mean;
  std::uint64_t sample_count = 0;
  std::vector<double> var;
};

// Pools the empirical statistics of one class from two models (either may be
// missing or unusable) over `dim` features.
PooledClassEmpirical pool_class_empirical(const LearnedClassStats* a, const LearnedClassStats* b,
                                          std::size_t dim);

// Recomputes the posterior of `stats` over `dim` features from its prior and
// its empirical statistics weighted by `effective_weight` against `prior_strength`.
void apply_weighted_shrinkage_posterior(LearnedClassStats& stats, std::size_t dim,
                                        double effective_weight, double prior_strength);

// Softmax of -0.5·d²/T; unusable distances get a vanishing share, a degenerate
// sum gives equal shares.
std::vector<double> stable_softmax_from_d2(std::span<const double> d2, double temperature);

// Σ w·(x − μ)²/σ² over the first `dim` features, with the class's posterior
// (missing or invalid values count as mean 0 and variance 0.05, variance at
// least 0.0025; a non-finite feature counts as 0). No weights: all 1.
double class_mahalanobis_sq(const LearnedClassStats& stats, std::span<const double> features,
                            std::size_t dim, std::span<const double> weights = {});

// The reaction weight of each kinematic-vector position.
std::span<const double, kPresenceFeatureDim> reaction_feature_weights();

}  // namespace sorvik_cv
