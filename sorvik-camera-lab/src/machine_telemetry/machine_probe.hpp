#pragma once
// The start-up probe of the machine: OS version, chip, cores, memory and the
// model identifier turned into a physical description from the built-in
// catalogue of Apple silicon Macs (with family estimates for missing models).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::platform {
class MachineProbe;
}

namespace sorvik::lab {

struct AppleMacPhysicalSpec {
  std::string model_identifier;
  std::string marketing_name;
  std::string form_factor;
  double length_mm = 0;
  double width_mm = 0;
  double height_mm = 0;
  std::uint32_t weight_grams = 0;
  double weight_kg = 0;
  std::optional<double> screen_inches;
  bool has_active_cooling_fan = true;
  std::string spec_source;

  bool operator==(const AppleMacPhysicalSpec&) const = default;
};

// Keys in ascending order, as every free JSON object of the engine.
Json physical_spec_json(const AppleMacPhysicalSpec& physical);

struct StaticHardwareInfo {
  std::string os_name;
  std::string os_version;
  std::string arch;
  std::string chip_brand;
  std::uint32_t logical_cores = 1;
  std::optional<std::uint32_t> perf_cores;
  std::optional<std::uint32_t> eff_cores;
  double total_ram_gb = 0;
  AppleMacPhysicalSpec physical_spec;
};

// Catalogue row, family estimate or generic fallback. Pure.
AppleMacPhysicalSpec resolve_physical_spec(std::string_view model_identifier,
                                           std::string_view chip_brand);

// Cleans and completes the platform's raw facts. Runs the probe's commands
// (bounded in time); call it at start-up, not on a request thread.
StaticHardwareInfo probe_static_hardware(platform::MachineProbe& probe);

// Installed memory in GiB with one decimal; 0 for none.
double memory_gib_one_decimal(std::optional<std::uint64_t> bytes);

}  // namespace sorvik::lab
