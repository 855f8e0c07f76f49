#include "device_profiler/device_profiler_hub.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "machine_telemetry/machine_probe.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

bool is_valid_install_id(std::string_view id) {
  if (id.size() < 13 || id.size() > 64 || !id.starts_with("inst_")) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

std::string fresh_install_id() {
  auto hex = runtime_paths::random_hex(12);
  return "inst_" + (hex ? *hex : std::string("ephemeral0000000000000000"));
}

constexpr std::size_t kMaxProfilesFileBytes = 16u << 20;
constexpr std::size_t kSlugMaxBytes = 48;

int tier_rank(std::string_view tier) {
  if (tier == "tier_s_vivozoze_pro") return 0;
  if (tier == "tier_a_desk_ready") return 1;
  if (tier == "tier_b_needs_light_or_distance") return 2;
  if (tier == "tier_f_fixed_focus_blurry") return 3;
  return 4;
}

// The stored records, each disconnected until something reports it again.
// A file that cannot be read is set aside, never overwritten.
std::map<std::string, CameraProfileRecord> load_profiles(const fs::path& path) {
  std::map<std::string, CameraProfileRecord> out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  auto text = read_file_bounded(path, kMaxProfilesFileBytes);
  Result<std::vector<CameraProfileRecord>> records = fail("unreadable");
  if (text) {
    if (auto doc = parse_json_strict(*text);
        doc && doc->is_object() && doc->contains("schemaVersion") && doc->contains("updatedAt")) {
      if (const Json* cameras = json_member(*doc, "cameras"); cameras && cameras->is_array()) {
        records = std::vector<CameraProfileRecord>{};
        for (const Json& item : *cameras) {
          auto record = decode_record<CameraProfileRecord>(item);
          if (!record) {
            records = fail(std::move(record.error()));
            break;
          }
          records->push_back(std::move(*record));
        }
      }
    }
  }
  if (!records) {
    (void)set_aside_file(path);
    return out;
  }
  for (CameraProfileRecord& record : *records) {
    record.currently_connected = false;
    record.connection_state = "standby_disconnected";
    std::string key = record.camera_key;
    out.insert_or_assign(std::move(key), std::move(record));
  }
  return out;
}

std::string runtime_mode() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && make_valid_utf8(exe.string()).find(".app/Contents/MacOS") != std::string::npos)
    return kRuntimeModeBundled;
  return kRuntimeModeDaemon;
}

}  // namespace

std::string settle_install_id(const fs::path& data_dir) {
  if (!ensure_dir_0700(data_dir)) return fresh_install_id();
  const fs::path file = data_dir / kInstallIdFileName;
  if (auto stored = read_file_bounded(file, 4096)) {
    std::string id(trim(*stored));
    if (is_valid_install_id(id)) return id;
  }
  auto hex = runtime_paths::random_hex(12);
  if (!hex) return fresh_install_id();
  std::string id = "inst_" + *hex;
  if (!write_secret_file_0600(file, id)) return fresh_install_id();
  return id;
}

DeviceProfilerHub::DeviceProfilerHub(const fs::path& data_dir, std::string_view build_version,
                                     const StaticHardwareInfo& host) {
  host_.install_id = settle_install_id(data_dir);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  host_.cpu_cores = online > 0 ? static_cast<std::uint32_t>(online) : 1;
  host_.app_version = sanitize_single_line(build_version, 96);
  host_.os_name = host.os_name;
  host_.os_version = host.os_version;
  host_.arch = host.arch;
  host_.cpu_model = host.chip_brand;
  host_.ram_gb = host.total_ram_gb;
  host_.runtime_mode = runtime_mode();
  (void)ensure_dir_0700(data_dir / "lab-sessions");
  profiles_path_ = data_dir / "lab-sessions" / kCameraProfilesFileName;
  inner_.cameras = load_profiles(profiles_path_);
  if (!inner_.cameras.empty()) inner_.active_camera_key = inner_.cameras.begin()->first;
}

std::vector<CameraProfileRecord> DeviceProfilerInner::sorted_cameras() const {
  std::vector<CameraProfileRecord> out;
  out.reserve(cameras.size());
  for (const auto& [key, record] : cameras) out.push_back(record);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const int ra = tier_rank(a.compatibility_tier), rb = tier_rank(b.compatibility_tier);
    if (ra != rb) return ra < rb;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.camera_key < b.camera_key;
  });
  return out;
}

std::vector<CameraProfileRecord> DeviceProfilerHub::cameras() const {
  std::lock_guard lock(mutex_);
  return inner_.sorted_cameras();
}

void DeviceProfilerHub::persist_locked(const DeviceProfilerInner& inner) const {
  OrderedJson doc = OrderedJson::object();
  doc["schemaVersion"] = "camera_profiles_v1";
  doc["updatedAt"] = now_unix_ms_or_zero();
  doc["cameras"] = inner.sorted_cameras();
  (void)ensure_dir_0700(profiles_path_.parent_path());
  (void)write_file_atomic(profiles_path_, dump_json_pretty(doc));
}

bool is_phone_camera_record(const CameraProfileRecord& record) {
  return record.transport_type == "lan_phone_wss" || record.transport_type == "phone_bridge" ||
         record.camera_key.starts_with("phone_bridge:");
}

std::size_t DeviceProfilerInner::count_connected_non_phone_cameras() const {
  if (!native_cameras.empty()) return native_cameras.size();
  std::size_t n = 0;
  for (const auto& [key, record] : cameras) {
    if (!record.currently_connected) continue;
    if (native_probe_available ? key.starts_with("browser:") : !is_phone_camera_record(record)) ++n;
  }
  return n;
}

namespace {

bool is_browser_record(const CameraProfileRecord& record) {
  return record.camera_key.starts_with("browser:");
}

double fps_one_decimal(double fps) {
  return std::isfinite(fps) && fps > 0 ? round_half_away(fps, 1) : 0;
}

}  // namespace

std::vector<CameraProfileRecord> DeviceProfilerHub::refresh_native_cameras_with_probe(
    const std::optional<std::vector<sorvik_apple_vision::NativeCameraHardwareInfo>>& listing) {
  const std::uint64_t now = now_unix_ms_or_zero();
  std::lock_guard lock(mutex_);
  DeviceProfilerInner& inner = inner_;
  inner.native_cameras.clear();
  if (!listing) {
    inner.native_probe_available = false;
    bool changed = false;
    for (auto& [key, record] : inner.cameras) {
      if (is_phone_camera_record(record) || is_browser_record(record)) continue;
      if (record.currently_connected || record.connection_state != "probe_unavailable") {
        record.currently_connected = false;
        record.connection_state = "probe_unavailable";
        changed = true;
      }
    }
    std::error_code ec;
    if (changed || !fs::is_regular_file(profiles_path_, ec)) persist_locked(inner);
    return inner.sorted_cameras();
  }
  for (auto& [key, record] : inner.cameras) {
    if (is_phone_camera_record(record) || is_browser_record(record)) continue;
    record.currently_connected = false;
    record.connection_state = "standby_disconnected";
  }
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const auto& cam = (*listing)[i];
    if (!cam.is_connected) continue;
    std::string name = sanitize_single_line(cam.localized_name, 120);
    if (name.empty()) name = "Native Camera";
    const std::string key = "native:" + device_profiler::slugify(name);
    const std::string focus = cam.supports_continuous_auto_focus ? "continuous_autofocus"
                              : cam.supports_auto_focus          ? "autofocus"
                                                                 : "fixed_focus";
    std::string position =
        cam.position == "front" || cam.position == "back" ? cam.position : "unspecified";
    const std::string manufacturer = sanitize_single_line(cam.manufacturer, 80);
    auto it = inner.cameras.find(key);
    if (it == inner.cameras.end()) {
      CameraProfileRecord r;
      r.camera_key = key;
      r.transport_type = "external_unknown";
      r.compatibility_tier = "untested";
      r.verdict_reason = "Discovered via native hardware probe; optical benchmark not yet run.";
      r.coaching_en = "Run a quick Leafmark sheet check to verify focus sharpness and anchor lock.";
      r.coaching_vi =
          "Chạy kiểm tra nhanh trang Leafmark để đo độ nét quang học và khả năng khóa thẻ.";
      it = inner.cameras.emplace(key, std::move(r)).first;
    }
    CameraProfileRecord& r = it->second;
    r.camera_name = name;
    if (!manufacturer.empty()) r.manufacturer = manufacturer;
    if (position != "unspecified" || r.position.empty()) r.position = position;
    r.focus_capability = focus;
    r.supports_continuous_af = cam.supports_continuous_auto_focus;
    r.has_torch = r.has_torch || cam.has_torch;
    r.max_width = std::max(r.max_width, cam.max_width);
    r.max_height = std::max(r.max_height, cam.max_height);
    r.max_fps = std::max(r.max_fps, fps_one_decimal(cam.max_fps));
    if (r.sample_count == 0)
      r.touch_precision_mode = device_profiler::default_touch_precision_mode(
          r.has_lidar, r.transport_type, cam.supports_continuous_auto_focus);
    r.currently_connected = true;
    r.connection_state = "connected";
    r.updated_at = now;
    if (!inner.active_camera_key || !inner.cameras.contains(*inner.active_camera_key) ||
        !inner.cameras.at(*inner.active_camera_key).currently_connected)
      inner.active_camera_key = key;
    std::string id(trim(cam.unique_id));
    if (id.empty()) id = key + "#" + std::to_string(i);
    if (std::ranges::none_of(inner.native_cameras,
                             [&](const auto& n) { return n.instance_id == id; }))
      inner.native_cameras.push_back(NativeCameraInstance{id, key, r.camera_name, r.transport_type,
                                                          r.supports_continuous_af, r.has_lidar});
  }
  if (inner.active_camera_key && !inner.cameras.contains(*inner.active_camera_key))
    inner.active_camera_key.reset();
  inner.native_probe_available = true;
  persist_locked(inner);
  return inner.sorted_cameras();
}

void DeviceProfilerHub::set_phone_bridge_presence(bool connected,
                                                  std::optional<std::string_view> raw_label) {
  std::optional<std::string> label;
  if (raw_label) {
    std::string cleaned = sanitize_single_line(*raw_label, 100);
    if (!cleaned.empty()) label = std::move(cleaned);
  }
  const std::uint64_t now = now_unix_ms_or_zero();
  std::lock_guard lock(mutex_);
  DeviceProfilerInner& inner = inner_;
  bool changed = false;
  const auto mark_gone = [&](CameraProfileRecord& r) {
    if (r.currently_connected || r.connection_state != "phone_bridge_disconnected") {
      r.currently_connected = false;
      r.connection_state = "phone_bridge_disconnected";
      changed = true;
    }
  };
  std::vector<CameraProfileRecord*> phones;
  for (auto& [key, record] : inner.cameras)
    if (is_phone_camera_record(record)) phones.push_back(&record);
  if (!connected) {
    for (CameraProfileRecord* r : phones) mark_gone(*r);
    if (changed) persist_locked(inner);
    return;
  }
  CameraProfileRecord* target = nullptr;
  if (label) {
    const std::string slug_suffix = ":" + device_profiler::slugify(*label);
    for (CameraProfileRecord* r : phones)
      if (iequals_ascii(r->camera_name, *label) || r->camera_key.ends_with(slug_suffix)) {
        target = r;
        break;
      }
  }
  if (!target)
    for (CameraProfileRecord* r : phones)
      if (!target || r->updated_at >= target->updated_at) target = r;
  if (!target) {
    CameraProfileRecord r;
    r.camera_key = "phone_bridge:iphone";
    r.camera_name = label.value_or("iPhone Side-Cam Bridge");
    const std::string lower = to_ascii_lower(r.camera_name);
    r.manufacturer =
        lower.find("iphone") != std::string::npos || lower.find("ipad") != std::string::npos ||
                lower.find("apple") != std::string::npos || lower.find("ios") != std::string::npos
            ? "Apple"
            : "Mobile";
    r.transport_type = "phone_bridge";
    r.position = "back";
    r.focus_capability = "continuous_autofocus";
    r.supports_continuous_af = true;
    r.touch_precision_mode = "dual_cam_or_af_optical";
    r.compatibility_tier = "untested";
    r.verdict_reason = "Paired over local LAN Phone Bridge; awaiting live optical benchmark.";
    r.coaching_en = "Aim the phone camera cleanly at the Leafmark sheet to verify 3D/AF lock.";
    r.coaching_vi = "Hướng camera điện thoại thẳng vào trang Leafmark để kiểm tra độ khóa 3D/AF.";
    r.updated_at = now;
    r.currently_connected = true;
    r.connection_state = "phone_bridge_active";
    inner.cameras.emplace(r.camera_key, r);
    persist_locked(inner);
    return;
  }
  for (CameraProfileRecord* r : phones) {
    if (r != target) {
      mark_gone(*r);
      continue;
    }
    if (!r->currently_connected || r->connection_state != "phone_bridge_active") {
      r->currently_connected = true;
      r->connection_state = "phone_bridge_active";
      r->updated_at = now;
      changed = true;
    }
    if (label && *label != r->camera_name) {
      r->camera_name = *label;
      r->updated_at = now;
      changed = true;
    }
  }
  if (changed) persist_locked(inner);
}

Json DeviceProfilerHub::live_camera_presence_summary(bool phone_connected,
                                                     std::optional<std::string_view> raw_label,
                                                     bool side_cam_live,
                                                     std::string_view raw_source) {
  std::vector<CameraProfileRecord> records;
  std::vector<NativeCameraInstance> natives;
  bool probe_available = false;
  {
    std::lock_guard lock(mutex_);
    records = inner_.sorted_cameras();
    natives = inner_.native_cameras;
    probe_available = inner_.native_probe_available;
  }
  std::optional<std::string> label;
  if (raw_label) {
    std::string cleaned = sanitize_single_line(*raw_label, 100);
    if (!cleaned.empty()) label = std::move(cleaned);
  }
  const std::string source = sanitize_single_line(raw_source, 80);

  Json cameras = Json::array();
  Json names = Json::array();
  const auto add = [&](const std::string& key, const std::string& name, const std::string& state,
                       bool lidar, std::optional<std::string> instance, bool af,
                       const std::string& transport) {
    Json c = {{"cameraKey", key},  {"cameraName", name},         {"connectionState", state},
              {"hasLidar", lidar}, {"supportsContinuousAf", af}, {"transportType", transport}};
    if (instance) c["instanceId"] = *instance;
    cameras.push_back(std::move(c));
    names.push_back(name);
  };
  if (!natives.empty()) {
    std::map<std::string, std::size_t> total, seen;
    for (const auto& n : natives) ++total[n.camera_name];
    for (const auto& n : natives) {
      std::string name = n.camera_name;
      if (total[name] > 1) name += " (#" + std::to_string(++seen[n.camera_name]) + ")";
      add(n.camera_key, name, "connected", n.has_lidar, n.instance_id, n.supports_continuous_af,
          n.transport_type);
    }
  } else {
    for (const auto& r : records) {
      if (is_phone_camera_record(r) || !r.currently_connected) continue;
      if (probe_available && !r.camera_key.starts_with("browser:")) continue;
      add(r.camera_key, r.camera_name, r.connection_state, r.has_lidar, std::nullopt,
          r.supports_continuous_af, r.transport_type);
    }
  }
  if (phone_connected) {
    const CameraProfileRecord* phone = nullptr;
    for (const auto& r : records)
      if (is_phone_camera_record(r) && r.currently_connected) {
        phone = &r;
        break;
      }
    if (!phone)
      for (const auto& r : records)
        if (is_phone_camera_record(r)) {
          phone = &r;
          break;
        }
    if (phone)
      add(phone->camera_key, label.value_or(phone->camera_name), "phone_bridge_active",
          phone->has_lidar, std::nullopt, phone->supports_continuous_af, phone->transport_type);
    else
      add("phone_bridge:iphone", label.value_or("iPhone Side-Cam Bridge"), "phone_bridge_active",
          false, std::nullopt, true, "phone_bridge");
  }
  const std::size_t n = cameras.size();
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : " + ") + name.get<std::string>();
  const bool streaming = n > 1 && side_cam_live;
  std::string code, head_en, head_vi, detail_en, detail_vi;
  if (n == 0) {
    code = "no_camera_detected";
    head_en = "No camera currently connected (OFF or unplugged)";
    head_vi = "Không phát hiện camera đang kết nối (Đã tắt / Chưa cắm)";
    detail_en = "Plug in a USB webcam, check camera permissions, or scan QR with iPhone to start.";
    detail_vi = "Hãy cắm Webcam USB, mở nắp che ống kính, hoặc quét QR kết nối iPhone để bắt đầu.";
  } else if (streaming) {
    code = "dual_camera_active_3d";
    head_en = "Dual-Camera 3D ACTIVE (" + joined + ")";
    head_vi = "2-Cam 3D ĐANG BẬT (" + joined + ")";
    detail_en =
        "Overhead Cam 1 is locking the sheet while Side Cam 2 measures live 0 mm touch height.";
    detail_vi =
        "Cam 1 trên cao đang khóa trang giấy và Cam 2 góc nghiêng đang đo độ cao chạm 0 mm "
        "trực tiếp.";
  } else if (n == 1) {
    code = "single_camera_detected";
    head_en = "1 Camera Connected (" + joined + ") · Camera 2: OFF";
    head_vi = "Đang kết nối 1 Camera (" + joined + ") · Camera 2: ĐÃ TẮT";
    detail_en =
        "Camera 2 is currently OFF or not connected. Study with 1 camera now or add a 2nd USB "
        "webcam / iPhone via QR.";
    detail_vi =
        "Camera 2 hiện đang TẮT hoặc chưa gắn. Bạn có thể học bằng 1 camera ngay hoặc gắn thêm "
        "Webcam USB thứ 2 / iPhone qua QR.";
  } else {
    code = "dual_camera_detected_cam2_off";
    head_en = std::to_string(n) + " Cameras Detected (" + joined + ") · Cam 2 3D is OFF";
    head_vi = "Đã phát hiện " + std::to_string(n) + " Camera (" + joined + ") · Cam 2 3D đang TẮT";
    detail_en =
        "Multiple cameras are connected and ready. Click Enable 2-Cam 3D for 0 mm touch sensing "
        "or open the illustrated guide.";
    detail_vi =
        "Máy đang có từ 2 camera sẵn sàng. Bấm Bật 2-Cam 3D để đo chạm sát giấy 0 mm hoặc mở "
        "Hướng dẫn có hình minh họa.";
  }
  Json out = Json::object();
  out["connectedCameraNames"] = std::move(names);
  out["connectedCameras"] = std::move(cameras);
  out["connectedCount"] = n;
  out["detailEn"] = detail_en;
  out["detailVi"] = detail_vi;
  out["dualCameraDetected"] = n > 1;
  out["headlineEn"] = head_en;
  out["headlineVi"] = head_vi;
  out["historicalProfileCount"] = records.size();
  out["nativeProbeAvailable"] = probe_available;
  out["ok"] = true;
  out["phoneConnected"] = phone_connected;
  out["sideCamSource"] = streaming ? source : std::string();
  out["sideCamStreaming"] = streaming;
  out["stateCode"] = code;
  return out;
}

void DeviceProfilerHub::record_live_cv_sample(bool, std::uint64_t, double, double, double, double,
                                              double) {
  // No camera profile is connected yet, so there is none to fold the sample into.
}

namespace device_profiler {

std::string slugify(std::string_view text) {
  std::string out;
  bool after_kept = false;
  for (char c : to_ascii_lower(trim_unicode(text))) {
    if (out.size() >= kSlugMaxBytes) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      after_kept = true;
    } else if (after_kept) {
      // A multi-byte character is one separator: its later bytes follow a "_".
      out.push_back('_');
      after_kept = false;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "camera" : out;
}

std::string default_touch_precision_mode(bool has_lidar, std::string_view transport_type,
                                         bool has_autofocus) {
  if (has_lidar) return "lidar_3d_depth";
  if (transport_type == "lan_phone_wss" || transport_type == "continuity_iphone")
    return "dual_cam_or_af_optical";
  return has_autofocus ? "1-cam-af" : "1-cam";
}

}  // namespace device_profiler

}  // namespace sorvik::lab
