/*
 * Checks the learned presence model from its built-in priors through training, pooling and
 * prediction to reading it back from JSON. The seeded priors are the common starting point:
 * training shrinks them towards weighted samples, prediction measures distances to the resulting
 * posterior, and the reader must return an equal model or an exact error text. Classes are
 * addressed by ordinal throughout, so the order of the two class lists matters as much as their
 * contents. Each test builds its own model, and no state passes between tests.
 */
#include "sorvik_cv/presence_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik_cv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fills all 21 features with one value, for visemes as well. Training takes the full vector for
// both kinds and keeps the first seven features for a viseme class.
WeightedLabeledVector sample(std::string kind, std::string label, double value, double weight = 1.0,
                             std::optional<std::string> source = std::nullopt) {
  return {std::move(kind), std::move(label), std::vector<double>(21, value), std::move(source),
          weight};
}

TEST(PresenceModel, PriorsHaveEveryClassInOrder) {
  const auto m = PresenceLearnedModel::seeded_commercial_safe_priors();
  EXPECT_EQ(m.model_version, "prior-v2.28-r80-commercial-safe");
  ASSERT_EQ(m.reaction_classes.size(), 11u);
  ASSERT_EQ(m.viseme_classes.size(), 9u);
  // Later tests index these lists with enum values such as ReactionClass::Smiling, which works
  // only while position k holds the class with ordinal k.
  for (std::size_t k = 0; k < 11; ++k)
    EXPECT_EQ(m.reaction_classes[k].label, ReactionClass::from_ordinal(k)->code());
  EXPECT_EQ(m.viseme_classes[8].label, "V8");
  const auto& confused = m.reaction_classes[ReactionClass::Confused];
  EXPECT_EQ(confused.prior_mean[4], 0.55);
  EXPECT_EQ(confused.prior_var[14], 0.08);
  EXPECT_EQ(confused.prior_mean[0], 0.04);  // from the base vector
  // With no samples the posterior is the prior itself, so an untrained model can already predict.
  EXPECT_EQ(confused.posterior_mean, confused.prior_mean);
  EXPECT_EQ(m.viseme_classes[1].prior_mean[4], 0.5);
  EXPECT_EQ(m.viseme_classes[1].prior_var.size(), 7u);
  EXPECT_EQ(m.prior_sources.size(), 4u);
  EXPECT_EQ(m.excluded_non_commercial_datasets,
            (std::vector<std::string>{"AffectNet", "RAVDESS", "DAiSEE", "VIVOS"}));
  EXPECT_TRUE(check_presence_model_shape(m));
}

TEST(PresenceModel, TrainingSkipsUnusableSamplesAndClampsWeights) {
  // A blank version with no samples must give the priors unchanged, version text included; a
  // version with content is trimmed and kept.
  EXPECT_EQ(PresenceLearnedModel::train_from_weighted_samples("  ", {}),
            PresenceLearnedModel::seeded_commercial_safe_priors());
  EXPECT_EQ(PresenceLearnedModel::train_from_weighted_samples(" v9 ", {}).model_version, "v9");

  auto short_vector = sample("reaction", "focused", 0.5);
  short_vector.features.pop_back();
  auto nan_vector = sample("reaction", "focused", 0.5);
  nan_vector.features[3] = kNaN;
  // Seven values are what a viseme class stores, yet a sample of that length is dropped, because
  // the length check applies before the vector is cut down.
  auto viseme_short = sample("viseme", "V1", 0.5);
  viseme_short.features.resize(7);
  const std::vector<WeightedLabeledVector> samples = {
      short_vector,
      nan_vector,
      viseme_short,
      sample("gesture", "focused", 0.5),
      sample("reaction", "focussed", 0.5),
      sample("Reaction", "Raise Hand", 0.5, 7.0),                 // weight 1.0
      sample(" VISEME ", "v1", 0.5, 0.0),                         // 0.05, mined by weight
      sample("reaction", "writing", 0.5, -3.0, "human_lab"),      // 0.05, mined by weight
      sample("reaction", "writing", 0.5, kInf),                   // 0.05
      sample("reaction", "nodding", 0.5, 1.0, " Corpus_Miner "),  // mined by source
      sample("reaction", "nodding", 0.5, 0.99),                   // not mined
  };
  const auto m = PresenceLearnedModel::train_from_weighted_samples("t", samples);
  // The first five entries are dropped for length, NaN, length, unknown kind and unknown label.
  // Raise Hand, two writing and two nodding samples remain, plus one viseme. Kind and label match
  // regardless of case, and outer blanks in the kind are ignored.
  EXPECT_EQ(m.total_reaction_samples, 5u);
  EXPECT_EQ(m.total_viseme_samples, 1u);
  // Weights are held to 0.05 to 1.0: 7 becomes 1.0, while 0, -3 and infinity all become 0.05. A
  // non-finite weight thus drops to the floor instead of the cap.
  EXPECT_DOUBLE_EQ(m.effective_weight_sum, 1.0 + 0.05 + 0.05 + 0.05 + 1.0 + 0.99);
  // The three samples at the 0.05 floor count as mined, even the one with another source named,
  // and the fourth is recognised by its trimmed, lower-cased source at full weight.
  EXPECT_EQ(m.corpus_mined_samples, 4u);
  EXPECT_EQ(m.reaction_classes[ReactionClass::RaiseHand].sample_count, 1u);
  EXPECT_EQ(m.reaction_classes[ReactionClass::Focused].sample_count, 0u);
  EXPECT_EQ(m.viseme_classes[VisemeClass::V1].sample_count, 1u);
  EXPECT_EQ(m.viseme_classes[VisemeClass::V1].empirical_mean.size(), 7u);
  EXPECT_TRUE(check_presence_model_shape(m));
}

TEST(PresenceModel, ShrinksTowardsSamplesWithPriorPseudoCounts) {
  const auto prior = PresenceLearnedModel::seeded_commercial_safe_priors();
  const std::vector<WeightedLabeledVector> one = {sample("reaction", "smiling", 0.9)};
  const auto m = PresenceLearnedModel::train_from_weighted_samples("", one);
  const auto& c = m.reaction_classes[ReactionClass::Smiling];
  const auto& p = prior.reaction_classes[ReactionClass::Smiling];
  for (std::size_t i = 0; i < 21; ++i) {
    // The prior counts as eight samples for a reaction. A prior mean of 0.5 and one sample of 0.9
    // would give (8 × 0.5 + 0.9) / 9 = 0.544.
    EXPECT_DOUBLE_EQ(c.posterior_mean[i], (8 * p.prior_mean[i] + 0.9) / 9) << i;
    // A single sample has no spread of its own, so the variance is the prior's scaled by 8/9: 0.08
    // becomes 0.0711. The floor of 0.0025 keeps later divisions by the variance bounded.
    EXPECT_DOUBLE_EQ(c.posterior_var[i], std::max(8 * p.prior_var[i] / 9, 0.0025)) << i;
    EXPECT_EQ(c.empirical_var[i], 0.0);
  }
  // Two weighted samples: weighted mean and variance.
  const std::vector<WeightedLabeledVector> two = {sample("viseme", "V6", 0.2, 1.0),
                                                  sample("viseme", "V6", 0.6, 0.5)};
  const auto trained = PresenceLearnedModel::train_from_weighted_samples("", two);
  const auto& v6 = trained.viseme_classes[6];
  // The mean is 0.5 / 1.5 = 0.3333 and the variance about 0.0356. The divisor is the weight sum
  // 1.5, not the sample count 2.
  const double mean = (0.2 + 0.5 * 0.6) / 1.5;
  EXPECT_DOUBLE_EQ(v6.empirical_mean[0], mean);
  EXPECT_NEAR(v6.empirical_var[0],
              ((0.2 - mean) * (0.2 - mean) + 0.5 * (0.6 - mean) * (0.6 - mean)) / 1.5, 1e-15);

  // No empirical values are set, so only the prior can fill the posterior. A NaN mean becomes 0,
  // the variance 0.001 rises to the 0.0025 floor, and -1 is replaced by 0.05. The old three-value
  // posterior is overwritten with two values.
  LearnedClassStats bare;
  bare.prior_mean = {0.3, kNaN};
  bare.prior_var = {0.001, -1};
  bare.posterior_mean = {1, 2, 3};
  apply_weighted_shrinkage_posterior(bare, 2, 5, kNaN);
  EXPECT_EQ(bare.posterior_mean, (std::vector<double>{0.3, 0.0}));
  EXPECT_EQ(bare.posterior_var, (std::vector<double>{0.0025, 0.05}));
}

TEST(PresenceModel, PoolsEmpiricalStatistics) {
  // The braces fill label, sample count, empirical mean and empirical variance in that order;
  // pooling is tested on these alone, so the other vectors stay empty.
  LearnedClassStats a{"focused", 2, {1.0, 0.0}, {0.5, 0.1}, {}, {}, {}, {}};
  LearnedClassStats b{"focused", 6, {3.0, 0.0}, {0.25, 0.1}, {}, {}, {}, {}};
  LearnedClassStats empty{"focused", 0, {9.0, 9.0}, {9.0, 9.0}, {}, {}, {}, {}};
  LearnedClassStats wrong_dim{"focused", 4, {1.0}, {1.0}, {}, {}, {}, {}};

  auto both = pool_class_empirical(&a, &b, 2);
  EXPECT_EQ(both.sample_count, 8u);
  // The second class holds 6 of 8 samples, so the mean moves 0.75 of the way from 1 to 3, giving
  // 2.5.
  EXPECT_DOUBLE_EQ(both.mean[0], 1.0 + 0.75 * 2.0);
  // The spread between the two means adds 2 × 6 / 8 × 2² = 6 to the inner spreads 1 + 1.5; 8.5 / 8
  // = 1.0625. Averaging the variances alone would lose the first part.
  EXPECT_DOUBLE_EQ(both.var[0], (2.0 * 6.0 / 8.0 * 4.0 + 2 * 0.5 + 6 * 0.25) / 8.0);
  // A class with no samples is ignored whatever its vectors hold, so the other side's values come
  // through exactly, without rounding.
  auto one = pool_class_empirical(&empty, &b, 2);
  EXPECT_EQ(one.sample_count, 6u);
  EXPECT_EQ(one.mean, b.empirical_mean);
  EXPECT_EQ(one.var, b.empirical_var);
  // Both sides are unusable here, one by length and one by null. The result still has the
  // requested two values, so callers can index it.
  auto none = pool_class_empirical(&wrong_dim, nullptr, 2);
  EXPECT_EQ(none.sample_count, 0u);
  EXPECT_EQ(none.mean, (std::vector<double>{0, 0}));
}

TEST(PresenceModel, SoftmaxIsStable) {
  EXPECT_TRUE(stable_softmax_from_d2({}, 1).empty());
  EXPECT_EQ(stable_softmax_from_d2(std::vector<double>{0, 0}, 1), (std::vector<double>{0.5, 0.5}));
  // A NaN distance gets probability zero and leaves the rest summing to 1.
  EXPECT_EQ(stable_softmax_from_d2(std::vector<double>{0, kNaN}, 1), (std::vector<double>{1, 0}));
  // A second argument of zero or NaN acts as 1, which avoids dividing by it.
  EXPECT_EQ(stable_softmax_from_d2(std::vector<double>{1, 3}, 0),
            stable_softmax_from_d2(std::vector<double>{1, 3}, 1));
  EXPECT_EQ(stable_softmax_from_d2(std::vector<double>{1, 3}, kNaN),
            stable_softmax_from_d2(std::vector<double>{1, 3}, 1));
  auto p = stable_softmax_from_d2(std::vector<double>{1e6, 1e6 + 2}, 1);  // no underflow to 0/0
  // Weights follow exp(-d²/2), so a gap of 2 gives 1 / (1 + e⁻¹) = 0.731. Distances this large
  // work only when their minimum is taken off before the exponential.
  EXPECT_NEAR(p[0], 1 / (1 + std::exp(-1.0)), 1e-12);
}

TEST(PresenceModel, PredictsReactionsFromThePosterior) {
  const auto priors = PresenceLearnedModel::seeded_commercial_safe_priors();
  const auto& smiling = priors.reaction_classes[ReactionClass::Smiling].prior_mean;
  auto p = priors.predict_reaction(smiling);
  EXPECT_EQ(p.reaction, "smiling");
  EXPECT_EQ(p.top_candidates.size(), 4u);
  EXPECT_EQ(p.top_candidates[0].mahalanobis_sq, 0.0);
  EXPECT_EQ(p.confidence, p.top_candidates[0].probability);
  EXPECT_TRUE(p.zero_ai_cost);

  PresenceLearnedModel empty = priors;
  // With no reaction classes the built-in ones do the scoring, but the result still carries this
  // model's own version.
  empty.reaction_classes.clear();
  empty.model_version = "cloud-x";
  auto q = empty.predict_reaction(smiling);
  EXPECT_EQ(q.reaction, "smiling");
  EXPECT_EQ(q.model_version, "cloud-x");

  // Equal probability and distance: ordered by code.
  PresenceLearnedModel tie = priors;
  // Two copies of the same class give equal distances, so each gets 0.5 and the code decides the
  // order. The labels come back lower-cased, and the sample count belongs to the winner.
  tie.reaction_classes = {priors.reaction_classes[0], priors.reaction_classes[0]};
  tie.reaction_classes[0].label = "Focused";
  tie.reaction_classes[1].label = "confused";
  tie.reaction_classes[1].sample_count = 3;
  auto t = tie.predict_reaction(std::vector<double>(21, 0.0));
  EXPECT_EQ(t.reaction, "confused");
  EXPECT_EQ(t.empirical_sample_count, 3u);
  EXPECT_EQ(t.top_candidates[1].reaction, "focused");
  EXPECT_EQ(t.top_candidates[0].probability, 0.5);
}

TEST(PresenceModel, ReadsStoredModelsAndRefusesWrongShapes) {
  const auto priors = PresenceLearnedModel::seeded_commercial_safe_priors();
  sorvik::Json stored = sorvik::OrderedJson(priors);
  auto back = read_presence_learned_model(stored);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, priors);

  // These two fields may be absent from stored models, unlike `modelVersion` below.
  sorvik::Json no_defaults = stored;
  no_defaults.erase("effectiveWeightSum");
  no_defaults.erase("corpusMinedSamples");
  EXPECT_TRUE(read_presence_learned_model(no_defaults));

  sorvik::Json missing = stored;
  missing.erase("modelVersion");
  EXPECT_EQ(read_presence_learned_model(missing).error().message(), "missing field `modelVersion`");

  sorvik::Json empty_lists = stored;
  // Empty class lists are accepted although short ones are refused, which matches prediction
  // falling back to the built-in classes.
  empty_lists["reactionClasses"] = sorvik::Json::array();
  empty_lists["visemeClasses"] = sorvik::Json::array();
  EXPECT_TRUE(read_presence_learned_model(empty_lists));

  // Pairs one change to a valid stored model with the exact error it must cause.
  struct Case {
    std::function<void(sorvik::Json&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](sorvik::Json& j) { j["featureDim"] = 20; },
       "presence model feature dimension is 20, expected 21"},
      {[](sorvik::Json& j) {
         j["reactionClasses"] = sorvik::Json::array({j["reactionClasses"][0]});
       },
       "presence model has 1 reaction classes, expected 11"},
      {[](sorvik::Json& j) { j["visemeClasses"].push_back(j["visemeClasses"][0]); },
       "presence model has 10 viseme classes, expected 9"},
      {[](sorvik::Json& j) { j["reactionClasses"][3]["posteriorVar"].erase(20); },
       "presence model reaction class `silent_shadowing` has 20 values in `posteriorVar`, expected "
       "21"},
      {[](sorvik::Json& j) { j["visemeClasses"][0]["priorMean"].push_back(0.1); },
       "presence model viseme class `V0` has 8 values in `priorMean`, expected 7"},
  };
  for (const auto& c : cases) {
    // Spoiling a fresh copy keeps one case's damage out of the next, so each message has a single
    // cause.
    sorvik::Json j = stored;
    c.spoil(j);
    auto r = read_presence_learned_model(j);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }

  auto classes = read_learned_class_stats_list(stored["reactionClasses"]);
  ASSERT_TRUE(classes);
  EXPECT_EQ(classes->size(), 11u);
  EXPECT_FALSE(read_learned_class_stats_list(sorvik::Json::array({sorvik::Json::object()})));
  auto sources = read_presence_prior_sources(stored["priorSources"]);
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, priors.prior_sources);
  EXPECT_EQ(read_presence_prior_sources(sorvik::Json::array({"text"})).error().message(),
            "invalid type: string, expected struct PresencePriorSource");
}

}  // namespace
}  // namespace sorvik_cv
