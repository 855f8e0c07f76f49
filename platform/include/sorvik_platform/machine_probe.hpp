#pragma once
// What the engine learns about the machine it runs on: static facts probed
// once, and live readings (process load, free memory and disk, thermal
// pressure, battery, boot time). The macOS form runs the system's own
// commands (absolute paths, a few seconds each at most); the Linux form reads
// /proc and /sys and runs df. Both may block: never call them on a request
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/process.hpp"

namespace sorvik::platform {

// Raw static facts; cleaning and defaults belong to the caller.
struct StaticMachineFacts {
  std::string os_name;  // "macos" or "linux"
  std::string arch;     // "aarch64", "x86_64", …
  std::optional<std::string> os_version;
  std::optional<std::string> chip_brand;
  std::optional<std::string> model_identifier;
  std::optional<std::uint32_t> logical_cores;  // present only when non-zero
  std::optional<std::uint32_t> perf_cores;     // present only when non-zero
  std::optional<std::uint32_t> eff_cores;      // present only when non-zero
  std::optional<std::uint64_t> memory_bytes;
};

struct ProcessLoad {
  double cpu_pct = 0;  // percent of one core, 2 decimals, never negative
  double rss_mb = 0;   // MiB, 2 decimals, never negative
};

struct ThermalPressure {
  std::optional<std::uint32_t> speed_limit_pct;  // 0..100
  std::optional<std::uint32_t> thermal_level;    // 0 nominal, 1 serious, 2 and up critical
  bool operator==(const ThermalPressure&) const = default;
};

struct BatteryState {
  std::optional<std::uint32_t> pct;
  std::optional<bool> on_ac_power;
  bool operator==(const BatteryState&) const = default;
};

struct LiveMachineReadings {
  std::optional<ProcessLoad> process;    // absent: no reading
  std::optional<double> memory_free_gb;  // free plus reclaimable, GiB, 2 decimals
  std::optional<double> disk_free_gb;    // available on "/", GiB, 2 decimals
  ThermalPressure thermal;
  BatteryState battery;
  std::optional<std::uint64_t> system_uptime_sec;
};

class MachineProbe {
 public:
  virtual ~MachineProbe() = default;
  // Probed once and then remembered.
  virtual StaticMachineFacts static_facts() = 0;
  virtual LiveMachineReadings sample_live() = 0;
};

// Time limit of each probe command.
inline constexpr std::chrono::milliseconds kProbeCommandTimeout{3000};

// Runs a program (absolute path) through the runner with an empty standard
// input and the minimal environment; its standard output as valid UTF-8
// trimmed of white space, or nothing when it cannot start, fails, times out
// or prints only blanks. Standard error is dropped.
std::optional<std::string> run_command_stdout(
    CommandRunner& runner, const std::filesystem::path& program, std::vector<std::string> args,
    std::chrono::milliseconds timeout = kProbeCommandTimeout);

// ---- parsers of the macOS command outputs (pure) ----

// Digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_unsigned_u64(std::string_view text);
std::optional<std::uint32_t> parse_unsigned_u32(std::string_view text);

// `ps -p <pid> -o %cpu=,rss=`: decimal commas allowed.
std::optional<ProcessLoad> parse_ps_cpu_rss(std::string_view output);
// `vm_stat`: free, inactive, speculative and purgeable pages times the page size.
std::optional<double> parse_vm_stat_free_gb(std::string_view output);
// `df -Pk /`: the available KiB of the last data line.
std::optional<double> parse_df_available_gb(std::string_view output);
// `pmset -g therm`.
ThermalPressure parse_pmset_therm(std::string_view output);
// `pmset -g batt`.
BatteryState parse_pmset_batt(std::string_view output);
// `sysctl -n kern.boottime`: seconds since boot, given the current Unix time.
std::optional<std::uint64_t> parse_kern_boottime_uptime(std::string_view output,
                                                        std::uint64_t now_unix_sec);

// ---- the two forms ----

struct MacosProbePrograms {
  std::filesystem::path sw_vers = "/usr/bin/sw_vers";
  std::filesystem::path uname = "/usr/bin/uname";
  std::filesystem::path sysctl = "/usr/sbin/sysctl";
  std::filesystem::path ps = "/bin/ps";
  std::filesystem::path vm_stat = "/usr/bin/vm_stat";
  std::filesystem::path df = "/bin/df";
  std::filesystem::path pmset = "/usr/bin/pmset";
};

std::shared_ptr<MachineProbe> make_macos_machine_probe(std::shared_ptr<CommandRunner> runner,
                                                       MacosProbePrograms programs = {});

struct LinuxProbeRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path df = "/bin/df";
};

std::shared_ptr<MachineProbe> make_linux_machine_probe(std::shared_ptr<CommandRunner> runner,
                                                       LinuxProbeRoots roots = {});

// The form for the system this build runs on.
std::shared_ptr<MachineProbe> host_machine_probe();

}  // namespace sorvik::platform
