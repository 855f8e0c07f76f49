#include "device_profiler/device_profiler_hub.hpp"

#include <unistd.h>

#include "machine_telemetry/machine_probe.hpp"
#include "runtime_paths/runtime_paths.hpp"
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
}

std::vector<CameraProfileRecord> DeviceProfilerHub::cameras() const {
  std::lock_guard lock(mutex_);
  return cameras_;
}

void DeviceProfilerHub::record_live_cv_sample(bool, std::uint64_t, double, double, double, double,
                                              double) {
  // No camera profile is connected yet, so there is none to fold the sample into.
}

}  // namespace sorvik::lab
