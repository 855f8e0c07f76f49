// The behavioral anomaly store, its ingest and pointer calibration, and the
// summary routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "behavioral_learning/behavioral_routes.hpp"
#include "behavioral_learning/behavioral_summary.hpp"
#include "behavioral_learning/zero_pii_text.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/files.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// Reads bytes unchanged, so tests can check the final newline. A file that cannot be opened gives
// an empty string instead of an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary that
// closes at the end of the statement, so the text is on disk before the next line loads it.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The number goes into both the id and the time. After a list has been cut, the id at its front
// tells how many old records were dropped.
CloudAnomalyRecord record(int n) {
  CloudAnomalyRecord r;
  r.anomaly_id = "anom_" + std::to_string(n);
  r.kind = "multi_cell_burst";
  r.summary = "s";
  r.created_at = static_cast<std::uint64_t>(n);
  return r;
}

// Compares the start of the name because the part after ".corrupt-" varies. The folder must exist,
// or the iterator throws.
bool has_corrupt_copy(const fs::path& dir, const std::string& name) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(name + ".corrupt-")) return true;
  return false;
}

// Covers what loading makes of each kind of file: none, partial, oversized and unreadable. The
// anomaly file and the calibration file are judged separately, so damage to one leaves the other
// in use.
TEST(BehavioralStore, LoadsWhatReadsAndKeepsTheRestAside) {
  testing::TempDir dir;
  const fs::path lab = dir.path() / "lab-sessions";

  // No files: the empty state, nothing written.
  auto fresh = BehavioralLearningHub::create(lab);
  fresh->with_inner([](BehavioralHubInner& inner) {
    EXPECT_EQ(inner.state, PersistedBehavioralState{});
    EXPECT_EQ(inner.calibration, UserCalibrationProfile{});
  });
  EXPECT_FALSE(fs::exists(lab));

  // Missing fields take their defaults and an unknown key is ignored, so a file that has fewer or
  // more fields still loads.
  write_text(lab / kBehavioralAnomaliesName, R"({"totalAnomalies": 7, "extra": 1})");
  BehavioralLearningHub::create(lab)->with_inner([](BehavioralHubInner& inner) {
    EXPECT_EQ(inner.state.total_anomalies, 7u);
    EXPECT_TRUE(inner.state.by_kind.empty());
    EXPECT_TRUE(inner.state.cloud_outbox.empty());
  });

  // Both lists are written longer than the hub keeps. Loading trims from the front, where the
  // oldest are: 230 recent records lose 30 and start at anom_30, and 260 queued ones lose 10 and
  // start at anom_10.
  PersistedBehavioralState big;
  for (int i = 0; i < 230; ++i) big.recent_anomalies.push_back(record(i));
  for (int i = 0; i < 260; ++i) big.cloud_outbox.push_back(record(i));
  write_text(lab / kBehavioralAnomaliesName, behavioral_state_file_text(big));
  BehavioralLearningHub::create(lab)->with_inner([](BehavioralHubInner& inner) {
    ASSERT_EQ(inner.state.recent_anomalies.size(), 200u);
    EXPECT_EQ(inner.state.recent_anomalies.front().anomaly_id, "anom_30");
    ASSERT_EQ(inner.state.cloud_outbox.size(), 250u);
    EXPECT_EQ(inner.state.cloud_outbox.front().anomaly_id, "anom_10");
  });

  // One record without a summary spoils the file: empty state, file kept.
  Json doc = parse_json_strict(behavioral_state_file_text(big)).value();
  // A single damaged record in the middle of the list. The file is not repaired record by record;
  // it is set aside whole.
  doc["recentAnomalies"][3].erase("summary");
  write_text(lab / kBehavioralAnomaliesName, doc.dump());
  // A calibration without selfCorrectionSamples still reads.
  write_text(lab / kUserCalibrationName,
             R"({"updatedAtMs":5,"sessionsAnalyzed":1,"nearMissSamples":2,"softSnapSamples":3,)"
             R"("userBiasXMm":0.5,"userBiasYMm":-0.5,"zoneExtraPadMm":{"b":1.0}})");
  auto spoiled = BehavioralLearningHub::create(lab);
  // Both files were read by the same create call: the state is empty because its file was spoiled,
  // while the calibration beside it loaded, with the missing sample count read as 0.
  spoiled->with_inner([](BehavioralHubInner& inner) {
    EXPECT_EQ(inner.state, PersistedBehavioralState{});
    EXPECT_EQ(inner.calibration.self_correction_samples, 0u);
    EXPECT_EQ(inner.calibration.near_miss_samples, 2u);
    EXPECT_EQ(inner.calibration.zone_extra_pad_mm.at("b"), 1.0);
  });
  // The spoiled file no longer sits under its usual name, so the next save cannot overwrite the
  // evidence and the next start does not trip over it again.
  EXPECT_FALSE(fs::exists(lab / kBehavioralAnomaliesName));
  EXPECT_TRUE(has_corrupt_copy(lab, kBehavioralAnomaliesName));

  // One without zoneExtraPadMm is the default profile, the file kept aside.
  write_text(lab / kUserCalibrationName,
             R"({"updatedAtMs":5,"sessionsAnalyzed":1,"nearMissSamples":2,"softSnapSamples":3,)"
             R"("userBiasXMm":0.5,"userBiasYMm":-0.5})");
  EXPECT_EQ(BehavioralLearningHub::create(lab)->calibration(), UserCalibrationProfile{});
  EXPECT_TRUE(has_corrupt_copy(lab, kUserCalibrationName));
}

// Follows upload batches through take, restore and acknowledge. Taking a batch marks its records
// as in flight without removing them, so a crash in the middle of an upload loses nothing.
TEST(BehavioralStore, UploadQueueKeepsTakenRecordsUntilAcknowledged) {
  testing::TempDir dir;
  const fs::path lab = dir.path() / "lab-sessions";
  auto hub = BehavioralLearningHub::create(lab);
  // Queues records numbered from "from" up to but not including "to", then saves once. Both happen
  // inside with_inner because persist_state_locked works on the state that call gives access to.
  const auto queue = [&](int from, int to) {
    hub->with_inner([&](BehavioralHubInner& inner) {
      for (int i = from; i < to; ++i) inner.queue_for_cloud(record(i));
      hub->persist_state_locked(inner.state);
    });
  };
  queue(0, 10);
  CloudAnomalyBatch first = hub->take_cloud_outbox();
  ASSERT_EQ(first.records.size(), 10u);
  // In flight: not taken again, still saved, still counted as pending.
  EXPECT_TRUE(hub->take_cloud_outbox().records.empty());
  // A second hub over the same folder stands in for a restart. It knows nothing of the batch in
  // flight, so it offers all ten records again.
  EXPECT_EQ(BehavioralLearningHub::create(lab)->take_cloud_outbox().records.size(), 10u);
  EXPECT_EQ(hub->with_inner([](BehavioralHubInner& inner) {
    return build_summary_value(inner.state, inner.calibration)["pendingCloudCount"];
  }),
            10);

  // 245 arrive during a failed upload: 250 remain, the 5 oldest gone.
  queue(10, 255);
  hub->restore_cloud_outbox(first.id);
  CloudAnomalyBatch second = hub->take_cloud_outbox();
  ASSERT_EQ(second.records.size(), 250u);
  EXPECT_EQ(second.records.front().anomaly_id, "anom_5");

  // An acknowledged batch leaves the queue and the file.
  queue(255, 257);
  hub->acknowledge_cloud_outbox(second.id);
  // Loaded through a new hub, which shows that the acknowledgement also reached the file.
  // Otherwise a restart would send the 250 records again.
  auto reloaded = BehavioralLearningHub::create(lab)->take_cloud_outbox();
  ASSERT_EQ(reloaded.records.size(), 2u);
  EXPECT_EQ(reloaded.records.front().anomaly_id, "anom_255");
}

// Runs the behavioral handlers on a test state with a clock that moves when a test moves it. The
// learning hub, the desktop hub and the offline hub are real and write into a temporary folder, so
// tests can compare replies with files.
class BehavioralRoutes : public ::testing::Test {
 protected:
  // The hub gets the same manual clock as the state. Without it, the stamps and record ids could
  // not be compared with the clock's time.
  void SetUp() override {
    state_->behavioral_learning =
        BehavioralLearningHub::create(state_->runtime_paths.lab_sessions_dir, clock_);
    state_->desktop = std::make_shared<DesktopHub>(
        dir_.path() / "print", state_->runtime_paths.data_dir, 8788, 8789, false);
    state_->offline_sync = std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir);
  }

  static HttpRequest post(std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  // Returns the bare response, for the tests that expect a refusal; the helper below insists on a
  // 200.
  HttpResponse ingest_raw(const std::string& body) {
    return api_desktop_behavioral_anomalies_ingest(*state_, post(body));
  }
  // A reply that fails to parse becomes a null value, so the caller's comparisons fail instead of
  // the test stopping on an exception.
  Json ingest(const Json& body) {
    HttpResponse reply = ingest_raw(body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parse_json_strict(reply.body).value_or(Json());
  }
  Json summary() {
    HttpResponse reply = api_desktop_behavioral_anomalies(*state_, HttpRequest{});
    EXPECT_EQ(reply.status, 200);
    return parse_json_strict(reply.body).value_or(Json());
  }
  fs::path lab(const char* name) const { return state_->runtime_paths.lab_sessions_dir / name; }

  // Order of declaration matters: state_ is built from the folder and the clock, so it comes last.
  // It is also destroyed first, while the folder it writes to still exists.
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
};

Json self_correction(double ex, double ey) {
  return {{"kind", "accidental_selection_self_correction"},
          {"inferredErrXMm", ex},
          {"inferredErrYMm", ey}};
}

// Each script feeds events one at a time and compares the learned profile after each step. An
// event moves the profile by a limited amount, so a single odd reading cannot throw the pointer
// off.
TEST_F(BehavioralRoutes, CalibrationScripts) {
  struct Step {
    Json event;
    double bias_x, bias_y;
    std::uint64_t self_corrections;
    std::map<std::string, double, std::less<>> pads;
    bool stamps = true;  // the calibration counts as changed
  };
  using Pads = std::map<std::string, double, std::less<>>;
  struct Script {
    const char* name;
    std::vector<Step> steps;
  };
  // Recommends 2.5 mm, but the script expects the pad to grow by 1.0 per event and to stop at 4.5.
  // The last step leaves the pad at 4.5 and still counts as a change, so the stamp moves.
  const Json pad_c = {
      {"kind", "stationary_border_oscillation"}, {"toZoneId", "C"}, {"recommendedExtraPadMm", 2.5}};
  std::vector<Step> to_limits;
  // The expected values of these rows are fillers that the loop does not compare. Only the last
  // row, replaced on the next line, holds real ones: after 30 errors of 20 mm the bias stands at
  // 5.0 and -6.5, and every correction was counted.
  for (int i = 0; i < 30; ++i) to_limits.push_back({self_correction(20, -20), 0, 0, 0, {}});
  to_limits.back() = {self_correction(20, -20), 5.0, -6.5, 30, {}};
  // In "bias" the same error of 4 mm adds 0.64 and then 0.54, so the steps shrink as the bias
  // grows. The small error of 0.6 and 0.7 is ignored altogether: no move, no sample and no new
  // stamp. In "dead zone" an event that names no zone has nothing to pad.
  const Script scripts[] = {
      {"bias",
       {{self_correction(4, -3), 0.64, -0.48, 1, {}},
        {self_correction(4, -3), 1.18, -0.89, 2, {}},
        {self_correction(0.6, 0.7), 1.18, -0.89, 2, {}, false}}},
      {"limits", to_limits},
      {"dead zone",
       {{{{"kind", "dead_zone_repeated_dwell_abort"}, {"fromZoneId", "B"}},
         0,
         0,
         0,
         Pads{{"B", 0.2}}},
        {{{"kind", "dead_zone_repeated_dwell_abort"}}, 0, 0, 0, Pads{{"B", 0.2}}, false}}},
      {"pads",
       {{pad_c, 0, 0, 0, Pads{{"C", 1.0}}},
        {pad_c, 0, 0, 0, Pads{{"C", 2.0}}},
        {pad_c, 0, 0, 0, Pads{{"C", 3.0}}},
        {pad_c, 0, 0, 0, Pads{{"C", 4.0}}},
        {pad_c, 0, 0, 0, Pads{{"C", 4.5}}},
        {pad_c, 0, 0, 0, Pads{{"C", 4.5}}}}},
  };
  for (const Script& script : scripts) {
    // Starts each script from the default profile, so the expected numbers do not depend on the
    // scripts before it.
    api_desktop_behavioral_reset_calibration(*state_, HttpRequest{});
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      const std::uint64_t stamp_before = state_->behavioral_learning->calibration().updated_at_ms;
      // The manual clock stands still by itself. Without this step a changed profile would get the
      // stamp it already had, and the stamp check below could not tell a change from none.
      clock_->advance(std::chrono::milliseconds(1));
      Json reply = ingest({{"anomalies", Json::array({step.event})}});
      const UserCalibrationProfile c = state_->behavioral_learning->calibration();
      if (script.name == std::string("limits") && i + 1 < script.steps.size()) continue;
      SCOPED_TRACE(std::string(script.name) + " step " + std::to_string(i));
      EXPECT_EQ(c.user_bias_x_mm, step.bias_x);
      EXPECT_EQ(c.user_bias_y_mm, step.bias_y);
      EXPECT_EQ(c.self_correction_samples, step.self_corrections);
      EXPECT_EQ(c.zone_extra_pad_mm, step.pads);
      EXPECT_EQ(reply["calibration"], Json(c));
      // A step that changes nothing leaves the stamp alone.
      EXPECT_EQ(c.updated_at_ms != stamp_before, step.stamps);
    }
  }
  // The saved profile is the hub's.
  EXPECT_EQ(parse_user_calibration(read_text(lab(kUserCalibrationName))).value(),
            state_->behavioral_learning->calibration());
}

// Traces a batch from the raw request to the stored record, the counts and the saved file. Three
// single-event batches come first, so the larger batch adds to counts that are not zero.
TEST_F(BehavioralRoutes, StoresScrubbedRecordsAndCounts) {
  // An empty body stores nothing and writes nothing.
  Json empty = ingest(Json::object());
  EXPECT_EQ(empty["ingestedCount"], 0);
  EXPECT_FALSE(fs::exists(lab(kBehavioralAnomaliesName)));

  struct Case {
    Json batch;
    std::string sheet, camera;
  };
  // The rows walk down the fallbacks. A sheet id that is empty after cleaning gives way to the
  // page tag, as in "page-12", and then to "unknown_sheet". The camera key is preferred to the
  // camera name, with "unknown_camera" when neither is given.
  const Case cases[] = {
      {{{"sheetId", " \t\x01 "}, {"pageTagId", 12}}, "page-12", "unknown_camera"},
      {{{"sheetId", " "}, {"pageTagId", nullptr}, {"cameraName", "Vare Cam"}},
       "unknown_sheet",
       "Vare Cam"},
      {{{"sheetId", "s1"}, {"cameraKey", "usb:1"}, {"cameraName", "Vare Cam"}}, "s1", "usb:1"},
  };
  for (const Case& c : cases) {
    Json batch = c.batch;
    batch["anomalies"] = Json::array({{{"kind", "multi_cell_burst"}}});
    ingest(batch);
    Json s = summary();
    EXPECT_EQ(s["bySheet"][c.sheet], 1) << c.batch;
    EXPECT_EQ(s["byCamera"][c.camera], 1) << c.batch;
  }

  Json reply = ingest(
      {{"anomalies", Json::array({{{"kind", "  "}, {"summary", "skipped"}},
                                  {{"kind", " dead_zone_repeated_dwell_abort "},
                                   {"fromZoneId", "a"},
                                   {"toZoneId", "b"},
                                   {"summary", "two\twords   and  /Users/ann/x"},
                                   {"dtMs", -5},
                                   {"inferredErrXMm", 1.234},
                                   {"inferredErrYMm", -0.004},
                                   {"speechPreempted", true}},
                                  {{"kind", "k"}, {"fromZoneId", "b"}, {"toZoneId", "a"}},
                                  {{"kind", "k"}, {"fromZoneId", "a"}, {"toZoneId", "a"}}})}});
  // Four events were sent, but the first has a blank kind and is skipped.
  EXPECT_EQ(reply["ingestedCount"], 3);
  // Index 3 because the three earlier batches stored one record each. The newest are at the end,
  // so this is the first event of the batch that was kept.
  const Json& stored = reply["summary"]["recentAnomalies"][3];
  EXPECT_EQ(stored["kind"], "dead_zone_repeated_dwell_abort");
  // The tab is removed instead of becoming a blank, which joins "two" and "words". Runs of blanks
  // shrink to one, and the user's path is replaced as a whole.
  EXPECT_EQ(stored["summary"], "twowords and [redacted-path]");
  EXPECT_EQ(stored["dtMs"], 0.0);
  EXPECT_EQ(stored["inferredErrXMm"], 1.23);
  EXPECT_EQ(stored["inferredErrYMm"], 0.0);
  // Rounding -0.004 to two decimals can give a negative zero. It equals 0.0, so the line above
  // would not notice, but it would be written out as "-0.0".
  EXPECT_FALSE(std::signbit(stored["inferredErrYMm"].get<double>()));
  EXPECT_EQ(stored["speechPreempted"], true);
  EXPECT_TRUE(stored["anomalyId"].get<std::string>().starts_with(
      "anom_" + std::to_string(clock_->unix_ms()) + "_"));
  // Adds up the parts of the id: 5 for "anom_", the digits of the time, 1 for the second
  // underscore and 8 for the suffix. The suffix is not compared, just its length.
  EXPECT_EQ(stored["anomalyId"].get<std::string>().size(),
            5 + std::to_string(clock_->unix_ms()).size() + 1 + 8);
  // Pairs have a direction, so a->b and b->a are counted apart. The event from "a" to "a" is
  // stored but is no confusion between zones and adds no pair.
  EXPECT_EQ(reply["summary"]["confusedZonePairs"], (Json{{"a->b", 1}, {"b->a", 1}}));
  EXPECT_EQ(reply["summary"]["totalAnomalies"], 6);
  // One event out of six carries an error, and the mean equals its value. Events without an error
  // are left out of the average instead of counting as zero.
  EXPECT_EQ(reply["summary"]["meanErrXMm"], 1.23);
  EXPECT_EQ(reply["summary"]["pendingCloudCount"], 6);

  // The saved state: declared order, pretty, no final newline, owner-only.
  const std::string text = read_text(lab(kBehavioralAnomaliesName));
  EXPECT_TRUE(text.starts_with("{\n  \"totalAnomalies\": 6,\n  \"byKind\": {")) << text;
  EXPECT_NE(text.back(), '\n');
  // The struct keyword is needed because stat is the name of a function as well.
  struct stat st {};
  ASSERT_EQ(::stat(lab(kBehavioralAnomaliesName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The state loaded from the file must equal the one in memory, so no field is lost or rounded on
  // the way to disk.
  EXPECT_EQ(BehavioralLearningHub::create(state_->runtime_paths.lab_sessions_dir)
                ->with_inner([](BehavioralHubInner& inner) { return inner.state; }),
            state_->behavioral_learning->with_inner(
                [](BehavioralHubInner& inner) { return inner.state; }));
}

// One batch is reported to two places, the telemetry journal and the offline outbox, and both must
// get the cleaned text. The raw summary holds a user path and runs past the length limit.
TEST_F(BehavioralRoutes, TelemetryAndOutboxCarryTheScrubbedFirstEvent) {
  const std::string long_summary = "/home/ann/secret " + std::string(600, 'x');
  // The sheet id is written as two literals because a hex escape takes every hex digit after it;
  // in one literal the "1" would become part of the escape. The control character is dropped,
  // leaving "s1".
  ingest({{"sheetId",
           "s\x01"
           "1"},
          {"anomalies", Json::array({{{"kind", " \tfirst\x02kind "}, {"summary", long_summary}},
                                     {{"kind", "k"}}})}});
  // The reports are handled in the background, so the journal and the outbox are complete only
  // after this.
  state_->background->drain();
  const std::string expected_summary =
      behavioral_learning::sanitize_stored_field(long_summary, 512) + " (batch=2)";
  // The cleaned summary is cut to 512 and the batch note of 10 characters is added after the cut,
  // so the note survives however long the text is.
  ASSERT_EQ(expected_summary.size(), 512u + 10);

  // The journal is parsed whole as one JSON value, so this also shows that a batch of two events
  // writes a single entry.
  const Json telemetry =
      parse_json_strict(read_text(state_->desktop->telemetry_journal_path())).value_or(Json());
  EXPECT_EQ(telemetry["event"], "firstkind");
  EXPECT_EQ(telemetry["message"], expected_summary);
  EXPECT_EQ(telemetry["category"], "behavioral_pointer");
  const std::vector<OfflineEnvelope> envelopes = state_->offline_sync->state().envelopes;
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].kind, "behavioral_anomaly_batch");
  // The outbox keeps its own, shorter cut of the scrubbed text.
  EXPECT_FALSE(envelopes[0].summary.empty());
  EXPECT_TRUE(expected_summary.starts_with(envelopes[0].summary)) << envelopes[0].summary;
  EXPECT_EQ(envelopes[0].payload["firstKind"], "firstkind");
  EXPECT_EQ(envelopes[0].payload["ingestedCount"], 2);
  EXPECT_EQ(envelopes[0].payload["sheetId"], "s1");

  // A batch that stores nothing tells nobody.
  ingest({{"anomalies", Json::array({{{"kind", ""}}})}});
  // Waiting here gives an unwanted report the time to appear. Without it the count below could
  // pass simply by being read too early.
  state_->background->drain();
  EXPECT_EQ(state_->offline_sync->state().envelopes.size(), 1u);

  // A skipped first event still names the batch, scrubbed.
  ingest({{"anomalies",
           Json::array({{{"kind", " \t "}, {"summary", "first\tone"}}, {{"kind", "k"}}})}});
  state_->background->drain();
  const std::vector<OfflineEnvelope> after = state_->offline_sync->state().envelopes;
  ASSERT_EQ(after.size(), 2u);
  // The text comes from the skipped event, cleaned to "firstone", while the number counts what was
  // stored: one of two. The kind is blank after cleaning and is reported as an empty string.
  EXPECT_EQ(after[1].summary, "firstone (batch=1)");
  EXPECT_EQ(after[1].payload["firstKind"], "");
}

// Covers the ways a call can be turned down, by form or by budget, and shows that a refusal stores
// nothing. The running total of 3 is checked again after the reset and after the limit.
TEST_F(BehavioralRoutes, RefusalsRateLimitAndReset) {
  // A null is not the same as a missing field here: it is refused for kind and dtMs. The other
  // bodies hold a number for a zone, a repeated key, a page tag above 65535, the largest 16-bit
  // value, and an event that is a list instead of an object.
  const char* refused[] = {
      R"({"anomalies":[{"kind":null}]})",
      R"({"anomalies":[{"dtMs":null}]})",
      R"({"anomalies":[{"fromZoneId":3}]})",
      R"({"sheetId":"a","sheetId":"b"})",
      R"({"pageTagId":70000})",
      R"({"anomalies":[["kind"]]})",
  };
  for (const char* body : refused) EXPECT_EQ(ingest_raw(body).status, 422) << body;
  // The zone fields do accept null, so an event without a zone can say so openly. This is the
  // first of the three stored records.
  EXPECT_EQ(ingest_raw(R"({"anomalies":[{"fromZoneId":null,"kind":"k"}]})").status, 200);

  ingest({{"anomalies",
           Json::array({self_correction(4, -3),
                        {{"kind", "dead_zone_repeated_dwell_abort"}, {"toZoneId", "z"}}})}});
  clock_->advance(std::chrono::seconds(5));
  HttpResponse reset = api_desktop_behavioral_reset_calibration(*state_, HttpRequest{});
  ASSERT_EQ(reset.status, 200);
  // A reset gives the default profile with the time of the reset as its stamp. The clock moved
  // five seconds first, so a stamp kept from the earlier events would not match.
  UserCalibrationProfile expected;
  expected.updated_at_ms = static_cast<std::uint64_t>(clock_->unix_ms());
  EXPECT_EQ(parse_json_strict(reset.body).value(),
            (Json{{"calibration", Json(expected)}, {"ok", true}}));
  EXPECT_EQ(parse_user_calibration(read_text(lab(kUserCalibrationName))).value(), expected);
  // The reset clears what was learned and not what was observed: the anomalies that led to the
  // calibration remain.
  EXPECT_EQ(summary()["totalAnomalies"], 3);

  // The write budget is shared: 60 spent elsewhere, 60 here, then refused.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(state_->rate_limiter->check(kDiskWriteBucket, 120));
  // 58 and not 60, because calls made earlier in this test already used part of the budget. The
  // bodies are empty and store nothing, yet they are charged like any other.
  for (int i = 0; i < 58; ++i) ASSERT_EQ(ingest_raw("{}").status, 200) << i;
  HttpResponse limited = ingest_raw(R"({"anomalies":[{"kind":"k"}]})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(parse_json_strict(limited.body).value()["code"], "rate_limited");
  // The refused batch held a valid event, so an unchanged total shows that the limit is checked
  // before anything is stored.
  EXPECT_EQ(summary()["totalAnomalies"], 3);
}

// Whatever a batch holds, the saved files stay ones the next start reads:
// count maps and zone pads stop taking new keys at their cap, and an error
// too large to average leaves the means alone.
TEST_F(BehavioralRoutes, SavedStateStaysReadableWhateverTheBatches) {
  // Two errors of 1e308 add up to more than a double can hold. The third event creates the pair
  // a->b early, while the map still has room.
  ingest({{"anomalies", Json::array({{{"kind", "k"}, {"inferredErrXMm", 1e308}},
                                     {{"kind", "k"}, {"inferredErrXMm", 1e308}},
                                     {{"kind", "k"}, {"fromZoneId", "a"}, {"toZoneId", "b"}}})}});
  for (int batch = 0; batch < 2; ++batch) {
    Json events = Json::array();
    for (int i = 0; i < 600; ++i) {
      // The batch number is part of the id, so the two batches share no keys: 1200 different pairs
      // and 1200 different padded zones against a cap of 1024 each.
      const std::string id = std::to_string(batch) + "_" + std::to_string(i);
      events.push_back({{"kind", "k"}, {"fromZoneId", "f" + id}, {"toZoneId", "t" + id}});
      events.push_back({{"kind", "dead_zone_repeated_dwell_abort"}, {"toZoneId", "z" + id}});
    }
    ingest({{"anomalies", std::move(events)}});
  }
  // Sent after the map is full. The pair is already in it, so its count rises to 2 while new pairs
  // are turned away.
  ingest({{"anomalies", Json::array({{{"kind", "k"}, {"fromZoneId", "a"}, {"toZoneId", "b"}}})}});

  // Loaded by a new hub from the files alone. Had they become unreadable, the hub would start
  // empty and every check below would fail.
  auto fresh = BehavioralLearningHub::create(state_->runtime_paths.lab_sessions_dir, clock_);
  fresh->with_inner([](BehavioralHubInner& inner) {
    // 3 events at first, 2 batches of 1200 and 1 at the end make 2404. Events whose pair or pad
    // found no room are still counted.
    EXPECT_EQ(inner.state.total_anomalies, 2404u);
    // The second huge error would overflow the mean: it is left out.
    EXPECT_EQ(inner.state.err_samples, 1u);
    EXPECT_TRUE(std::isfinite(inner.state.mean_err_x_mm));
    EXPECT_EQ(inner.state.confused_zone_pairs.size(), 1024u);
    // A key it already had still counts past the cap.
    EXPECT_EQ(inner.state.confused_zone_pairs.at("a->b"), 2u);
  });
  EXPECT_EQ(fresh->calibration().zone_extra_pad_mm.size(), 1024u);
}

// Tables the advice texts against the state that triggers them, with rows just below a threshold
// beside rows that reach it. The rules are independent, and the fallback sentence appears when
// none of them applies.
TEST(BehavioralSummary, Recommendations) {
  const std::string none = "No behavioral anomalies requiring calibration adjustments yet.";
  struct Case {
    const char* name;
    PersistedBehavioralState state;
    UserCalibrationProfile calibration;
    std::vector<std::string> expected;
  };
  const auto calibration = [](double x, double y, std::uint64_t n) {
    UserCalibrationProfile c;
    c.user_bias_x_mm = x;
    c.user_bias_y_mm = y;
    c.self_correction_samples = n;
    return c;
  };
  const auto kinds = [](AnomalyCounts counts) {
    PersistedBehavioralState s;
    s.by_kind = std::move(counts);
    return s;
  };
  PersistedBehavioralState pairs;
  // Two pairs tie at 4 and the one that sorts first, z0->z3, is named. The reverse pair z2->z1
  // stays separate; added to z1->z2 it would make 6 and win.
  pairs.confused_zone_pairs = {{"z1->z2", 4}, {"z0->z3", 4}, {"z2->z1", 2}};
  // The two border kinds are added together, 2 + 1 = 3, which is enough for the lighting advice.
  // The "border of 2" row shows that 2 is not.
  PersistedBehavioralState all = kinds({{"dead_zone_repeated_dwell_abort", 5},
                                        {"stationary_border_oscillation", 2},
                                        {"post_trigger_border_drift_suppressed", 1},
                                        {"multi_cell_burst", 1}});
  all.confused_zone_pairs = {{"a->b", 1}};
  UserCalibrationProfile padded = calibration(0.7, 0, 1);
  padded.zone_extra_pad_mm = {{"a", 1}, {"b", 1}};
  const PersistedBehavioralState no_state;
  const UserCalibrationProfile no_calibration;
  // The bias sentence appears when one axis reaches 0.5 in either direction and there is at least
  // one sample: -0.50 is reported, 0.49 on both axes is not, and neither is a bias with no samples
  // behind it.
  const std::vector<Case> cases = {
      {"fresh", no_state, no_calibration, {none}},
      {"bias",
       no_state,
       calibration(-0.5, 0, 3),
       {"Auto-learned pointer bias (-0.50 mm X, +0.00 mm Y) from 3 self-corrections is active."}},
      {"bias without samples", no_state, calibration(-0.5, 0, 0), {none}},
      {"small bias", no_state, calibration(0.49, -0.49, 3), {none}},
      {"pair tie",
       pairs,
       no_calibration,
       {"Top confused zone transition is z0->z3 (4x): check sheet alignment or widen cell border "
        "hysteresis."}},
      {"border of 2", kinds({{"stationary_border_oscillation", 2}}), no_calibration, {none}},
      {"dead zone",
       kinds({{"dead_zone_repeated_dwell_abort", 5}}),
       no_calibration,
       {"Detected 5 dead-zone dwell aborts; adaptive extra padding is active for 0 zone(s)."}},
      {"all, in rule order",
       all,
       padded,
       {"Auto-learned pointer bias (+0.70 mm X, +0.00 mm Y) from 1 self-corrections is active.",
        "Top confused zone transition is a->b (1x): check sheet alignment or widen cell border "
        "hysteresis.",
        "Detected 5 dead-zone dwell aborts; adaptive extra padding is active for 2 zone(s).",
        "Observed 3 border oscillation/drift events: verify overhead camera rigidity and even desk "
        "lighting.",
        "Observed 1 multi-cell rapid bursts: tighten dwell stillness threshold to prevent glide "
        "triggers."}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_summary_value(c.state, c.calibration)["recommendations"], Json(c.expected))
        << c.name;

  PersistedBehavioralState means;
  means.mean_err_x_mm = -0.004;
  means.mean_err_y_mm = 1.23456;
  const Json s = build_summary_value(means, {});
  // Compared as text because -0.0 and 0.0 are equal as numbers; only the printed form shows that
  // the sign is gone after rounding.
  EXPECT_EQ(s["meanErrXMm"].dump(), "0.0");
  EXPECT_EQ(s["meanErrYMm"], 1.23);
}

TEST_F(BehavioralRoutes, BothSummaryRoutesAnswerTheSame) {
  // The fresh reply is compared as text, which also fixes the key order and that the means are
  // written as 0.0 while the counts are written as 0. A comparison by value would let those slip.
  const Json fresh = summary();
  EXPECT_EQ(
      fresh.dump(),
      Json({{"byCamera", Json::object()},
            {"byKind", Json::object()},
            {"bySheet", Json::object()},
            {"calibration", Json(UserCalibrationProfile{})},
            {"confusedZonePairs", Json::object()},
            {"meanErrXMm", 0.0},
            {"meanErrYMm", 0.0},
            {"ok", true},
            {"pendingCloudCount", 0},
            {"recentAnomalies", Json::array()},
            {"recommendations", {"No behavioral anomalies requiring calibration adjustments yet."}},
            {"totalAnomalies", 0}})
          .dump());
  // Stores an event first, so the two routes are compared on a summary with content and not just
  // on two empty ones.
  ingest({{"anomalies", Json::array({self_correction(4, -3)})}});
  HttpRequest other;
  other.path = "/api/sorvik/desktop/behavioral-anomalies/summary";
  EXPECT_EQ(api_desktop_behavioral_anomalies(*state_, HttpRequest{}).body,
            api_desktop_behavioral_anomalies(*state_, other).body);
}

}  // namespace
}  // namespace sorvik::lab
