// The Linux form: /proc and /sys for the facts and readings, df for the disk.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/machine_probe.hpp"

namespace sorvik::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxProcFile = 1 << 20;

std::optional<std::string> read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Files under /proc report a size of zero, so the buffer cannot be sized beforehand; a file
  // longer than the limit is cut there.
  std::string text(kMaxProcFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer leaves the stream in a failed state, which is expected here;
  // gcount tells how much was read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// A blank file counts as missing, so callers have one case to handle.
std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_small(path);
  if (!text) return std::nullopt;
  std::string value(trim(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> read_int(const fs::path& path) {
  auto text = read_trimmed(path);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    auto value = std::stoll(*text, &used);
    // stoll stops at the first character that is no digit, so without this test "45 C" would pass
    // as 45. Text without a number, or one out of range, throws and ends in the handler below.
    if (used != text->size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "Key:   value unit" lines of /proc/meminfo and /proc/cpuinfo.
std::optional<std::string> keyed_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    // The key is compared whole, so "MemFree" does not match a longer name. The first match wins,
    // which for cpuinfo is the entry of the first processor.
    if (colon != std::string_view::npos && trim(line.substr(0, colon)) == key)
      return std::string(trim(line.substr(colon + 1)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  auto value = keyed_value(meminfo, key);
  if (!value) return std::nullopt;
  std::string_view number = *value;
  // Drops the unit: "16384 kB" gives 16384.
  if (auto space = number.find(' '); space != std::string_view::npos)
    number = number.substr(0, space);
  return parse_unsigned_u64(number);
}

// A missing directory gives an empty list, and an empty prefix takes every entry. The order is
// that of text, so thermal_zone10 comes before thermal_zone2.
std::vector<fs::path> sorted_entries(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// mutex_ guards facts_ and last_cpu_, the two members that change after construction. Each reading
// is taken by itself, so a file that cannot be read leaves its own value unset and the others
// still come through.
class LinuxMachineProbe final : public MachineProbe {
 public:
  LinuxMachineProbe(std::shared_ptr<CommandRunner> runner, LinuxProbeRoots roots)
      : runner_(std::move(runner)), roots_(std::move(roots)) {}

  StaticMachineFacts static_facts() override {
    std::lock_guard lock(mutex_);
    // The facts are collected once. One that could not be read then stays unset for the life of
    // the probe.
    if (facts_) return *facts_;
    StaticMachineFacts f;
    f.os_name = "linux";
    struct utsname uts {};
    f.arch = ::uname(&uts) == 0 ? std::string(uts.machine) : "unknown";
    f.os_version = read_trimmed(roots_.proc / "sys/kernel/osrelease");
    if (auto cpuinfo = read_small(roots_.proc / "cpuinfo")) {
      f.chip_brand = keyed_value(*cpuinfo, "model name");
      // ARM kernels may give no model name but a Hardware line.
      if (!f.chip_brand) f.chip_brand = keyed_value(*cpuinfo, "Hardware");
      std::uint32_t processors = 0;
      std::istringstream lines(*cpuinfo);
      // cpuinfo has one such line for each logical processor.
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("processor")) ++processors;
      if (processors > 0) f.logical_cores = processors;
    }
    if (auto product = read_trimmed(roots_.sys / "class/dmi/id/product_name"))
      f.model_identifier = product;
    // The kernel gives KiB, hence the factor 1024.
    if (auto meminfo = read_small(roots_.proc / "meminfo"))
      if (auto kib = meminfo_kib(*meminfo, "MemTotal")) f.memory_bytes = *kib * 1024;
    facts_ = f;
    return f;
  }

  LiveMachineReadings sample_live() override {
    LiveMachineReadings r;
    r.process = process_load();
    // KiB to GiB: 8388608 / 1048576 = 8.
    if (auto meminfo = read_small(roots_.proc / "meminfo"))
      if (auto kib = meminfo_kib(*meminfo, "MemAvailable"))
        r.memory_free_gb = round_half_away(static_cast<double>(*kib) / (1024.0 * 1024.0), 2);
    // With -P each file system stays on one line, which the parser relies on, and -k sets the unit
    // to KiB. Without a runner the disk reading stays unset.
    if (runner_)
      if (auto df = run_command_stdout(*runner_, roots_.df, {"-Pk", "/"}))
        r.disk_free_gb = parse_df_available_gb(*df);
    r.thermal = thermal_pressure();
    r.battery = battery_state();
    // The first of the two numbers is the time since boot; 3725.9 is cut to 3725 seconds.
    if (auto uptime = read_trimmed(roots_.proc / "uptime")) {
      std::string first = uptime->substr(0, uptime->find(' '));
      try {
        double seconds = std::stod(first);
        // stod accepts "inf" and "nan", and casting those, or a negative number, to an unsigned
        // integer would be undefined or meaningless.
        if (std::isfinite(seconds) && seconds >= 0)
          r.system_uptime_sec = static_cast<std::uint64_t>(seconds);
      } catch (const std::exception&) {
      }
    }
    return r;
  }

 private:
  // CPU use since the previous sample (the process lifetime for the first),
  // in percent of one core as ps reports it.
  std::optional<ProcessLoad> process_load() {
    auto stat = read_small(roots_.proc / "self/stat");
    auto statm = read_small(roots_.proc / "self/statm");
    if (!stat || !statm) return std::nullopt;
    // Fields after the command name, which sits in parentheses and may hold blanks.
    auto close = stat->rfind(')');
    // The search ran from the end because the command name may itself hold a closing parenthesis:
    // in "7 (a) b) S 1" the fields start after the second one.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> f;
    for (std::string item; fields >> item;) f.push_back(item);
    // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22.
    if (f.size() < 20) return std::nullopt;
    // The kernel counts these times in clock ticks. At 100 a second, a utime of 300 and a stime of
    // 100 make 4 CPU seconds.
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto utime = parse_unsigned_u64(f[11]);
    auto stime = parse_unsigned_u64(f[12]);
    auto start = parse_unsigned_u64(f[19]);
    if (!utime || !stime || !start || hz <= 0) return std::nullopt;
    const double cpu_sec = static_cast<double>(*utime + *stime) / hz;
    const auto now = std::chrono::steady_clock::now();

    double cpu_pct = 0;
    {
      // The old sample is read and replaced under one lock, so that two callers cannot measure
      // from the same starting point.
      std::lock_guard lock(mutex_);
      if (last_cpu_) {
        const double wall = std::chrono::duration<double>(now - last_cpu_->second).count();
        // Going from 4.0 to 5.5 CPU seconds in 3 seconds gives 50 percent; several busy threads
        // can exceed 100. Another caller may have stored a later time while this one waited for
        // the lock, so wall can be negative, and the use then stays 0.
        if (wall > 0) cpu_pct = (cpu_sec - last_cpu_->first) / wall * 100.0;
      } else if (auto uptime = read_trimmed(roots_.proc / "uptime")) {
        try {
          // The start time counts from boot: an uptime of 1000 seconds and a start at tick 98000
          // of 100 a second leave 20 seconds, in which 4 CPU seconds are 20 percent.
          const double elapsed = std::stod(*uptime) - static_cast<double>(*start) / hz;
          if (elapsed > 0) cpu_pct = cpu_sec / elapsed * 100.0;
        } catch (const std::exception&) {
        }
      }
      last_cpu_ = std::pair{cpu_sec, now};
    }

    std::istringstream pages(*statm);
    std::uint64_t size_pages = 0, resident_pages = 0;
    // The second number is the resident size in pages: 2560 pages of 4096 bytes are 10240 KiB, or
    // 10 MB.
    if (!(pages >> size_pages >> resident_pages)) return std::nullopt;
    const double rss_kib =
        static_cast<double>(resident_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
    ProcessLoad load;
    load.cpu_pct = std::isfinite(cpu_pct) && cpu_pct > 0 ? round_half_away(cpu_pct, 2) : 0.0;
    load.rss_mb = round_half_away(std::max(rss_kib / 1024.0, 0.0), 2);
    return load;
  }

  // Thermal zones: at or past a passive trip point is level 1, past a hot or
  // critical one level 2. The cpufreq cap, when lowered, is the speed limit.
  ThermalPressure thermal_pressure() const {
    ThermalPressure out;
    for (const fs::path& zone : sorted_entries(roots_.sys / "class/thermal", "thermal_zone")) {
      auto temp = read_int(zone / "temp");
      if (!temp) continue;
      std::uint32_t level = 0;
      for (int i = 0; i < 32; ++i) {
        auto type = read_trimmed(zone / ("trip_point_" + std::to_string(i) + "_type"));
        // Trip points are numbered from 0, so the first missing one ends the zone; the limit of 32
        // bounds the loop.
        if (!type) break;
        auto trip = read_int(zone / ("trip_point_" + std::to_string(i) + "_temp"));
        // A trip point of zero or below counts as not set. Without this test nearly any
        // temperature would be past it.
        if (!trip || *trip <= 0 || *temp < *trip) continue;
        if (*type == "critical" || *type == "hot")
          level = std::max<std::uint32_t>(level, 2);
        else if (*type == "passive")
          level = std::max<std::uint32_t>(level, 1);
      }
      // A readable zone gives at least level 0, so an unset level means that no zone could be
      // read. The highest level of all zones stands.
      out.thermal_level = std::max(out.thermal_level.value_or(0), level);
    }
    // The prefix also matches directories such as cpufreq and cpuidle; these lack the two files
    // and are skipped below.
    for (const fs::path& cpu : sorted_entries(roots_.sys / "devices/system/cpu", "cpu")) {
      auto cap = read_int(cpu / "cpufreq/scaling_max_freq");
      auto max = read_int(cpu / "cpufreq/cpuinfo_max_freq");
      if (!cap || !max || *max <= 0 || *cap < 0) continue;
      // A cap of 1800000 against a maximum of 2400000 gives 75 percent. The lowest figure among
      // the processors is kept.
      auto pct = static_cast<std::uint32_t>(std::min<std::int64_t>(*cap * 100 / *max, 100));
      out.speed_limit_pct = std::min(out.speed_limit_pct.value_or(100), pct);
    }
    return out;
  }

  BatteryState battery_state() const {
    BatteryState out;
    std::optional<bool> mains_online;
    std::optional<std::string> battery_status;
    for (const fs::path& supply : sorted_entries(roots_.sys / "class/power_supply", "")) {
      auto type = read_trimmed(supply / "type");
      if (!type) continue;
      if (*type == "Battery") {
        // The first battery with a usable capacity settles both charge and status; until then a
        // later battery replaces the status of an earlier one.
        if (out.pct) continue;
        if (auto capacity = read_int(supply / "capacity");
            capacity && *capacity >= 0 && *capacity <= 100)
          out.pct = static_cast<std::uint32_t>(*capacity);
        battery_status = read_trimmed(supply / "status");
      } else if (*type == "Mains" || type->starts_with("USB")) {
        auto online = read_int(supply / "online");
        // One supply that is online is enough, whatever the others say.
        if (online) mains_online = mains_online.value_or(false) || *online == 1;
      }
    }
    // A mains reading outranks the battery's status. Without one, a status other than the three
    // named here leaves the power source unset.
    if (mains_online)
      out.on_ac_power = *mains_online;
    else if (battery_status == "Discharging")
      out.on_ac_power = false;
    else if (battery_status == "Charging" || battery_status == "Full")
      out.on_ac_power = true;
    return out;
  }

  std::shared_ptr<CommandRunner> runner_;
  LinuxProbeRoots roots_;
  std::mutex mutex_;
  std::optional<StaticMachineFacts> facts_;
  // CPU seconds used so far and the time they were read; empty until the first sample, which
  // process_load then measures from the start of the process.
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> last_cpu_;
};

}  // namespace

std::shared_ptr<MachineProbe> make_linux_machine_probe(std::shared_ptr<CommandRunner> runner,
                                                       LinuxProbeRoots roots) {
  return std::make_shared<LinuxMachineProbe>(std::move(runner), std::move(roots));
}

}  // namespace sorvik::platform
