// The simulator's run history: journal lines, rollover, reload of the tails,
// run ids and the history route's limits.

#include "simulator_hub/simulator_hub.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "simulator_hub/simulator_routes.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab::simulator_hub {
namespace {

namespace fs = std::filesystem;

SimulatorRunRecord sample_record(std::uint64_t i) {
  return SimulatorRunRecord{.run_id = "sim_" + std::to_string(i),
                            .kind = "single",
                            .ts_ms = 1'734'000'000'000 + i,
                            .scenario_id = "clean_overhead_1cam",
                            .title = "Clean",
                            .passed = true,
                            .total_scenarios = 2,
                            .passed_scenarios = 1,
                            .failed_scenarios = 1,
                            .pass_rate_pct = 50,
                            .page_locked = true,
                            .homography_reproj_err_mm = 0.25,
                            .ground_truth_z_mm = 0,
                            .touch_triggered = true,
                            .hover_vetoed = false,
                            .dwell_anomalies_caught = 1,
                            .pipeline_frame_ms = 12.5,
                            .total_duration_ms = 12.5,
                            .summary_en = "ok"};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string lines_of(std::uint64_t first, std::uint64_t count) {
  std::string text;
  for (std::uint64_t i = first; i < first + count; ++i)
    text += simulator_journal_line(sample_record(i)) + "\n";
  return text;
}

Result<std::string> failing_random(std::size_t) {
  return fail("no entropy");
}

class SimulatorHubTest : public ::testing::Test {
 protected:
  fs::path journal() const { return dir_.path() / "lab-sessions" / "simulator-runs.jsonl"; }
  std::shared_ptr<VirtualSimulatorHub> hub() const {
    return VirtualSimulatorHub::new_with_cap(dir_.path(), {.random_hex = failing_random});
  }
  testing::TempDir dir_;
};

TEST_F(SimulatorHubTest, JournalLineKeepsDeclaredOrderNullsAndWholeFloats) {
  SimulatorRunRecord record = sample_record(7);
  record.pass_rate_pct = 100;
  record.pipeline_frame_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(simulator_journal_line(record),
            R"({"runId":"sim_7","kind":"single","tsMs":1734000000007,)"
            R"("scenarioId":"clean_overhead_1cam","title":"Clean","passed":true,)"
            R"("totalScenarios":2,"passedScenarios":1,"failedScenarios":1,"passRatePct":100.0,)"
            R"("pageLocked":true,"homographyReprojErrMm":0.25,"sideCamMeasuredZMm":null,)"
            R"("groundTruthZMm":0.0,"touchTriggered":true,"hoverVetoed":false,)"
            R"("dwellAnomaliesCaught":1,"pipelineFrameMs":null,"totalDurationMs":12.5,)"
            R"("summaryEn":"ok"})");
}

TEST_F(SimulatorHubTest, NoFilesGiveAnEmptyHistory) {
  const Json reply = hub()->history_json(20);
  EXPECT_EQ(dump_json(reply),
            R"({"lifetimePassRatePct":0.0,"ok":true,"recentRuns":[],"totalRuns":0,)"
            R"("totalScenariosSimulated":0})");
  EXPECT_FALSE(fs::exists(journal().parent_path()));
}

TEST_F(SimulatorHubTest, ReloadKeepsNewestHundredAndCountsEveryLine) {
  write_file(journal(), lines_of(0, 150));
  auto state = testing::make_test_app_state(dir_.path() / "state");
  state->simulator = hub();
  const std::vector<SimulatorRunRecord> records = state->simulator->records();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front(), sample_record(50));

  const struct {
    std::string query;
    std::size_t runs;
  } cases[] = {{"", 20}, {"limit=0", 1}, {"limit=1000", 100}, {"limit=7", 7}};
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = "GET";
    request.raw_query = c.query;
    const HttpResponse response = api_desktop_simulator_history(*state, request);
    ASSERT_EQ(response.status, 200) << c.query;
    const Json body = Json::parse(response.body);
    ASSERT_EQ(body["recentRuns"].size(), c.runs) << c.query;
    EXPECT_EQ(body["recentRuns"][0]["runId"], "sim_149") << c.query;
    EXPECT_EQ(body["totalRuns"], 150);
    EXPECT_EQ(body["totalScenariosSimulated"], 300);
    EXPECT_EQ(body["lifetimePassRatePct"], 50.0);
  }
  HttpRequest bad;
  bad.raw_query = "limit=-1";
  EXPECT_EQ(api_desktop_simulator_history(*state, bad).status, 400);
}

TEST_F(SimulatorHubTest, ReloadReadsPredecessorFirstAndSkipsIncompleteLines) {
  Json no_summary = Json(sample_record(3));
  no_summary.erase("summaryEn");
  Json no_side_cam = Json(sample_record(4));
  no_side_cam.erase("sideCamMeasuredZMm");
  write_file(fs::path(journal().string() + ".1"), lines_of(1, 2));
  write_file(journal(), dump_json(no_summary) + "\n" + dump_json(no_side_cam) + "\r\n" +
                            "not json\n" + simulator_journal_line(sample_record(5)) + " x\n");
  const std::vector<SimulatorRunRecord> records = hub()->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].run_id, "sim_1");
  EXPECT_EQ(records[1].run_id, "sim_2");
  EXPECT_EQ(records[2].run_id, "sim_4");
  EXPECT_FALSE(records[2].side_cam_measured_z_mm);
  EXPECT_TRUE(hub()->history_json(1)["recentRuns"][0]["sideCamMeasuredZMm"].is_null());
}

TEST_F(SimulatorHubTest, LargeJournalIsReadFromItsLastMebibyte) {
  SimulatorRunRecord big = sample_record(0);
  big.summary_en = std::string(1'100'000, 'a');
  write_file(journal(), simulator_journal_line(big) + "\n" + lines_of(1, 3));
  const std::vector<SimulatorRunRecord> records = hub()->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].run_id, "sim_1");
}

TEST_F(SimulatorHubTest, AppendRollsOverBeforePassingTheCap) {
  const SimulatorRunRecord record = sample_record(1);
  const std::size_t line = simulator_journal_line(record).size() + 1;
  // Exactly at the cap after the append: no rollover yet.
  write_file(journal(), std::string(kSimulatorJournalCap - line - 1, 'x') + "\n");
  append_jsonl_with_cap(journal(), record, kSimulatorJournalCap);
  EXPECT_EQ(fs::file_size(journal()), kSimulatorJournalCap);
  EXPECT_FALSE(fs::exists(fs::path(journal().string() + ".1")));

  // One byte more would pass it: the journal becomes ".1" and starts afresh.
  write_file(journal(), std::string(kSimulatorJournalCap - line, 'x') + "\n");
  append_jsonl_with_cap(journal(), record, kSimulatorJournalCap);
  EXPECT_EQ(fs::file_size(fs::path(journal().string() + ".1")), kSimulatorJournalCap - line + 1);
  EXPECT_EQ(fs::file_size(journal()), line);
  EXPECT_EQ(fs::status(journal()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  fs::remove(journal());
  // A line longer than the cap in an empty journal stays; the next rolls it.
  fs::remove(journal());
  append_jsonl_with_cap(journal(), record, 50);
  EXPECT_EQ(fs::file_size(journal()), line);
  append_jsonl_with_cap(journal(), record, 50);
  EXPECT_EQ(fs::file_size(fs::path(journal().string() + ".1")), line);
  EXPECT_EQ(fs::file_size(journal()), line);
}

TEST_F(SimulatorHubTest, RecordedRunsGetIdsAndReachTheJournal) {
  auto failing = hub();
  const auto build = [](std::string id) {
    SimulatorRunRecord record = sample_record(0);
    record.run_id = std::move(id);
    return record;
  };
  EXPECT_EQ(failing->record_run("sim", 1'734'000'000'000, build), "sim_1734000000000_00000001");
  EXPECT_EQ(failing->record_run("suite", 5, build), "suite_5_00000002");

  auto random = VirtualSimulatorHub::new_with_cap(dir_.path());
  const std::string id = random->record_run("sim", 1'734'000'000'000, build);
  EXPECT_TRUE(id.starts_with("sim_1734000000000_")) << id;
  EXPECT_EQ(id.size(), std::string("sim_1734000000000_").size() + 8);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 18), std::string::npos) << id;

  // Three journal lines, reloaded in order.
  const std::vector<SimulatorRunRecord> reloaded = hub()->records();
  ASSERT_EQ(reloaded.size(), 3u);
  EXPECT_EQ(reloaded[2].run_id, id);
}

TEST_F(SimulatorHubTest, AJournalThatCannotBeWrittenLeavesTheRunRecorded) {
  // A file where the journal's folder should be.
  write_file(journal().parent_path(), "x");
  auto hub_over_folder = hub();
  hub_over_folder->record_run("sim", 1, [](std::string id) {
    SimulatorRunRecord record = sample_record(0);
    record.run_id = std::move(id);
    return record;
  });
  EXPECT_EQ(hub_over_folder->history_json(5)["totalRuns"], 1);
}

}  // namespace
}  // namespace sorvik::lab::simulator_hub
