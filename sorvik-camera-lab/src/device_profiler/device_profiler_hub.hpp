#pragma once
// The device profiler: the host profile probed once at start-up with the
// install identifier, and the camera profile records (none until the camera
// merging of the profiler's own routes arrives).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct StaticHardwareInfo;

struct HostDeviceProfile {
  std::string install_id;
  std::string app_version;
  std::string os_name;
  std::string os_version;
  std::string arch;
  std::string cpu_model;
  std::uint32_t cpu_cores = 1;
  double ram_gb = 0;
  std::string runtime_mode;

  static constexpr auto json_fields() {
    using H = HostDeviceProfile;
    return std::tuple{json_field("installId", &H::install_id),
                      json_field("appVersion", &H::app_version),
                      json_field("osName", &H::os_name),
                      json_field("osVersion", &H::os_version),
                      json_field("arch", &H::arch),
                      json_field("cpuModel", &H::cpu_model),
                      json_field("cpuCores", &H::cpu_cores),
                      json_field("ramGb", &H::ram_gb),
                      json_field("runtimeMode", &H::runtime_mode)};
  }
};

// One profiled camera; the fields that callers outside the profiler read.
struct CameraProfileRecord {
  std::string camera_key;
  std::string camera_name;

  static constexpr auto json_fields() {
    using C = CameraProfileRecord;
    return std::tuple{json_field("cameraKey", &C::camera_key),
                      json_field("cameraName", &C::camera_name)};
  }
};

inline constexpr const char* kInstallIdFileName = "device_install_id";
inline constexpr const char* kRuntimeModeBundled = "desktop_app_standalone";
inline constexpr const char* kRuntimeModeDaemon = "local_engine_daemon";

class DeviceProfilerHub {
 public:
  // Settles the install identifier (stored 0600 at the top of the data
  // directory) and fills the host profile from the start-up machine probe.
  DeviceProfilerHub(const std::filesystem::path& data_dir, std::string_view build_version,
                    const StaticHardwareInfo& host);

  HostDeviceProfile host_device() const { return host_; }
  std::vector<CameraProfileRecord> cameras() const;

  // Folds one live frame analysis into the profile of the camera in use.
  // No profile is connected until the profiler's camera merging exists, so
  // for now there is no camera in use and nothing is recorded. An fps that
  // is not a positive number (0 when the caller does not know it) leaves the
  // frame-rate average alone.
  void record_live_cv_sample(bool anchor_locked, std::uint64_t anchors_visible, double fps,
                             double cv_ms, double sharpness, double contrast, double reproj_err_mm);

 private:
  HostDeviceProfile host_;
  mutable std::mutex mutex_;
  std::vector<CameraProfileRecord> cameras_;
};

// The stored identifier when valid, else a new one (stored when possible).
std::string settle_install_id(const std::filesystem::path& data_dir);

}  // namespace sorvik::lab
