#pragma once
// The automated self-test suite: 21 fixed checks run one after another,
// summed up in one report. It never fails; every problem is a failed check.

#include <chrono>
#include <filesystem>

#include "computer_study/sheet_map_table.hpp"
#include "lan_test_fleet/self_test_report.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

// The detail of a check whose body this build does not have.
inline constexpr const char* kCheckNotAvailable = "check not available in this build";

// The nine inputs in the order the runner computes them; all read only.
SelfTestReport run_automated_self_tests(const std::filesystem::path& engine_root,
                                        const std::filesystem::path& data_dir,
                                        bool apple_vision_available, const Json& machine_snapshot,
                                        bool audio_probe_ok, bool simulator_probe_ok,
                                        bool offline_sync_probe_ok, bool hitl_probe_ok,
                                        const SheetMapTable& sheet_maps);

// Milliseconds between two monotonic readings to 2 decimals, halves away
// from zero; 0 when the end is earlier or the value is not finite.
double self_test_duration_ms(std::chrono::steady_clock::duration elapsed);

}  // namespace sorvik::lab
