// The camera benchmark route and the live vision samples of the device
// profiler.
#include "device_profiler/camera_benchmark.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "device_profiler/camera_classify.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "server/rate_limiter.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/overhead_frames.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using http::IpAddress;
using testing::TlsTestReply;
using testing::TlsTestRequest;
using testing::TlsTestServer;

std::string b64(const std::vector<std::uint8_t>& bytes) {
  return encode_base64(bytes);
}

// One brightness over the whole picture, so the frame holds no edges and no sheet to lock on to.
// The value() call takes for granted that encoding succeeds.
std::vector<std::uint8_t> grey_jpeg(int w, int h, std::uint8_t level) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h, level);
  return sorvik_image::encode_jpeg(pixels, w, h, sorvik_image::PixelLayout::gray, 90).value();
}

// One-pixel black and white columns: all edges at full size, flat grey once
// shrunk with a triangle filter.
std::vector<std::uint8_t> striped_jpeg(int w, int h) {
  // The cast comes before the multiplication, so the buffer size is worked out in size_t and not
  // in int.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = x % 2 ? 255 : 0;
  return sorvik_image::encode_jpeg(pixels, w, h, sorvik_image::PixelLayout::gray, 95).value();
}

// A PNG signature and an IHDR chunk declaring a picture of w x h, nothing more.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h) {
  // After the eight signature bytes comes the chunk length, 13, as four big-endian bytes, then the
  // chunk type. The 13 bytes are the two 4-byte sizes and the five single bytes pushed below.
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                   0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // PNG stores sizes with the high byte first, so the shift runs from 24 down to 0. A width of
  // 10000, or 0x2710, becomes 00 00 27 10.
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  // Eight bits per channel, colour type 6 (RGB with alpha), then the standard compression and
  // filter methods and no interlacing.
  for (std::uint8_t b : {8, 6, 0, 0, 0}) out.push_back(b);
  for (int i = 0; i < 4; ++i) out.push_back(0);  // CRC, never reached
  return out;
}

// Calls the route handler directly on an app state rooted in a temporary directory, with no HTTP
// server between. The profiler and the state share one manual clock, so time stands still unless a
// test moves it.
class CameraBenchmarkRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profiler gets the same data directory as the state, which is what lets a test open a
    // second hub on that directory and read back what the route saved.
    state_->device_profiler = std::make_shared<DeviceProfilerHub>(
        state_->runtime_paths.data_dir, "test", StaticHardwareInfo{}, clock_);
    state_->cloud_beta = std::make_shared<CloudBetaConfigCell>(CloudBetaConfig{});
  }
  HttpResponse bench_raw(const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.body = body;
    return api_desktop_cameras_benchmark(*state_, r);
  }
  // Adds the image only when the body has none under imageBase64. The status check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a failure the caller
  // still gets the parsed reply, or a null Json if it does not parse.
  Json bench(Json body, const std::vector<std::uint8_t>& image) {
    if (!body.contains("imageBase64")) body["imageBase64"] = b64(image);
    HttpResponse reply = bench_raw(body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    return parse_json_strict(reply.body).value_or(Json());
  }
  // Counts camera records, not samples: several frames filed under one key still give 1.
  std::size_t record_count() { return state_->device_profiler->cameras().size(); }

  // Declaration order matters here. The state is built from the directory and the clock, so both
  // come before it, and it is destroyed before the directory object.
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
};

TEST_F(CameraBenchmarkRoute, PayloadFormsAndRefusals) {
  const std::string sheet = b64(testing::sheet_frame_jpeg());
  const char* kPrefix = "Camera frame benchmark failed: ";
  struct Case {
    Json body;
    int status;
    std::string error;  // empty: accepted
  };
  // The refusals follow the stages of the payload: nothing there, nothing left after the data URL
  // prefix, text that is not base64, then bytes that pass base64 but are no decodable picture.
  // Each stage has its own message, so a row also shows how far its payload got.
  const Case cases[] = {
      {{{"imageBase64", "data:image/jpeg;base64," + sheet}}, 200, ""},
      {{{"frameBase64", " \r\n" + sheet + "\n\t "}}, 200, ""},
      {{{"image_base64", sheet}}, 200, ""},
      {Json::object(), 400, "benchmark image payload is empty"},
      {{{"imageBase64", "data:,"}}, 400, "benchmark image payload is empty"},
      {{{"imageBase64", "!!!!"}}, 400, "decode base64 frame for camera benchmark"},
      {{{"imageBase64", "aGVsbG8gd29ybGQh"}}, 400, "decode benchmark frame image"},
      // 60 Mpixel declared by a header of a few bytes.
      {{{"imageBase64", b64(png_header_only(10000, 6000))}}, 400, "decode benchmark frame image"},
  };
  for (const Case& c : cases) {
    HttpResponse reply = bench_raw(c.body.dump());
    EXPECT_EQ(reply.status, c.status) << c.body.dump().substr(0, 80);
    if (c.error.empty()) continue;
    const Json doc = parse_json_strict(reply.body).value();
    EXPECT_EQ(doc["code"], "benchmark_failed");
    EXPECT_EQ(doc["error"], kPrefix + c.error);
  }
  // These two get 422 rather than the 400 of the table: one body names the image under two keys,
  // the other gives a width that is not a number. An empty payload under a single name is a 400.
  EXPECT_EQ(bench_raw(R"({"imageBase64":"","frameBase64":""})").status, 422);
  EXPECT_EQ(bench_raw(R"({"width":"wide"})").status, 422);
  // The three good frames went to one camera; the failures changed nothing.
  ASSERT_EQ(record_count(), 1u);
  // Indexing the first record relies on the ASSERT above, which ends the test if the list is
  // empty.
  EXPECT_EQ(state_->device_profiler->cameras()[0].sample_count, 3u);
}

TEST_F(CameraBenchmarkRoute, NoDecodeRoomIsAnswered429AndSpendsNoWrite) {
  const std::string sheet = b64(testing::sheet_frame_jpeg());
  // A new limiter on the manual clock starts with an unused window that cannot slide during the
  // test, so the count of remaining writes below is exact.
  state_->rate_limiter = std::make_shared<SlidingWindowRateLimiter>(clock_);
  // This thread holds the whole budget, so the benchmark's decode on it is
  // refused at once instead of waiting for itself.
  sorvik::test_support::HeldDecodeBudget full;
  ASSERT_TRUE(full.holds_all());
  HttpResponse refused = bench_raw(Json{{"imageBase64", sheet}}.dump());
  // Released straight after the request, so that nothing later in the test runs against a full
  // budget.
  full.let_go();
  EXPECT_EQ(refused.status, 429) << refused.body;
  // Compares the whole object, so a missing or an additional field fails as well as a wrong one.
  EXPECT_EQ(parse_json_strict(refused.body).value(),
            (Json{{"code", "rate_limited"},
                  {"error", std::string(sorvik_image::kDecodeBusyMessage)},
                  {"ok", false}}));
  EXPECT_EQ(record_count(), 0u);
  // All 120 writes of the window are still there.
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(state_->rate_limiter->check(kDiskWriteBucket, 120)) << i;
  // The 121st check must fail. Without it, the loop above would also pass with a limiter that
  // never refuses.
  EXPECT_FALSE(state_->rate_limiter->check(kDiskWriteBucket, 120));
}

TEST_F(CameraBenchmarkRoute, FilesUnderTheCleanedKey) {
  const auto& frame = testing::sheet_frame_jpeg();
  // The vendor and product ids in brackets become the key, and the bracketed part is cut from the
  // name that is shown.
  Json usb = bench({{"cameraName", "Logitech BRIO (046d:085e)"}}, frame);
  EXPECT_EQ(usb["evaluation"]["cameraKey"], "usb:046d:085e");
  EXPECT_EQ(usb["evaluation"]["cameraName"], "Logitech BRIO");
  EXPECT_EQ(usb["profile"]["usbVendorId"], "046d");
  // Benchmarking a frame files a record but does not mark the camera as connected.
  EXPECT_EQ(usb["profile"]["connectionState"], "standby_disconnected");

  // Nothing connected, no native listing, no active camera.
  testing::TempDir other;
  // A separate state and directory keep the camera filed above out of reach, so the route has to
  // fall back on its default key and name.
  auto bare = testing::make_test_app_state(other.path(), clock_);
  bare->device_profiler = std::make_shared<DeviceProfilerHub>(bare->runtime_paths.data_dir, "test",
                                                              StaticHardwareInfo{}, clock_);
  HttpRequest r;
  r.method = "POST";
  r.headers.set("Content-Type", "application/json");
  r.body = Json{{"imageBase64", b64(frame)}}.dump();
  Json anonymous = parse_json_strict(api_desktop_cameras_benchmark(*bare, r).body).value();
  EXPECT_EQ(anonymous["evaluation"]["cameraKey"], "native:benchmarked_camera");
  EXPECT_EQ(anonymous["evaluation"]["cameraName"], "Camera");

  // A key that cleaning changes finds its hints in the record it is filed under.
  Json first = bench({{"cameraKey", " desk  cam "}, {"width", 3840}, {"hasLidar", true}}, frame);
  // The outer spaces are trimmed and the double space inside becomes one.
  EXPECT_EQ(first["evaluation"]["cameraKey"], "desk cam");
  // This request sends neither width nor hasLidar, so both must come from the stored record.
  // Looking it up under the raw key would miss it, as it was filed under the cleaned one. The
  // sample count of 2 confirms that both requests reached the same record.
  Json second = bench({{"cameraKey", " desk  cam "}}, frame);
  EXPECT_EQ(second["evaluation"]["width"], 3840);
  EXPECT_EQ(second["evaluation"]["hasLidar"], true);
  EXPECT_EQ(second["profile"]["sampleCount"], 2);
}

TEST_F(CameraBenchmarkRoute, MeasuresAScaledFrameAndTiersItsFullSize) {
  Json reply = bench({{"cameraKey", "big"}}, striped_jpeg(3000, 2000));
  const Json& e = reply["evaluation"];
  // The reply and the profile give the size of the picture as sent, although the measuring is done
  // on the shrunk copy. Going from 3000 to 1280 columns puts about 2.3 stripes into each pixel,
  // which mixes black and white to grey.
  EXPECT_EQ(e["width"], 3000);
  EXPECT_EQ(e["height"], 2000);
  EXPECT_EQ(reply["profile"]["maxWidth"], 3000);
  // At full size every column is an edge; shrunk to 1280 the stripes blur.
  EXPECT_LT(e["sharpnessLaplacian"].get<double>(), 100.0);
  // The expected tier is computed from the reply's own measurements together with the full width
  // of 3000, so the check ties down which width the route classifies by without fixing a tier name
  // here.
  const device_profiler::TierVerdict verdict = device_profiler::classify_compatibility_tier(
      3000, false, false, e["pageLocked"].get<bool>(), e["tagsDetected"].get<std::uint64_t>(),
      e["sharpnessLaplacian"].get<double>(), e["contrastScore"].get<double>(),
      e["meanLuma"].get<double>());
  EXPECT_EQ(e["compatibilityTier"], verdict.tier);
}

TEST_F(CameraBenchmarkRoute, RunningLockRateAndDrops) {
  const auto& sheet = testing::sheet_frame_jpeg();
  const std::vector<std::uint8_t> blank = grey_jpeg(320, 240, 128);
  Json first = bench({{"cameraKey", "cam"}, {"measuredFps", 30}}, sheet);
  // An ASSERT, because the lock rates and the drop count below mean nothing unless the sheet frame
  // locks.
  ASSERT_EQ(first["evaluation"]["pageLocked"], true) << first["evaluation"];
  EXPECT_EQ(first["profile"]["sampleCount"], 1);
  EXPECT_EQ(first["profile"]["avgAnchorsVisible"].get<double>(),
            first["evaluation"]["tagsDetected"].get<double>());
  EXPECT_EQ(first["profile"]["anchorLockPct"], 100.0);
  // A negative rate is reported as 0 for this frame and kept out of the profile, whose average
  // stays at 30.
  Json second = bench({{"cameraKey", "cam"}, {"measuredFps", -5}}, sheet);
  EXPECT_EQ(second["evaluation"]["measuredFps"], 0.0);
  EXPECT_EQ(second["profile"]["measuredFps"], 30.0);
  EXPECT_EQ(second["profile"]["anchorLockPct"], 100.0);
  Json third = bench({{"cameraKey", "cam"}}, blank);
  EXPECT_EQ(third["evaluation"]["pageLocked"], false);
  // Two locked frames out of three are 66.67 %, kept to one decimal. The unlocked frame after
  // locked ones also counts as one tracking drop.
  EXPECT_EQ(third["profile"]["anchorLockPct"], 66.7);
  EXPECT_EQ(third["profile"]["trackingDrops"], 1);

  // A black frame tiers with its measured mean luma of 0.
  Json black = bench({{"cameraKey", "dark"}}, grey_jpeg(64, 64, 0));
  EXPECT_EQ(black["evaluation"]["meanLuma"], 0.0);
  // The last argument is the luma, passed as a true 0. The live samples differ: there a record
  // without a luma is tiered as if it were 135.
  EXPECT_EQ(black["evaluation"]["compatibilityTier"],
            device_profiler::classify_compatibility_tier(64, false, false, false, 0, 0, 0, 0).tier);

  // Saved: a fresh profiler reads the three samples back.
  DeviceProfilerHub reloaded(state_->runtime_paths.data_dir, "test", StaticHardwareInfo{}, clock_);
  bool found = false;
  for (const CameraProfileRecord& r : reloaded.cameras())
    if (r.camera_key == "cam") found = r.sample_count == 3 && r.tracking_drops == 1;
  EXPECT_TRUE(found);
}

// Adds a local TLS server that plays the cloud, so uploads run through the real client code
// without leaving the machine.
class CameraBenchmarkCloud : public CameraBenchmarkRoute {
 protected:
  void SetUp() override {
    // The base class must run first: it creates the config cell that configure() writes to.
    CameraBenchmarkRoute::SetUp();
    // The client has to trust the test server's own CA, or the handshake would fail.
    state_->cloud_transport.trust_anchor_pem = server_.ca_pem();
    // The resolver answers with a fixed public address without asking DNS. The connector then
    // ignores that address and dials the local server's port.
    state_->cloud_transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
      return Result<std::vector<IpAddress>>(std::vector{IpAddress::parse("8.8.8.8").value()});
    };
    state_->cloud_transport.connector = [this](const IpAddress&, std::uint16_t,
                                               http::Deadline deadline) {
      return http::system_connect(IpAddress::v4(127, 0, 0, 1), server_.port(), deadline);
    };
    // The handler reads status_ and body_ when a request arrives, so a test can change the next
    // reply by setting them first.
    server_.set_handler([this](const TlsTestRequest&) {
      return TlsTestReply{TlsTestServer::reply(status_, body_)};
    });
  }
  void configure(std::string base, std::string key) {
    CloudBetaConfig c;
    c.cloud_base_url = std::move(base);
    c.beta_ingest_key = std::move(key);
    state_->cloud_beta->set(c);
  }
  TlsTestServer server_{{"cloud.test"}, {}};
  int status_ = 200;
  std::string body_ = R"({"stored":true})";
};

TEST_F(CameraBenchmarkCloud, UploadsThroughThePinnedClientOnlyWhenAsked) {
  const auto& frame = testing::sheet_frame_jpeg();
  struct Case {
    std::string base, key;
    bool sync;
    int status;
    bool synced;
    Json receipt;
  };
  // The first four rows each lack something an upload needs: any configuration, the request to
  // sync, an https address, or a key. The fifth reaches the server and is turned down, and the
  // last succeeds.
  const Case cases[] = {
      {"", "", true, 200, false, nullptr},
      {"https://cloud.test", "beta-key", false, 200, false, nullptr},
      {"http://cloud.test", "beta-key", true, 200, false, nullptr},
      {"https://cloud.test", "", true, 200, false, nullptr},
      {"https://cloud.test", "beta-key", true, 500, false, nullptr},
      {"https://cloud.test", "beta-key", true, 200, true, Json{{"stored", true}}},
  };
  int expected_requests = 0;
  for (const Case& c : cases) {
    configure(c.base, c.key);
    status_ = c.status;
    Json reply = bench({{"cameraKey", "cam"}, {"syncToCloud", c.sync}}, frame);
    EXPECT_EQ(reply["cloudSynced"], c.synced) << c.base << " " << c.status;
    EXPECT_EQ(reply["cloudReceipt"], c.receipt) << c.base << " " << c.status;
    // A skipped or failed upload does not fail the benchmark: the reply is still 200 with ok set,
    // and only cloudSynced and the receipt tell the difference.
    EXPECT_EQ(reply["ok"], true);
    // Only the last two rows count, so the total ends at 2. The row answered with 500 is included
    // because its request did reach the server.
    if (c.sync && c.key.size() && c.base.starts_with("https")) ++expected_requests;
    EXPECT_EQ(static_cast<int>(server_.requests().size()), expected_requests);
  }
  // The last request belongs to the successful row, and the ones before it show that the list is
  // not empty.
  const TlsTestRequest sent = server_.requests().back();
  EXPECT_TRUE(sent.head.starts_with("POST /api/v1/beta/cameras/benchmark ")) << sent.head;
  EXPECT_NE(sent.head.find("X-Sorvik-Beta-Key: beta-key"), std::string::npos) << sent.head;
  const Json body = parse_json_strict(sent.body).value();
  EXPECT_EQ(body["camera"]["cameraKey"], "cam");
  EXPECT_EQ(body["installId"], state_->device_profiler->host_device().install_id);

  // The write budget is shared with the engine's other disk writers.
  for (int i = static_cast<int>(std::size(cases)); i < 120; ++i)
    ASSERT_TRUE(state_->rate_limiter->check(kDiskWriteBucket, 120));
  HttpResponse limited = bench_raw(Json{{"imageBase64", b64(frame)}}.dump());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(parse_json_strict(limited.body).value()["error"],
            "Benchmark rate limit exceeded. Wait briefly and retry.");
}

// Feeds samples straight into the profiler instead of going through the route, and compares the
// record in memory with the one on disk.
class LiveCvSamples : public CameraBenchmarkRoute {
 protected:
  void connect_desk_camera() {
    sorvik_apple_vision::NativeCameraHardwareInfo c;
    c.unique_id = "desk";
    c.localized_name = "Desk Cam";
    c.is_connected = true;
    hub().refresh_native_cameras_with_probe(std::vector{c});
  }
  DeviceProfilerHub& hub() { return *state_->device_profiler; }
  // Returns a copy made inside with_inner, so a record fetched earlier does not change with later
  // samples and must be fetched again. The at() call throws if the camera is not there.
  CameraProfileRecord desk() {
    return hub().with_inner(
        [](DeviceProfilerInner& inner) { return inner.cameras.at("native:desk_cam"); });
  }
  // Reads the profile file rather than the hub, so it shows what was last saved. The result is 0
  // when the list has no such camera.
  std::uint64_t saved_samples() {
    std::ifstream in(hub().profiles_path());
    const Json doc =
        parse_json_strict(std::string(std::istreambuf_iterator<char>(in), {})).value_or(Json());
    for (const Json& r : doc.value("cameras", Json::array()))
      if (r["cameraKey"] == "native:desk_cam") return r["sampleCount"].get<std::uint64_t>();
    return 0;
  }
};

TEST_F(LiveCvSamples, NothingWithoutAConnectedCamera) {
  hub().record_live_cv_sample(true, 4, 30, 5, 10, 10, 1);
  EXPECT_TRUE(hub().cameras().empty());
  EXPECT_FALSE(fs::exists(hub().profiles_path()));
}

TEST_F(LiveCvSamples, RunningAveragesRetierAndSaves) {
  connect_desk_camera();
  // Plants a different mode first, so that finding 1-cam afterwards proves the sample itself set
  // it.
  hub().with_inner([](DeviceProfilerInner& inner) {
    inner.cameras.at("native:desk_cam").touch_precision_mode = "lidar_3d_depth";
  });
  // As the checks below show, the arguments include the lock flag, the visible anchors, the frame
  // rate, then in the last three places sharpness, contrast and the reprojection error.
  hub().record_live_cv_sample(true, 4, 30, 5, 10, 8, 1.5);
  CameraProfileRecord r = desk();
  EXPECT_EQ(r.touch_precision_mode, "1-cam");
  EXPECT_EQ(r.sharpness_laplacian, 10);
  EXPECT_EQ(r.measured_fps, 30);
  EXPECT_EQ(r.anchor_lock_pct, 100);
  EXPECT_EQ(r.reproj_err_mm, 1.5);
  // The record has no luma of its own yet: tiered as if it were 135.
  EXPECT_EQ(r.mean_luma, 0);
  EXPECT_EQ(
      r.compatibility_tier,
      device_profiler::classify_compatibility_tier(640, false, false, true, 4, 10, 8, 135).tier);
  EXPECT_EQ(saved_samples(), 1u);

  hub().record_live_cv_sample(false, 2, 0, 5, 20, 8, 9);
  r = desk();
  // Plain means over two samples: sharpness (10 + 20) / 2 = 15, one lock in two = 50 %, anchors (4
  // + 2) / 2 = 3.
  EXPECT_EQ(r.sharpness_laplacian, 15);
  EXPECT_EQ(r.measured_fps, 30);  // an unknown rate leaves the average
  EXPECT_EQ(r.anchor_lock_pct, 50);
  EXPECT_EQ(r.avg_anchors_visible, 3);
  EXPECT_EQ(r.reproj_err_mm, 1.5);  // only locked frames count
  EXPECT_EQ(r.tracking_drops, 1u);

  // Saved at samples 1-3 and every tenth.
  const std::pair<int, std::uint64_t> saves[] = {{3, 3}, {4, 3}, {9, 3}, {10, 10}, {11, 10}};
  // Two samples were already recorded above. The counter carries on from there through both loops,
  // so it must match the record's own count.
  int done = 2;
  for (auto [upto, saved] : saves) {
    while (done < upto) {
      hub().record_live_cv_sample(true, 4, 30, 5, 15, 8, 1.5);
      ++done;
    }
    EXPECT_EQ(saved_samples(), saved) << upto;
  }
  while (done < 20) {
    hub().record_live_cv_sample(true, 4, 30, 5, 15, 8, 1.5);
    ++done;
  }
  // From the 21st sample each one moves the average by 5 % of the difference.
  const double before = desk().sharpness_laplacian;
  // The average stands at 15 here, so a sample of 115 moves it by 0.05 * 100 to 20. A plain mean
  // over 21 samples would give about 19.76, which is how the check tells the two rules apart.
  hub().record_live_cv_sample(true, 4, 30, 5, 115, 8, 1.5);
  EXPECT_DOUBLE_EQ(desk().sharpness_laplacian,
                   round_half_away_or_zero(before + 0.05 * (115 - before), 2));
  EXPECT_EQ(desk().sample_count, 21u);
}

}  // namespace
}  // namespace sorvik::lab
