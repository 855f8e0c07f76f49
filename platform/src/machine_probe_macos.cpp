// The macOS form: the system's own commands, each by its absolute path and
// with a short time limit, so a hung command cannot hold up the engine.
#include <unistd.h>

#include <mutex>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/machine_probe.hpp"

namespace sorvik::platform {

// Used by the Linux probe as well. No result, a run that did not succeed and blank output all give
// an empty optional, so callers treat them alike as "not known".
std::optional<std::string> run_command_stdout(CommandRunner& runner,
                                              const std::filesystem::path& program,
                                              std::vector<std::string> args,
                                              std::chrono::milliseconds timeout) {
  ProcessSpec process_spec;
  process_spec.program = program;
  process_spec.args = std::move(args);
  process_spec.env = minimal_environment();
  process_spec.timeout = timeout;
  process_spec.max_stdout_bytes = 256 * 1024;
  process_spec.max_stderr_bytes = 4 * 1024;
  auto result = runner.run(process_spec);
  if (!result || !result->succeeded()) return std::nullopt;
  std::string text(trim(make_valid_utf8(result->stdout_text)));
  if (text.empty()) return std::nullopt;
  return text;
}

namespace {

// Most values come from a command of their own, so a failed one leaves its field unset and the
// others are still filled. sample_live takes no lock, since mutex_ guards facts_ alone.
class MacosMachineProbe final : public MachineProbe {
 public:
  MacosMachineProbe(std::shared_ptr<CommandRunner> runner, MacosProbePrograms programs)
      : runner_(std::move(runner)), programs_(std::move(programs)) {}

  StaticMachineFacts static_facts() override {
    // Held while the commands run, so that callers who arrive together wait for one collection and
    // do not start their own. Values that failed then stay unset for the life of the probe.
    std::lock_guard lock(mutex_);
    if (facts_) return *facts_;
    StaticMachineFacts f;
    f.os_name = "macos";
    f.arch = "aarch64";
    f.os_version = run(programs_.sw_vers, {"-productVersion"});
    // The fallback is the kernel's release, which is numbered differently from the product
    // version.
    if (!f.os_version) f.os_version = run(programs_.uname, {"-r"});
    f.chip_brand = sysctl("machdep.cpu.brand_string");
    f.model_identifier = sysctl("hw.model");
    f.logical_cores = nonzero_u32(sysctl("hw.logicalcpu"));
    // Level 0 holds the performance cores and level 1 the efficiency cores. A machine without
    // these names leaves both counts unset.
    f.perf_cores = nonzero_u32(sysctl("hw.perflevel0.logicalcpu"));
    f.eff_cores = nonzero_u32(sysctl("hw.perflevel1.logicalcpu"));
    if (auto mem = sysctl("hw.memsize")) f.memory_bytes = parse_unsigned_u64(trim(*mem));
    facts_ = f;
    return f;
  }

  LiveMachineReadings sample_live() override {
    LiveMachineReadings r;
    // The equals signs give the columns empty headings, so ps prints no heading line and the
    // parser finds the two numbers first.
    if (auto ps = run(programs_.ps, {"-p", std::to_string(::getpid()), "-o", "%cpu=,rss="}))
      r.process = parse_ps_cpu_rss(*ps);
    if (auto vm = run(programs_.vm_stat, {})) r.memory_free_gb = parse_vm_stat_free_gb(*vm);
    if (auto df = run(programs_.df, {"-Pk", "/"})) r.disk_free_gb = parse_df_available_gb(*df);
    if (auto therm = run(programs_.pmset, {"-g", "therm"})) r.thermal = parse_pmset_therm(*therm);
    if (auto batt = run(programs_.pmset, {"-g", "batt"})) r.battery = parse_pmset_batt(*batt);
    if (auto boot = sysctl("kern.boottime")) {
      // The clock gives milliseconds and the parser wants seconds. A clock at or before 1970
      // becomes 0, for which the parser returns no uptime.
      const std::int64_t now_ms = now_unix_ms();
      r.system_uptime_sec = parse_kern_boottime_uptime(
          *boot, now_ms > 0 ? static_cast<std::uint64_t>(now_ms) / 1000 : 0);
    }
    return r;
  }

 private:
  std::optional<std::string> run(const std::filesystem::path& program,
                                 std::vector<std::string> args) {
    // The runner must not be null here; the Linux probe, by contrast, works without one.
    return run_command_stdout(*runner_, program, std::move(args));
  }
  std::optional<std::string> sysctl(const std::string& name) {
    // With -n the value is printed without its name, so the parsers see the bare number or text.
    return run(programs_.sysctl, {"-n", name});
  }
  static std::optional<std::uint32_t> nonzero_u32(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = parse_unsigned_u32(trim(*text));
    // A count of zero cores is taken as not known.
    if (!value || *value == 0) return std::nullopt;
    return value;
  }

  std::shared_ptr<CommandRunner> runner_;
  MacosProbePrograms programs_;
  std::mutex mutex_;
  std::optional<StaticMachineFacts> facts_;
};

}  // namespace

std::shared_ptr<MachineProbe> make_macos_machine_probe(std::shared_ptr<CommandRunner> runner,
                                                       MacosProbePrograms programs) {
  return std::make_shared<MacosMachineProbe>(std::move(runner), std::move(programs));
}

// Picks the probe for the platform of the build and gives it the system's command runner.
std::shared_ptr<MachineProbe> host_machine_probe() {
#if defined(__APPLE__)
  return make_macos_machine_probe(system_command_runner());
#else
  return make_linux_machine_probe(system_command_runner());
#endif
}

}  // namespace sorvik::platform
