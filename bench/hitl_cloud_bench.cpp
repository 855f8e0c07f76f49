// The HITL cloud upload: building one batch of 4 samples with Cam 1 and
// Cam 2 frames, and one flush of 16 samples to a local TLS ingest server.

#include <benchmark/benchmark.h>

#include <random>

#include "hitl_cloud_store.hpp"
#include "hitl_flywheel/hitl_cloud_flush.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "support/app_state_fixture.hpp"
#include "support/tls_test_server.hpp"

namespace {

using namespace sorvik;
using namespace sorvik::lab;
namespace fs = std::filesystem;

// Canonical 640-pixel JPEGs run to about 60 KB; the builder only reads,
// hashes and encodes them, so bytes of that size stand in.
void write_frames(const fs::path& data_dir, const HitlSessionRecord& session) {
  // The fixed seed gives the same frame bytes on each call, so runs work on equal input.
  std::mt19937 random(7);
  // The caller's session is const, so the digests go into a copy, which is then saved in its
  // place.
  HitlSessionRecord copy = session;
  const fs::path frames = testing::hitl_root(data_dir) / "sessions" / session.session_id / "frames";
  for (HitlSampleRecord& sample : copy.samples) {
    for (const char* cam : {"cam1", "cam2"}) {
      // Base64 turns 3 bytes into 4 characters, so 60,000 bytes become 80,000 characters, and the
      // eight frames of a four-sample batch come to 640,000.
      std::string bytes(60'000, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      testing::write_test_file(frames / (sample.sample_id + "_" + cam + ".jpg"), bytes);
      const std::string digest = sorvik_cv::sha256_hex(std::string_view(bytes));
      if (std::string_view(cam) == "cam1")
        sample.cam1_sha256 = digest;
      else
        sample.cam2_sha256 = digest;
    }
  }
  // Replaces the session.json on disk with one whose digests match the frames just written. This
  // has to happen before a hub is created over the directory, so both benchmarks call write_frames
  // first.
  testing::write_test_file(
      testing::hitl_root(data_dir) / "sessions" / session.session_id / "session.json",
      write_hitl_session_file(copy));
}

void BM_BatchOfFourWithEightFrames(benchmark::State& state) {
  testing::TempDir dir("sorvik-bench-hitl-batch");
  write_frames(dir.path(), testing::write_cloud_session(dir.path(), "hitl_sess_1_aaaaaaaa", 1000,
                                                        testing::numbered_ids("smp_", 4), true));
  auto hub = HitlFlywheelHub::create(dir.path());
  for (auto _ : state) {
    auto items = hub->next_pending_cloud_upload_batch();
    // The size is tested first so that items[3] exists when it is read. Nothing in the loop marks
    // samples as uploaded, and the check relies on the same four coming back on each pass.
    if (items.size() != 4 || !items[3].cam2_jpeg_base64) state.SkipWithError("batch incomplete");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_BatchOfFourWithEightFrames)->Unit(benchmark::kMillisecond);

void BM_FlushSixteenToLocalServer(benchmark::State& state) {
  testing::TlsTestServer cloud({"cloud.test"}, {});
  // Acknowledges each sample id it receives, so a complete flush can report all 16 as uploaded.
  cloud.set_handler([](const testing::TlsTestRequest& request) {
    const Json body = parse_json_strict(request.body).value();
    Json ids = Json::array();
    for (const Json& s : body["samples"]) ids.push_back(s["sampleId"]);
    return testing::TlsTestReply{testing::TlsTestServer::reply(
        200, dump_json(Json{{"ok", true}, {"acceptedSampleIds", ids}}))};
  });
  for (auto _ : state) {
    // A flush uses up the pending samples, so each pass needs a new directory, dataset and app
    // state. Building them is kept out of the timing.
    state.PauseTiming();
    testing::TempDir dir("sorvik-bench-hitl-flush");
    auto app = testing::make_test_app_state(dir.path());
    const fs::path data = app->runtime_paths.data_dir;
    write_frames(data, testing::write_cloud_session(data, "hitl_sess_1_aaaaaaaa", 1000,
                                                    testing::numbered_ids("smp_", 16), true));
    app->hitl = HitlFlywheelHub::create(data);
    app->offline_sync =
        std::make_shared<OfflineSyncHub>(app->runtime_paths.lab_sessions_dir, system_clock());
    app->cloud_beta = std::make_shared<CloudBetaConfigCell>(
        CloudBetaConfig{.cloud_base_url = "https://cloud.test", .beta_ingest_key = "k"});
    // The client has to trust the test server's own CA for the TLS handshake with cloud.test to
    // succeed.
    app->cloud_transport.trust_anchor_pem = cloud.ca_pem();
    // The name cloud.test resolves to a fixed address without a DNS query. The connector below
    // ignores that address and the requested port and dials the local server, so no traffic leaves
    // the machine.
    app->cloud_transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
      return Result<std::vector<http::IpAddress>>(std::vector{http::IpAddress::v4(8, 8, 8, 8)});
    };
    const std::uint16_t port = cloud.port();
    // The port is captured by value, so the connector does not depend on the loop's local
    // variable.
    app->cloud_transport.connector = [port](const http::IpAddress&, std::uint16_t,
                                            http::Deadline deadline) {
      return http::system_connect(http::IpAddress::v4(127, 0, 0, 1), port, deadline);
    };
    state.ResumeTiming();
    const Json reply = flush_hitl_cloud_samples_for_state(*app, true);
    if (reply["uploadedCount"] != 16) state.SkipWithError("flush incomplete");
    // The app is released while its temporary directory still exists, and outside the timed part.
    // Timing resumes afterwards because the next pass begins by pausing it.
    state.PauseTiming();
    app.reset();
    state.ResumeTiming();
  }
}
// The library chooses its iteration count from timed work, which would repeat the much larger
// untimed setup many times; ten passes are fixed instead.
BENCHMARK(BM_FlushSixteenToLocalServer)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
