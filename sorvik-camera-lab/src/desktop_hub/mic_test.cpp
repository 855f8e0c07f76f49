/*
 * Turns a list of audio samples into level figures and one verdict with its coaching texts. The
 * handler decodes the request and passes it to the analysis, which walks the samples twice: first
 * for the mean, peak and clip count, then for the levels with that mean taken out. The 20 ms frame
 * levels are sorted, and noise, speech and voice activity are read from them. The verdict is
 * chosen from the unrounded figures, and rounding happens only when the reply is filled in. No
 * state is kept between calls.
 */
#include "desktop_hub/mic_test.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace {

constexpr double kClipLevel = 0.985;
// Keeps log10 away from zero: 0.000001 is -120 dBFS, the same figure the empty recording reports.
constexpr double kAmplitudeFloor = 0.000001;

// Points at string literals, which live as long as the program; set_coaching copies them into the
// reply.
struct Coaching {
  const char* verdict;
  const char* en;
  const char* vi;
};

// Shares the "too_quiet" verdict with kTooQuiet, so only the coaching text tells a client that
// nothing was captured at all.
constexpr Coaching kNoSamples{
    "too_quiet",
    "No microphone audio samples were captured. Verify microphone permission and selected input "
    "device.",
    "Không ghi nhận được tín hiệu từ micro. Hãy kiểm tra quyền truy cập micro và thiết bị đầu "
    "vào."};
constexpr Coaching kEcho{
    "echo_detected",
    "Speaker playback is leaking into your microphone. Lower speaker volume or wear headphones "
    "for clean voice grading.",
    "Âm thanh từ loa đang lọt ngược vào micro. Hãy giảm âm lượng loa hoặc đeo tai nghe để chấm "
    "phát âm chuẩn xác."};
constexpr Coaching kClipping{
    "clipping",
    "Microphone input is clipping. Reduce system input gain or move slightly farther from the "
    "microphone.",
    "Micro đang bị vỡ tiếng do quá to. Hãy giảm mức đầu vào hoặc đặt micro xa miệng hơn một "
    "chút."};
constexpr Coaching kTooQuiet{
    "too_quiet",
    "Microphone level is too quiet. Check input gain, confirm the right mic is active, and speak "
    "closer.",
    "Tín hiệu micro quá nhỏ. Hãy kiểm tra mức thu, đúng thiết bị micro và nói gần hơn."};
constexpr Coaching kNoisyRoom{
    "noisy_room",
    "Background room noise is high relative to speech. Reduce fan or room noise, or move closer "
    "to the mic.",
    "Tiếng ồn nền trong phòng khá cao so với giọng nói. Hãy giảm tiếng quạt hoặc đưa micro lại "
    "gần hơn."};
constexpr Coaching kExcellent{
    "excellent",
    "Microphone signal is clean with strong speech clarity and low room noise. Ready for "
    "Eyes-Free voice sessions.",
    "Chất lượng micro rất tốt, giọng nói rõ ràng và nền yên tĩnh. Sẵn sàng cho chế độ Eyes-Free "
    "và luyện nói."};
constexpr Coaching kGood{
    "good",
    "Microphone quality is solid for learning. Speak steadily 20-35 cm from the mic for best "
    "accuracy.",
    "Chất lượng micro ổn định và đủ rõ để học. Nói đều giọng cách micro 20-35 cm để đạt độ chính "
    "xác cao nhất."};

double dbfs(double amplitude) {
  return 20.0 * std::log10(std::max(amplitude, kAmplitudeFloor));
}

// Read as a 32-bit float would: a value that rounds to FLT_MAX is FLT_MAX, one
// that would overflow (from the midpoint to the next binade up) is silence.
double as_sample(double value) {
  // FLT_MAX plus half its last step (2^104).
  constexpr double kOverflowFrom = static_cast<double>(FLT_MAX) + 0x1p103;
  // Keeping every sample within float range also keeps the later sums finite, since FLT_MAX
  // squared is about 1e77 and fits a double easily.
  if (!std::isfinite(value) || std::abs(value) >= kOverflowFrom) return 0.0;
  // Settled before the cast below, because converting a double that lies outside the range of
  // float is undefined.
  if (std::abs(value) > FLT_MAX) return std::copysign(static_cast<double>(FLT_MAX), value);
  return static_cast<double>(static_cast<float>(value));
}

// Rounded for the reply, keeping the sign of a negative zero.
double reported(double value, int places) {
  return std::isfinite(value) ? round_half_away(value, places) : 0.0;
}

// Interpolates linearly between the two nearest ranks. The input must be in ascending order and
// not empty, or size() - 1 would wrap. With 5 values and p = 0.9 the position is 3.6, so the
// result lies 60% of the way from sorted[3] to sorted[4].
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.size() == 1) return sorted.front();
  const double position = static_cast<double>(sorted.size() - 1) * p;
  const auto lower = static_cast<std::size_t>(std::floor(position));
  const auto upper = static_cast<std::size_t>(std::ceil(position));
  const double weight = position - std::floor(position);
  return sorted[lower] + (sorted[upper] - sorted[lower]) * weight;
}

void set_coaching(MicTestResponse& out, const Coaching& coaching) {
  out.verdict = coaching.verdict;
  out.coaching_en = coaching.en;
  out.coaching_vi = coaching.vi;
}

}  // namespace

MicTestResponse analyze_mic_pcm(std::span<const double> samples, std::uint32_t sample_rate,
                                bool tts_loopback_active) {
  MicTestResponse out;
  // The lower clamp also protects the framing below: at 8,000 a frame is 160 samples, so frame_len
  // is never zero.
  out.sample_rate =
      sample_rate == 0 ? 48'000 : std::clamp<std::uint32_t>(sample_rate, 8'000, 96'000);
  out.tts_loopback_active = tts_loopback_active;
  if (samples.empty()) {
    out.rms_dbfs = out.peak_dbfs = out.noise_floor_dbfs = out.speech90_dbfs = -120;
    set_coaching(out, kNoSamples);
    return out;
  }
  // At 48,000 samples a second the limit of 192,000 is four seconds; what comes after it affects
  // no figure.
  const std::size_t n = std::min(samples.size(), kMicTestMaxSamples);
  double sum = 0, peak = 0;
  std::size_t clipped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double sample = as_sample(samples[i]);
    sum += sample;
    const double magnitude = std::abs(sample);
    // Peak and clipping use the sample as captured, with its DC offset, because the converter's
    // limit applies to that value.
    peak = std::max(peak, magnitude);
    if (magnitude >= kClipLevel) ++clipped;
  }
  const double count = static_cast<double>(n);
  const double rate = out.sample_rate;
  const double dc = sum / count;

  // One pass for the overall level and the 20 ms frame levels, all DC-free.
  const std::size_t frame_len = out.sample_rate / 50;
  // At 48,000 a frame is 960 samples, so a tail of 480 is kept and one of 479 is dropped as too
  // short to give a fair level.
  const std::size_t shortest_tail = frame_len / 2;
  std::vector<double> levels;
  levels.reserve(n / frame_len + 1);
  double total_sq = 0, frame_sq = 0;
  std::size_t in_frame = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = as_sample(samples[i]) - dc;
    total_sq += d * d;
    frame_sq += d * d;
    if (++in_frame == frame_len) {
      levels.push_back(dbfs(std::sqrt(frame_sq / static_cast<double>(frame_len))));
      frame_sq = 0;
      in_frame = 0;
    }
  }
  // A recording shorter than half a frame still gives one level, so levels is never empty for
  // percentile and the division in voice_pct.
  if (in_frame > 0 && (in_frame >= shortest_tail || levels.empty()))
    levels.push_back(dbfs(std::sqrt(frame_sq / static_cast<double>(in_frame))));

  const double rms_dbfs = dbfs(std::sqrt(total_sq / count));
  const double peak_dbfs = dbfs(peak);
  const double clipping_pct = static_cast<double>(clipped) / count * 100.0;
  std::sort(levels.begin(), levels.end());
  const double noise = percentile(levels, 0.15);
  const double speech = percentile(levels, 0.9);
  const double snr = std::max(speech - noise, 0.0);
  // A frame counts as voice when it is more than 9 dB above the noise, but never at or below -52
  // dBFS. Noise of -40 gives a threshold of -31; noise of -70 would give -61 and is lifted to -52.
  const double threshold = std::max(noise + 9.0, -52.0);
  const auto voiced =
      std::count_if(levels.begin(), levels.end(), [&](double level) { return level > threshold; });
  const double voice_pct = static_cast<double>(voiced) / static_cast<double>(levels.size()) * 100;

  // The first matching case wins, so the order matters: loud speaker playback that also clips is
  // reported as echo, not as clipping.
  if (tts_loopback_active && voice_pct > 22 && rms_dbfs > -34) {
    set_coaching(out, kEcho);
    out.echo_leak_suspected = true;
  } else if (peak_dbfs >= -0.4 || clipping_pct >= 1.5) {
    // A peak of -0.4 dBFS is an amplitude of about 0.955, so a single such sample is enough even
    // when clipping_pct is 0.
    set_coaching(out, kClipping);
  } else if (peak_dbfs < -36 || rms_dbfs < -52) {
    set_coaching(out, kTooQuiet);
  } else if (noise > -36 && snr < 12) {
    set_coaching(out, kNoisyRoom);
  } else if (snr >= 18 && peak_dbfs >= -24) {
    set_coaching(out, kExcellent);
  } else {
    // Takes what is left between the limits, such as a ratio of 15 dB with a peak of -10 dBFS.
    set_coaching(out, kGood);
  }

  out.sample_count = n;
  // Covers the analysed samples only, so it stops growing once the sample limit is reached.
  out.duration_ms = static_cast<std::uint64_t>(round_half_away(count / rate * 1000.0));
  out.dc_offset = reported(dc, 4);
  out.rms_dbfs = reported(rms_dbfs, 2);
  // Rounding can land on a limit the verdict did not see: a peak of -0.404 is reported as -0.4 yet
  // was not judged as clipping.
  out.peak_dbfs = reported(peak_dbfs, 2);
  out.clipping_pct = reported(clipping_pct, 2);
  out.noise_floor_dbfs = reported(noise, 2);
  out.speech90_dbfs = reported(speech, 2);
  out.snr_db = reported(snr, 2);
  out.voice_activity_pct = reported(voice_pct, 2);
  return out;
}

HttpResponse api_desktop_mic_test(AppState&, const HttpRequest& request) {
  auto body = decode_json_body<MicTestRequest>(request);
  if (!body) return std::move(body.error());
  const MicTestResponse result =
      analyze_mic_pcm(body->samples, body->sample_rate, body->tts_loopback_active);
  return json_response(200, OrderedJson(result));
}

}  // namespace sorvik::lab
