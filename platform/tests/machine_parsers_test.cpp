#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sorvik_platform/machine_probe.hpp"

namespace sorvik::platform {
namespace {

std::string fixture(const std::string& name) {
  const char* root = std::getenv("SORVIK_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root != nullptr ? root : ".") / "tests/fixtures/machine" /
                   name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

TEST(MachineParsers, RecordedMacosOutputs) {
  auto load = parse_ps_cpu_rss(fixture("ps_cpu_rss.txt"));
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->cpu_pct, 12.5);
  EXPECT_DOUBLE_EQ(load->rss_mb, 40.0);

  EXPECT_EQ(parse_vm_stat_free_gb(fixture("vm_stat.txt")), 0.06);
  EXPECT_EQ(parse_df_available_gb(fixture("df_root.txt")), 500.0);

  auto therm = parse_pmset_therm(fixture("pmset_therm.txt"));
  EXPECT_EQ(therm.speed_limit_pct, 70u);
  EXPECT_EQ(therm.thermal_level, std::nullopt);

  EXPECT_EQ(parse_pmset_batt(fixture("pmset_batt_laptop.txt")), (BatteryState{85u, true}));
  EXPECT_EQ(parse_pmset_batt(fixture("pmset_batt_desktop.txt")),
            (BatteryState{std::nullopt, true}));

  EXPECT_EQ(parse_kern_boottime_uptime(fixture("kern_boottime.txt"), 1'700'003'725), 3725u);
}

TEST(MachineParsers, EdgeCases) {
  // ps: negative CPU reads 0, garbage reads nothing.
  EXPECT_DOUBLE_EQ(parse_ps_cpu_rss("-3 2048")->cpu_pct, 0.0);
  EXPECT_FALSE(parse_ps_cpu_rss("abc 12"));
  EXPECT_FALSE(parse_ps_cpu_rss("12"));
  // vm_stat without a page line.
  EXPECT_EQ(parse_vm_stat_free_gb(
                "Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages active: 5.\n"),
            std::nullopt);
  // df: a short data line, only a header.
  EXPECT_EQ(parse_df_available_gb("Filesystem 1024-blocks Used\n/dev/x 10 5\n"), std::nullopt);
  EXPECT_EQ(parse_df_available_gb("Filesystem 1024-blocks Used Available\n"), std::nullopt);
  // pmset therm: ";" separates, "%" trails, a cap at 100, a later value wins, junk ignored.
  auto therm = parse_pmset_therm(
      "CPU_Speed_Limit=140%; thermal_level: 1, thermal_warning_level = x\nCPU_Speed_Limit = 90");
  EXPECT_EQ(therm.speed_limit_pct, 90u);
  EXPECT_EQ(therm.thermal_level, 1u);
  EXPECT_EQ(parse_pmset_therm("CPU_Speed_Limit = 140").speed_limit_pct, 100u);
  // pmset batt: a percentage above 100 is ignored; a "discharging" report without a source line.
  EXPECT_EQ(parse_pmset_batt("Battery 120% 64%"), (BatteryState{64u, std::nullopt}));
  EXPECT_EQ(parse_pmset_batt("-InternalBattery-0 50%; discharging;"), (BatteryState{50u, false}));
  EXPECT_EQ(parse_pmset_batt("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t42%;"),
            (BatteryState{42u, false}));
  EXPECT_EQ(parse_pmset_batt("  \n"), (BatteryState{}));
  // A boot time in the future.
  EXPECT_EQ(parse_kern_boottime_uptime("{ sec = 2000, usec = 0 }", 1000), std::nullopt);
  EXPECT_EQ(parse_unsigned_u32("+7"), 7u);
  EXPECT_EQ(parse_unsigned_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_unsigned_u64(" 7"), std::nullopt);
}

}  // namespace
}  // namespace sorvik::platform
