#pragma once
// The sound root-cause classifier: why a spoken prompt was cut off, late,
// repeated or silent, or why the microphone misbehaved, judged against the
// recent machine actions, the session's previous speech start and the
// machine's load. Pure: no state, no input or output, no failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio_diagnostics/audio_diagnostics_hub.hpp"
#include "audio_diagnostics/audio_records.hpp"

namespace sorvik::lab {

// Actions older than this before the event are not blamed for it.
inline constexpr std::uint64_t kCorrelationWindowMs = 600;

SoundRootCauseDiagnosis diagnose_sound_event(const AudioDiagnosticIngestRequest& request,
                                             std::uint64_t at_ms, ActionSequence actions,
                                             std::optional<std::uint64_t> last_tts_start,
                                             std::string_view thermal_state,
                                             double process_cpu_pct);

// Template numbers: one decimal rounded from the exact binary value with ties
// to even ("%.1f": 2.25 gives "2.2"), and the shortest form that reads back,
// without exponent or ".0" (620 gives "620", 523.45 gives "523.45").
std::string format_one_decimal(double value);
std::string format_plain_shortest(double value);

}  // namespace sorvik::lab
