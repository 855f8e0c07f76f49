/*
 * Judges how hot and busy the machine is and how fast local CV tracking should run as a result.
 * Recorded frame durations feed a bounded window and a baseline; a snapshot combines these with
 * probe readings and fixed hardware facts, and the thermal rules turn them into a verdict. One
 * background thread does the slow probing for sample_snapshot, which hands out the cached result
 * to the HTTP handler. The window, tick counter, cache and refresh flags share one mutex, and
 * methods ending in _locked expect the caller to hold it.
 */
#include "machine_telemetry/machine_telemetry_hub.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

#include "server/app_state.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/machine_probe.hpp"

namespace sorvik::lab {
namespace {

// NaN, infinities, zero and negative values all become 0, so the thermal comparisons and the JSON
// only see finite, non-negative numbers.
double cleaned(double value) {
  return std::isfinite(value) && value > 0 ? round_half_away(value, 2) : 0.0;
}

// Needs at least one value, since n / 2 - 1 would wrap around for an empty vector; both callers
// make sure of that. It sorts its own copy, and an even count averages the middle pair: 10, 20,
// 30, 40 gives 25.
double median_of(std::vector<double> values) {
  sort_f64_slice(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

void sort_f64_slice(std::span<double> values) {
  // std::sort needs a strict weak ordering, which a plain less-than doesn't provide once a NaN is
  // present. The total order does, and it also places -0.0 before +0.0.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
}

// Hours are neither padded nor wrapped into days, so 90061 seconds reads "25h 01m 01s".
std::string format_app_uptime(std::uint64_t seconds) {
  const std::uint64_t minutes = seconds / 60 % 60;
  const std::uint64_t secs = seconds % 60;
  auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::to_string(seconds / 3600) + "h " + two(minutes) + "m " + two(secs) + "s";
}

// Each reason is added to both lists together, so the two languages quote the same causes in the
// same order.
std::pair<std::string, std::string> describe_thermal_triggers(
    bool has_active_cooling_fan, std::optional<std::uint32_t> speed_limit_pct,
    std::optional<std::uint32_t> thermal_level, bool latency_spike, bool sustained_fanless,
    double cpu_pct, double cv_baseline_ms, double cv_p95_ms) {
  std::vector<std::string> en;
  std::vector<std::string> vi;
  // For whole numbers, 94 and below is the same range as the "under 95" test of the warm verdict.
  // The two limits have to move together, or a verdict could omit its own cause.
  if (speed_limit_pct && *speed_limit_pct <= 94) {
    en.push_back("CPU speed limit " + std::to_string(*speed_limit_pct) + "%");
    vi.push_back("giới hạn xung CPU " + std::to_string(*speed_limit_pct) + "%");
  }
  if (thermal_level && *thermal_level != 0) {
    en.push_back("thermal level " + std::to_string(*thermal_level));
    vi.push_back("mức cảnh báo nhiệt " + std::to_string(*thermal_level));
  }
  if (latency_spike && cv_baseline_ms > 1) {
    const std::string p95 = format_fixed(cv_p95_ms, 1);
    const std::string base = format_fixed(cv_baseline_ms, 1);
    en.push_back("CV p95 " + p95 + " ms vs baseline " + base + " ms");
    vi.push_back("độ trễ CV p95 " + p95 + " ms so với mức nền " + base + " ms");
  }
  if (sustained_fanless && !has_active_cooling_fan) {
    en.push_back("fanless chassis under sustained load");
    vi.push_back("thân máy không quạt chạy liên tục");
  }
  // With no other reason, as when CPU load alone made the state warm, the CPU figure is quoted so
  // that the brackets in the explanation are never empty.
  if (en.empty()) {
    const std::string cpu = format_fixed(cpu_pct, 1);
    en.push_back(cpu + "% process CPU");
    vi.push_back(cpu + "% CPU tiến trình");
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
  };
  return {join(en), join(vi)};
}

ThermalVerdict evaluate_thermal_verdict(const ThermalInputs& in) {
  const double cpu = in.cpu_pct;
  const double base = in.cv_baseline_ms;
  const double p95 = in.cv_p95_ms;
  const bool fanless = !in.has_active_cooling_fan;
  // The baseline must exceed 1 ms, or ordinary jitter on tiny durations would count as a spike.
  // With a baseline of 20 ms and 250% CPU, a p95 of 45 ms is critical on a fanless machine (above
  // 44) but only hot on one with a fan (above 36).
  const bool spike_critical = fanless && cpu >= 240 && base > 1 && p95 > 2.2 * base;
  const bool spike_hot = base > 1 && p95 > 1.8 * base && cpu >= 220;
  // Uses the app's uptime, not the length of the load: 20 minutes since start plus at least 90%
  // CPU in this sample.
  const bool sustained = fanless && in.uptime_sec >= 1200 && cpu >= 90;
  const auto& limit = in.speed_limit_pct;
  const auto& level = in.thermal_level;

  ThermalVerdict v;
  v.cpu_speed_limit_pct = limit;
  v.thermal_level = level;
  v.process_cpu_pct = in.cpu_pct;
  v.process_rss_mb = in.rss_mb;
  v.cv_baseline_ms = base;
  v.cv_p95_ms = p95;

  std::string name(trim(in.marketing_name));
  if (name.empty()) name = "This workstation";
  auto triggers = [&](bool latency, bool sustained_flag) {
    return describe_thermal_triggers(in.has_active_cooling_fan, limit, level, latency,
                                     sustained_flag, cpu, base, p95);
  };

  // The rules run from worst to mildest, and the first match wins. By speed limit alone, under 66
  // is critical, 66 to 84 hot, 85 to 94 warm, and 95 or more has no effect. An absent limit or
  // level never triggers a rule.
  if ((limit && *limit < 66) || (level && *level > 1) || spike_critical) {
    auto [en, vi] = triggers(spike_critical, false);
    v.thermal_state = "critical_overheating";
    // The frame rate is also written out in both explanation texts, so change all three together,
    // here and in the other branches.
    v.recommended_cv_fps = 10;
    v.overheating_detected = true;
    v.explanation_en = "Critical overheating detected on " + name + " (" + en +
                       "). Throttling local CV tracking to 10 FPS to cool down the system.";
    v.explanation_vi = "Phát hiện quá nhiệt nghiêm trọng trên " + name + " (" + vi +
                       "). Đang hạ tốc độ CV cục bộ xuống 10 FPS để làm mát hệ thống.";
  } else if ((limit && *limit < 85) || (level && *level == 1) || spike_hot) {
    auto [en, vi] = triggers(spike_hot, false);
    v.thermal_state = "hot_serious_throttling";
    v.recommended_cv_fps = 15;
    v.overheating_detected = true;
    v.explanation_en = "Thermal throttling detected on " + name + " (" + en +
                       "). Stepping local CV tracking down to 15 FPS to maintain stability.";
    v.explanation_vi = "Phát hiện giảm xung do nhiệt trên " + name + " (" + vi +
                       "). Đang giảm tốc độ CV cục bộ xuống 15 FPS để giữ độ ổn định.";
  } else if ((limit && *limit < 95) || cpu >= 140 || sustained) {
    // Latency is passed as false because it isn't a cause of this state. overheating_detected
    // stays false for warm and cool.
    auto [en, vi] = triggers(false, sustained);
    v.thermal_state = "warm_fair";
    v.recommended_cv_fps = 20;
    v.explanation_en = name + " is running warm (" + en +
                       "). Adjusting local CV tracking to 20 FPS to prevent thermal buildup.";
    v.explanation_vi = name + " đang ấm lên (" + vi +
                       "). Đang điều chỉnh CV cục bộ về 20 FPS để tránh tích tụ nhiệt.";
  } else {
    const std::string cpu_text = format_fixed(cpu, 1);
    v.thermal_state = "cool_nominal";
    v.recommended_cv_fps = 30;
    v.explanation_en = name + " is cool and operating normally (" + cpu_text +
                       "% process CPU). Running local CV tracking at full 30 FPS.";
    v.explanation_vi = name + " đang mát mẻ và hoạt động ổn định (" + cpu_text +
                       "% CPU tiến trình). Đang chạy CV cục bộ ở mức tối đa 30 FPS.";
  }
  return v;
}

Json snapshot_json(const LiveMachineSnapshot& s) {
  const ThermalVerdict& t = s.thermal;
  Json thermal = {{"thermalState", t.thermal_state},
                  {"overheatingDetected", t.overheating_detected},
                  {"cpuSpeedLimitPct", or_null(t.cpu_speed_limit_pct)},
                  {"thermalLevel", or_null(t.thermal_level)},
                  {"processCpuPct", t.process_cpu_pct},
                  {"processRssMb", t.process_rss_mb},
                  {"cvBaselineMs", t.cv_baseline_ms},
                  {"cvP95Ms", t.cv_p95_ms},
                  {"recommendedCvFps", t.recommended_cv_fps},
                  {"explanationEn", t.explanation_en},
                  {"explanationVi", t.explanation_vi}};
  return Json{{"ok", s.ok},
              {"sampledAtMs", s.sampled_at_ms},
              {"nativePureBackend", s.native_pure_backend},
              {"osName", s.os_name},
              {"osVersion", s.os_version},
              {"arch", s.arch},
              {"chipBrand", s.chip_brand},
              {"logicalCores", s.logical_cores},
              {"perfCores", or_null(s.perf_cores)},
              {"effCores", or_null(s.eff_cores)},
              {"totalRamGb", s.total_ram_gb},
              {"memoryFreeGb", or_null(s.memory_free_gb)},
              {"diskFreeGb", or_null(s.disk_free_gb)},
              {"batteryPct", or_null(s.battery_pct)},
              {"onAcPower", or_null(s.on_ac_power)},
              {"appUptimeSec", s.app_uptime_sec},
              {"systemUptimeSec", or_null(s.system_uptime_sec)},
              {"activeStudySec", s.active_study_sec},
              {"formattedAppUptime", s.formatted_app_uptime},
              {"physicalSpec", physical_spec_json(s.physical_spec)},
              {"thermal", std::move(thermal)}};
}

MachineTelemetryHub::MachineTelemetryHub(StaticHardwareInfo info,
                                         std::shared_ptr<platform::MachineProbe> probe,
                                         std::shared_ptr<const Clock> clock, bool refresh_now)
    : info_(std::move(info)),
      probe_(std::move(probe)),
      clock_(std::move(clock)),
      started_(clock_->steady()) {
  // Set before the thread exists, so no lock is needed. The thread starts in the body, once every
  // member it uses has been constructed.
  refresh_pending_ = refresh_now;
  refresher_ = std::thread([this] { refresh_loop(); });
}

MachineTelemetryHub::~MachineTelemetryHub() {
  {
    // Changing the flag under the mutex keeps the refresher from missing the wake-up between
    // testing its condition and going to sleep. The lock must be released before the join, because
    // the loop needs it to finish. A sample already in progress is waited for.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  refresh_cv_.notify_all();
  refresher_.join();
}

std::uint64_t MachineTelemetryHub::uptime_sec() const {
  const auto elapsed = clock_->steady() - started_;
  // Reads only const members, so it works with or without the mutex. Part seconds are dropped, and
  // a clock that hasn't advanced gives 0.
  return elapsed.count() <= 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void MachineTelemetryHub::record_cv_frame_ms(std::uint64_t elapsed_ms) {
  std::lock_guard lock(mutex_);
  if (cv_window_.size() >= kCvWindowSize) cv_window_.pop_front();
  cv_window_.push_back(std::min(static_cast<double>(elapsed_ms), kCvDurationCapMs));
  // The baseline is the lowest positive window median so far, and it stays when the frames behind
  // it leave the window. Durations 30, 50, 20, 10 give medians 30, 40, 30, 25, so the baseline
  // goes from 30 to 25.
  const double median = median_of({cv_window_.begin(), cv_window_.end()});
  if (median > 0)
    cv_baseline_ = !cv_baseline_ || *cv_baseline_ <= 0 ? median : std::min(*cv_baseline_, median);
}

void MachineTelemetryHub::record_active_study_tick() {
  std::lock_guard lock(mutex_);
  // Stops at the maximum instead of wrapping to 0. Snapshots report the count directly as seconds,
  // so it relies on one call per second.
  if (study_ticks_ != std::numeric_limits<std::uint64_t>::max()) ++study_ticks_;
}

MachineTelemetryHub::CvStats MachineTelemetryHub::cv_stats_locked() const {
  CvStats stats;
  if (cv_window_.empty()) return stats;
  std::vector<double> sorted(cv_window_.begin(), cv_window_.end());
  sort_f64_slice(sorted);
  const auto n = static_cast<std::int64_t>(sorted.size());
  // Nearest-rank 95th percentile, kept within the window: 64 entries give ceil(60.8) - 1 = 60, and
  // a single entry gives 0.
  const auto index = std::min<std::int64_t>(
      std::max<std::int64_t>(
          static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * 0.95)) - 1, 0),
      n - 1);
  stats.p95_ms = cleaned(sorted[static_cast<std::size_t>(index)]);
  // No baseline exists while every median has been 0, so the current median stands in.
  stats.baseline_ms = cleaned(cv_baseline_ ? *cv_baseline_ : median_of(sorted));
  return stats;
}

// Uses only its arguments and the const hardware facts, so it can run without the mutex. The
// uptime goes into the verdict only; the snapshot's own live fields are filled in by
// with_live_fields_locked.
LiveMachineSnapshot MachineTelemetryHub::assemble(std::uint64_t sampled_at_ms,
                                                  const platform::LiveMachineReadings& r,
                                                  CvStats cv, std::uint64_t uptime) const {
  LiveMachineSnapshot s;
  s.sampled_at_ms = sampled_at_ms;
  s.os_name = info_.os_name;
  s.os_version = info_.os_version;
  s.arch = info_.arch;
  s.chip_brand = info_.chip_brand;
  s.logical_cores = info_.logical_cores;
  s.perf_cores = info_.perf_cores;
  s.eff_cores = info_.eff_cores;
  s.total_ram_gb = info_.total_ram_gb;
  s.physical_spec = info_.physical_spec;
  s.memory_free_gb = r.memory_free_gb;
  s.disk_free_gb = r.disk_free_gb;
  s.battery_pct = r.battery.pct;
  s.on_ac_power = r.battery.on_ac_power;
  s.system_uptime_sec = r.system_uptime_sec;

  ThermalInputs in;
  in.cpu_pct = cleaned(r.process ? r.process->cpu_pct : 0.0);
  in.rss_mb = cleaned(r.process ? r.process->rss_mb : 0.0);
  in.cv_baseline_ms = cv.baseline_ms;
  in.cv_p95_ms = cv.p95_ms;
  in.speed_limit_pct = r.thermal.speed_limit_pct;
  in.thermal_level = r.thermal.thermal_level;
  in.has_active_cooling_fan = info_.physical_spec.has_active_cooling_fan;
  in.uptime_sec = uptime;
  in.marketing_name = info_.physical_spec.marketing_name;
  s.thermal = evaluate_thermal_verdict(in);
  return s;
}

void MachineTelemetryHub::with_live_fields_locked(LiveMachineSnapshot& s) const {
  s.app_uptime_sec = uptime_sec();
  s.formatted_app_uptime = format_app_uptime(s.app_uptime_sec);
  s.active_study_sec = study_ticks_;
}

void MachineTelemetryHub::request_refresh_locked() {
  // Requests made while a refresh is queued or running collapse into that one, so many readers of
  // a stale snapshot cause a single probe run.
  if (refresh_pending_ || refreshing_) return;
  refresh_pending_ = true;
  // The refresher and callers of wait_for_refresh share this condition variable, so waking just
  // one thread could pick the wrong one.
  refresh_cv_.notify_all();
}

LiveMachineSnapshot MachineTelemetryHub::sample_snapshot() {
  std::lock_guard lock(mutex_);
  if (cached_) {
    const auto age = clock_->steady() - cached_->first;
    LiveMachineSnapshot copy = cached_->second;
    // The stale copy is still returned at once, with its old readings and verdict; only uptime and
    // study time are brought up to date.
    if (age >= kSnapshotReuse) request_refresh_locked();
    with_live_fields_locked(copy);
    return copy;
  }
  request_refresh_locked();
  // Built from empty readings and not cached, so calls keep getting a provisional result until a
  // real sample has been stored.
  LiveMachineSnapshot provisional =
      assemble(0, platform::LiveMachineReadings{}, cv_stats_locked(), uptime_sec());
  with_live_fields_locked(provisional);
  return provisional;
}

LiveMachineSnapshot MachineTelemetryHub::sample_snapshot_fresh() {
  const std::uint64_t sampled_at = unix_ms_or_zero(*clock_);
  const std::uint64_t uptime = uptime_sec();
  CvStats cv;
  {
    // The lock covers only the copy of the statistics. Holding it during sample_live would stall
    // readers and frame recording for as long as the probe takes.
    std::lock_guard lock(mutex_);
    cv = cv_stats_locked();
  }
  const platform::LiveMachineReadings readings = probe_->sample_live();
  LiveMachineSnapshot snapshot = assemble(sampled_at, readings, cv, uptime);
  std::lock_guard lock(mutex_);
  with_live_fields_locked(snapshot);
  // Age counts from the end of sampling, so a slow probe doesn't deliver a snapshot that is
  // already stale. If the probe throws, this line isn't reached and the earlier cache survives.
  cached_ = std::pair{clock_->steady(), snapshot};
  return snapshot;
}

bool MachineTelemetryHub::wait_for_refresh(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // False means the timeout passed first. True means the refresher is idle, not that its last
  // sample succeeded.
  return refresh_cv_.wait_for(lock, timeout, [&] { return !refresh_pending_ && !refreshing_; });
}

void MachineTelemetryHub::refresh_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    refresh_cv_.wait(lock, [&] { return stopping_ || refresh_pending_; });
    if (stopping_) return;
    // Both flags change under one lock, so a waiter can't see a moment when neither is set. The
    // lock is then released because sample_snapshot_fresh takes the same non-recursive mutex.
    refresh_pending_ = false;
    refreshing_ = true;
    lock.unlock();
    try {
      sample_snapshot_fresh();
    } catch (const std::exception&) {
      // A failed sample leaves the previous snapshot in place; the next stale read retries.
    }
    lock.lock();
    refreshing_ = false;
    refresh_cv_.notify_all();
  }
}

HttpResponse api_desktop_machine_telemetry(AppState& state, const HttpRequest&) {
  // Failure is signalled by "ok": false in the body; the status is 200 on every path here.
  if (!state.machine_telemetry) return json_response(200, Json{{"ok", false}});
  try {
    return json_response(200, snapshot_json(state.machine_telemetry->sample_snapshot()));
  } catch (const std::exception&) {
    return json_response(200, Json{{"ok", false}});
  }
}

}  // namespace sorvik::lab
