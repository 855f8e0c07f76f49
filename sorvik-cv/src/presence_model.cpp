/*
 * Classifies a vector of presence features into a reaction by measuring its distance to each
 * class's mean and variance, and builds those class statistics from built-in priors plus weighted
 * samples. Training starts from the seeded priors, sorts usable samples into rows per class, fits
 * weighted means and variances, and shrinks them toward the prior to get the posterior. Prediction
 * reads just the posterior: weighted squared distances go through a softmax, then a ranked list.
 * Class lists are built in ordinal order, and training relies on that to match rows to classes.
 * Models read from JSON pass a shape check before they are handed out.
 */
#include "sorvik_cv/presence_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik_cv {
namespace {

using sorvik::saturating_add;

// Lower bound on any variance used as a divisor, equal to a standard deviation of 0.05. Without
// it, a class whose samples are nearly identical would turn tiny differences into huge distances.
constexpr double kVarianceFloor = 0.0025;
// Used in place of a variance that is missing, non-finite or not positive.
constexpr double kFallbackVariance = 0.05;
// Takes over when the caller's prior strength is non-finite or not above zero, so the shrinkage
// denominator stays positive.
constexpr double kDefaultPriorStrength = 8.0;
// Flattens the reaction probabilities. A gap of 4 in squared distance scales the odds by exp(-1),
// about 0.37, where a temperature of 1 would give exp(-2), about 0.14.
constexpr double kReactionTemperature = 2.0;

// Multiplies each feature's squared, variance-scaled difference, so position matters: the same
// deviation counts ten times as much in the last slot (2.5) as in slot 1 (0.25).
constexpr std::array<double, kPresenceFeatureDim> kReactionWeights = {
    0.35, 0.25, 0.3, 0.25, 1.2, 0.3, 0.2, 1.6, 1.8, 1.8, 1.7,
    1.0,  1.8,  2.0, 0.85, 2.2, 2.2, 2.0, 1.5, 2.5, 2.5};

constexpr std::array<double, kPresenceFeatureDim> kBaseReactionMean = {
    0.04, 0.26, 0.78, 0.34, 0.05, 0,    0.04, 0.98, 0.04, 0.08, 0.05,
    0.02, 0.08, 0.06, 0.82, 0.02, 0.02, 0.08, 0.25, 0.01, 0.02};
constexpr std::array<double, kPresenceFeatureDim> kBaseReactionVar = {
    0.06, 0.08, 0.08, 0.08, 0.05, 0.45, 0.08, 0.06, 0.04, 0.06, 0.05,
    0.12, 0.05, 0.04, 0.18, 0.05, 0.05, 0.08, 0.35, 0.04, 0.05};

// One replaced slot in a base vector. Seeding writes through pos without a bounds check, so it
// must stay below kPresenceFeatureDim.
struct Override {
  std::size_t pos;
  double value;
};

struct ReactionPrior {
  std::vector<Override> mean;
  std::vector<Override> var;
};

// In reaction ordinal order: where each class departs from the base vectors.
const std::array<ReactionPrior, ReactionClass::kCount>& reaction_priors() {
  // Each entry holds the mean overrides first, then the variance overrides. For ordinal 1, slot 14
  // moves from the base mean 0.82 to 0.86 and from the base variance 0.18 to 0.08, while slots not
  // listed keep the base values.
  static const std::array<ReactionPrior, ReactionClass::kCount> priors = {{
      {{}, {{14, 0.09}}},
      {{{1, 0.17}, {3, 0.22}, {4, 0.55}, {12, 0.78}, {13, 0.03}, {14, 0.86}},
       {{4, 0.09}, {12, 0.06}, {14, 0.08}}},
      {{{2, 0.88}, {4, 0.04}, {12, 0.05}, {13, 0.8}}, {{2, 0.06}, {13, 0.05}, {14, 0.09}}},
      {{{0, 0.14}, {1, 0.34}, {14, 0.72}, {17, 0.75}, {18, 0.98}},
       {{0, 0.09}, {1, 0.1}, {5, 0.8}, {14, 0.14}, {17, 0.06}, {18, 0.04}}},
      {{{9, 0.1}, {10, 0.68}, {11, 0.32}, {14, 0.78}},
       {{9, 0.07}, {10, 0.06}, {11, 0.14}, {14, 0.12}}},
      {{{9, 0.85}, {14, 0.55}, {16, 0.03}}, {{10, 0.18}}},
      {{{7, 0.32}, {8, 0.55}, {14, 0.75}}, {{7, 0.08}, {8, 0.08}, {14, 0.14}}},
      {{{10, 0.18}, {13, 0.18}, {14, 0.25}, {15, 0.8}}, {{10, 0.15}, {13, 0.15}, {14, 0.15}}},
      {{{9, 0.25}, {14, 0.25}, {16, 0.8}}, {{9, 0.14}, {14, 0.15}}},
      {{{9, 0.12}, {10, 0.08}, {14, 0.65}, {19, 0.95}}, {{9, 0.1}, {10, 0.12}}},
      {{{10, 0.45}, {11, 0.2}, {14, 0.65}, {20, 0.88}}, {{10, 0.18}, {11, 0.18}}},
  }};
  return priors;
}

using VisemeVector = std::array<double, kVisemeFeatureDim>;

// Each pair is a full mean vector followed by its variance vector, with no shared base. Rows must
// follow viseme ordinal order, because seeding labels row v with the code of ordinal v.
constexpr std::array<std::pair<VisemeVector, VisemeVector>, VisemeClass::kCount> kVisemePriors = {{
    {{0.01, 0.25, 0.78, 0.321, 0.03, 0, 0.02}, {0.0025, 0.0035, 0.004, 0.0045, 0.006, 0.08, 0.01}},
    {{0.006, 0.135, 0.8, 0.169, 0.5, 0, 0.02}, {0.0025, 0.0035, 0.0045, 0.0045, 0.025, 0.45, 0.01}},
    {{0.055, 0.175, 0.76, 0.23, 0.04, 0, 0.45}, {0.0025, 0.0035, 0.004, 0.0045, 0.012, 0.25, 0.03}},
    {{0.085, 0.26, 0.82, 0.317, 0.01, 0, 0.03}, {0.0025, 0.0035, 0.0035, 0.004, 0.008, 0.25, 0.01}},
    {{0.115, 0.31, 0.75, 0.41, 0.01, 0, 0.02}, {0.0025, 0.0035, 0.0035, 0.004, 0.008, 0.25, 0.01}},
    {{0.12, 0.33, 0.66, 0.5, 0.01, 0, 0.02}, {0.0025, 0.0035, 0.0035, 0.004, 0.008, 0.25, 0.01}},
    {{0.29, 0.51, 0.78, 0.654, 0.01, 0, 0.02}, {0.005, 0.006, 0.005, 0.006, 0.006, 0.3, 0.01}},
    {{0.105, 0.3, 0.92, 0.326, 0.01, 0, 0.02}, {0.0025, 0.0035, 0.0035, 0.004, 0.006, 0.25, 0.01}},
    {{0.145, 0.39, 0.57, 0.684, 0.01, 0, 0.02}, {0.0035, 0.0045, 0.0035, 0.005, 0.006, 0.25, 0.01}},
}};

// Sets the posterior equal to the prior, so a seeded class can be scored before any training. The
// posterior copies are taken before the arguments are moved into the prior fields; the other order
// would copy emptied vectors.
LearnedClassStats prior_class(std::string label, std::vector<double> mean,
                              std::vector<double> var) {
  LearnedClassStats c;
  c.label = std::move(label);
  c.empirical_mean.assign(mean.size(), 0.0);
  c.empirical_var.assign(var.size(), 0.0);
  c.posterior_mean = mean;
  c.posterior_var = var;
  c.prior_mean = std::move(mean);
  c.prior_var = std::move(var);
  return c;
}

// Plain function over double, so it can be handed to std::all_of by name; std::isfinite is
// overloaded and cannot be.
bool finite(double v) {
  return std::isfinite(v);
}

// Borrows the feature vector instead of copying it, so a row must not outlive the samples it
// points into.
struct WeightedRow {
  const std::vector<double>* features;
  double weight;
};

// Weighted mean and variance of the first `dim` features, then the shrinkage.
void fit_class(LearnedClassStats& stats, const std::vector<WeightedRow>& rows, std::size_t dim,
               double prior_strength) {
  // Set before the shrinkage call at the end, which treats a zero count as having no evidence.
  stats.sample_count = rows.size();
  double total = 0;
  for (const auto& r : rows) total += r.weight;
  if (!rows.empty() && total > 0) {
    // Variance is taken around the weighted mean and divided by the total weight. Values 0.2 and
    // 0.8 with weights 1 and 0.5 give a mean of 0.6 / 1.5 = 0.4 and a variance of (0.04 + 0.08) /
    // 1.5 = 0.08.
    std::vector<double> mean(dim, 0.0), var(dim, 0.0);
    for (std::size_t d = 0; d < dim; ++d) {
      double s = 0;
      for (const auto& r : rows) s += r.weight * (*r.features)[d];
      mean[d] = s / total;
      double v = 0;
      for (const auto& r : rows) {
        const double dx = (*r.features)[d] - mean[d];
        v += r.weight * dx * dx;
      }
      v /= total;
      var[d] = (std::isnan(v) || v < 0) ? 0.0 : v;
    }
    stats.empirical_mean = std::move(mean);
    stats.empirical_var = std::move(var);
  }
  apply_weighted_shrinkage_posterior(stats, dim, rows.empty() ? 0.0 : total, prior_strength);
}

// Checks lengths only and reports the first list that differs. Non-finite entries pass here and
// are replaced slot by slot when the statistics are used.
sorvik::Status check_class_lists(const LearnedClassStats& c, std::size_t dim, const char* family) {
  const std::pair<const char*, const std::vector<double>*> lists[] = {
      {"empiricalMean", &c.empirical_mean}, {"empiricalVar", &c.empirical_var},
      {"priorMean", &c.prior_mean},         {"priorVar", &c.prior_var},
      {"posteriorMean", &c.posterior_mean}, {"posteriorVar", &c.posterior_var}};
  for (const auto& [key, list] : lists) {
    if (list->size() != dim)
      return sorvik::fail("presence model " + std::string(family) + " class `" + c.label +
                          "` has " + std::to_string(list->size()) + " values in `" + key +
                          "`, expected " + std::to_string(dim));
  }
  return {};
}

// Stops at the first item that fails to decode and returns its error, so a caller gets the whole
// list or none of it.
template <typename T>
sorvik::Result<std::vector<T>> decode_list(const sorvik::Json& value) {
  if (!value.is_array())
    return sorvik::fail("invalid type: " + sorvik::json_detail::json_type_label(value) +
                        ", expected a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto decoded = sorvik::decode_record<T>(item);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

// Returns a view of the static table, so nothing is copied and the span stays valid for the life
// of the program.
std::span<const double, kPresenceFeatureDim> reaction_feature_weights() {
  return kReactionWeights;
}

PresenceLearnedModel PresenceLearnedModel::seeded_commercial_safe_priors() {
  PresenceLearnedModel m;
  m.model_version = "prior-v2.28-r80-commercial-safe";
  m.excluded_non_commercial_datasets = {"AffectNet", "RAVDESS", "DAiSEE", "VIVOS"};
  m.prior_sources = {
      {"Facial Action Coding System (FACS) geometric action-unit ratios from the public "
       "literature on facial action measurement",
       "Public scientific literature (geometric ratios only, no dataset media)", true,
       "AU4 brow furrow, AU12 mouth corner lift, and AU24 lip press priors"},
      {"Eye Aspect Ratio blink formula (2016 real-time eye blink detection literature) and the "
       "NHTSA PERCLOS drowsiness measure",
       "Public scientific formulas (no dataset media)", true,
       "Eye Aspect Ratio blink dynamics and PERCLOS fatigue closure priors"},
      {"Mozilla Common Voice CC0-1.0 Public Domain EN/VI Viseme Articulation Distributions",
       "CC0-1.0", true, "9-class EN/VI scale-invariant IOD lip articulation priors (V0..V8)"},
      {"Vare-Study Head-Pose & Tripod Hand Kinematics Geometry",
       "Kavrano first-party geometric kinematics", true,
       "Screen/paper/away head pose, nod/shake reversals, raise-hand hold, and tripod pen cadence "
       "priors"},
  };
  const auto& priors = reaction_priors();
  for (std::size_t k = 0; k < ReactionClass::kCount; ++k) {
    std::vector<double> mean(kBaseReactionMean.begin(), kBaseReactionMean.end());
    std::vector<double> var(kBaseReactionVar.begin(), kBaseReactionVar.end());
    // Overrides go on after the base vector is copied, so a later entry for the same slot would
    // win.
    for (const auto& o : priors[k].mean) mean[o.pos] = o.value;
    for (const auto& o : priors[k].var) var[o.pos] = o.value;
    m.reaction_classes.push_back(prior_class(std::string(ReactionClass::from_ordinal(k)->code()),
                                             std::move(mean), std::move(var)));
  }
  for (std::size_t v = 0; v < VisemeClass::kCount; ++v) {
    const auto& [mean, var] = kVisemePriors[v];
    m.viseme_classes.push_back(prior_class(std::string(VisemeClass::from_ordinal(v)->code()),
                                           {mean.begin(), mean.end()}, {var.begin(), var.end()}));
  }
  return m;
}

// Samples that cannot be used are skipped rather than reported, so training itself has no error
// result. The totals cover just the samples that were kept, and a class that receives no rows
// falls back to its prior.
PresenceLearnedModel PresenceLearnedModel::train_from_weighted_samples(
    std::string_view version, std::span<const WeightedLabeledVector> samples) {
  PresenceLearnedModel m = seeded_commercial_safe_priors();
  // A blank version keeps the seeded model's version string.
  if (auto v = sorvik::trim_unicode(version); !v.empty()) m.model_version = std::string(v);

  std::array<std::vector<WeightedRow>, ReactionClass::kCount> reaction_rows;
  std::array<std::vector<WeightedRow>, VisemeClass::kCount> viseme_rows;
  double weight_sum = 0;
  std::uint64_t corpus_mined = 0;

  for (const auto& s : samples) {
    // Viseme samples need the full feature length too, although their fit reads only the leading
    // kVisemeFeatureDim values.
    if (s.features.size() != kPresenceFeatureDim) continue;
    if (!std::all_of(s.features.begin(), s.features.end(), finite)) continue;
    // A weight cannot switch a sample off: 0, negative and non-finite weights become 0.05, and 3
    // becomes 1.
    const double w = finite(s.weight) ? std::clamp(s.weight, 0.05, 1.0) : 0.05;
    // Uses the clamped weight, so a sample with no source still counts as mined if its weight is
    // 0.5, or NaN, which has become 0.05.
    const bool mined =
        (s.source && sorvik::iequals_ascii(sorvik::trim_unicode(*s.source), "corpus_miner")) ||
        w < 0.99;
    const std::string kind = sorvik::to_ascii_lower(sorvik::trim_unicode(s.kind));
    if (kind == "viseme") {
      auto c = VisemeClass::from_code(s.label);
      if (!c) continue;
      // The address is that of the caller's vector because s is a reference. Looping by value
      // would leave the rows pointing at destroyed copies.
      viseme_rows[c->ordinal()].push_back({&s.features, w});
    } else if (kind == "reaction") {
      auto c = ReactionClass::from_code(s.label);
      if (!c) continue;
      reaction_rows[c->ordinal()].push_back({&s.features, w});
    } else {
      continue;
    }
    // Reached only once kind and label have both resolved, which keeps the weight sum and mined
    // count in step with the rows.
    weight_sum += w;
    if (mined) corpus_mined = saturating_add(corpus_mined, 1);
  }

  for (std::size_t k = 0; k < ReactionClass::kCount; ++k) {
    // Index k picks the same class on both sides because seeding pushed the classes in ordinal
    // order.
    fit_class(m.reaction_classes[k], reaction_rows[k], kPresenceFeatureDim, m.prior_pseudo_count);
    m.total_reaction_samples = saturating_add(m.total_reaction_samples, reaction_rows[k].size());
  }
  for (std::size_t v = 0; v < VisemeClass::kCount; ++v) {
    fit_class(m.viseme_classes[v], viseme_rows[v], kVisemeFeatureDim, m.prior_pseudo_count);
    m.total_viseme_samples = saturating_add(m.total_viseme_samples, viseme_rows[v].size());
  }
  m.effective_weight_sum = weight_sum;
  m.corpus_mined_samples = corpus_mined;
  return m;
}

// Blends prior and sample statistics as if the prior were prior_strength extra units of weight.
// With strength 8, weight 2, prior mean 0.3 and sample mean 0.8, the posterior mean is (2.4 + 1.6)
// / 10 = 0.4. Variances are averaged the same way, with no added term for the gap between the two
// means, and then floored.
void apply_weighted_shrinkage_posterior(LearnedClassStats& stats, std::size_t dim,
                                        double effective_weight, double prior_strength) {
  const double w = (finite(effective_weight) && effective_weight > 0) ? effective_weight : 0.0;
  const double k =
      (finite(prior_strength) && prior_strength > 0) ? prior_strength : kDefaultPriorStrength;
  stats.posterior_mean.resize(dim, 0.0);
  stats.posterior_var.resize(dim, kVarianceFloor);
  // Short lists and non-finite entries both read as absent, so each slot falls back on its own
  // instead of spoiling the whole class.
  auto at = [](const std::vector<double>& v, std::size_t i) -> std::optional<double> {
    if (i < v.size() && finite(v[i])) return v[i];
    return std::nullopt;
  };
  for (std::size_t i = 0; i < dim; ++i) {
    const double pm = at(stats.prior_mean, i).value_or(0.0);
    const auto pv_raw = at(stats.prior_var, i);
    const double pv = (pv_raw && *pv_raw > 0) ? *pv_raw : kFallbackVariance;
    // Needs both a positive weight and a non-zero sample count. With either one missing, the
    // posterior returns to the prior, and its variance is still floored.
    if (w > 0 && stats.sample_count != 0) {
      const double em = at(stats.empirical_mean, i).value_or(pm);
      const auto ev_raw = at(stats.empirical_var, i);
      const double ev = (ev_raw && *ev_raw >= 0) ? *ev_raw : 0.0;
      stats.posterior_mean[i] = (k * pm + w * em) / (w + k);
      stats.posterior_var[i] = std::max((k * pv + w * ev) / (w + k), kVarianceFloor);
    } else {
      stats.posterior_mean[i] = pm;
      stats.posterior_var[i] =
          (pv_raw && *pv_raw > 0) ? std::max(*pv_raw, kVarianceFloor) : kFallbackVariance;
    }
  }
}

// Merges two sets of class statistics by sample count, not by weight. If neither side is usable
// the result is all zeros with a count of 0, so the count is what tells an empty pool from a real
// mean of zero.
PooledClassEmpirical pool_class_empirical(const LearnedClassStats* a, const LearnedClassStats* b,
                                          std::size_t dim) {
  // The null test has to come first, since the later tests dereference the pointer. A side with
  // wrong lengths, non-finite values or a negative variance is left out as a whole.
  auto usable = [dim](const LearnedClassStats* c) {
    if (c == nullptr || c->sample_count == 0) return false;
    if (c->empirical_mean.size() != dim || c->empirical_var.size() != dim) return false;
    return std::all_of(c->empirical_mean.begin(), c->empirical_mean.end(), finite) &&
           std::all_of(c->empirical_var.begin(), c->empirical_var.end(),
                       [](double v) { return finite(v) && v >= 0; });
  };
  const bool use_a = usable(a), use_b = usable(b);
  if (use_a && use_b) {
    const double na = static_cast<double>(a->sample_count);
    const double nb = static_cast<double>(b->sample_count);
    const std::uint64_t n = saturating_add(a->sample_count, b->sample_count);
    const double nt = static_cast<double>(n);
    PooledClassEmpirical out{std::vector<double>(dim), n, std::vector<double>(dim)};
    for (std::size_t i = 0; i < dim; ++i) {
      // The delta term adds the spread between the two means. Counts 1 and 3, means 0.2 and 0.6
      // and zero variances give a mean of 0.2 + 0.75 * 0.4 = 0.5 and a variance of (0.75 * 0.16) /
      // 4 = 0.03.
      const double delta = b->empirical_mean[i] - a->empirical_mean[i];
      out.mean[i] = a->empirical_mean[i] + (nb / nt) * delta;
      out.var[i] = std::max(0.0, (na * nb / nt * delta * delta + na * a->empirical_var[i] +
                                  nb * b->empirical_var[i]) /
                                     nt);
    }
    return out;
  }
  if (use_a || use_b) {
    const LearnedClassStats* c = use_a ? a : b;
    return {c->empirical_mean, c->sample_count, c->empirical_var};
  }
  return {std::vector<double>(dim, 0.0), 0, std::vector<double>(dim, 0.0)};
}

// Turns squared distances into probabilities in the same order, the smallest distance getting the
// largest share. An empty input gives an empty result.
std::vector<double> stable_softmax_from_d2(std::span<const double> d2, double temperature) {
  if (d2.empty()) return {};
  const double t = temperature > 0.000001 ? temperature : 1.0;  // NaN fails the test too
  std::vector<double> logits(d2.size());
  // A non-finite or negative distance is scored as if it were 1,000,000, so that class drops out
  // of contention without spreading NaN to the others.
  for (std::size_t i = 0; i < d2.size(); ++i)
    logits[i] = (finite(d2[i]) && d2[i] >= 0) ? -0.5 * d2[i] / t : -500000.0 / t;
  // Subtracting the largest logit makes the best class exp(0) = 1. With distances 2000 and 2002 at
  // temperature 1, exp(-1000) and exp(-1001) would both underflow to 0; shifted, they give 1 and
  // 0.368, or about 0.73 and 0.27.
  const double top = *std::max_element(logits.begin(), logits.end());
  double sum = 0;
  for (double& l : logits) {
    l = std::exp(l - top);
    sum += l;
  }
  // If the sum is unusable, each class gets an equal share rather than a NaN.
  if (!(finite(sum) && sum > 0))
    return std::vector<double>(d2.size(), 1.0 / static_cast<double>(d2.size()));
  for (double& l : logits) l /= sum;
  return logits;
}

double class_mahalanobis_sq(const LearnedClassStats& stats, std::span<const double> features,
                            std::size_t dim, std::span<const double> weights) {
  double d2 = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    // A missing or non-finite feature is scored as 0.0, not skipped, so it still adds distance to
    // classes whose mean there is far from zero.
    const double x = (i < features.size() && finite(features[i])) ? features[i] : 0.0;
    const double mu = (i < stats.posterior_mean.size() && finite(stats.posterior_mean[i]))
                          ? stats.posterior_mean[i]
                          : 0.0;
    // The floor is applied again here because seeded or decoded variances may not have been
    // through the shrinkage step.
    double var = kFallbackVariance;
    if (i < stats.posterior_var.size() && finite(stats.posterior_var[i]) &&
        stats.posterior_var[i] > 0)
      var = std::max(stats.posterior_var[i], kVarianceFloor);
    // Slots beyond the end of the weights count as 1.0, so an empty span gives the unweighted
    // distance.
    const double w = i < weights.size() ? weights[i] : 1.0;
    d2 += w * (x - mu) * (x - mu) / var;
  }
  return d2;
}

ReactionPrediction PresenceLearnedModel::predict_reaction(std::span<const double> features) const {
  // Built once, on the first call, and used when this model has no reaction classes. The reported
  // model_version is still this model's own.
  static const PresenceLearnedModel kPriors = seeded_commercial_safe_priors();
  const auto& classes = reaction_classes.empty() ? kPriors.reaction_classes : reaction_classes;

  std::vector<double> d2;
  d2.reserve(classes.size());
  for (const auto& c : classes)
    d2.push_back(class_mahalanobis_sq(c, features, kPresenceFeatureDim, kReactionWeights));
  const auto probs = stable_softmax_from_d2(d2, kReactionTemperature);

  // Carries the sample count through the sort, so the winner's count can be reported although the
  // public score has no place for it.
  struct Candidate {
    ReactionCandidateScore score;
    std::uint64_t sample_count;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(classes.size());
  for (std::size_t i = 0; i < classes.size(); ++i) {
    auto parsed = ReactionClass::from_code(classes[i].label);
    // A label that is not a known reaction code is kept as it stands. Scores are rounded before
    // sorting, so the order agrees with the numbers the caller sees.
    candidates.push_back({{parsed ? std::string(parsed->code()) : classes[i].label,
                           sorvik::round_half_away(probs[i], 4),
                           finite(d2[i]) ? sorvik::round_half_away(d2[i], 3) : 0.0},
                          classes[i].sample_count});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     // Distant classes often tie here, since a probability such as 0.00004 rounds
                     // to 0. The smaller distance then ranks first, and the label settles what
                     // remains, which keeps the order repeatable.
                     if (a.score.probability != b.score.probability)
                       return a.score.probability > b.score.probability;
                     if (a.score.mahalanobis_sq != b.score.mahalanobis_sq)
                       return a.score.mahalanobis_sq < b.score.mahalanobis_sq;
                     return a.score.reaction < b.score.reaction;
                   });

  ReactionPrediction p;
  p.model_version = model_version;
  p.zero_ai_cost = true;
  p.reaction = std::string(ReactionClass(ReactionClass::Focused).code());
  if (!candidates.empty()) {
    p.reaction = candidates.front().score.reaction;
    p.confidence = candidates.front().score.probability;
    p.empirical_sample_count = candidates.front().sample_count;
  }
  for (std::size_t i = 0; i < candidates.size() && i < 4; ++i)
    p.top_candidates.push_back(candidates[i].score);
  return p;
}

// Empty class lists are accepted, since prediction can fall back to the seeded reactions, but a
// non-empty list must have one entry per class.
sorvik::Status check_presence_model_shape(const PresenceLearnedModel& model) {
  if (model.feature_dim != kPresenceFeatureDim)
    return sorvik::fail("presence model feature dimension is " + std::to_string(model.feature_dim) +
                        ", expected 21");
  if (!model.reaction_classes.empty() && model.reaction_classes.size() != ReactionClass::kCount)
    return sorvik::fail("presence model has " + std::to_string(model.reaction_classes.size()) +
                        " reaction classes, expected 11");
  if (!model.viseme_classes.empty() && model.viseme_classes.size() != VisemeClass::kCount)
    return sorvik::fail("presence model has " + std::to_string(model.viseme_classes.size()) +
                        " viseme classes, expected 9");
  for (const auto& c : model.reaction_classes)
    SORVIK_TRY_STATUS(check_class_lists(c, kPresenceFeatureDim, "reaction"));
  for (const auto& c : model.viseme_classes)
    SORVIK_TRY_STATUS(check_class_lists(c, kVisemeFeatureDim, "viseme"));
  return {};
}

// Decodes first and then checks the shape, so a caller that gets a model can rely on its list
// lengths. A decode error is passed on unchanged.
sorvik::Result<PresenceLearnedModel> read_presence_learned_model(const sorvik::Json& value) {
  auto model = sorvik::decode_record<PresenceLearnedModel>(value);
  if (!model) return model;
  if (auto shape = check_presence_model_shape(*model); !shape)
    return std::unexpected(std::move(shape).error());
  return model;
}

sorvik::Result<std::vector<LearnedClassStats>> read_learned_class_stats_list(
    const sorvik::Json& value) {
  return decode_list<LearnedClassStats>(value);
}

sorvik::Result<std::vector<PresencePriorSource>> read_presence_prior_sources(
    const sorvik::Json& value) {
  return decode_list<PresencePriorSource>(value);
}

}  // namespace sorvik_cv
