// The phone routes called directly: refusals, frame sizes, the status reply
// and the phone's camera profile record.
#include "phone_bridge/phone_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/router.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {

HttpRequest request(std::string method, std::string path, std::string query,
                    std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = r.raw_path = std::move(path);
  r.raw_query = std::move(query);
  r.body = std::move(body);
  r.headers.set("host", "127.0.0.1");
  r.headers.set("content-type", "application/json");
  r.peer = PeerAddress{"127.0.0.1", 5000};
  return r;
}

HttpRequest upgrade_request(std::string query) {
  HttpRequest r = request("GET", "/ws/sorvik/phone-bridge", std::move(query));
  r.headers.set("connection", "Upgrade");
  r.headers.set("upgrade", "websocket");
  r.headers.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.headers.set("sec-websocket-version", "13");
  r.upgradable = true;
  return r;
}

Json body_of(const HttpResponse& r) {
  return *parse_json_strict(r.body);
}

class PhoneRoutesTest : public ::testing::Test {
 protected:
  PhoneRoutesTest() {
    state_->device_profiler =
        std::make_shared<DeviceProfilerHub>(dir_.path() / "data", "test", StaticHardwareInfo{});
  }
  HttpResponse meta(const std::string& room, const std::string& body) {
    return api_phone_meta(*state_, request("POST", "/api/sorvik/phone/meta", "room=" + room, body));
  }
  HttpResponse frame(const std::string& room, std::string bytes) {
    return api_phone_frame(
        *state_, request("POST", "/api/sorvik/phone/frame", "room=" + room, std::move(bytes)));
  }
  HttpResponse command(const std::string& room, const std::string& body) {
    return api_phone_command(*state_,
                             request("POST", "/api/sorvik/phone/command", "room=" + room, body));
  }
  CameraProfileRecord record(const std::string& key) {
    return state_->device_profiler->with_inner([&](DeviceProfilerInner& inner) {
      EXPECT_EQ(inner.active_camera_key, key);
      return inner.cameras.at(key);
    });
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(PhoneRoutesTest, ReservedRoomsAreRefusedOnEveryWritingRoute) {
  struct Route {
    const char* label;
    std::function<HttpResponse(const std::string&)> call;
    std::string message;
    int ok_status;
  };
  const std::vector<Route> routes = {
      {"meta", [&](const std::string& room) { return meta(room, "{}"); },
       "USB Cam 2 rooms cannot be modified through phone-bridge endpoints.", 200},
      {"frame", [&](const std::string& room) { return frame(room, "jpeg"); },
       "USB Cam 2 rooms cannot be written through phone-bridge endpoints.", 200},
      {"command", [&](const std::string& room) { return command(room, R"({"cmd":"x"})"); },
       "USB Cam 2 rooms cannot be targeted through phone-bridge command endpoints.", 200},
      {"websocket",
       [&](const std::string& room) {
         return ws_phone_bridge(*state_, upgrade_request("room=" + room));
       },
       "USB Cam 2 rooms cannot be accessed over phone-bridge WebSocket.", 101},
  };
  for (const Route& route : routes) {
    for (const char* room :
         {"usb_cam2", "%20usb_cam2%09", "usb_cam2_lan_192_168_1_23", "usb_cam2_"}) {
      const HttpResponse r = route.call(room);
      EXPECT_EQ(r.status, 403) << route.label << " " << room;
      EXPECT_EQ(r.body,
                dump_json(Json{
                    {"code", "reserved_usb_cam_room"}, {"error", route.message}, {"ok", false}}))
          << route.label;
    }
    for (const char* room : {"usb_cam20", "USB_CAM2", "my_usb_cam2"})
      EXPECT_EQ(route.call(room).status, route.ok_status) << route.label << " " << room;
  }
  EXPECT_EQ(
      api_phone_status(*state_, request("GET", "/api/sorvik/phone/status", "room=usb_cam2")).status,
      200)
      << "a USB room's status may be read";
}

TEST_F(PhoneRoutesTest, FrameSizesAndTheQueuedCommands) {
  EXPECT_EQ(body_of(frame("r1", "")),
            body_of(api_error(400, "invalid_frame_size", "Invalid frame size.")));
  EXPECT_EQ(frame("r1", std::string(4'000'001, 'x')).status, 400);
  EXPECT_EQ(body_of(frame("r1", std::string(4'000'000, 'x')))["frameCount"], 1);

  command("r1", R"({"cmd":"torch","on":true})");
  command("r1", R"({"cmd":"preset","preset":"macro"})");
  const Json reply = body_of(frame("r1", "jpeg"));
  EXPECT_EQ(
      dump_json(reply),
      R"({"commands":[{"cmd":"torch","on":true,"value":null},)"
      R"({"cmd":"preset","on":null,"preset":"macro","value":null}],"frameCount":2,"ok":true,"room":"r1"})");
  EXPECT_TRUE(body_of(frame("r1", "jpeg"))["commands"].empty());

  // Above the route's 4 MiB the router refuses before the handler.
  auto router = build_core_app_router(state_);
  HttpRequest big = request("POST", "/api/sorvik/phone/frame", "room=r1");
  big.body_over_limit = true;
  EXPECT_EQ(router->handle(big).status, 413);
  EXPECT_EQ(state_->phone_bridge->get_status("r1").frame_count, 3u);
}

TEST_F(PhoneRoutesTest, MetaOver64KiBIsRefusedUnread) {
  auto padded = [](std::size_t size) {
    const std::string head = R"({"width":7)";
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  const HttpResponse refused = meta("r1", padded(65'537));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, body_too_large_response().body);
  EXPECT_EQ(state_->phone_bridge->get_status("r1").width, 0u);
  EXPECT_EQ(meta("r1", padded(65'536)).status, 200);
  EXPECT_EQ(state_->phone_bridge->get_status("r1").width, 7u);

  // The router refuses a larger body before buffering it.
  auto router = build_core_app_router(state_);
  EXPECT_EQ(router->plan(request("POST", "/api/sorvik/phone/meta", "room=r1")).body_limit, 65'536u);
}

TEST_F(PhoneRoutesTest, PhoneProfilesAreBoundedLeastRecentlyUpdatedFirst) {
  DeviceProfilerHub& profiler = *state_->device_profiler;
  profiler.with_inner([](DeviceProfilerInner& inner) {
    for (int i = 0; i < 64; ++i) {
      CameraProfileRecord r;
      r.camera_key = "phone_bridge:p" + std::to_string(i);
      r.updated_at = i == 40 ? 100 : 1000 + i;  // p40 the oldest phone
      inner.cameras.emplace(r.camera_key, r);
    }
    CameraProfileRecord usb;
    usb.camera_key = "usb:brio";
    usb.updated_at = 1;  // older still, but not a phone
    inner.cameras.emplace(usb.camera_key, usb);
  });
  auto keys = [&] {
    return profiler.with_inner([](DeviceProfilerInner& inner) {
      std::set<std::string> out;
      for (const auto& [key, record] : inner.cameras) out.insert(key);
      return out;
    });
  };
  auto post = [&](const char* name, std::uint64_t now) {
    PhoneDeviceStatus status = PhoneDeviceStatus::empty("r");
    status.device_name = name;
    record_phone_camera_profile(profiler, status, now);
  };

  post("p3", 5000);  // an update at the bound drops nothing
  EXPECT_EQ(keys().size(), 65u);
  post("New", 5);  // a clock behind the stored times never drops the new record
  std::set<std::string> now_held = keys();
  EXPECT_EQ(now_held.size(), 65u);
  EXPECT_TRUE(now_held.contains("phone_bridge:new"));
  EXPECT_TRUE(now_held.contains("usb:brio"));
  EXPECT_FALSE(now_held.contains("phone_bridge:p40"));
  post("Newer", 6000);
  now_held = keys();
  EXPECT_TRUE(now_held.contains("phone_bridge:newer"));
  EXPECT_FALSE(now_held.contains("phone_bridge:new")) << "now the least recently updated phone";

  const Json file = *parse_json_strict(*read_file_bounded(profiler.profiles_path(), 1 << 20));
  EXPECT_EQ(file["cameras"].size(), 65u);
}

TEST_F(PhoneRoutesTest, StatusCommandReplyAndUpgradeState) {
  const Json unpaired = body_of(api_phone_status(*state_, request("GET", "/", "")));
  EXPECT_EQ(unpaired["room"], "unpaired");
  EXPECT_FALSE(unpaired["pairingOpen"].get<bool>());
  EXPECT_EQ(unpaired["status"]["room"], "unpaired");
  EXPECT_FALSE(unpaired["status"]["connected"].get<bool>());

  const std::string long_room(49, 'a');
  const Json invalid = body_of(api_phone_status(*state_, request("GET", "/", "room=" + long_room)));
  EXPECT_EQ(invalid["room"], long_room);
  EXPECT_EQ(invalid["status"]["room"], "invalid");

  EXPECT_EQ(command("r1", R"({"cmd":"x"})").body, R"({"delivered":false,"ok":true,"room":"r1"})");
  meta("r1", "{}");
  EXPECT_EQ(body_of(command("r1", R"({"cmd":"x"})"))["delivered"], true) << "an HTTP phone";
  EXPECT_EQ(command("r1", R"({"on":true})").status, 422);

  const PairingSession session = *state_->phone_bridge->open_pairing_window(std::nullopt, false);
  EXPECT_EQ(body_of(command("desk-main", R"({"cmd":"x"})"))["room"], session.room);
  EXPECT_TRUE(
      body_of(api_phone_status(*state_, request("GET", "/", "")))["pairingOpen"].get<bool>());

  HttpRequest not_upgradable = upgrade_request("room=r1");
  not_upgradable.upgradable = false;
  EXPECT_EQ(ws_phone_bridge(*state_, not_upgradable).status, 426);
  EXPECT_TRUE(ws_phone_bridge(*state_, upgrade_request("room=r1")).upgrade);
}

TEST_F(PhoneRoutesTest, ProfileRecordOfThePhone) {
  struct Case {
    const char* body;
    const char* key;
    const char* name;
    const char* manufacturer;
    const char* position;
  };
  const std::vector<Case> cases = {
      {"{}", "phone_bridge:phone_cam2", "Phone Bridge Cam 2", "Mobile", "back"},
      {R"({"deviceName":"Pixel 8","cameraLabel":"Pixel 8 rear camera"})", "phone_bridge:pixel_8",
       "Pixel 8 rear camera", "Google", "back"},
      {R"({"deviceName":"Galaxy S23","cameraLabel":"Front Camera"})", "phone_bridge:galaxy_s23",
       "Galaxy S23 (Front Camera)", "Samsung", "front"},
      {R"({"cameraLabel":"Back\tCam","osHint":"iOS"})", "phone_bridge:backcam", "BackCam", "Apple",
       "back"},
      {R"({"deviceName":"Nokia","osHint":"Android"})", "phone_bridge:nokia", "Nokia", "Android",
       "back"},
  };
  for (const Case& c : cases) {
    PhoneRoutesTest::state_->phone_bridge = std::make_shared<PhoneBridgeHub>();
    ASSERT_EQ(meta("r1", c.body).status, 200) << c.body;
    const CameraProfileRecord r = record(c.key);
    EXPECT_EQ(r.camera_name, c.name) << c.body;
    EXPECT_EQ(r.manufacturer, c.manufacturer) << c.body;
    EXPECT_EQ(r.position, c.position) << c.body;
    EXPECT_EQ(r.transport_type, "lan_phone_wss");
    EXPECT_EQ(r.touch_precision_mode, "dual_cam_or_af_optical");
    EXPECT_EQ(r.compatibility_tier, "untested");
    EXPECT_EQ(r.connection_state, "phone_bridge_active");
  }

  // Merging: no torch or a smaller frame never lowers what was seen; fps 0
  // keeps the rates.
  meta("r2", R"({"deviceName":"iPhone","width":1920,"height":1080,"fps":29.97,"hasTorch":true,)"
             R"("lidar":{"hasLidarDepth":true}})");
  CameraProfileRecord r = record("phone_bridge:iphone");
  EXPECT_EQ(r.touch_precision_mode, "lidar_3d_depth");
  EXPECT_EQ(r.max_fps, 30.0);
  meta("r2", R"({"deviceName":"iPhone","width":640,"fps":0,"lidar":{"hasLidarDepth":false}})");
  EXPECT_FALSE(state_->phone_bridge->get_status("r2").has_torch);
  r = record("phone_bridge:iphone");
  EXPECT_TRUE(r.has_torch);
  EXPECT_TRUE(r.has_lidar);
  EXPECT_EQ(r.max_width, 1920);
  EXPECT_EQ(r.max_fps, 30.0);
  EXPECT_EQ(r.measured_fps, 30.0);

  const auto path = state_->device_profiler->profiles_path();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = *read_file_bounded(path, 1 << 20);
  const Json file = *parse_json_strict(text);
  EXPECT_EQ(file["schemaVersion"], "camera_profiles_v1");
  EXPECT_EQ(file["cameras"].size(), 6u);
  EXPECT_LT(text.find("\"schemaVersion\""), text.find("\"cameras\""));
  EXPECT_LT(text.find("\"cameraKey\""), text.find("\"anchorLockPct\"")) << "declared key order";
}

TEST(DeviceProfilerText, SlugifyAndPrecisionMode) {
  using device_profiler::slugify;
  EXPECT_EQ(slugify("  Logitech BRIO 4K!  "), "logitech_brio_4k");
  EXPECT_EQ(slugify("***"), "camera");
  EXPECT_EQ(slugify(""), "camera");
  EXPECT_EQ(slugify("Caméra"), "cam_ra");
  EXPECT_EQ(slugify(std::string(100, 'A')), std::string(48, 'a'));
  EXPECT_EQ(slugify(std::string(47, 'a') + " b"), std::string(47, 'a'));
  using device_profiler::default_touch_precision_mode;
  EXPECT_EQ(default_touch_precision_mode(true, "usb_uvc", false), "lidar_3d_depth");
  EXPECT_EQ(default_touch_precision_mode(false, "continuity_iphone", false),
            "dual_cam_or_af_optical");
  EXPECT_EQ(default_touch_precision_mode(false, "usb_uvc", true), "1-cam-af");
  EXPECT_EQ(default_touch_precision_mode(false, "usb_uvc", false), "1-cam");
}

TEST(DeviceProfilerStore, ReloadsStoredRecordsAndSetsAsideAnUnreadableFile) {
  testing::TempDir dir;
  {
    DeviceProfilerHub hub(dir.path(), "test", StaticHardwareInfo{});
    PhoneDeviceStatus status = PhoneDeviceStatus::empty("r");
    status.device_name = "Pixel";
    record_phone_camera_profile(hub, status, 5);
  }
  DeviceProfilerHub again(dir.path(), "test", StaticHardwareInfo{});
  ASSERT_EQ(again.cameras().size(), 1u);
  EXPECT_FALSE(again.cameras()[0].currently_connected);
  EXPECT_EQ(again.cameras()[0].connection_state, "standby_disconnected");

  testing::write_test_file(again.profiles_path(), "{not json");
  DeviceProfilerHub broken(dir.path(), "test", StaticHardwareInfo{});
  EXPECT_TRUE(broken.cameras().empty());
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(again.profiles_path().parent_path()))
    aside += entry.path().filename().string().starts_with("camera-profiles.json.corrupt-") ? 1 : 0;
  EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace sorvik::lab
