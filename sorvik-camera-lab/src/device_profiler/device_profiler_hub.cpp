#include "device_profiler/device_profiler_hub.hpp"

#include <unistd.h>

#include <algorithm>

#include "machine_telemetry/machine_probe.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"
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
