#pragma once
// The microphone test: level, peak, clipping, DC offset, noise floor, speech
// level, signal-to-noise ratio and voice activity of a short recording, one
// verdict and bilingual coaching. Stateless and pure.

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "server/http_types.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr std::size_t kMicTestMaxSamples = 192'000;

struct MicTestRequest {
  // Read as 64-bit numbers and narrowed to 32-bit floats by the analysis, so
  // a value past the float range is analysed as silence instead of refused.
  std::vector<double> samples;
  std::uint32_t sample_rate = 0;
  bool tts_loopback_active = false;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = MicTestRequest;
    return std::tuple{json_field_default("samples", &R::samples),
                      json_field_default("sampleRate", &R::sample_rate),
                      json_field_default("ttsLoopbackActive", &R::tts_loopback_active)};
  }
};

// Written in this key order (not sorted).
struct MicTestResponse {
  bool ok = true;
  std::uint32_t sample_rate = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t duration_ms = 0;
  double dc_offset = 0;
  double rms_dbfs = 0;
  double peak_dbfs = 0;
  double clipping_pct = 0;
  double noise_floor_dbfs = 0;
  double speech90_dbfs = 0;
  double snr_db = 0;
  double voice_activity_pct = 0;
  bool tts_loopback_active = false;
  bool echo_leak_suspected = false;
  std::string verdict;
  std::string coaching_en;
  std::string coaching_vi;

  static constexpr auto json_fields() {
    using R = MicTestResponse;
    return std::tuple{json_field("ok", &R::ok),
                      json_field("sampleRate", &R::sample_rate),
                      json_field("sampleCount", &R::sample_count),
                      json_field("durationMs", &R::duration_ms),
                      json_field("dcOffset", &R::dc_offset),
                      json_field("rmsDbfs", &R::rms_dbfs),
                      json_field("peakDbfs", &R::peak_dbfs),
                      json_field("clippingPct", &R::clipping_pct),
                      json_field("noiseFloorDbfs", &R::noise_floor_dbfs),
                      json_field("speech90Dbfs", &R::speech90_dbfs),
                      json_field("snrDb", &R::snr_db),
                      json_field("voiceActivityPct", &R::voice_activity_pct),
                      json_field("ttsLoopbackActive", &R::tts_loopback_active),
                      json_field("echoLeakSuspected", &R::echo_leak_suspected),
                      json_field("verdict", &R::verdict),
                      json_field("coachingEn", &R::coaching_en),
                      json_field("coachingVi", &R::coaching_vi)};
  }
};

// At most the first 192,000 samples are analysed; a sample rate of 0 means
// 48,000, any other is clamped to 8,000..96,000.
MicTestResponse analyze_mic_pcm(std::span<const double> samples, std::uint32_t sample_rate,
                                bool tts_loopback_active);

HttpResponse api_desktop_mic_test(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
