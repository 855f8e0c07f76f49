// The sound classifier against a full action ring, and the mic test on its
// largest recording.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio_diagnostics/sound_classifier.hpp"
#include "desktop_hub/mic_test.hpp"

namespace {

using namespace sorvik::lab;

constexpr std::uint64_t kAt = 10'000'000;

// Every action in the window, so each one is ranked.
std::vector<MachineActionEvent> full_ring() {
  std::vector<MachineActionEvent> actions;
  for (std::size_t i = 0; i < kMaxActionEvents; ++i) {
    MachineActionEvent a;
    a.id = "act_" + std::to_string(i);
    a.ts_ms = kAt - 600 + i * 600 / kMaxActionEvents;
    a.session_id = "session-1";
    a.category = "pointer";
    a.action = i % 3 == 0 ? "Pointer_Bounce_Dwell" : i % 3 == 1 ? "cell_switch_commit" : "reanchor";
    a.view_mode = "learner";
    a.sheet_id = "sheet-07";
    a.zone_id = "zone-" + std::to_string(i % 5);
    a.detail = "jitter near the zone edge";
    a.pointer_jump_mm = static_cast<double>(i % 17);
    a.reanchor_shift_px = static_cast<double>(i % 31);
    actions.push_back(std::move(a));
  }
  return actions;
}

void BM_DiagnoseSoundEventFullRing(benchmark::State& state) {
  const std::vector<MachineActionEvent> actions = full_ring();
  AudioDiagnosticIngestRequest request;
  request.event_kind = "tts_cut_off_early";
  request.session_id = "session-1";
  request.sheet_id = "sheet-07";
  request.zone_id = "zone-2";
  request.interrupted_by = "pointer_move";
  request.spoken_duration_ms = 820.5;
  request.expected_duration_ms = 2400;
  for (auto _ : state) {
    auto d = diagnose_sound_event(request, kAt, actions, kAt - 2000, "nominal", 23.4);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DiagnoseSoundEventFullRing)->Unit(benchmark::kMicrosecond);

void BM_AnalyzeMicPcm192k(benchmark::State& state) {
  std::vector<double> samples(kMicTestMaxSamples);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3 * std::sin(static_cast<double>(i) * 0.05) * ((i / 4800) % 2 ? 1.0 : 0.01);
  for (auto _ : state) {
    auto r = analyze_mic_pcm(samples, 48'000, true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AnalyzeMicPcm192k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
