/*
 * Feeds made-up sample vectors to analyze_mic_pcm and checks the levels, the frame statistics and
 * the verdict it returns. Each call stands alone, so the tests share no state. The signals are
 * chosen so that the expected numbers can be worked out by hand.
 */
#include "desktop_hub/mic_test.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>
#include <vector>

namespace sorvik::lab {
namespace {

// The default period of 48 samples is 1 kHz at 48 kHz, so a 960-sample frame holds 20 whole waves
// and averages to zero.
std::vector<double> sine(std::size_t n, double amplitude, double period = 48) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(i) / period);
  return out;
}

TEST(MicTest, MeasuresLevelsAndPicksTheVerdict) {
  // The constant offset is removed before the RMS, which drops to the -120 floor, but not before
  // the peak: 20*log10(0.5) is -6.02.
  auto r = analyze_mic_pcm(std::vector<double>(48'000, 0.5), 48'000, false);
  EXPECT_EQ(r.dc_offset, 0.5);
  EXPECT_EQ(r.rms_dbfs, -120);
  EXPECT_EQ(r.peak_dbfs, -6.02);
  EXPECT_EQ(r.duration_ms, 1000u);
  EXPECT_EQ(r.verdict, "too_quiet");

  std::vector<double> square(9'600);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 1.0 : -1.0;
  r = analyze_mic_pcm(square, 48'000, false);
  EXPECT_EQ(r.clipping_pct, 100);
  EXPECT_EQ(r.verdict, "clipping");

  // 250,000 samples are cut to 192,000, four seconds at the 48,000 that replaces a rate of 0.
  r = analyze_mic_pcm(std::vector<double>(250'000, 0.0), 0, false);
  EXPECT_EQ(r.sample_count, 192'000u);
  EXPECT_EQ(r.duration_ms, 4000u);
  EXPECT_EQ(r.sample_rate, 48'000u);
  EXPECT_EQ(analyze_mic_pcm({}, 4'000, false).sample_rate, 8'000u);
  EXPECT_EQ(analyze_mic_pcm({}, 192'000, false).sample_rate, 96'000u);

  // Read as 32-bit floats: what rounds to FLT_MAX is FLT_MAX, what overflows is silence.
  const double flt_max_peak =
      analyze_mic_pcm(std::vector<double>{FLT_MAX, 0.0}, 48'000, false).peak_dbfs;
  // Adding 2^103, half a float step, to FLT_MAX is a tie that rounds up to infinity.
  const std::vector<std::pair<double, double>> edges = {
      {3.4028235e38, flt_max_peak},
      {-3.4028235e38, flt_max_peak},
      {static_cast<double>(FLT_MAX) + 0x1p103, -120},
      {1e39, -120},
  };
  for (const auto& [sample, peak] : edges)
    EXPECT_EQ(analyze_mic_pcm(std::vector<double>{sample, 0.0}, 48'000, false).peak_dbfs, peak)
        << sample;
  EXPECT_GT(flt_max_peak, 770);

  // A tiny negative mean keeps its sign.
  r = analyze_mic_pcm(std::vector<double>(100, -0.00001), 48'000, false);
  EXPECT_EQ(r.dc_offset, 0.0);
  // -0.0 equals 0.0, so only the sign bit shows the difference.
  EXPECT_TRUE(std::signbit(r.dc_offset));
}

TEST(MicTest, FormsFramesFromWholeAndHalfPieces) {
  // Under one frame (960 samples at 48 kHz): one frame, so no spread.
  auto r = analyze_mic_pcm(sine(500, 0.1), 48'000, false);
  EXPECT_EQ(r.snr_db, 0);
  EXPECT_EQ(r.voice_activity_pct, 0);
  EXPECT_EQ(r.noise_floor_dbfs, r.speech90_dbfs);
  EXPECT_EQ(r.verdict, "noisy_room");

  // A loud frame, then a quiet piece of exactly half a frame: two frames.
  std::vector<double> samples = sine(960, 0.5);
  samples.resize(1'440, 0.0);
  EXPECT_GT(analyze_mic_pcm(samples, 48'000, false).snr_db, 10);
  // One sample less leaves a tail of 479, under half a frame, which is dropped; a single frame has
  // no spread.
  samples.resize(1'439);
  EXPECT_EQ(analyze_mic_pcm(samples, 48'000, false).snr_db, 0);
}

TEST(MicTest, SuspectsEchoOnlyWithTheLoopbackFlag) {
  // Words and pauses: every other 20 ms frame is loud.
  std::vector<double> speech = sine(48'000, 0.3);
  for (std::size_t i = 0; i < speech.size(); ++i)
    if ((i / 960) % 2) speech[i] *= 0.003;
  const auto looped = analyze_mic_pcm(speech, 48'000, true);
  EXPECT_EQ(looped.verdict, "echo_detected");
  EXPECT_TRUE(looped.echo_leak_suspected);
  const auto plain = analyze_mic_pcm(speech, 48'000, false);
  EXPECT_EQ(plain.verdict, "excellent");
  EXPECT_FALSE(plain.echo_leak_suspected);

  // With no samples the loopback flag must not raise an echo.
  const auto empty = analyze_mic_pcm({}, 0, true);
  EXPECT_EQ(empty.verdict, "too_quiet");
  EXPECT_FALSE(empty.echo_leak_suspected);
  EXPECT_EQ(empty.coaching_en,
            "No microphone audio samples were captured. Verify microphone permission and "
            "selected input device.");
}

}  // namespace
}  // namespace sorvik::lab
