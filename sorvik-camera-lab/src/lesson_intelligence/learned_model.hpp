#pragma once
// The engine's own learned presence model: per-class diagonal Gaussians over
// the 21 kinematic components, shrunk from built-in priors toward the
// weighted samples (pooled with a pulled cloud model's class statistics).
// Recomputed from the whole journal on every use; pure and lock-free.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lesson_intelligence/kinematic_samples.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab::lesson_intelligence {

inline constexpr double kPriorPseudoCount = 8.0;
inline constexpr double kMinClassVariance = 0.0025;
// Pulled class statistics beyond these are not believable for the features.
inline constexpr double kMaxCloudMeanAbs = 10.0;
inline constexpr double kMaxCloudVariance = 100.0;

extern const std::array<std::string_view, 11> kReactionClassNames;
extern const std::array<std::string_view, 9> kVisemeClassNames;
extern const std::array<std::string_view, 4> kExcludedNonCommercialDatasets;
extern const std::array<std::string_view, 4> kPriorSources;

struct KinematicClassPrototype {
  std::string label;
  std::uint64_t sample_count = 0;
  double effective_weight = 0;
  double shrinkage_alpha = 0;
  std::array<double, kKinematicDim> mean{};
  std::array<double, kKinematicDim> variance{};
};

struct LocalPresenceLearnedModel {
  std::string model_version;
  std::uint64_t total_reaction_samples = 0;
  std::uint64_t total_viseme_samples = 0;
  std::map<std::string, KinematicClassPrototype> reaction_classes;
  std::map<std::string, KinematicClassPrototype> viseme_classes;
  std::uint64_t updated_at_ms = 0;
  std::string source = "local_only";
  std::optional<std::string> cloud_model_version;
  std::optional<Json> cloud_model_snapshot;
};

// Keys sorted at every depth; the optional keys absent when empty.
Json learned_model_json(const LocalPresenceLearnedModel& model);

struct CloudClassStats {
  std::uint64_t sample_count = 1;
  std::array<double, kKinematicDim> mean{};
  std::array<double, kKinematicDim> variance{};
};
using CloudClassMap = std::unordered_map<std::string, CloudClassStats>;

std::optional<CloudClassStats> parse_cloud_class_entry(const Json& value);
CloudClassMap extract_cloud_classes(const std::optional<Json>& document, std::string_view key,
                                    std::string_view alternate_key);

using WeightedVector = std::pair<std::span<const double>, double>;
KinematicClassPrototype build_class_prototype(std::string_view kind, std::string_view class_name,
                                              const CloudClassStats* cloud,
                                              std::span<const WeightedVector> vectors);

// now_ms: the wall clock at computation (Unix ms).
LocalPresenceLearnedModel compute_learned_model(
    std::span<const PresenceKinematicSampleRecord> samples, const std::optional<Json>& document,
    std::uint64_t now_ms);

// Component-wise mean clamped to [-10, 10], rounded to 5 decimals.
std::optional<std::array<double, kKinematicDim>> average_21d_vectors(
    std::span<const std::array<double, kKinematicDim>> vectors);

}  // namespace sorvik::lab::lesson_intelligence
