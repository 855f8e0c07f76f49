#pragma once
// The machine-health hub: the static facts of the start-up probe, a window of
// local CV analysis durations with a baseline that only falls, a study-tick
// counter, and live snapshots with a thermal verdict.
//
// sample_snapshot never runs a probe command on the calling thread: a
// snapshot younger than 2 s is reused, and an older one is returned while one
// background refresh takes a new sample for the next caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "machine_telemetry/machine_probe.hpp"
#include "server/http_types.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::platform {
struct LiveMachineReadings;
}

namespace sorvik::lab {

struct AppState;

inline constexpr std::size_t kCvWindowSize = 64;
inline constexpr double kCvDurationCapMs = 60'000;
inline constexpr std::chrono::seconds kSnapshotReuse{2};

struct ThermalVerdict {
  std::string thermal_state;
  bool overheating_detected = false;
  std::optional<std::uint32_t> cpu_speed_limit_pct;
  std::optional<std::uint32_t> thermal_level;
  double process_cpu_pct = 0;
  double process_rss_mb = 0;
  double cv_baseline_ms = 0;
  double cv_p95_ms = 0;
  std::uint32_t recommended_cv_fps = 30;
  std::string explanation_en;
  std::string explanation_vi;
};

struct ThermalInputs {
  double cpu_pct = 0;  // cleaned
  double rss_mb = 0;   // cleaned
  double cv_baseline_ms = 0;
  double cv_p95_ms = 0;
  std::optional<std::uint32_t> speed_limit_pct;
  std::optional<std::uint32_t> thermal_level;
  bool has_active_cooling_fan = true;
  std::uint64_t uptime_sec = 0;
  std::string marketing_name;
};

// First of critical, hot, warm, cool whose rule holds, with its texts.
ThermalVerdict evaluate_thermal_verdict(const ThermalInputs& in);

// The reasons quoted in the warm, hot and critical explanations (English, Vietnamese).
std::pair<std::string, std::string> describe_thermal_triggers(
    bool has_active_cooling_fan, std::optional<std::uint32_t> speed_limit_pct,
    std::optional<std::uint32_t> thermal_level, bool latency_spike, bool sustained_fanless,
    double cpu_pct, double cv_baseline_ms, double cv_p95_ms);

// Ascending in IEEE 754 total order.
void sort_f64_slice(std::span<double> values);

// "1h 02m 05s".
std::string format_app_uptime(std::uint64_t seconds);

struct LiveMachineSnapshot {
  bool ok = true;
  std::uint64_t sampled_at_ms = 0;  // 0: no measured sample yet
  bool native_pure_backend = true;
  std::string os_name;
  std::string os_version;
  std::string arch;
  std::string chip_brand;
  std::uint32_t logical_cores = 1;
  std::optional<std::uint32_t> perf_cores;
  std::optional<std::uint32_t> eff_cores;
  double total_ram_gb = 0;
  std::optional<double> memory_free_gb;
  std::optional<double> disk_free_gb;
  std::optional<std::uint32_t> battery_pct;
  std::optional<bool> on_ac_power;
  std::uint64_t app_uptime_sec = 0;
  std::optional<std::uint64_t> system_uptime_sec;
  std::uint64_t active_study_sec = 0;
  std::string formatted_app_uptime;
  AppleMacPhysicalSpec physical_spec;
  ThermalVerdict thermal;
};

// Keys in ascending order at every level; absent values as null.
Json snapshot_json(const LiveMachineSnapshot& snapshot);

class MachineTelemetryHub {
 public:
  // refresh_now: take the first live sample in the background straight away.
  MachineTelemetryHub(StaticHardwareInfo info, std::shared_ptr<platform::MachineProbe> probe,
                      std::shared_ptr<const Clock> clock = system_clock(),
                      bool refresh_now = false);
  ~MachineTelemetryHub();
  MachineTelemetryHub(const MachineTelemetryHub&) = delete;
  MachineTelemetryHub& operator=(const MachineTelemetryHub&) = delete;

  const StaticHardwareInfo& static_info() const { return info_; }

  // Never blocks on a command (see above). Before the first sample has
  // finished, the measured values are null and sampledAtMs is 0.
  LiveMachineSnapshot sample_snapshot();
  // Samples on the calling thread and stores the result: blocking-pool callers only.
  LiveMachineSnapshot sample_snapshot_fresh();
  // Waits until no background refresh is pending or running.
  bool wait_for_refresh(std::chrono::milliseconds timeout);

  void record_cv_frame_ms(std::uint64_t elapsed_ms);
  void record_active_study_tick();

 private:
  struct CvStats {
    double baseline_ms = 0;
    double p95_ms = 0;
  };
  CvStats cv_stats_locked() const;
  std::uint64_t uptime_sec() const;
  LiveMachineSnapshot assemble(std::uint64_t sampled_at_ms,
                               const platform::LiveMachineReadings& readings, CvStats cv,
                               std::uint64_t uptime) const;
  void with_live_fields_locked(LiveMachineSnapshot& snapshot) const;
  void request_refresh_locked();
  void refresh_loop();

  const StaticHardwareInfo info_;
  const std::shared_ptr<platform::MachineProbe> probe_;
  const std::shared_ptr<const Clock> clock_;
  const SteadyTime started_;

  mutable std::mutex mutex_;
  std::deque<double> cv_window_;
  std::optional<double> cv_baseline_;
  std::uint64_t study_ticks_ = 0;
  std::optional<std::pair<SteadyTime, LiveMachineSnapshot>> cached_;

  std::condition_variable refresh_cv_;
  bool refresh_pending_ = false;
  bool refreshing_ = false;
  bool stopping_ = false;
  std::thread refresher_;
};

// GET "/api/sorvik/desktop/machine-telemetry".
HttpResponse api_desktop_machine_telemetry(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
