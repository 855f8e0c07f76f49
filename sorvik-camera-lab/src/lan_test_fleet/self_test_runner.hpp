#pragma once
// The self-test runner: one run at a time behind the self-test gate; the
// inputs that need live state or a scratch outbox are computed first, the
// suite runs, and the report is published into the fleet hub.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "computer_study/sheet_map_table.hpp"
#include "lan_test_fleet/self_test_report.hpp"
#include "server/gate.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct AppState;
class ActionSequence;
class MachineTelemetryHub;
struct AudioDiagnosticIngestRequest;
struct SoundRootCauseDiagnosis;

// What the blocking body receives, copied out of the application state.
struct SelfTestRunInputs {
  std::filesystem::path engine_root;
  std::filesystem::path data_dir;
  bool native_vision_available = false;
  std::shared_ptr<MachineTelemetryHub> machine_telemetry;
  SheetMapTable sheet_maps;
};

// The body that computes the inputs and runs the suite; its exceptions are
// the runner's to catch.
using SelfTestBlockingBody = std::function<SelfTestReport(const SelfTestRunInputs&)>;

// The report of a run whose body did not complete.
SelfTestReport self_test_runner_panic_report(std::string_view failure);

// Waits for the gate, runs `body` (when empty the state's, else the real
// one), publishes the report (the latest report, then the own node's
// summary) and returns it.
SelfTestReport run_self_tests_for_state(AppState& state, const SelfTestBlockingBody& body = {});
// The same for a run that already holds the gate (released on return).
SelfTestReport run_self_tests_holding(AppState& state, std::optional<Gate::Hold> hold,
                                      const SelfTestBlockingBody& body = {});

SelfTestReport run_self_test_blocking_body(const SelfTestRunInputs& inputs);

// ---- the precomputed inputs, each on its own ----

// {"ok": false} without a hub or when the snapshot cannot be written as JSON.
Json self_test_machine_snapshot(MachineTelemetryHub* hub);

using SoundEventClassifier = std::function<SoundRootCauseDiagnosis(
    const AudioDiagnosticIngestRequest& request, std::uint64_t at_ms, ActionSequence actions,
    std::optional<std::uint64_t> last_tts_start, std::string_view thermal_state,
    double process_cpu_pct)>;
// The eight synthetic sound events and the path scrub; `classify` empty is
// the real classifier.
bool run_audio_glitch_chain(const SoundEventClassifier& classify = {});

// The touch and 26 mm hover scenarios against their ground truth.
bool run_simulator_ground_truth_pair();

// Enqueue, merge, restart, offline hold and on-disk privacy on a scratch
// outbox. `before_file_check` sees the outbox file just before it is read.
bool run_offline_outbox_cycle(
    const std::function<void(const std::filesystem::path& outbox_file)>& before_file_check = {});

// The HITL module's non-mutating probe (`probe` empty: the real one). A
// probe told to wait (busy or superseded) is run again, up to
// kHitlProbeAttempts times in all: a live camera filling the decode budget
// is no failure of the chain.
inline constexpr int kHitlProbeAttempts = 3;
bool run_hitl_store_probe(const std::function<Result<Json>()>& probe = {});

}  // namespace sorvik::lab
