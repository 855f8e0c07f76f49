// The presence lab's intakes, samples journal and status counts: the check
// order of a lab sample, harvested vectors, marking synced and file modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "env_guard.hpp"
#include "lesson_intelligence/lab_samples.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace li = lesson_intelligence;
namespace fs = std::filesystem;

std::vector<double> vec(double v = 0.1) {
  return std::vector<double>(21, v);
}

li::LabSampleRequest good_request() {
  li::LabSampleRequest r;
  r.sample_kind = "reaction";
  r.ground_truth_label = "nodding";
  r.kinematic_vector = vec();
  r.adult_tester_consent = true;
  return r;
}

class LabIntake : public ::testing::Test {
 protected:
  std::shared_ptr<LessonIntelligenceHub> hub() {
    if (!hub_) hub_ = LessonIntelligenceHub::create(dir_.path());
    return hub_;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  testing::TempDir dir_{"lab-intake"};
  std::shared_ptr<LessonIntelligenceHub> hub_;
};

TEST_F(LabIntake, RefusalsInCheckOrderLeaveTheJournalAndCounterAlone) {
  using Edit = std::function<void(li::LabSampleRequest&)>;
  struct Case {
    Edit edit;
    bool kids_safe;
    int status;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.sample_kind = "gesture"; }, true, 403, "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE",
       "kidsSafeMode=true"},
      {[](auto& r) { r.adult_tester_consent = false; }, false, 403,
       "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE", "adultTesterConsent"},
      {[](auto& r) {
         r.sample_kind = "gesture";
         r.ground_truth_label = "x";
       },
       false, 400, "INVALID_SAMPLE_KIND", "sampleKind must be"},
      {[](auto& r) {
         r.ground_truth_label = " nod ";
         r.predicted_confidence = NAN;
       },
       false, 400, "INVALID_GROUND_TRUTH_LABEL",
       "groundTruthLabel 'nod' is invalid for sampleKind 'reaction'. Allowed: [focused, confused, "
       "smiling, silent_shadowing, looking_at_paper, distracted_away, blinking_tired, nodding, "
       "shaking_head, raise_hand, writing]."},
      {[](auto& r) {
         r.predicted_confidence = NAN;
         r.kinematic_vector.reset();
       },
       false, 400, "INVALID_PREDICTED_CONFIDENCE", "finite"},
      {[](auto& r) { r.kinematic_vector.reset(); }, false, 400, "MISSING_KINEMATIC_VECTOR",
       "Provide kinematicVector"},
      {[](auto& r) {
         r.kinematic_vector = vec(11);
         r.burst_vectors = {vec()};
       },
       false, 400, "INVALID_KINEMATIC_VECTOR", "index 0"},
      {[](auto& r) { r.burst_vectors.assign(61, vec()); }, false, 400, "INVALID_BURST_VECTORS",
       "at most 60 frames, got 61."},
      {[](auto& r) {
         r.burst_vectors.assign(3, vec());
         r.burst_vectors[2][4] = NAN;
         r.meta = Json{{"rawImage", 1}};
       },
       false, 400, "INVALID_BURST_VECTORS", "burstVectors[2]: "},
      {[](auto& r) {
         r.meta = Json{{"a", {{"Raw-Image", 1}}}};
       },
       false, 400, "FORBIDDEN_BIOMETRIC_META_KEY", "in meta: 'Raw-Image'."},
      {[](auto& r) {
         r.meta = Json{{"x", " DATA:image/png,AA"}};
       },
       false, 400, "FORBIDDEN_BIOMETRIC_META_KEY", "'data_url_media'"},
      {[](auto& r) { r.meta = 5; }, false, 400, "INVALID_META", "must be a JSON object"},
      {[](auto& r) { r.meta = "text"; }, false, 400, "INVALID_META", "must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto request = good_request();
    c.edit(request);
    auto before = li::mint_sample_id("ks-", "x", 0);
    auto result = hub()->record_lab_sample(request, c.kids_safe);
    auto after = li::mint_sample_id("ks-", "x", 0);
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_EQ(result.error().status, c.status) << c.code;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << result.error().message;
    // Two draws apart: the refused request drew no id.
    auto seq = [](const std::string& id) {
      return std::stoull(id.substr(id.rfind('-', id.size() - 10) + 1));
    };
    EXPECT_EQ(seq(after), seq(before) + 1) << c.code;
  }
  EXPECT_FALSE(fs::exists(hub()->kinematic_samples_path()));
}

TEST_F(LabIntake, MetaSizeBoundaryAndAcceptedSampleFields) {
  // {"k":[0,…,0,x]}: numbers are not scrubbed, so the size is exact.
  for (std::size_t bytes : {4096u, 4097u}) {
    Json list(std::vector<int>(bytes == 4096 ? 2043 : 2044, 0));
    list.push_back(bytes == 4096 ? 10 : 0);
    Json meta{{"k", list}};
    ASSERT_EQ(dump_json(meta).size(), bytes);
    auto request = good_request();
    request.meta = meta;
    auto result = hub()->record_lab_sample(request, false);
    EXPECT_EQ(result.has_value(), bytes == 4096) << bytes;
    if (!result) {
      EXPECT_EQ(result.error().code, "META_TOO_LARGE");
    }
  }
  auto request = good_request();
  request.kinematic_vector = vec(0.0);
  request.burst_vectors = {vec(0.1), vec(0.2), vec(0.6)};
  request.predicted_label = "Nodding!";
  request.predicted_confidence = 1.7;
  request.note = "  mail me at a.b@c.org\tplease ";
  request.meta = Json{{"image", "x"}, {"faceShape", "round"}, {"note", "old"}};
  auto reply = hub()->record_lab_sample(request, false);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)["wasCorrect"], true);
  auto samples = hub()->load_all_lab_samples();
  const auto& s = samples.back();
  EXPECT_EQ(s.features[0], 0.3);
  EXPECT_EQ(s.meta["burstFrameCount"], 3);
  EXPECT_EQ(s.meta["note"], "mail me at [redacted-email] please");
  EXPECT_EQ(s.predicted_label, "nodding");
  EXPECT_EQ(s.predicted_confidence, 1.0);
  EXPECT_EQ((*reply)["localSampleCount"], samples.size());
  EXPECT_EQ((*reply)["sampleId"], s.sample_id);
  // 60 frames pass.
  request = good_request();
  request.burst_vectors.assign(60, vec());
  EXPECT_TRUE(hub()->record_lab_sample(request, false).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(hub()->kinematic_samples_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(hub()->learned_model_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(hub()->lab_sessions_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LabIntake, HarvestedWeightsConfidencesAndAllInvalidBatch) {
  struct Case {
    double weight, confidence, stored_weight, stored_confidence;
  };
  const std::vector<Case> cases = {{0, NAN, 0.35, 0.75},  {-1, -0.5, 0.35, 0.0},
                                   {NAN, 2.0, 0.35, 1.0}, {0.01, 0.12345, 0.05, 0.123},
                                   {2.0, 0.5, 1.0, 0.5},  {0.4567, 0.5, 0.457, 0.5}};
  std::vector<li::HarvestedKinematicVector> batch;
  for (const auto& c : cases) {
    li::HarvestedKinematicVector v;
    v.sample_kind = "viseme";
    v.label = "v3";
    v.confidence = c.confidence;
    v.weight = c.weight;
    batch.push_back(v);
  }
  auto bad = batch[0];
  bad.features[3] = 11;
  batch.push_back(bad);
  auto outcome = hub()->record_corpus_harvested_vectors(batch, "", "", "", false, true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->viseme_count, cases.size());
  auto samples = hub()->load_all_lab_samples();
  ASSERT_EQ(samples.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(samples[i].meta["weight"], cases[i].stored_weight) << i;
    EXPECT_EQ(samples[i].predicted_confidence, cases[i].stored_confidence) << i;
    EXPECT_EQ(samples[i].meta["lessonId"], "corpus-video");
    EXPECT_EQ(samples[i].ground_truth_label, "V3");
  }
  EXPECT_FALSE(hub()->record_corpus_harvested_vectors(batch, "", "", "", false, false).has_value());

  testing::TempDir other{"lab-harvest-invalid"};
  auto fresh = LessonIntelligenceHub::create(other.path());
  auto none =
      fresh->record_corpus_harvested_vectors(std::span(&bad, 1), "en", "l", "s", false, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->viseme_count + none->reaction_count, 0u);
  EXPECT_EQ(none->model_version, "v2.29-kinematic-local-0");
  EXPECT_FALSE(fs::exists(fresh->kinematic_samples_path()));
  EXPECT_FALSE(fs::exists(fresh->learned_model_path()));
}

TEST_F(LabIntake, MarkSyncedKeepsUnreadableLinesAndOnlyWritesOnChange) {
  auto h = hub();
  std::vector<li::PresenceKinematicSampleRecord> records(3);
  for (int i = 0; i < 3; ++i) {
    records[i].sample_id = "id" + std::to_string(i);
    records[i].sample_kind = "reaction";
    records[i].ground_truth_label = "focused";
    records[i].features = vec();
  }
  ASSERT_TRUE(h->append_lab_samples(records));
  const std::string long_line = "{\"x\":\"" + std::string(70'000, 'z') + "\"}";
  {
    std::ofstream out(h->kinematic_samples_path(), std::ios::app);
    out << "  {\"broken\":1}  \n\n" << long_line << "\n";
  }
  EXPECT_EQ(h->mark_lab_samples_synced(std::vector<std::string>{" id1 ", "", "nope"}).value(), 1u);
  const std::string after = read(h->kinematic_samples_path());
  EXPECT_NE(after.find("\n{\"broken\":1}\n" + long_line + "\n"), std::string::npos);
  EXPECT_EQ(h->unsynced_lab_samples().size(), 2u);
  // Nothing new to mark: the file is left as it is.
  auto before = fs::last_write_time(h->kinematic_samples_path());
  EXPECT_EQ(h->mark_lab_samples_synced(std::vector<std::string>{"id1"}).value(), 0u);
  EXPECT_EQ(fs::last_write_time(h->kinematic_samples_path()), before);
  EXPECT_EQ(read(h->kinematic_samples_path()), after);

  testing::TempDir other{"lab-mark-missing"};
  auto fresh = LessonIntelligenceHub::create(other.path());
  EXPECT_EQ(fresh->mark_lab_samples_synced(std::vector<std::string>{"a"}).value(), 0u);
  EXPECT_FALSE(fs::exists(fresh->lab_sessions_dir()));
}

TEST_F(LabIntake, KilledDuringMarkSyncedLeavesEverySample) {
  auto h = hub();
  std::vector<li::PresenceKinematicSampleRecord> records(400);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].sample_id = "id" + std::to_string(i);
    records[i].sample_kind = "viseme";
    records[i].ground_truth_label = "V1";
    records[i].features = vec();
    ids.push_back(records[i].sample_id);
  }
  ASSERT_TRUE(h->append_lab_samples(records));
  const std::string long_line = "{\"y\":\"" + std::string(80'000, 'q') + "\"}";
  { std::ofstream(h->kinematic_samples_path(), std::ios::app) << long_line << "\n"; }
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto in_child = LessonIntelligenceHub::create(dir_.path());
      for (std::size_t i = 0;; i = (i + 1) % ids.size())
        (void)in_child->mark_lab_samples_synced(std::span(&ids[i], 1));
    }
    ::usleep(20'000 + round * 7'000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(h->load_all_lab_samples().size(), records.size());
    EXPECT_NE(read(h->kinematic_samples_path()).find("\n" + long_line + "\n"), std::string::npos);
  }
}

TEST_F(LabIntake, StatusCountsKindsLabelsAccuracyAndMinedSources) {
  std::vector<li::PresenceKinematicSampleRecord> records;
  auto add = [&](std::string kind, std::string label, std::optional<std::string> predicted,
                 bool correct, Json meta) {
    li::PresenceKinematicSampleRecord r;
    r.sample_id = "s" + std::to_string(records.size());
    r.sample_kind = std::move(kind);
    r.ground_truth_label = std::move(label);
    r.predicted_label = std::move(predicted);
    r.was_correct = correct;
    r.features = vec();
    r.meta = std::move(meta);
    r.synced_to_cloud = records.size() == 0;
    records.push_back(std::move(r));
  };
  add("viseme", "V2", "V2", true, {{"source", "CORPUS_MINER"}});
  add("Viseme", "V2", "V2", true, {{"source", 5}});
  add("reaction", "waving", "x", true, Json::array());
  add("reaction", "", "y", false, Json::object());
  add("reaction", "focused", std::nullopt, false, {{"source", "corpus_miner"}});
  add("reaction", "focused", std::nullopt, true, Json::object());
  ASSERT_TRUE(hub()->append_lab_samples(records));
  Json status = hub()->lab_status(true);
  EXPECT_EQ(status["localSampleCount"], 6);
  EXPECT_EQ(status["visemeSampleCount"], 1);
  EXPECT_EQ(status["reactionSampleCount"], 4);
  EXPECT_EQ(status["pendingSyncCount"], 5);
  EXPECT_EQ(status["empiricalAccuracy"], 0.75);
  EXPECT_EQ(status["kidsSafeMode"], true);
  EXPECT_EQ(status["classCounts"].size(), 22u);
  EXPECT_EQ(status["classCounts"]["waving"], 1);
  EXPECT_EQ(status["classCounts"][""], 1);
  EXPECT_EQ(status["classCounts"]["V2"], 2);
  EXPECT_EQ(status["modelVersion"], "v2.29-kinematic-local-3");
  EXPECT_EQ(hub()->current_cv_model().model_version, "v2.29-kinematic-local-6");
  testing::EnvGuard env;
  std::ofstream(dir_.path() / "any-file") << "x";
  env.set("SORVIK_FFMPEG_BIN", "  " + (dir_.path() / "any-file").string() + " ");
  Json corpus = hub()->corpus_status(false);
  EXPECT_EQ(corpus["ffmpegAvailable"], true);
  EXPECT_EQ(corpus["corpusMinedCount"], 2);
  EXPECT_EQ(corpus["humanLabCount"], 4);
  EXPECT_EQ(corpus["modelVersion"], "v2.29-kinematic-local-6");
}

}  // namespace
}  // namespace sorvik::lab
