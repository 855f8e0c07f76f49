#pragma once
// The self-test's end-to-end check of the HITL chain on a private, throwaway
// store: capture, consent gate, zero-image default, scrubbing, ranking and
// regression replay. Never touches the engine's own store or outbox.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct ProbeJpegs {
  std::vector<std::uint8_t> cam1_sheet;        // A
  std::vector<std::uint8_t> cam2_touching;     // B
  std::vector<std::uint8_t> cam2_lifted_50mm;  // C
};

Result<ProbeJpegs> synthesize_probe_cam1_and_cam2_jpegs();

// Set from code only (tests).
struct ProbeSeams {
  // Where the probe's directory is made; empty: the system's temporary folder.
  std::filesystem::path temp_root;
  RandomHexSource random_hex;  // empty: the system's secure source
  // Runs once the probe's store is open, before the first check.
  std::function<void(const std::filesystem::path& store_dir)> after_store_opened;
  // Runs on the probe's thread just before the regression replay.
  std::function<void()> before_replay;
};

// The result object, or the first failed check's text; a busy or superseded
// error (Error::not_a_verdict) is a wait, not a failure: retry the probe.
Result<Json> run_non_mutating_self_test_probe(const ProbeSeams& seams = {});

}  // namespace sorvik::lab
