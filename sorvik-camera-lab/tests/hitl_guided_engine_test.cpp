#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "hitl_flywheel/hitl_upload_queue.hpp"
#include "hitl_guided_support.hpp"
#include "sorvik_cv/versioning.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;

// Every capture the engine answered survives a kill in the middle of a
// series: loaded again, its frames intact and its id still queued.
TEST(HitlGuidedEngine, KeepsEveryAnsweredCaptureThroughAKill) {
  testing::TempDir shared("hitl-guided-engine");
  const fs::path data = shared.path() / "data";
  const testing::EngineOptions options{.env = {{"SORVIK_APP_DATA_DIR", data.string()}},
                                       .start_timeout = std::chrono::seconds(30)};
  std::string session_id;
  std::vector<std::string> answered;
  std::mutex answered_mutex;
  {
    auto engine = testing::EngineProcess::start(options);
    ASSERT_TRUE(engine) << engine.error().chain();
    const std::uint16_t port = (*engine)->port();
    auto started = testing::http_post_json(port, "/api/sorvik/hitl/session/start", "{}");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    session_id = Json::parse(started->body)["sessionId"];
    auto ended = testing::http_post_json(port, "/api/sorvik/hitl/session/end",
                                         Json{{"sessionId", session_id}}.dump());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 200);
    EXPECT_EQ(Json::parse(ended->body)["session"]["summary"]["sessionId"], session_id);
    auto get_end = testing::http_get(port, "/api/sorvik/hitl/session/end");
    ASSERT_TRUE(get_end);
    EXPECT_NE(get_end->status, 200);

    const std::string body = testing::guided_capture_body(session_id).dump();
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      while (!stop) {
        auto reply = testing::http_post_json(port, "/api/sorvik/hitl/sample/capture", body);
        if (!reply || reply->status != 200) break;
        const std::lock_guard held(answered_mutex);
        answered.push_back(Json::parse(reply->body)["sample"]["sampleId"]);
      }
    });
    for (;;) {
      {
        const std::lock_guard held(answered_mutex);
        if (answered.size() >= 8) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill((*engine)->pid(), SIGKILL);
    stop = true;
    poster.join();
  }
  auto engine = testing::EngineProcess::start(options);
  ASSERT_TRUE(engine) << engine.error().chain();
  auto listed = testing::http_get((*engine)->port(), "/api/sorvik/hitl/sessions");
  ASSERT_TRUE(listed);
  const Json doc = Json::parse(listed->body);
  ASSERT_EQ(doc["sessions"].size(), 1u);
  EXPECT_GE(doc["totalSamples"].get<std::size_t>(), answered.size());

  const fs::path dir = testing::hitl_root(data) / "sessions" / session_id;
  auto stored = read_hitl_session_file(read_test_file(dir / "session.json"));
  ASSERT_TRUE(stored) << stored.error().chain();
  auto queue = read_cloud_upload_queue_file(
      read_test_file(testing::hitl_root(data) / "cloud-upload-queue.json"));
  ASSERT_TRUE(queue);
  std::set<std::string> queued(queue->pending_sample_ids.begin(), queue->pending_sample_ids.end());
  queued.insert(queue->synced_sample_ids.begin(), queue->synced_sample_ids.end());
  std::set<std::string> held;
  for (const HitlSampleRecord& sample : stored->samples) {
    held.insert(sample.sample_id);
    EXPECT_EQ(
        sorvik_cv::sha256_hex(read_test_file(dir / "frames" / (sample.sample_id + "_cam1.jpg"))),
        sample.cam1_sha256);
    EXPECT_EQ(
        sorvik_cv::sha256_hex(read_test_file(dir / "frames" / (sample.sample_id + "_cam2.jpg"))),
        sample.cam2_sha256);
    EXPECT_TRUE(queued.contains(sample.sample_id)) << sample.sample_id;
  }
  for (const std::string& id : answered) EXPECT_TRUE(held.contains(id)) << id;
}

}  // namespace
}  // namespace sorvik::lab
