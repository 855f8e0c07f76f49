#include "lesson_intelligence/learned_model.hpp"

#include <algorithm>
#include <cmath>

#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::lesson_intelligence {

const std::array<std::string_view, 11> kReactionClassNames = {
    "focused",          "confused",        "smiling",        "silent_shadowing",
    "looking_at_paper", "distracted_away", "blinking_tired", "nodding",
    "shaking_head",     "raise_hand",      "writing"};
const std::array<std::string_view, 9> kVisemeClassNames = {"V0", "V1", "V2", "V3", "V4",
                                                           "V5", "V6", "V7", "V8"};
const std::array<std::string_view, 4> kExcludedNonCommercialDatasets = {"AffectNet", "RAVDESS",
                                                                        "DAiSEE", "VIVOS"};
const std::array<std::string_view, 4> kPriorSources = {
    "Ekman & Friesen FACS Biomechanical Geometry Priors (published anthropometric ratios)",
    "Soukupova & Cech (2016) Eye Aspect Ratio (EAR) Blink Kinematics",
    "Mozilla Common Voice (CC0-1.0) Articulatory Viseme Phoneme Priors",
    "Kavrano Sorvik Opt-In Adult Tester Kinematic Lab Samples (Zero-PII 21-D)"};

namespace {

using Vec = std::array<double, kKinematicDim>;

constexpr Vec kBaseMean = {0.03, 0.22, 0.78, 0.28, 0.15, 0.15, 0.29, 0.04, 0.0, 0.04, 0.0,
                           0.15, 0.15, 0.72, 0.08, 0.05, 0.05, 0.2,  0.0,  0.0, 0.0};
constexpr Vec kBaseVariance = {0.015, 0.025, 0.025, 0.03, 0.04, 0.12, 0.012, 0.02, 0.06, 0.06, 0.04,
                               0.05,  0.05,  0.06,  0.05, 0.04, 0.04, 0.25,  0.04, 0.04, 0.04};

struct Override {
  std::string_view kind;
  std::string_view name;
  std::vector<std::pair<int, double>> mean;
  std::vector<std::pair<int, double>> variance;
};

const std::vector<Override>& overrides() {
  static const std::vector<Override> table = {
      {"reaction", "focused", {{6, 0.3}, {13, 0.8}}, {}},
      {"reaction", "confused", {{4, 0.5}, {11, 0.72}, {12, 0.55}, {13, 0.82}, {14, -0.08}}, {}},
      {"reaction", "smiling", {{2, 0.92}, {3, 0.2}, {11, 0.08}, {14, 0.68}}, {}},
      {"reaction", "silent_shadowing", {{0, 0.14}, {1, 0.36}, {5, 1.25}, {17, 3.6}}, {}},
      {"reaction", "looking_at_paper", {{8, 0.05}, {9, 0.45}, {13, 0.76}}, {}},
      {"reaction", "distracted_away", {{8, 0.78}, {9, 0.08}, {13, 0.35}}, {}},
      {"reaction", "blinking_tired", {{6, 0.14}, {7, 0.46}, {13, 0.84}}, {}},
      {"reaction", "nodding", {{9, 0.2}, {13, 0.3}, {15, 0.78}}, {}},
      {"reaction", "shaking_head", {{8, 0.32}, {13, 0.3}, {16, 0.78}}, {}},
      {"reaction", "raise_hand", {{18, 0.95}}, {{18, 0.02}}},
      {"reaction", "writing", {{9, 0.48}, {19, 0.95}}, {{19, 0.02}}},
      {"viseme", "V0", {{0, 0.01}, {1, 0.18}, {3, 0.23}, {5, 0.05}}, {}},
      {"viseme", "V1", {{0, 0.005}, {1, 0.14}, {2, 0.76}, {3, 0.18}, {4, 0.75}, {5, 0.6}}, {}},
      {"viseme", "V2", {{1, 0.2}, {2, 0.75}, {3, 0.27}, {4, 0.52}}, {}},
      {"viseme", "V3", {{0, 0.07}, {1, 0.25}, {3, 0.32}}, {}},
      {"viseme", "V4", {{0, 0.08}, {1, 0.27}, {2, 0.8}, {3, 0.34}}, {}},
      {"viseme", "V5", {{0, 0.1}, {1, 0.32}, {2, 0.68}, {3, 0.47}}, {}},
      {"viseme", "V6", {{0, 0.28}, {1, 0.5}, {3, 0.64}}, {}},
      {"viseme", "V7", {{0, 0.1}, {1, 0.28}, {2, 0.92}, {3, 0.3}}, {}},
      {"viseme", "V8", {{0, 0.14}, {1, 0.38}, {2, 0.58}, {3, 0.66}}, {}},
  };
  return table;
}

std::pair<Vec, Vec> class_prior(std::string_view kind, std::string_view name) {
  Vec mean = kBaseMean;
  Vec variance = kBaseVariance;
  for (const auto& o : overrides()) {
    if (o.kind != kind || o.name != name) continue;
    for (auto [i, v] : o.mean) mean[static_cast<std::size_t>(i)] = v;
    for (auto [i, v] : o.variance) variance[static_cast<std::size_t>(i)] = v;
  }
  return {mean, variance};
}

double r(double value, int places) {
  return round_half_away_or_zero(value, places);
}

bool is_local_only(const Json& document) {
  const Json* source = json_member(document, "source");
  return source != nullptr && source->is_string() && source->get<std::string>() == "local_only";
}

const Json& container_of(const Json& document) {
  for (const char* key : {"cloudModelSnapshot", "model", "activeModel"})
    if (const Json* v = json_member(document, key); v != nullptr && v->is_object()) return *v;
  return document;
}

const Json* first_member(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const Json* v = json_member(object, key)) return v;
  return nullptr;
}

// The weight a local sample counts with, from meta.weight.
double meta_weight(const Json& meta) {
  const Json* w = json_member(meta, "weight");
  if (w == nullptr || !w->is_number()) return 1.0;
  double given = w->get<double>();
  if (!std::isfinite(given) || given <= 0) return 1.0;
  return std::clamp(given, 0.05, 1.0);
}

Json vec_json(const Vec& v) {
  Json out = Json::array();
  for (double x : v) out.push_back(x);
  return out;
}

Json prototype_json(const KinematicClassPrototype& p) {
  return Json{{"label", p.label},
              {"sampleCount", p.sample_count},
              {"effectiveWeight", p.effective_weight},
              {"shrinkageAlpha", p.shrinkage_alpha},
              {"mean", vec_json(p.mean)},
              {"variance", vec_json(p.variance)}};
}

}  // namespace

Json learned_model_json(const LocalPresenceLearnedModel& m) {
  Json reactions = Json::object();
  for (const auto& [name, p] : m.reaction_classes) reactions[name] = prototype_json(p);
  Json visemes = Json::object();
  for (const auto& [name, p] : m.viseme_classes) visemes[name] = prototype_json(p);
  Json out{{"modelVersion", m.model_version},
           {"commercialSafe", true},
           {"zeroAiCost", true},
           {"featureDim", kKinematicDim},
           {"priorPseudoCount", kPriorPseudoCount},
           {"excludedNonCommercialDatasets", kExcludedNonCommercialDatasets},
           {"priorSources", kPriorSources},
           {"totalReactionSamples", m.total_reaction_samples},
           {"totalVisemeSamples", m.total_viseme_samples},
           {"reactionClasses", std::move(reactions)},
           {"visemeClasses", std::move(visemes)},
           {"updatedAtMs", m.updated_at_ms},
           {"source", m.source}};
  if (m.cloud_model_version) out["cloudModelVersion"] = *m.cloud_model_version;
  if (m.cloud_model_snapshot) out["cloudModelSnapshot"] = *m.cloud_model_snapshot;
  return out;
}

std::optional<CloudClassStats> parse_cloud_class_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* count = first_member(value, {"sampleCount", "sample_count", "count"});
  if (count == nullptr || !count->is_number_integer()) return std::nullopt;
  if (!count->is_number_unsigned() && count->get<std::int64_t>() <= 0) return std::nullopt;
  CloudClassStats stats;
  stats.sample_count = count->get<std::uint64_t>();
  if (stats.sample_count == 0) return std::nullopt;
  const Json* mean = first_member(value, {"mean", "means"});
  auto means = mean ? parse_fixed_21_f64(*mean) : std::nullopt;
  if (!means) return std::nullopt;
  stats.mean = *means;
  std::optional<Vec> variance;
  if (const Json* v = first_member(value, {"variance", "variances"}))
    variance = parse_fixed_21_f64(*v);
  if (variance) {
    for (std::size_t i = 0; i < kKinematicDim; ++i)
      stats.variance[i] = std::max((*variance)[i], kMinClassVariance);
  } else if (const Json* sd = first_member(value, {"stdDev", "std_dev"});
             sd != nullptr && (variance = parse_fixed_21_f64(*sd))) {
    for (std::size_t i = 0; i < kKinematicDim; ++i)
      stats.variance[i] = std::max((*variance)[i] * (*variance)[i], kMinClassVariance);
  } else {
    stats.variance.fill(0.05);
  }
  // Pulled values are outside input: implausible statistics are not used.
  for (std::size_t i = 0; i < kKinematicDim; ++i)
    if (std::fabs(stats.mean[i]) > kMaxCloudMeanAbs || !(stats.variance[i] <= kMaxCloudVariance))
      return std::nullopt;
  return stats;
}

CloudClassMap extract_cloud_classes(const std::optional<Json>& document, std::string_view key,
                                    std::string_view alternate_key) {
  CloudClassMap out;
  if (!document || !document->is_object() || is_local_only(*document)) return out;
  const Json& container = container_of(*document);
  const Json* classes = json_member(container, key);
  if (classes == nullptr) classes = json_member(container, alternate_key);
  if (classes == nullptr) return out;
  if (classes->is_object()) {
    for (const auto& [name, entry] : classes->items())
      if (auto stats = parse_cloud_class_entry(entry)) out.insert_or_assign(name, *stats);
  } else if (classes->is_array()) {
    for (const Json& element : *classes) {
      if (!element.is_object()) continue;
      const Json* name = json_member(element, "label");
      if (name == nullptr) name = json_member(element, "class");
      if (name == nullptr || !name->is_string()) continue;
      if (auto stats = parse_cloud_class_entry(element))
        out.insert_or_assign(name->get<std::string>(), *stats);
    }
  }
  return out;
}

KinematicClassPrototype build_class_prototype(std::string_view kind, std::string_view class_name,
                                              const CloudClassStats* cloud,
                                              std::span<const WeightedVector> vectors) {
  auto [prior_mean, prior_var] = class_prior(kind, class_name);
  double j = 0;
  for (const auto& [x, w] : vectors) j += w;
  Vec local_mean{};
  Vec local_var{};
  if (j > 0) {
    for (const auto& [x, w] : vectors)
      for (std::size_t i = 0; i < kKinematicDim; ++i) local_mean[i] += w * x[i];
    for (double& v : local_mean) v /= j;
    for (const auto& [x, w] : vectors)
      for (std::size_t i = 0; i < kKinematicDim; ++i) {
        double d = x[i] - local_mean[i];
        local_var[i] += w * d * d;
      }
    for (double& v : local_var) v /= j;
  } else {
    j = 0;
  }
  const double c = cloud ? static_cast<double>(cloud->sample_count) : 0.0;
  const double w = j + c;
  KinematicClassPrototype out;
  out.label = std::string(class_name);
  for (std::size_t i = 0; i < kKinematicDim; ++i) {
    double mean = prior_mean[i];
    double var = std::max(prior_var[i], kMinClassVariance);
    if (w > 0) {
      const double uc = cloud ? cloud->mean[i] : 0.0;
      const double sc = cloud ? cloud->variance[i] : 0.0;
      const double ud = (c * uc + j * local_mean[i]) / w;
      const double dl = local_mean[i] - uc;
      const double sd = std::max((c * sc + j * local_var[i] + (j * c / w) * dl * dl) / w, 0.0);
      const double dp = ud - prior_mean[i];
      mean = (kPriorPseudoCount * prior_mean[i] + w * ud) / (w + kPriorPseudoCount);
      var = std::max((kPriorPseudoCount * prior_var[i] + w * sd +
                      (kPriorPseudoCount * w / (w + kPriorPseudoCount)) * dp * dp) /
                         (w + kPriorPseudoCount),
                     kMinClassVariance);
    }
    out.mean[i] = r(mean, 5);
    out.variance[i] = r(var, 5);
  }
  out.sample_count =
      saturating_add(static_cast<std::uint64_t>(vectors.size()), cloud ? cloud->sample_count : 0);
  out.effective_weight = r(w + kPriorPseudoCount, 3);
  out.shrinkage_alpha = r(w / (w + kPriorPseudoCount), 5);
  return out;
}

LocalPresenceLearnedModel compute_learned_model(
    std::span<const PresenceKinematicSampleRecord> samples, const std::optional<Json>& document,
    std::uint64_t now_ms) {
  const CloudClassMap reaction_cloud =
      extract_cloud_classes(document, "reactionClasses", "reaction_classes");
  const CloudClassMap viseme_cloud =
      extract_cloud_classes(document, "visemeClasses", "viseme_classes");
  std::optional<std::string> cloud_version;
  bool counts_as_cloud = false;
  if (document && document->is_object() && !is_local_only(*document)) {
    const Json& container = container_of(*document);
    const Json* version = json_member(container, "modelVersion");
    if (version == nullptr) version = json_member(container, "model_version");
    if (version != nullptr && version->is_string()) {
      std::string_view trimmed = trim_unicode(version->get_ref<const std::string&>());
      if (!trimmed.empty()) cloud_version = std::string(trimmed);
    }
    for (const char* key : {"cloudModelSnapshot", "reactionClasses", "reaction_classes",
                            "visemeClasses", "viseme_classes", "model"})
      if (json_member(*document, key) != nullptr) counts_as_cloud = true;
  }

  LocalPresenceLearnedModel model;
  std::vector<WeightedVector> vectors;
  auto build_kind = [&](std::string_view kind, std::span<const std::string_view> names,
                        const CloudClassMap& cloud_map,
                        std::map<std::string, KinematicClassPrototype>& into) {
    std::uint64_t total = 0;
    for (std::string_view name : names) {
      auto found = cloud_map.find(std::string(name));
      const CloudClassStats* cloud = found == cloud_map.end() ? nullptr : &found->second;
      vectors.clear();
      for (const auto& s : samples) {
        if (s.sample_kind != kind || s.ground_truth_label != name) continue;
        if (cloud != nullptr && s.synced_to_cloud) continue;
        vectors.emplace_back(std::span<const double>(s.features), meta_weight(s.meta));
      }
      auto prototype = build_class_prototype(kind, name, cloud, vectors);
      total = saturating_add(total, prototype.sample_count);
      into.insert_or_assign(std::string(name), std::move(prototype));
    }
    return total;
  };
  model.total_reaction_samples =
      build_kind("reaction", kReactionClassNames, reaction_cloud, model.reaction_classes);
  model.total_viseme_samples =
      build_kind("viseme", kVisemeClassNames, viseme_cloud, model.viseme_classes);
  model.updated_at_ms = now_ms;
  const std::uint64_t total =
      saturating_add(model.total_reaction_samples, model.total_viseme_samples);
  model.model_version = cloud_version ? *cloud_version + "+local-" + std::to_string(total)
                                      : "v2.29-kinematic-local-" + std::to_string(total);
  if (counts_as_cloud) {
    model.source = "cloud_merged";
    model.cloud_model_snapshot = container_of(*document);
  }
  model.cloud_model_version = cloud_version;
  return model;
}

std::optional<std::array<double, kKinematicDim>> average_21d_vectors(
    std::span<const std::array<double, kKinematicDim>> vectors) {
  if (vectors.empty()) return std::nullopt;
  Vec sum{};
  for (const auto& v : vectors)
    for (std::size_t i = 0; i < kKinematicDim; ++i) sum[i] += v[i];
  for (double& v : sum) v = r(std::clamp(v / static_cast<double>(vectors.size()), -10.0, 10.0), 5);
  return sum;
}

}  // namespace sorvik::lab::lesson_intelligence
