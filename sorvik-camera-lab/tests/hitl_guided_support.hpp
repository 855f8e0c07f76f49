#pragma once
// A HITL hub inside an application state, with the capture frames and
// requests the guided-capture tests share.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "hitl_flywheel/hitl_evaluation.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_guided_routes.hpp"
#include "hitl_flywheel/hitl_self_test_probe.hpp"
#include "hitl_test_store.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/base64.hpp"
#include "support/app_state_fixture.hpp"

namespace sorvik::lab::testing {

inline std::string read_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const ProbeJpegs& probe_frames() {
  static const ProbeJpegs frames = synthesize_probe_cam1_and_cam2_jpegs().value();
  return frames;
}

inline std::string data_url_of(const std::vector<std::uint8_t>& jpeg) {
  return "data:image/jpeg;base64," + encode_base64(jpeg);
}

inline Json side_hands(double tip_row) {
  return sorvik_cv::scored_hands_to_value({make_synthetic_side_hand(tip_row)});
}

// A capture with both probe frames and hand hints, so no helper is asked.
inline Json guided_capture_body(const std::string& session_id,
                                const std::string& scenario = "touch_index_0mm") {
  return Json{{"sessionId", session_id},
              {"scenarioId", scenario},
              {"cam1JpegBase64", data_url_of(probe_frames().cam1_sheet)},
              {"cam2JpegBase64", data_url_of(probe_frames().cam2_touching)},
              {"clientContext",
               {{"cam1HandsHint", side_hands(0.45)}, {"cam2HandsHint", side_hands(0.72)}}}};
}

class HitlGuidedFixture : public ::testing::Test {
 protected:
  HitlGuidedFixture() { reopen(); }
  void reopen(HandTrackSeam track_hands = no_hands()) {
    if (state_ && state_->background) state_->background->drain();
    state_ = make_test_app_state(dir_.path(), clock_);
    state_->offline_sync = std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir);
    state_->hitl =
        HitlFlywheelHub::create(data(), {.clock = clock_, .track_hands = std::move(track_hands)});
  }
  ~HitlGuidedFixture() override {
    if (state_ && state_->background) state_->background->drain();
  }
  static HandTrackSeam no_hands() {
    return [](std::span<const std::uint8_t>) {
      return Result<std::vector<sorvik_cv::ScoredHandTouch>>(
          std::vector<sorvik_cv::ScoredHandTouch>{});
    };
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path root() const { return hitl_root(data()); }
  HitlFlywheelHub& hub() { return *state_->hitl; }

  HttpRequest request(std::string method, std::string body, std::string query = {},
                      std::string peer = "127.0.0.1") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = "/api/sorvik/hitl";
    r.raw_query = std::move(query);
    r.body = std::move(body);
    r.headers.set("content-type", "application/json");
    r.peer = PeerAddress{std::move(peer), 50000};
    return r;
  }
  HttpResponse start_response(const Json& body) {
    return api_hitl_session_start(*state_, request("POST", body.dump()));
  }
  Json start(const Json& body = Json::object()) {
    HttpResponse reply = start_response(body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
  std::string start_id(const Json& body = Json::object()) {
    return start(body)["sessionId"].get<std::string>();
  }
  static Json capture_body(const std::string& session_id,
                           const std::string& scenario = "touch_index_0mm") {
    return guided_capture_body(session_id, scenario);
  }
  HttpResponse capture_response(const Json& body, std::string peer = "127.0.0.1") {
    return api_hitl_sample_capture(*state_, request("POST", body.dump(), {}, std::move(peer)));
  }
  Json capture(const Json& body) {
    HttpResponse reply = capture_response(body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
  const HitlSessionRecord& session(const std::string& id) {
    for (const HitlSessionRecord& s : hub().inner().sessions)
      if (s.session_id == id) return s;
    throw std::runtime_error("no session " + id);
  }

  TempDir dir_{"hitl-guided"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_;
};

}  // namespace sorvik::lab::testing
