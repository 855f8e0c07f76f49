// The local learned presence model: priors and shrinkage, sample weights,
// pulled cloud statistics and their bounds, versions, and the model file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lesson_intelligence/learned_model.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace li = lesson_intelligence;
namespace fs = std::filesystem;

// Every one of the `li::kKinematicDim` feature slots gets the same value, so with the default 0 a
// class mean can be worked out by hand. The sample id is built from the label before the label is
// moved away; swapping those steps would read a moved-from string.
li::PresenceKinematicSampleRecord make_sample(std::string kind, std::string label, double value = 0,
                                              Json meta = Json::object(), bool synced = false) {
  li::PresenceKinematicSampleRecord r;
  r.sample_id = "s-" + label;
  r.sample_kind = std::move(kind);
  r.ground_truth_label = std::move(label);
  r.features.assign(li::kKinematicDim, value);
  r.meta = std::move(meta);
  r.synced_to_cloud = synced;
  return r;
}

Json cloud_entry(Json count, double mean = 0.5, std::size_t n = 21) {
  return Json{{"sampleCount", std::move(count)}, {"mean", std::vector<double>(n, mean)}};
}

TEST(LearnedModel, NoSamplesGivePriorsAndOneZeroSampleShrinksTowardIt) {
  auto empty = li::compute_learned_model({}, std::nullopt, 5);
  EXPECT_EQ(empty.model_version, "v2.29-kinematic-local-0");
  EXPECT_EQ(empty.source, "local_only");
  EXPECT_EQ(empty.total_reaction_samples + empty.total_viseme_samples, 0u);
  const auto& prior = empty.reaction_classes.at("focused");
  // With no samples the class still carries the weight of its prior, 8.0, and an alpha of 0: the
  // mean and variance are then the prior alone.
  EXPECT_EQ(prior.sample_count, 0u);
  EXPECT_EQ(prior.effective_weight, 8.0);
  EXPECT_EQ(prior.shrinkage_alpha, 0.0);
  EXPECT_EQ(prior.mean[6], 0.3);
  EXPECT_EQ(prior.variance[17], 0.25);
  EXPECT_EQ(empty.viseme_classes.at("V1").mean[4], 0.75);
  Json doc = li::learned_model_json(empty);
  // A purely local model leaves the cloud keys out of its JSON altogether instead of writing them
  // as null.
  EXPECT_FALSE(doc.contains("cloudModelVersion"));
  EXPECT_FALSE(doc.contains("cloudModelSnapshot"));

  std::vector samples{make_sample("reaction", "focused")};
  auto one = li::compute_learned_model(samples, std::nullopt, 5);
  const auto& p = one.reaction_classes.at("focused");
  EXPECT_EQ(p.sample_count, 1u);
  // The prior's 8 plus one sample of weight 1 gives 9, and alpha is the samples' share of it, 1/9
  // = 0.11111 after rounding to five decimals.
  EXPECT_EQ(p.effective_weight, 9.0);
  EXPECT_EQ(p.shrinkage_alpha, 0.11111);
  // A zero sample pulls the mean to 8/9 of the prior: 0.02667 fits a prior mean of 0.03, and
  // 0.69333 below fits 0.78.
  EXPECT_EQ(p.mean[0], 0.02667);
  EXPECT_EQ(p.variance[0], 0.01342);
  EXPECT_EQ(p.mean[2], 0.69333);
  // The distance between sample and prior feeds the variance too. The expected number fits 8/9 of
  // 0.025 plus 8/81 of 0.78 squared, that is 0.02222 + 0.06009. Index 0 barely shows this, since
  // its prior mean is so close to the sample.
  EXPECT_EQ(p.variance[2], 0.08231);
  EXPECT_EQ(one.model_version, "v2.29-kinematic-local-1");
  // A local-only document is no document.
  auto again = li::compute_learned_model(samples, Json{{"source", "local_only"}, {"model", {}}}, 5);
  EXPECT_EQ(li::learned_model_json(again), li::learned_model_json(one));
  // Kind and label match byte for byte.
  std::vector other_case{make_sample("Reaction", "focused"), make_sample("reaction", "Focused")};
  EXPECT_EQ(li::compute_learned_model(other_case, std::nullopt, 5).total_reaction_samples, 0u);
}

TEST(LearnedModel, MetaWeightTable) {
  struct Case {
    Json meta;
    double weight;
  };
  // A positive number is held to the range 0.05 to 1.0. Zero, a negative number, a numeric string
  // and a null meta all count as "no weight given" and yield the full 1.0, so 0.01 weighs 0.05
  // while 0 weighs 1.0.
  const std::vector<Case> cases = {{{{"weight", 0.01}}, 0.05}, {{{"weight", 5}}, 1.0},
                                   {{{"weight", -1}}, 1.0},    {{{"weight", 0}}, 1.0},
                                   {{{"weight", "0.5"}}, 1.0}, {Json(), 1.0},
                                   {{{"weight", 0.5}}, 0.5}};
  for (const auto& c : cases) {
    std::vector samples{make_sample("reaction", "focused", 0, c.meta)};
    auto p = li::compute_learned_model(samples, std::nullopt, 0).reaction_classes.at("focused");
    // The sample weight isn't exposed by itself, so it is read as what the total holds above the
    // prior's 8.0.
    EXPECT_DOUBLE_EQ(p.effective_weight, 8.0 + c.weight) << c.meta.dump();
  }
}

TEST(LearnedModel, CloudEntryTable) {
  struct Case {
    Json entry;
    std::optional<double> variance0;  // none: ignored
  };
  Json with_sd = cloud_entry(4);
  with_sd["stdDev"] = std::vector<double>(21, 0.01);
  Json wide = cloud_entry(4);
  wide["variance"] = std::vector<double>(21, 101.0);
  // An entry is dropped as a whole when its count is zero, negative or fractional, when its mean
  // has 20 numbers instead of 21, or when a mean of 10.5 or a variance of 101 is out of bounds.
  // Without any spread the variance defaults to 0.05. A stdDev of 0.01 would square to 0.0001 but
  // is raised to the floor of 0.0025.
  const std::vector<Case> cases = {{cloud_entry(0), std::nullopt},
                                   {cloud_entry(2.5), std::nullopt},
                                   {cloud_entry(-3), std::nullopt},
                                   {cloud_entry(4, 0.5, 20), std::nullopt},
                                   {cloud_entry(4), 0.05},
                                   {with_sd, 0.0025},
                                   {cloud_entry(4, 10.5), std::nullopt},
                                   {wide, std::nullopt},
                                   {Json::array(), std::nullopt}};
  for (const auto& c : cases) {
    auto stats = li::parse_cloud_class_entry(c.entry);
    ASSERT_EQ(stats.has_value(), c.variance0.has_value()) << c.entry.dump();
    if (stats) {
      EXPECT_EQ(stats->variance[0], *c.variance0);
    }
  }
  // In list form the class name comes from "label" or "class". The bare 7 is skipped, and so is
  // the last entry: its "label" is present but is a number, and the valid "class" beside it is not
  // used as a fallback. Two classes remain.
  Json as_array{{"reactionClasses", Json::array({cloud_entry(3), cloud_entry(5), 7})}};
  as_array["reactionClasses"][0]["label"] = "nodding";
  as_array["reactionClasses"][1]["class"] = "smiling";
  as_array["reactionClasses"].push_back(cloud_entry(9));
  as_array["reactionClasses"][3]["label"] = 4;
  as_array["reactionClasses"][3]["class"] = "focused";
  auto map = li::extract_cloud_classes(as_array, "reactionClasses", "reaction_classes");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("nodding").sample_count, 3u);
  EXPECT_EQ(map.at("smiling").sample_count, 5u);
}

TEST(LearnedModel, CloudModelMergesVersionAndSkipsSyncedSamplesOnlyWithAnEntry) {
  // The spaces around the version are there to be trimmed; the merged version string below starts
  // with plain "r7".
  Json doc{{"modelVersion", " r7 "},
           {"reactionClasses", {{"nodding", cloud_entry(30)}}},
           {"visemeClasses", {{"V3", cloud_entry(12)}}}};
  std::vector samples{make_sample("reaction", "nodding", 0, Json::object(), true),
                      make_sample("reaction", "focused", 0, Json::object(), true)};
  // A synced sample is taken to be part of the cloud's figures already, so "nodding" stays at 30
  // instead of 31. The cloud has nothing for "focused", so its synced sample must still count
  // locally or it would be lost.
  auto model = li::compute_learned_model(samples, doc, 0);
  EXPECT_EQ(model.reaction_classes.at("nodding").sample_count, 30u);
  EXPECT_EQ(model.reaction_classes.at("focused").sample_count, 1u);
  // The suffix is the total over both kinds: 30 nodding, 12 V3 and 1 focused make 43. Dropping the
  // focused sample below gives 42.
  EXPECT_EQ(model.model_version, "r7+local-43");
  EXPECT_EQ(model.source, "cloud_merged");
  EXPECT_EQ(model.cloud_model_version, "r7");
  samples.pop_back();
  EXPECT_EQ(li::compute_learned_model(samples, doc, 0).model_version, "r7+local-42");
  // A saved merged model keeps its cloud part without piling up suffixes.
  Json saved = li::learned_model_json(li::compute_learned_model(samples, doc, 0));
  // Feeding the saved document back must neither add the cloud counts a second time nor yield
  // "r7+local-42+local-42".
  EXPECT_EQ(li::compute_learned_model(samples, saved, 0).model_version, "r7+local-42");
}

TEST(LearnedModel, AverageClampsAndRounds) {
  using V = std::array<double, 21>;
  EXPECT_FALSE(li::average_21d_vectors({}).has_value());
  V zero{}, thirty{};
  thirty.fill(30.0);
  std::vector<V> both{zero, thirty};
  // The limit applies after averaging: 0 and 30 average to 15, which is cut to 10. Cutting each
  // input to 10 first would have given 5.
  EXPECT_EQ((*li::average_21d_vectors(both))[5], 10.0);
  V tiny{};
  tiny.fill(-0.000001);
  std::vector<V> one{tiny};
  double v = (*li::average_21d_vectors(one))[0];
  // Negative zero compares equal to zero, so this check alone would pass for a value rounded to
  // -0.0; the sign bit has to be looked at separately.
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(std::signbit(v));
}

class ModelFile : public ::testing::Test {
 protected:
  testing::TempDir dir_{"lab-model"};
  fs::path lab() { return dir_.path() / "lab-sessions"; }
  fs::path model_path() { return lab() / "presence-learned-model.json"; }
  // Lists temporaries that a save left beside the model. The lab folder must exist by then,
  // because the directory iterator throws on a missing path.
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(lab()))
      if (e.path().filename().string().starts_with(".presence-learned-model.json.tmp."))
        out.push_back(e.path());
    return out;
  }
};

TEST_F(ModelFile, SavedPrettySortedWithoutTemporaryFilesAndKeepsAnUnreadableFileAside) {
  // The torn file has to be on disk before the hub is created, so that the hub meets it as an
  // existing model it can't parse.
  fs::create_directories(lab());
  { std::ofstream(model_path()) << "{ torn"; }
  auto hub = LessonIntelligenceHub::create(dir_.path());
  Json doc{{"modelVersion", "r7"}, {"reactionClasses", Json::object()}};
  auto model = li::compute_learned_model({}, doc, 0);
  ASSERT_TRUE(hub->write_learned_model_0600(li::learned_model_json(model)));
  std::ifstream in(model_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_LT(text.find("\"cloudModelSnapshot\""), text.find("\"cloudModelVersion\""));
  EXPECT_GT(text.find("\"zeroAiCost\""), text.find("\"visemeClasses\""));
  const auto v0 = text.find("\"V0\": {");
  // `"V0": {` is seven characters long, so the search begins just inside the brace and finds the
  // first key of that class. It must be "effectiveWeight", which shows that nested objects are
  // sorted as well as the top level.
  EXPECT_EQ(text.find('"', v0 + 7), text.find("\"effectiveWeight\"", v0));
  struct stat st {};
  ASSERT_EQ(::stat(model_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The test itself made this folder with default permissions, so 0700 here means that an existing
  // folder is tightened too, not just one the hub creates.
  ASSERT_EQ(::stat(lab().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(lab()))
    if (e.path().filename().string().starts_with("presence-learned-model.json.corrupt-")) {
      ++aside;
      std::ifstream old(e.path());
      std::string kept((std::istreambuf_iterator<char>(old)), {});
      EXPECT_EQ(kept, "{ torn");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_TRUE(leftovers().empty());

  // A folder in the model's place: the rename fails and no temporary stays.
  fs::remove(model_path());
  // A regular file can't be renamed onto a directory, so the save gets as far as its last step and
  // fails there. That is the point where a finished temporary would be left behind if the error
  // path didn't remove it.
  fs::create_directories(model_path() / "x");
  auto failed = hub->write_learned_model_0600(li::learned_model_json(model));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("atomic rename ")) << failed.error().message();
  EXPECT_TRUE(leftovers().empty());
}

// Two processes on one folder: the cloud model one of them saved is what
// the other's next save merges into, not the document it read at start.
TEST_F(ModelFile, ASaveBuildsOnTheCloudModelAnotherProcessSaved) {
  // Both hubs are created before the cloud model is applied, so `a` starts with no knowledge of
  // it. Creating `a` after the apply would let the test pass without any reread of the file.
  auto a = LessonIntelligenceHub::create(dir_.path());
  auto b = LessonIntelligenceHub::create(dir_.path());
  ASSERT_TRUE(b->apply_cloud_learned_model(
      Json{{"modelVersion", "r7"}, {"reactionClasses", {{"nodding", cloud_entry(30)}}}}));
  li::HarvestedKinematicVector vector;
  vector.label = "focused";
  vector.sample_kind = "reaction";
  vector.features.fill(0.2);
  vector.confidence = 0.9;
  auto outcome =
      a->record_corpus_harvested_vectors(std::span(&vector, 1), "en", "l1", "s", false, true);
  ASSERT_TRUE(outcome);
  // The prefix is enough to show the merge; the count after it depends on how the harvested vector
  // is weighed in. The 30 checked in the file below confirms that the cloud counts came through a
  // save made by `a`.
  EXPECT_TRUE(outcome->model_version.starts_with("r7+local-")) << outcome->model_version;
  std::ifstream in(model_path());
  Json saved = Json::parse(in);
  EXPECT_EQ(saved["cloudModelVersion"], "r7");
  EXPECT_EQ(saved["reactionClasses"]["nodding"]["sampleCount"], 30) << saved.dump();
}

}  // namespace
}  // namespace sorvik::lab

namespace sorvik::lab {
namespace {

// The untouched model is installed first under its own version, which proves that the wrapper and
// shape are accepted. The later refusals can then be put down to the single changed number.
TEST(LearnedModelCloud, LibraryFormCandidateOutsideTheBoundsIsNotInstalled) {
  auto cloud = sorvik_cv::PresenceLearnedModel::seeded_commercial_safe_priors();
  cloud.model_version = "cloud-r3";
  cloud.total_reaction_samples = 40;
  Json good = Json(cloud);
  EXPECT_EQ(lesson_intelligence::build_cv_learned_model({}, Json{{"model", good}}).model_version,
            "cloud-r3");
  for (const char* list : {"posteriorMean", "empiricalVar"}) {
    Json bad = good;
    // One value in one class is enough to reject the whole model: 10.5 for a mean or 100.5 for a
    // variance. The result then carries the version of the seeded priors, not "cloud-r3" with that
    // class left out.
    bad["reactionClasses"][0][list][0] = std::string(list) == "posteriorMean" ? 10.5 : 100.5;
    auto installed = lesson_intelligence::build_cv_learned_model({}, Json{{"model", bad}});
    EXPECT_EQ(installed.model_version,
              sorvik_cv::PresenceLearnedModel::seeded_commercial_safe_priors().model_version)
        << list;
  }
}

}  // namespace
}  // namespace sorvik::lab
