// The device profiler hub over a temporary data directory: record order and
// vision-time percentiles, the browser, native and phone merges, the record
// cap, the live presence summary, the heartbeat payload, and loading.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "phone_bridge/phone_records.hpp"
#include "phone_bridge/phone_routes.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
using namespace std::chrono_literals;
using sorvik_apple_vision::NativeCameraHardwareInfo;
using Listing = std::optional<std::vector<NativeCameraHardwareInfo>>;

// Builds a connected camera as the native probe would report it. Name, id and model are set here;
// a test that needs position, size, frame rate or focus support sets those fields on the result.
NativeCameraHardwareInfo native(std::string name, std::string id, std::string model = "") {
  NativeCameraHardwareInfo c;
  c.unique_id = std::move(id);
  c.localized_name = std::move(name);
  c.model_id = std::move(model);
  c.is_connected = true;
  return c;
}

// A page camera known by its label alone, so its record key, name and maker have to be worked out
// from that text.
BrowserCameraInput browser(std::string label) {
  BrowserCameraInput b;
  b.label = std::move(label);
  return b;
}

// A file that cannot be opened reads as an empty string, not an error. Comparing two reads
// therefore proves something only when the file is known to exist.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Finds the copies that loading puts aside by their name prefix, since the rest of the name
// varies. The directory must exist, because directory_iterator throws otherwise.
std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("camera-profiles.json.corrupt-"))
      out.push_back(e.path());
  return out;
}

// Gives each test its own temporary directory, manual clock and hub. The hub is built on the first
// call to hub(), so a test can put a profile file on disk first and see how it is loaded.
class DeviceProfiler : public ::testing::Test {
 protected:
  std::unique_ptr<DeviceProfilerHub> make_hub() {
    return std::make_unique<DeviceProfilerHub>(data(), "test build", StaticHardwareInfo{}, clock_);
  }
  DeviceProfilerHub& hub() {
    if (!hub_) hub_ = make_hub();
    return *hub_;
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path file() const { return data() / "lab-sessions" / kCameraProfilesFileName; }
  // The pointer leads into the hub's own map and outlives the with_inner call. Use it only while
  // that entry stays in the map, and look the key up again after a call that may remove records. A
  // missing key gives nullptr.
  const CameraProfileRecord* record(const std::string& key) {
    return hub().with_inner([&](DeviceProfilerInner& inner) -> const CameraProfileRecord* {
      auto it = inner.cameras.find(key);
      return it == inner.cameras.end() ? nullptr : &it->second;
    });
  }
  // Keeps the order in which cameras() returns the records, so comparing the result checks the
  // sorting as well as the content.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& r : hub().cameras()) out.push_back(r.camera_key);
    return out;
  }
  // Must run before the first hub() call of a test. A hub that already exists keeps its records in
  // memory and would not start from this file.
  void store(const Json& cameras, std::string tail = "") {
    testing::write_test_file(file(), dump_json(Json{{"schemaVersion", "camera_profiles_v1"},
                                                    {"updatedAt", 1},
                                                    {"cameras", cameras}}) +
                                         tail);
  }

  // Members are destroyed in reverse order, so hub_ goes first, while the clock it shares and the
  // directory it writes to still exist. Keep hub_ declared last.
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<DeviceProfilerHub> hub_;
};

// The record is stored as connected on purpose: a test that later finds it disconnected knows that
// loading changed it.
Json stored_record(std::string key, std::string name, std::uint64_t samples = 0) {
  CameraProfileRecord r;
  r.camera_key = std::move(key);
  r.camera_name = std::move(name);
  r.sample_count = samples;
  r.currently_connected = true;
  r.connection_state = "connected";
  return Json(r);
}

// Records sort by tier first, then newest update, then key. Vision times are kept per camera in a
// window of 64, and each push returns the median and the 95th percentile.
TEST_F(DeviceProfiler, OrderAndVisionTimePercentiles) {
  hub().with_inner([](DeviceProfilerInner& inner) {
    auto add = [&](std::string key, std::string tier, std::uint64_t at) {
      CameraProfileRecord r;
      r.camera_key = key;
      r.compatibility_tier = std::move(tier);
      r.updated_at = at;
      inner.cameras[key] = r;
    };
    // This record has the newest time, 9, and still has to come last, which shows that tier
    // outranks time.
    add("u", "untested", 9);
    add("f", "tier_f_fixed_focus_blurry", 1);
    add("a_old", "tier_a_desk_ready", 1);
    add("a_new", "tier_a_desk_ready", 5);
    // b2 goes in before b1 with the same tier and time, so b1 can only come first through the key
    // as tie-break.
    add("b2", "tier_b_needs_light_or_distance", 3);
    add("b1", "tier_b_needs_light_or_distance", 3);
  });
  EXPECT_EQ(keys(), (std::vector<std::string>{"a_new", "a_old", "b1", "b2", "f", "u"}));

  hub().with_inner([](DeviceProfilerInner& inner) {
    // NaN yields zeros and is not stored. Had it counted as a 0 sample, the next push would return
    // a median of about 3.56 instead of 7.13.
    EXPECT_EQ(inner.push_cv_ms("k", NAN), std::pair(0.0, 0.0));
    // 7.125 is exact in binary, so this pins rounding to two decimals with halves going up;
    // rounding halves to even would give 7.12.
    EXPECT_EQ(inner.push_cv_ms("k", 7.125), std::pair(7.13, 7.13));
    // Drops the 7.125 sample so that the next figures rest on four known values.
    inner.cv_ms_by_camera.clear();
    for (double v : {40, 10, 30}) inner.push_cv_ms("k", v);
    // Sorted, the window is 10, 20, 30, 40. The median lies halfway between 20 and 30, so 25. The
    // 95th percentile sits at index 0.95 * 3 = 2.85, so 30 + 0.85 * 10 = 38.5.
    EXPECT_EQ(inner.push_cv_ms("k", 20), std::pair(25.0, 38.5));
    // A negative time is ignored, and the caller gets the figures of the unchanged window back.
    EXPECT_EQ(inner.push_cv_ms("k", -1), std::pair(25.0, 38.5));
    // Four samples plus these sixty fill the window to exactly 64, so the next push is the first
    // that has to evict.
    for (int i = 0; i < 60; ++i) inner.push_cv_ms("k", 1000);
    // The 65th value pushes out the first (40).
    inner.push_cv_ms("k", 1000);
    EXPECT_EQ(inner.cv_ms_by_camera["k"].size(), 64u);
    EXPECT_EQ(inner.cv_ms_by_camera["k"].front(), 10);
  });
}

// The page label carries the USB ids in hex and the native model id carries them in decimal:
// 0x046d is 1133 and 0x085e is 2142. Both must lead to the same key, or one camera would get two
// records.
TEST_F(DeviceProfiler, PageLabelAndNativeModelIdReachOneUsbRecord) {
  auto records = hub().merge_browser_cameras({browser("Logitech BRIO (046d:085e)")});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].camera_key, "usb:046d:085e");
  EXPECT_EQ(records[0].camera_name, "Logitech BRIO");
  EXPECT_EQ(records[0].manufacturer, "Logitech");
  EXPECT_EQ(records[0].transport_type, "usb_uvc");
  EXPECT_EQ(records[0].connection_state, "connected");

  auto cam = native("Logitech BRIO", "uid-1", "UVC Camera VendorID_1133 ProductID_2142");
  cam.supports_continuous_auto_focus = true;
  cam.max_width = 3840;
  // A Listing with a vector is a probe that worked; std::nullopt is a probe that failed. The two
  // have different effects on stored records.
  records = hub().refresh_native_cameras_with_probe(Listing{{cam}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].camera_key, "usb:046d:085e");
  EXPECT_EQ(records[0].max_width, 3840);
  // Both the focus capability and the touch mode follow from the continuous autofocus flag set on
  // the native camera above.
  EXPECT_EQ(records[0].focus_capability, "continuous_autofocus");
  EXPECT_EQ(records[0].touch_precision_mode, "1-cam-af");
  // The file holds what memory holds, in declared key order.
  auto doc = parse_json_strict(read_text(file()));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["cameras"][0]["cameraKey"], "usb:046d:085e");
  EXPECT_EQ((*doc)["schemaVersion"], "camera_profiles_v1");
  const std::string text = read_text(file());
  // In alphabetical order hasTorch would come first, so this fails if the file is ever written
  // through a JSON type that sorts its keys.
  EXPECT_LT(text.find("\"supportsContinuousAf\""), text.find("\"hasTorch\""));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Read and write for the owner and nothing for group or others; a changed write path has to keep
  // this mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A page label without USB ids is matched to a native record by name, and a merge may improve a
// record but not degrade it: the higher frame rate, a known position and a real name stay.
TEST_F(DeviceProfiler, BrowserNamesMatchNativeRecordsAndKeepRealNames) {
  auto facetime = native("FaceTime HD Camera", "ft");
  facetime.position = "front";
  hub().refresh_native_cameras_with_probe(Listing{{facetime}});
  ASSERT_NE(record("native:facetime_hd_camera"), nullptr);
  EXPECT_EQ(record("native:facetime_hd_camera")->manufacturer, "Apple");

  // The label gives the same slug as the native record, so the page's data lands there and no
  // browser: record appears. 29.97 is rounded to 30, and the "continuous" focus mode turns on
  // autofocus support.
  auto with_fps = browser("FaceTime HD Camera");
  with_fps.max_fps = 29.97;
  with_fps.focus_modes = {"continuous"};
  hub().merge_browser_cameras({with_fps});
  EXPECT_EQ(keys(), std::vector<std::string>{"native:facetime_hd_camera"});
  const CameraProfileRecord* r = record("native:facetime_hd_camera");
  EXPECT_EQ(r->max_fps, 30);
  EXPECT_TRUE(r->supports_continuous_af);

  // A later, lower rate keeps the highest; "unspecified" keeps "front".
  facetime.position = "unspecified";
  facetime.max_fps = 15;
  hub().refresh_native_cameras_with_probe(Listing{{facetime}});
  EXPECT_EQ(record("native:facetime_hd_camera")->max_fps, 30);
  EXPECT_EQ(record("native:facetime_hd_camera")->position, "front");

  // A placeholder or empty stored name is replaced, a real one never.
  hub().with_inner([](DeviceProfilerInner& inner) {
    // Indexing creates the entry, so the key has to be written into the record by hand. The sample
    // count marks it as measured; at load, a placeholder name without samples gets a record
    // pruned.
    inner.cameras["usb:0bda:0001"].camera_key = "usb:0bda:0001";
    inner.cameras["usb:0bda:0001"].camera_name = "Browser Camera 2";
    inner.cameras["usb:0bda:0001"].sample_count = 1;
  });
  // The ids in the label select the record. The name "Desk Cam" names no maker, so "Realtek" has
  // to come from vendor id 0bda.
  hub().merge_browser_cameras({browser("Desk Cam (0bda:0001)")});
  EXPECT_EQ(record("usb:0bda:0001")->camera_name, "Desk Cam");
  EXPECT_EQ(record("usb:0bda:0001")->manufacturer, "Realtek");
  hub().merge_browser_cameras({browser("Other Name (0bda:0001)")});
  EXPECT_EQ(record("usb:0bda:0001")->camera_name, "Desk Cam");

  // A name whose slug is "camera" matches nothing.
  EXPECT_EQ(hub().with_inner([](DeviceProfilerInner& inner) {
    return inner.find_matching_key_by_name("Camera");
  }),
            std::nullopt);
}

TEST_F(DeviceProfiler, PlaceholderLabelsAddNothingAndLeaveTheFileAlone) {
  hub().refresh_native_cameras_with_probe(Listing{{native("Desk Cam", "d")}});
  const std::string before = read_text(file());
  // With the clock moved on, a needless rewrite that stamps the new time would show up as changed
  // bytes.
  clock_->advance(1s);
  auto records = hub().merge_browser_cameras({browser("Browser Camera 3"), browser("  ")});
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(read_text(file()), before);
}

// Each source may disconnect its own records, and what an empty page list does to native ones
// depends on whether the native probe last worked.
TEST_F(DeviceProfiler, DisconnectRulesPerSource) {
  auto unplugged = native("Old Cam", "o");
  unplugged.is_connected = false;
  // A camera reported as not connected gets neither a record nor a place in the live native list,
  // hence the size of 1 below.
  hub().refresh_native_cameras_with_probe(Listing{{native("Desk Cam", "d"), unplugged}});
  hub().merge_browser_cameras({browser("Page Cam"), browser("Second Page Cam")});
  EXPECT_EQ(record("native:old_cam"), nullptr);
  EXPECT_EQ(hub().with_inner([](DeviceProfilerInner& i) { return i.native_cameras.size(); }), 1u);

  // A camera missing from the next list goes to standby.
  hub().merge_browser_cameras({browser("Page Cam")});
  EXPECT_EQ(record("browser:second_page_cam")->connection_state, "standby_disconnected");
  EXPECT_FALSE(record("browser:second_page_cam")->currently_connected);
  // While the native probe works an empty list leaves native records alone.
  hub().merge_browser_cameras({});
  EXPECT_EQ(record("browser:page_cam")->connection_state, "standby_disconnected");
  EXPECT_EQ(record("native:desk_cam")->connection_state, "connected");

  // A failed probe says nothing about what is plugged in, so native records get a state of their
  // own instead of standby. Page records keep the state they had.
  hub().refresh_native_cameras_with_probe(std::nullopt);
  EXPECT_EQ(record("native:desk_cam")->connection_state, "probe_unavailable");
  EXPECT_EQ(record("browser:page_cam")->connection_state, "standby_disconnected");
  EXPECT_FALSE(hub().with_inner([](DeviceProfilerInner& i) { return i.native_probe_available; }));
  // The same empty list left native records alone while the probe worked. With the probe down, the
  // page list is the remaining evidence, so the native record goes to standby too.
  hub().merge_browser_cameras({});
  EXPECT_EQ(record("native:desk_cam")->connection_state, "standby_disconnected");
}

// The live list holds one entry per instance id, while records are held per camera key, so the two
// can differ in size.
TEST_F(DeviceProfiler, NativeInstanceIdentifiers) {
  hub().refresh_native_cameras_with_probe(
      Listing{{native("Cam A", "same"), native("Cam B", "same"), native("Cam C", "  ")}});
  auto natives = hub().with_inner([](DeviceProfilerInner& i) { return i.native_cameras; });
  // Cam B repeats the id of Cam A and is dropped from the live list. Cam C has a blank id and gets
  // its camera key plus a number instead.
  ASSERT_EQ(natives.size(), 2u);
  EXPECT_EQ(natives[0].instance_id, "same");
  EXPECT_EQ(natives[0].camera_key, "native:cam_a");
  EXPECT_EQ(natives[1].instance_id, "native:cam_c#2");
  // The second camera still has its record.
  EXPECT_NE(record("native:cam_b"), nullptr);
}

TEST_F(DeviceProfiler, PhonePresence) {
  // Reporting an absent phone that was not known before creates no record and writes no file.
  hub().set_phone_bridge_presence(false, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Without a label the phone gets the default bridge name, and its maker comes out as Apple.
  hub().set_phone_bridge_presence(true, std::nullopt);
  const CameraProfileRecord* phone = record("phone_bridge:iphone");
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->camera_name, "iPhone Side-Cam Bridge");
  EXPECT_EQ(phone->manufacturer, "Apple");
  EXPECT_EQ(phone->connection_state, "phone_bridge_active");

  // Relabelled once, then the same report changes nothing.
  clock_->advance(1s);
  // The new label changes the name but not the key, so the phone keeps one record.
  hub().set_phone_bridge_presence(true, "Vare Phone");
  EXPECT_EQ(record("phone_bridge:iphone")->camera_name, "Vare Phone");
  const std::string written = read_text(file());
  clock_->advance(1s);
  hub().set_phone_bridge_presence(true, "Vare Phone");
  EXPECT_EQ(read_text(file()), written);

  // Going offline keeps the record and its key and changes the state, with a value that differs
  // from the standby of other cameras.
  hub().set_phone_bridge_presence(false, "Vare Phone");
  EXPECT_EQ(record("phone_bridge:iphone")->connection_state, "phone_bridge_disconnected");

  // A hub with its own directory starts without a phone record, so the maker is worked out from
  // "Vare Phone" alone. That name does not point to Apple and gives "Mobile".
  DeviceProfilerHub other(dir_.path() / "other", "test", StaticHardwareInfo{}, clock_);
  other.set_phone_bridge_presence(true, "Vare Phone");
  ASSERT_EQ(other.cameras().size(), 1u);
  EXPECT_EQ(other.cameras()[0].manufacturer, "Mobile");
}

TEST_F(DeviceProfiler, RecordsAreCappedAt64) {
  const auto label = [](int i) { return "Cam " + std::to_string(i); };
  // Each merge lists a single camera, which sends the previous one to standby and makes it a
  // candidate for removal. The clock step gives the records distinct ages, with cam_0 the oldest.
  for (int i = 0; i < 64; ++i) {
    clock_->advance(1s);
    hub().merge_browser_cameras({browser(label(i))});
  }
  // The oldest record without samples goes, not an older measured one.
  hub().with_inner(
      [](DeviceProfilerInner& inner) { inner.cameras["browser:cam_0"].sample_count = 1; });
  clock_->advance(1s);
  // This is the 65th record. cam_0 is the oldest but has a sample, so cam_1 has to go.
  auto records = hub().merge_browser_cameras({browser("Cam new")});
  EXPECT_EQ(records.size(), 64u);
  EXPECT_NE(record("browser:cam_0"), nullptr);
  EXPECT_EQ(record("browser:cam_1"), nullptr);
  EXPECT_NE(record("browser:cam_new"), nullptr);

  // With every record connected the new one is left out, the rest merged.
  DeviceProfilerHub full(dir_.path() / "full", "test", StaticHardwareInfo{}, clock_);
  // All 65 cameras arrive in one call and count as connected, so there is no record that may be
  // evicted. The first 64 fill the cap and the last is skipped.
  std::vector<BrowserCameraInput> all;
  for (int i = 0; i < 64; ++i) all.push_back(browser(label(i)));
  all.push_back(browser("Cam overflow"));
  records = full.merge_browser_cameras(all);
  EXPECT_EQ(records.size(), 64u);
  for (const auto& r : records) {
    EXPECT_NE(r.camera_key, "browser:cam_overflow");
    EXPECT_TRUE(r.currently_connected) << r.camera_key;
  }
}

// 4,000,000,000 fits an unsigned 32-bit width but not the signed field of the record, whose limit
// is 2,147,483,647. A plain cast would turn it negative; the value is clamped instead. The key
// here comes from the device name.
TEST_F(DeviceProfiler, PhoneFrameSizesSaturate) {
  PhoneDeviceStatus phone;
  phone.device_name = "Vare Phone";
  phone.width = 4'000'000'000u;
  phone.height = 720;
  record_phone_camera_profile(hub(), phone, 1);
  ASSERT_NE(record("phone_bridge:vare_phone"), nullptr);
  EXPECT_EQ(record("phone_bridge:vare_phone")->max_width, INT32_MAX);
  EXPECT_EQ(record("phone_bridge:vare_phone")->max_height, 720);
}

// The summary counts live native entries, connected page records and the phone passed in as
// arguments. Stored native flags matter only after a failed probe.
TEST_F(DeviceProfiler, PresenceSummaryStates) {
  // Streaming is passed as true, yet with no camera present the state still says that none was
  // detected.
  Json s = hub().live_camera_presence_summary(false, std::nullopt, true, "usb_cam2");
  EXPECT_EQ(s["stateCode"], "no_camera_detected");
  EXPECT_EQ(s["connectedCount"], 0);
  EXPECT_EQ(s["dualCameraDetected"], false);
  EXPECT_EQ(s["connectedCameras"], Json::array());

  // A blank phone label is no label; a phone alone never streams.
  s = hub().live_camera_presence_summary(true, " \t\x01", true, "phone_bridge");
  EXPECT_EQ(s["stateCode"], "single_camera_detected");
  EXPECT_EQ(s["connectedCameraNames"], Json::array({"iPhone Side-Cam Bridge"}));
  EXPECT_EQ(s["headlineEn"], "1 Camera Connected (iPhone Side-Cam Bridge) · Camera 2: OFF");
  EXPECT_EQ(s["sideCamStreaming"], false);
  EXPECT_EQ(s["sideCamSource"], "");

  hub().refresh_native_cameras_with_probe(
      Listing{{native("C922 Pro Stream Webcam", "a"), native("C922 Pro Stream Webcam", "b"),
               native("Desk Cam", "c")}});
  // The two webcams share a name but have different ids, so they count as two and are numbered in
  // listing order. The unique name gets no number.
  s = hub().live_camera_presence_summary(false, std::nullopt, false, "usb_cam2");
  EXPECT_EQ(s["stateCode"], "dual_camera_detected_cam2_off");
  EXPECT_EQ(s["connectedCameraNames"], Json::array({"C922 Pro Stream Webcam (#1)",
                                                    "C922 Pro Stream Webcam (#2)", "Desk Cam"}));
  EXPECT_EQ(s["headlineVi"],
            "Đã phát hiện 3 Camera (C922 Pro Stream Webcam (#1) + C922 Pro Stream Webcam (#2) + "
            "Desk Cam) · Cam 2 3D đang TẮT");
  EXPECT_EQ(s["connectedCameras"][0]["instanceId"], "a");
  // Three native cameras and the phone make 4. The source is cleaned too: outer spaces and the
  // newline inside it are removed.
  s = hub().live_camera_presence_summary(true, "Vare Phone", true, " usb\ncam2 ");
  EXPECT_EQ(s["stateCode"], "dual_camera_active_3d");
  EXPECT_EQ(s["sideCamSource"], "usbcam2");
  EXPECT_EQ(s["connectedCount"], 4);

  // An empty native listing: a stored native record marked connected does
  // not count, a browser one does; after a failed probe both do.
  hub().merge_browser_cameras({browser("Page Cam")});
  hub().refresh_native_cameras_with_probe(Listing{std::vector<NativeCameraHardwareInfo>{}});
  hub().with_inner([](DeviceProfilerInner& inner) {
    // Set by hand, since the empty listing has just reported that no native camera is there. The
    // summary must trust that listing over this stale flag.
    inner.cameras["native:desk_cam"].currently_connected = true;
  });
  s = hub().live_camera_presence_summary(false, std::nullopt, false, "");
  EXPECT_EQ(s["connectedCameraNames"], Json::array({"Page Cam"}));
  // The history holds one record for both webcams, one for Desk Cam and one for Page Cam. The
  // phone was only an argument and left no record.
  EXPECT_EQ(s["historicalProfileCount"], 3);
  hub().with_inner([](DeviceProfilerInner& inner) {
    // Without a working probe there is no live list to trust, so the stored flag counts and Desk
    // Cam joins Page Cam.
    inner.native_probe_available = false;
    inner.cameras["native:desk_cam"].currently_connected = true;
  });
  s = hub().live_camera_presence_summary(false, std::nullopt, false, "");
  EXPECT_EQ(s["connectedCount"], 2);
}

// Covers the payload with no records, where each field still needs a defined value, and then with
// three records of which two are connected.
TEST_F(DeviceProfiler, HeartbeatPayload) {
  StaticHardwareInfo host;
  host.os_name = "linux";
  // JSON has no NaN, so the size has to appear as null in both places where the payload carries
  // it.
  host.total_ram_gb = NAN;
  DeviceProfilerHub empty(data(), "1.2.3", host, clock_);
  Json p = empty.snapshot_payload("  ");
  EXPECT_EQ(p["networkMode"], "offline_local");
  EXPECT_EQ(p["cameras"], Json::array());
  EXPECT_EQ(p["activeCameraCount"], 0);
  EXPECT_EQ(p["dualCameraDetected"], false);
  EXPECT_EQ(p["metaJson"]["bestCameraKey"], "");
  EXPECT_EQ(p["metaJson"]["bestTier"], "untested");
  EXPECT_EQ(p["metaJson"]["activeCameraKey"], nullptr);
  EXPECT_EQ(p["metaJson"]["schemaVersion"], "beta_device_heartbeat_v1");
  EXPECT_EQ(p["ramGb"], nullptr);
  EXPECT_EQ(p["device"]["ramGb"], nullptr);
  EXPECT_EQ(p["device"]["osName"], "linux");
  // The manual clock has not been advanced, so this is its starting time in milliseconds, and both
  // timestamps must agree on it.
  EXPECT_EQ(p["updatedAt"], 1'700'000'000'000u);
  EXPECT_EQ(p["metaJson"]["updatedAt"], 1'700'000'000'000u);
  // Checked as text because a JSON comparison treats 1 and 1.0 as equal; the written form must
  // stay a decimal.
  EXPECT_EQ(dump_json(p["displayScale"]), "1.0");

  hub().merge_browser_cameras({browser("Logitech BRIO (046d:085e)")});
  hub().set_phone_bridge_presence(true, "Vare Phone");
  hub().with_inner([](DeviceProfilerInner& inner) {
    // A tier the hub does not know counts as untested. With the phone that makes 2, and the tier
    // counts still add up to the three records. This record is not connected, so the active count
    // stays at 2.
    inner.cameras["browser:x"].compatibility_tier = "tier_z";
    inner.cameras["browser:x"].camera_key = "browser:x";
    inner.cameras["usb:046d:085e"].compatibility_tier = "tier_a_desk_ready";
  });
  p = hub().snapshot_payload("cloud_lightsail");
  EXPECT_EQ(p["activeCameraCount"], 2);
  EXPECT_EQ(p["connectedCameraCount"], 2);
  EXPECT_EQ(p["dualCameraDetected"], true);
  EXPECT_EQ(p["historicalProfileCount"], 3);
  EXPECT_EQ(p["metaJson"]["tierCounts"],
            (Json{{"tierA", 1}, {"tierB", 0}, {"tierF", 0}, {"tierS", 0}, {"untested", 2}}));
  EXPECT_EQ(p["metaJson"]["bestCameraKey"], "usb:046d:085e");
  EXPECT_EQ(p["metaJson"]["phoneBridgeCameraCount"], 1);
  EXPECT_EQ(p["metaJson"]["autofocusCameraCount"], 1);
  EXPECT_EQ(p["metaJson"]["activeCameraKey"], "usb:046d:085e");
  EXPECT_EQ(p["cameras"][0]["cameraKey"], "usb:046d:085e");
  EXPECT_EQ(p["appVersion"], "test build");
}

TEST_F(DeviceProfiler, LoadingKeepsLaterDuplicatesAndDisconnectsEveryRecord) {
  // The array form: the 33 values in declared order.
  CameraProfileRecord in_array;
  in_array.camera_key = "native:array";
  in_array.camera_name = "Arr";
  Json array_form = Json::array();
  // The array form identifies fields by position, so the values must come out in declared order; a
  // plain Json object would sort its keys and shuffle them. Dumping and parsing each value
  // converts it from one JSON type to the other.
  const OrderedJson ordered = in_array;
  for (const auto& value : ordered) array_form.push_back(Json::parse(value.dump()));
  Json partial = stored_record("native:partial", "Partial");
  // These two fields may be absent without the file being rejected, unlike sampleCount, and the
  // record still ends up disconnected.
  partial.erase("currentlyConnected");
  partial.erase("connectionState");
  Json wide = stored_record("usb:0001:0002", "Wide", 2);
  // 5,000,000,000 is beyond the signed 32-bit range and is clamped at load, like an oversized
  // phone frame.
  wide["maxWidth"] = 5'000'000'000u;
  store(Json::array({stored_record("native:dup", "First"), stored_record("native:dup", "Second"),
                     stored_record("  ", "Blank key"), partial, wide, array_form}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"native:array", "native:dup", "native:partial",
                                              "usb:0001:0002"}));
  EXPECT_EQ(record("native:dup")->camera_name, "Second");
  EXPECT_EQ(record("usb:0001:0002")->max_width, INT32_MAX);
  for (const auto& r : hub().cameras()) {
    EXPECT_FALSE(r.currently_connected);
    EXPECT_EQ(r.connection_state, "standby_disconnected");
  }
  // With nothing connected, the active key falls back to the first record in sorted order.
  EXPECT_EQ(hub().snapshot_payload("")["metaJson"]["activeCameraKey"], "native:array");
  // Nothing was pruned, so nothing was written.
  EXPECT_NE(read_text(file()).find("Blank key"), std::string::npos);
}

// A placeholder in the key or in the name gets a record removed if it has no samples. The first
// record goes for its key despite its real name, and browser:b stays because of its 3 samples.
TEST_F(DeviceProfiler, PlaceholderRecordsArePrunedAtLoadAndWrittenOut) {
  store(Json::array({stored_record("native:browser_camera", "Real", 0),
                     stored_record("browser:b", "Browser Camera 4", 3),
                     stored_record("browser:c", "Browser Camera", 0)}));
  EXPECT_EQ(keys(), std::vector<std::string>{"browser:b"});
  // No merge has run, so the load itself must have written the shorter list, with the record
  // already set to disconnected.
  auto doc = parse_json_strict(read_text(file()));
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["cameras"].size(), 1u);
  EXPECT_EQ((*doc)["cameras"][0]["cameraKey"], "browser:b");
  EXPECT_EQ((*doc)["cameras"][0]["connectionState"], "standby_disconnected");
}

TEST_F(DeviceProfiler, UnreadableFilesAreKeptAsideNotOverwritten) {
  Json missing = stored_record("native:a", "A");
  missing.erase("sampleCount");
  // Four ways to be unreadable: a record without sampleCount, which also rejects the good record
  // beside it, text after a complete document, no updatedAt, and no JSON at all.
  const std::vector<std::string> bodies = {
      dump_json(Json{{"schemaVersion", "camera_profiles_v1"},
                     {"updatedAt", 1},
                     {"cameras", Json::array({stored_record("native:ok", "Ok"), missing})}}),
      dump_json(Json{{"schemaVersion", "x"}, {"updatedAt", 1}, {"cameras", Json::array()}}) + " {}",
      "{\"schemaVersion\":\"x\",\"cameras\":[]}",
      "not json",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Clears the copy set aside in the previous round, so that finding exactly one below proves it
    // came from this body.
    std::filesystem::remove_all(data());
    testing::write_test_file(file(), body);
    // Replaces the hub of the previous round; hub() alone would return the old one with its
    // records.
    hub_ = make_hub();
    EXPECT_TRUE(hub().cameras().empty());
    auto aside = set_aside_files(file().parent_path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), body);
    // The file was moved, not copied. The merge below then writes a new one and must leave the
    // copy as it was.
    EXPECT_FALSE(std::filesystem::exists(file()));
    hub().merge_browser_cameras({browser("Page Cam")});
    EXPECT_EQ(read_text(aside[0]), body);
    EXPECT_TRUE(parse_json_strict(read_text(file())));
  }
}

TEST_F(DeviceProfiler, InstallIdentifier) {
  const std::filesystem::path id_file = data() / kInstallIdFileName;
  // The prefix of 5 characters plus 24 hex digits gives the 29 characters that a new identifier
  // has as well.
  const std::string valid = "inst_0123456789abcdef01234567";
  struct Case {
    std::string stored;
    bool kept;
  };
  // The second entry is longer than the last one, which is accepted, so its hyphen and not its
  // length gets it refused. Capitals and underscores are allowed, and surrounding whitespace does
  // not make a stored identifier invalid.
  const Case cases[] = {
      {"inst_abc", false},
      {"inst_0123-456789abcdef", false},
      {"  " + valid + "\n", true},
      {"inst_Old_Style_Id", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    testing::write_test_file(id_file, c.stored);
    const std::string id = settle_install_id(data());
    if (c.kept) {
      EXPECT_EQ(id, std::string(trim(c.stored)));
      // A kept identifier is returned trimmed, but the file is not rewritten and still has its
      // whitespace.
      EXPECT_EQ(read_text(id_file), c.stored);
    } else {
      EXPECT_EQ(id.size(), 29u);
      EXPECT_TRUE(id.starts_with("inst_"));
      // The new identifier must be on disk exactly as returned, or the next start would settle on
      // a different one.
      EXPECT_EQ(read_text(id_file), id);
      struct stat st {};
      ASSERT_EQ(::stat(id_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // An unusable data directory gives an identifier that is not stored.
  testing::write_test_file(dir_.path() / "plain-file", "x");
  // The path is a regular file, so nothing can be created beneath it. The caller still gets an
  // identifier of full length instead of an error.
  EXPECT_EQ(settle_install_id(dir_.path() / "plain-file").size(), 29u);
}

}  // namespace
}  // namespace sorvik::lab
