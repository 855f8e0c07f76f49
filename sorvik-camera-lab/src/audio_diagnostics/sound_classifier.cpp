/*
 * Explains one sound report by a fixed cascade of rules and words the result in English and
 * Vietnamese. `diagnose_sound_event` cleans the request into `Inputs`, `correlate` finds recent
 * actions of the same session and sheet, and `Dispatch` picks the first rule that fits and fills
 * its template. The rule order is part of the behaviour, because one report can satisfy several
 * rules. Nothing is kept between calls, but the correlation points into the caller's actions,
 * which must stay unchanged until the call returns.
 */
#include "audio_diagnostics/sound_classifier.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "behavioral_learning/zero_pii_text.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

using behavioral_learning::sanitize_stored_field;

// The two texts are filled separately, and their filler names may differ, such as `{timing}` and
// `{timingVi}`. A name in one text needs an entry in that language's filler list.
struct Template {
  std::string_view en;
  std::string_view vi;
};

// Explanation templates; "{name}" marks a filler.
constexpr Template kMuted{
    "Audio output is muted on device '{device}', preventing TTS playback from being heard. Unmute "
    "the app or system speaker volume.",
    "Âm thanh đầu ra đang bị tắt tiếng trên thiết bị '{device}', khiến giọng đọc TTS không thể "
    "phát ra loa. Hãy mở lại âm lượng ứng dụng hoặc hệ thống."};
constexpr Template kAutoplay{
    "TTS playback produced silence or was blocked by browser autoplay/audio-context policy "
    "(device: '{device}'). Interact with the page or verify active speaker routing.",
    "Giọng đọc TTS bị im lặng hoặc bị trình duyệt chặn chính sách tự phát (autoplay/audio-context, "
    "thiết bị: '{device}'). Hãy tương tác với trang hoặc kiểm tra loa đầu ra."};
// `{jumpSuffix}` brings its own leading comma and is empty when no jump was measured, so the
// sentence reads well either way. The other suffix fillers work alike.
constexpr Template kStutterAlongside{
    "TTS re-triggered rapidly ({timing}) alongside pointer jitter/dwell bounce ('{action}' within "
    "{age} ms{jumpSuffix}), causing repeat stutter rather than an intentional double-click.",
    "Giọng đọc TTS bị kích hoạt lặp lại quá nhanh ({timingVi}) trùng khớp với rung con trỏ/nhảy "
    "dwell ('{action}' trong vòng {age} ms{jumpSuffix}), gây lắp tiếng thay vì bấm đúp chủ ý."};
constexpr Template kStutterNoBounce{
    "TTS re-triggered rapidly ({timing}) with no major pointer bounce logged; likely caused by a "
    "rapid user double-click/re-tap or subtle dwell boundary jitter.",
    "Giọng đọc TTS bị kích hoạt lặp lại quá nhanh ({timingVi}) và không ghi nhận cú nhảy con trỏ "
    "lớn; nhiều khả năng do người dùng bấm đúp nhanh hoặc rung nhẹ tại mép vùng dwell."};
constexpr Template kThrottledDelay{
    "TTS onset was delayed ({timing}) while the machine was under CPU/thermal throttling (thermal: "
    "'{thermal}', CPU: {cpu}%).",
    "Giọng đọc TTS phát chậm ({timingVi}) trong lúc máy đang bị tải CPU cao hoặc giảm xung do "
    "nhiệt (nhiệt độ: '{thermal}', CPU: {cpu}%)."};
constexpr Template kWarmUpDelay{
    "TTS onset was delayed ({timing}) while thermals and CPU were nominal (thermal: '{thermal}', "
    "CPU: {cpu}%), pointing to TTS engine cold-start warm-up{voiceSuffix}.",
    "Giọng đọc TTS phát chậm ({timingVi}) dù nhiệt độ và CPU bình thường (nhiệt độ: '{thermal}', "
    "CPU: {cpu}%), cho thấy bộ tổng hợp TTS đang khởi động nguội{voiceSuffixVi}."};
constexpr Template kEchoLeak{
    "Microphone picked up strong audio ({level}) while TTS playback was active, indicating "
    "speaker-to-mic acoustic echo leakage. Lower speaker volume, enable echo cancellation, or use "
    "headphones.",
    "Micro thu phải tín hiệu lớn ({levelVi}) trong khi giọng đọc TTS đang phát, cho thấy âm thanh "
    "từ loa bị lọt ngược vào micro. Hãy giảm âm lượng loa, bật khử vọng hoặc dùng tai nghe."};
// The limits 1.0% and 8.0 dB are written into these texts and are also compared in `run()`; a
// change to one must be made in both.
constexpr Template kClippingAndLowSnr{
    "Microphone input is both clipping ({clip}% > 1.0%) and suffering from low SNR ({snr} dB < 8.0 "
    "dB), indicating excessive mic gain in a noisy room.",
    "Tín hiệu micro vừa bị rè quá ngưỡng ({clip}% > 1.0%) vừa có tỷ số tín hiệu trên nhiễu thấp "
    "({snr} dB < 8.0 dB), cho thấy âm lượng thu micro quá cao trong phòng ồn."};
constexpr Template kClipping{
    "Microphone input is clipping ({clip}% > 1.0%), distorting captured speech. Reduce microphone "
    "input gain or move slightly farther from the mic.",
    "Tín hiệu micro bị rè vỡ tiếng ({clip}% > 1.0%), làm méo giọng nói thu vào. Hãy giảm độ lợi "
    "micro hoặc nói xa micro hơn một chút."};
constexpr Template kLowSnr{
    "Microphone signal-to-noise ratio is low ({snr} dB < 8.0 dB), indicating high ambient room "
    "noise or weak voice pickup.",
    "Tỷ số tín hiệu trên nhiễu của micro thấp ({snr} dB < 8.0 dB), cho thấy tiếng ồn nền trong "
    "phòng cao hoặc giọng nói vào micro còn nhỏ."};
// Used when the page names a microphone problem but neither measurement crosses its limit. It has
// no fillers, so it shows no number that would contradict the verdict.
constexpr Template kGenericDegradation{
    "Microphone audio quality degradation detected (clipping or low signal-to-noise ratio in a "
    "noisy environment).",
    "Phát hiện suy giảm chất lượng âm thanh micro (rè vỡ tiếng hoặc môi trường phòng có nhiều "
    "tiếng ồn nền)."};
constexpr Template kNominal{
    "Sound playback behaved nominally ({kindLabel}{onset}) with healthy system load (thermal: "
    "'{thermal}', CPU: {cpu}%).",
    "Âm thanh hoạt động ổn định ({kindLabel}{onsetVi}) với tải hệ thống bình thường (nhiệt độ: "
    "'{thermal}', CPU: {cpu}%)."};
constexpr Template kBargeIn{
    "TTS stopped early{spokenSuffix} because the learner started speaking into the microphone "
    "(user barge-in: '{label}').",
    "Giọng đọc TTS dừng sớm{spokenSuffixVi} vì người học bắt đầu nói vào micro (ngắt lời chủ động: "
    "'{label}')."};
constexpr Template kPaperLockLost{
    "TTS cut off early{spokenSuffix} because camera tracking lost paper lock ('{label}'). Keep the "
    "sheet flat and well-lit under the overhead camera.",
    "Giọng đọc TTS bị ngắt sớm{spokenSuffixVi} vì camera mất khóa theo dõi trang giấy ('{label}'). "
    "Hãy giữ trang giấy phẳng và đủ sáng dưới camera."};
constexpr Template kCoalesced{
    "Active speech was cleanly coalesced during rapid multi-item exploration so only the final "
    "selected item speaks in full.",
    "Giọng đọc đang phát đã được gộp gọn khi người học chạm nhanh nhiều mục liên tiếp, chỉ đọc "
    "trọn vẹn mục cuối cùng."};
constexpr Template kDeliberateMove{
    "Learner listened for {spoken} ms and deliberately moved to the next zone (normal study "
    "pacing).",
    "Người học đã nghe {spoken} ms rồi chủ động chuyển sang ô tiếp theo (nhịp học bình thường)."};
constexpr Template kPointerCause{
    "TTS cut off early{spokenSuffix} because a {magnitude} pointer bounce ('{action}') occurred "
    "within {age} ms, preempting the active utterance.",
    "Giọng đọc TTS bị ngắt sớm{spokenSuffixVi} do cú nhảy con trỏ {magnitude} ('{action}') xảy ra "
    "trong vòng {age} ms, làm cắt ngang câu đang đọc."};
constexpr Template kReAnchorCause{
    "TTS cut off early{spokenSuffix} because a {magnitude} sheet re-anchor shift ('{action}') "
    "occurred within {age} ms and interrupted the tracked zone.",
    "Giọng đọc TTS bị ngắt sớm{spokenSuffixVi} do trang giấy bị dịch khung neo {magnitude} "
    "('{action}') trong vòng {age} ms, làm gián đoạn vùng đang chọn."};
constexpr Template kSwitchCause{
    "TTS cut off early{spokenSuffix} because rapid cell switching ({count} cell action(s), latest "
    "'{action}' within {age} ms) preempted the previous audio.",
    "Giọng đọc TTS bị ngắt sớm{spokenSuffixVi} do chuyển ô quá nhanh ({count} thao tác ô, gần nhất "
    "'{action}' trong vòng {age} ms) đã cắt ngang âm thanh trước đó."};
// For a reason that names a pointer, a re-anchor, a switch or the next zone when no recorded
// action backs it up; it quotes the reason in place of an action and an age.
constexpr Template kGenericPointer{
    "TTS cut off early{spokenSuffix} due to a pointer bounce or sheet re-anchor event ({label}).",
    "Giọng đọc TTS bị ngắt sớm{spokenSuffixVi} do hiện tượng nhảy con trỏ hoặc dịch khung neo "
    "trang giấy ({label})."};
constexpr Template kAbruptCancel{
    "TTS stopped abruptly before finishing{spokenSuffix} with no correlated pointer bounce, user "
    "barge-in, or paper loss (interruptedBy: '{label}').",
    "Giọng đọc TTS bị hủy đột ngột trước khi đọc xong{spokenSuffixVi} mà không có nhảy con trỏ, "
    "ngắt lời hay mất khóa trang giấy (nguyên nhân: '{label}')."};

// Words for a cause action that carries no measured jump or shift.
constexpr Template kUnmeasuredMagnitude{"sudden", "đột ngột"};

// Matched as substrings of a lowercased action, so entries must be lower case. An action called
// "Fast_Cell_Switch" counts through "cell_switch".
constexpr std::array<std::string_view, 5> kSwitchWords = {
    "cell_commit", "cell_switch", "zone_switch", "rapid_adjacent_switch", "multi_cell"};

using Fillers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Copies the text in one pass and replaces each `{name}` with its value. Inserted values are not
// scanned again, so braces inside an action name stay as they are. A name without a filler
// vanishes and a filler without a name is ignored. Each "{" in a template needs a "}" after it.
std::string fill(std::string_view text, Fillers fillers) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open);
    out.append(text, i, open - i);
    const std::string_view name = text.substr(open + 1, close - open - 1);
    for (const auto& [key, value] : fillers)
      if (key == name) out.append(value);
    i = close + 1;
  }
  if (i < text.size()) out.append(text, i);
  return out;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return contains(text, w); });
}

bool has_switch_word(std::string_view lowered_action) {
  return contains_any(lowered_action, kSwitchWords);
}

double round2(double value) {
  return round_half_away_or_zero(value, 2);
}

// Stops NaN and infinity before any comparison or formatting, so later code has to handle just
// absent or finite.
std::optional<double> finite(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

std::optional<double> rounded(const std::optional<double>& value) {
  if (auto v = finite(value)) return round2(*v);
  return std::nullopt;
}

// Scrubs in the same way as the ingest route does for stored ids, which is what lets the ids be
// compared for equality. Empty results become absent.
std::optional<std::string> present_field(const std::optional<std::string>& text,
                                         std::size_t limit) {
  if (!text) return std::nullopt;
  std::string clean = sanitize_stored_field(*text, limit);
  if (clean.empty()) return std::nullopt;
  return clean;
}

// True just when both zones are known and unequal. A missing zone on either side gives false, so
// missing data is not read as movement.
bool zones_differ(const std::optional<std::string>& action_zone,
                  const std::optional<std::string>& zone) {
  return action_zone && !action_zone->empty() && zone && *action_zone != *zone;
}

enum class Category { none, pointer, reanchor, cell_switch };

// One action inside the time window. `event` points into the caller's actions and owns nothing;
// `lowered` is kept because several tests search the same name.
struct WindowAction {
  const MachineActionEvent* event;
  std::uint64_t age;
  std::string lowered;
  Category category = Category::none;
  // 4 for a measured jump or shift over its limit, 3 for a pointer or re-anchor name, 2 for a cell
  // switch and 0 for no cause. A higher number wins before size or age is looked at.
  int priority = 0;
  double magnitude = 0;
};

// Whole hundredths, with negative values taken as 0. For example, 12.5 becomes 1250. Differences
// smaller than a hundredth can thus tie, and age then decides.
double magnitude_of(const std::optional<double>& value) {
  return value ? std::trunc(std::max(*value, 0.0) * 100) : 0;
}

// `cause` and `correlated` point into `window`. Moving the struct keeps them valid because the
// vector's storage moves along, but a copy would still point at the old storage, and adding to
// `window` could invalidate them.
struct Correlation {
  std::vector<WindowAction> window;
  std::size_t switch_count = 0;
  const WindowAction* cause = nullptr;
  // The cause if there is one, otherwise the closest action for context. It is reported to the
  // user, but the cut-off text is built from `cause`.
  const WindowAction* correlated = nullptr;
};

// Works in three passes: collect the actions in the window, classify them, then choose.
// Classification needs the final switch count, and the chosen pointers need a vector that no
// longer grows.
Correlation correlate(ActionSequence actions, std::uint64_t at_ms,
                      const std::optional<std::string>& session,
                      const std::optional<std::string>& sheet,
                      const std::optional<std::string>& zone) {
  Correlation c;
  // Without both ids nothing can be tied to this sound, so the result is empty and the rules rely
  // on the report alone.
  if (!session || !sheet) return c;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const MachineActionEvent& a = actions[i];
    // The first test has to come first: for an action later than the sound the unsigned
    // subtraction would wrap to a huge age. The loop continues instead of stopping because the
    // times need not be in order.
    if (a.ts_ms > at_ms || at_ms - a.ts_ms > kCorrelationWindowMs) continue;
    // The wanted ids are present here, so an action whose own id is absent compares unequal and is
    // skipped.
    if (a.session_id != session || a.sheet_id != sheet) continue;
    WindowAction w{&a, at_ms - a.ts_ms, to_ascii_lower(a.action)};
    // Counts every matching switch name in the window, whether or not its zone differs.
    if (has_switch_word(w.lowered)) ++c.switch_count;
    c.window.push_back(std::move(w));
  }
  for (WindowAction& w : c.window) {
    const auto jump = finite(w.event->pointer_jump_mm);
    const auto shift = finite(w.event->reanchor_shift_px);
    // Measurements are tested before names. An action called "reanchor" with a 12 mm jump is
    // therefore a pointer cause of priority 4, and one with both a 12 mm jump and a 40 px shift is
    // also a pointer cause.
    if (jump && *jump >= 10.0) {
      w.category = Category::pointer, w.priority = 4, w.magnitude = magnitude_of(jump);
    } else if (shift && *shift >= 25.0) {
      w.category = Category::reanchor, w.priority = 4, w.magnitude = magnitude_of(shift);
    } else if (contains(w.lowered, "pointer_bounce") || contains(w.lowered, "pointer_jump") ||
               contains(w.lowered, "dwell_bounce")) {
      // The name is enough here. A jump below 10 mm still sets the size, and a missing one gives
      // 0.
      w.category = Category::pointer, w.priority = 3, w.magnitude = magnitude_of(jump);
    } else if (contains(w.lowered, "reanchor")) {
      w.category = Category::reanchor, w.priority = 3, w.magnitude = magnitude_of(shift);
    } else if (has_switch_word(w.lowered) &&
               (zones_differ(w.event->zone_id, zone) || c.switch_count > 1)) {
      // A single switch needs a known different zone, while two or more in the window count even
      // without zones. The size stays 0, so among switches the most recent one is chosen.
      w.category = Category::cell_switch, w.priority = 2;
    }
  }
  const WindowAction* context = nullptr;
  for (const WindowAction& w : c.window) {
    if (w.category != Category::none) {
      const WindowAction* best = c.cause;
      // Compares priority, then size, then youth; on a full tie the earlier entry stays. Sizes are
      // compared without their units, so at priority 4 a 30 px shift (3000) beats a 12 mm jump
      // (1200).
      if (best == nullptr || w.priority > best->priority ||
          (w.priority == best->priority && (w.magnitude > best->magnitude ||
                                            (w.magnitude == best->magnitude && w.age < best->age))))
        c.cause = &w;
    }
    const bool in_zone = zone && w.event->zone_id == zone;
    const bool best_in_zone = context != nullptr && zone && context->event->zone_id == zone;
    // An action in the sound's own zone beats one elsewhere, even if older; within the same group
    // the youngest wins. Without a zone in the report, youth alone decides.
    if (context == nullptr || (in_zone && !best_in_zone) ||
        (in_zone == best_in_zone && w.age < context->age))
      context = &w;
  }
  c.correlated = c.cause != nullptr ? c.cause : context;
  return c;
}

// `code` and `severity` are views of string literals, while the two texts are owned, so an outcome
// can outlive the `Dispatch` that made it.
struct Outcome {
  std::string_view code;
  std::string_view severity;
  std::string en;
  std::string vi;
};

Outcome outcome(std::string_view code, std::string_view severity, const Template& t, Fillers en,
                Fillers vi) {
  return {code, severity, fill(t.en, en), fill(t.vi, vi)};
}

// The normalised inputs every rule reads.
struct Inputs {
  // The lowercased kind is for comparing and `kind_label` is for display. `reason` and `label` are
  // split in the same way.
  std::string kind;
  std::string kind_label;
  std::optional<std::string> label;
  std::string reason;
  std::optional<std::string> device;
  std::optional<std::string> voice;
  std::string thermal;
  double cpu = 0;
  // Absent stands for missing or not finite. The threshold tests treat absent as not crossed, so a
  // missing reading does not raise a fault by itself.
  std::optional<double> trig, spoken, expected, rms, snr, clip;
  bool tts_active = false;
  bool muted = false;
};

// Holds the rule cascade for one report. It keeps references to the inputs and the correlation, so
// both must outlive it; the caller makes it as a temporary and takes the finished outcome away.
class Dispatch {
 public:
  Dispatch(const Inputs& in, const Correlation& c, std::optional<std::string> zone,
           std::optional<std::uint64_t> delta)
      : in_(in), c_(c), zone_(std::move(zone)), delta_(delta), cpu_(format_one_decimal(in.cpu)) {}

  // Tries explicit kinds before loose measurements, and the order settles conflicts. A
  // "tts_started" with a 600 ms gap and a 500 ms onset is a stutter, because the gap is tested
  // before the delay. A kind that matches nothing falls through to the echo and microphone tests
  // and then to the nominal result.
  Outcome run() const {
    const std::string_view kind = in_.kind;
    // Strictly above the limit: -27.9 dBFS during playback counts as echo, -28.0 does not.
    const bool echo = in_.tts_active && in_.rms && *in_.rms > -28.0;
    const bool clipping = in_.clip && *in_.clip > 1.0;
    const bool low_snr = in_.snr && *in_.snr < 8.0;
    if (kind == "tts_silent_or_blocked") return in_.muted ? muted() : autoplay();
    // Muted output explains other playback symptoms, so it is tested before them. Microphone kinds
    // pass by, since muted speakers say nothing about the recording.
    if (in_.muted && !kind.starts_with("mic_")) return muted();
    if (kind == "tts_cut_off_early") return cut_off();
    if (kind == "tts_delayed_onset") return delay();
    // A gap of exactly 950 ms is no longer a stutter. Without an earlier start in the session
    // there is no gap, and the test is skipped.
    if (kind == "tts_started" && delta_ && *delta_ < 950) return stutter();
    if (kind == "tts_started" && in_.trig && *in_.trig > 450) return delay();
    if (kind == "tts_rapid_repeat_stutter") return stutter();
    // The page's own naming is accepted here without checking the level, so `echo_leak` has to
    // cope with a missing reading.
    if (kind == "mic_echo_feedback_overlap") return echo_leak();
    if (kind == "mic_clipping_or_low_snr") return mic_quality(clipping, low_snr);
    // Echo is tested before clipping and low SNR, so a report that shows both is put down to the
    // speaker.
    if (echo) return echo_leak();
    if (clipping || low_snr) return mic_quality(clipping, low_snr);
    // The onset phrase includes its own space and brackets and is empty without a reading, for
    // example " (320 ms onset)".
    const std::string trig = in_.trig ? format_plain_shortest(*in_.trig) : "";
    const std::string onset = in_.trig ? " (" + trig + " ms onset)" : "";
    const std::string onset_vi = in_.trig ? " (khởi phát " + trig + " ms)" : "";
    return outcome(
        "nominal_playback", "ok", kNominal,
        {{"kindLabel", in_.kind_label}, {"onset", onset}, {"thermal", in_.thermal}, {"cpu", cpu_}},
        {{"kindLabel", in_.kind_label},
         {"onsetVi", onset_vi},
         {"thermal", in_.thermal},
         {"cpu", cpu_}});
  }

 private:
  // The returned view refers to the inputs or to a literal, both of which last through the filling
  // of the template.
  std::string_view device() const {
    return in_.device ? std::string_view(*in_.device) : std::string_view("default_output");
  }

  Outcome muted() const {
    return outcome("audio_muted_or_autoplay_blocked", "critical", kMuted, {{"device", device()}},
                   {{"device", device()}});
  }
  Outcome autoplay() const {
    return outcome("audio_muted_or_autoplay_blocked", "critical", kAutoplay, {{"device", device()}},
                   {{"device", device()}});
  }

  // Reached by a measured gap under 950 ms or by the page naming the stutter. In the second case
  // the gap may be unknown, and the general wording stays, or it may be longer than 950 ms and is
  // printed as measured.
  Outcome stutter() const {
    std::string timing = "within < 950 ms of the prior utterance";
    std::string timing_vi = "trong vòng dưới 950 ms kể từ lần phát trước";
    if (delta_) {
      timing = std::to_string(*delta_) + " ms after the prior TTS start";
      timing_vi = "chỉ sau lần phát TTS trước " + std::to_string(*delta_) + " ms";
    }
    if (c_.cause == nullptr)
      return outcome("stutter_rapid_retrigger", "warn", kStutterNoBounce, {{"timing", timing}},
                     {{"timingVi", timing_vi}});
    const MachineActionEvent& a = *c_.cause->event;
    const std::string age = std::to_string(c_.cause->age);
    const auto jump = finite(a.pointer_jump_mm);
    const std::string jump_suffix =
        jump ? ", jump " + format_one_decimal(round2(*jump)) + " mm" : "";
    return outcome(
        "stutter_rapid_retrigger", "warn", kStutterAlongside,
        {{"timing", timing}, {"action", a.action}, {"age", age}, {"jumpSuffix", jump_suffix}},
        {{"timingVi", timing_vi}, {"action", a.action}, {"age", age}, {"jumpSuffix", jump_suffix}});
  }

  // Reached by the page naming the delay or by an onset over 450 ms. The general wording is for a
  // named delay without a reading. Heat or load then decides between throttling and engine
  // warm-up.
  Outcome delay() const {
    std::string timing = "> 450 ms trigger-to-start";
    std::string timing_vi = "độ trễ khởi phát trên 450 ms";
    if (in_.trig) {
      const std::string trig = format_plain_shortest(*in_.trig);
      timing = trig + " ms trigger-to-start";
      timing_vi = "độ trễ khởi phát " + trig + " ms";
    }
    const std::string thermal = to_ascii_lower(in_.thermal);
    // Substrings catch variants: "throttl" matches both "throttled" and "throttling". Load counts
    // from 150 upward after rounding, so 149.996 becomes 150 and qualifies.
    const bool throttled = contains(thermal, "hot") || contains(thermal, "critical") ||
                           contains(thermal, "serious") || contains(thermal, "throttl") ||
                           in_.cpu >= 150.0;
    if (throttled)
      return outcome("delay_cpu_thermal_throttling", "warn", kThrottledDelay,
                     {{"timing", timing}, {"thermal", in_.thermal}, {"cpu", cpu_}},
                     {{"timingVi", timing_vi}, {"thermal", in_.thermal}, {"cpu", cpu_}});
    // Empty without a voice name, so the sentence ends directly after "warm-up".
    const std::string voice = in_.voice ? " for voice '" + *in_.voice + "'" : "";
    const std::string voice_vi = in_.voice ? " cho giọng '" + *in_.voice + "'" : "";
    return outcome(
        "delay_tts_engine_warmup", "warn", kWarmUpDelay,
        {{"timing", timing}, {"thermal", in_.thermal}, {"cpu", cpu_}, {"voiceSuffix", voice}},
        {{"timingVi", timing_vi},
         {"thermal", in_.thermal},
         {"cpu", cpu_},
         {"voiceSuffixVi", voice_vi}});
  }

  // The level is missing just when the page named the echo itself, because the measured path needs
  // a reading.
  Outcome echo_leak() const {
    const std::string level = in_.rms ? format_one_decimal(*in_.rms) + " dBFS" : "> -28 dBFS";
    const std::string level_vi = in_.rms ? level : "trên -28 dBFS";
    return outcome("mic_speaker_echo_leak", "warn", kEchoLeak, {{"level", level}},
                   {{"levelVi", level_vi}});
  }

  // The flags come from the same readings, so a template that shows a number is chosen just when
  // that number exists. The unused filler may be empty and is ignored by `fill`.
  Outcome mic_quality(bool clipping, bool low_snr) const {
    const std::string clip = in_.clip ? format_one_decimal(*in_.clip) : "";
    const std::string snr = in_.snr ? format_one_decimal(*in_.snr) : "";
    const Template& t = clipping && low_snr ? kClippingAndLowSnr
                        : clipping          ? kClipping
                        : low_snr           ? kLowSnr
                                            : kGenericDegradation;
    return outcome("mic_clipping_or_noisy_room", "warn", t, {{"clip", clip}, {"snr", snr}},
                   {{"clip", clip}, {"snr", snr}});
  }

  // Whether the correlated action is one deliberate hop to another zone.
  bool correlated_is_zone_switch() const {
    if (c_.correlated == nullptr) return false;
    const WindowAction& w = *c_.correlated;
    const auto jump = finite(w.event->pointer_jump_mm);
    const auto shift = finite(w.event->reanchor_shift_px);
    // The limits of 10 mm and 25 px repeat those in `correlate` and must change together with
    // them. An absent measurement passes, because no sign of movement was recorded.
    return has_switch_word(w.lowered) && zones_differ(w.event->zone_id, zone_) &&
           (!jump || *jump < 10.0) && (!shift || *shift < 25.0);
  }

  // Judges a prompt that stopped early, from the surest explanation to the vaguest. A reason that
  // names speech, paper loss or coalescing settles it at once. Next comes a deliberate move after
  // enough listening, then a recorded cause, then a reason that merely hints at movement, and last
  // an unexplained cancel.
  Outcome cut_off() const {
    const std::string_view reason = in_.reason;
    std::string spoken_suffix, spoken_suffix_vi;
    if (in_.spoken) {
      const std::string spoken = format_plain_shortest(*in_.spoken);
      // An expected duration of 0 or less is no use for comparison, so the text then gives just
      // the spoken time.
      if (in_.expected && *in_.expected > 0) {
        const std::string expected = format_plain_shortest(*in_.expected);
        spoken_suffix = " (spoken " + spoken + " ms vs expected " + expected + " ms)";
        spoken_suffix_vi = " (đã phát " + spoken + " ms so với dự kiến " + expected + " ms)";
      } else {
        spoken_suffix = " (spoken " + spoken + " ms before stop)";
        spoken_suffix_vi = " (đã phát " + spoken + " ms trước khi dừng)";
      }
    }
    const std::string label = in_.label.value_or("");
    // The lists hold views of the local strings, so those strings must not change between here and
    // the call that fills the template.
    const Fillers labelled_en = {{"spokenSuffix", spoken_suffix}, {"label", label}};
    const Fillers labelled_vi = {{"spokenSuffixVi", spoken_suffix_vi}, {"label", label}};
    // Comes before the action rules, so a learner who speaks while the pointer jumps is still a
    // barge-in with severity "ok". Any reason that contains "mic" takes this path.
    if (contains(reason, "barge") || contains(reason, "mic"))
      return outcome("cutoff_user_barge_in", "ok", kBargeIn, labelled_en, labelled_vi);
    if (contains(reason, "page_lost") || contains(reason, "page-lost") ||
        contains(reason, "lock_lost"))
      return outcome("cutoff_paper_lock_lost", "warn", kPaperLockLost, labelled_en, labelled_vi);
    // Whole-word matches, unlike the tests above: a reason that merely contains one of these words
    // goes on to the later rules.
    if (reason == "smart_coalesce" || reason == "rapid_play_coalesce" ||
        reason == "playful_exploration_coalesce")
      return outcome("cutoff_rapid_play_coalesced", "ok", kCoalesced, {}, {});
    // A cell switch is left out on purpose of the rule below, since moving to another cell is just
    // what a deliberate step looks like.
    const bool cause_moves_pointer =
        c_.cause != nullptr &&
        (c_.cause->category == Category::pointer || c_.cause->category == Category::reanchor);
    const bool named_next_zone = reason == "next_zone" || reason == "user_next_zone" ||
                                 reason == "next_zone_switch" || reason == "deliberate_next_zone";
    // For example, 1800 ms spoken and one "cell_commit" into another zone gives "ok". The same
    // action after 900 ms fails the 1400 ms test and is later reported as rapid switching. A
    // second switch in the window also rules this out, as does a reason that mentions a bounce, a
    // re-anchor or a replay.
    if (in_.spoken && *in_.spoken >= 1400 && !cause_moves_pointer && c_.switch_count <= 1 &&
        !contains(reason, "bounce") && !contains(reason, "reanchor") &&
        !contains(reason, "replay") &&
        (named_next_zone || (c_.switch_count == 1 && correlated_is_zone_switch()))) {
      const std::string spoken = format_plain_shortest(*in_.spoken);
      return outcome("cutoff_deliberate_next_zone", "ok", kDeliberateMove, {{"spoken", spoken}},
                     {{"spoken", spoken}});
    }
    // This matters just when no action was found, because a recorded cause returns first with the
    // more precise text.
    const bool reason_blames_pointer = contains(reason, "pointer") || contains(reason, "bounce") ||
                                       contains(reason, "reanchor") ||
                                       contains(reason, "cell_switch");
    // A blamed pointer with a cause action, or any cause action at all.
    if (c_.cause != nullptr) return cause_text(spoken_suffix, spoken_suffix_vi);
    // A "next_zone" reason lands here when the listening was too short or otherwise failed the
    // deliberate rule and no action explains it.
    if (reason_blames_pointer || contains(reason, "next_zone"))
      return outcome("cutoff_pointer_bounce_or_reanchor", "warn", kGenericPointer, labelled_en,
                     labelled_vi);
    // A reason that is missing or scrubbed away would leave empty quotes in the sentence, so a
    // word stands in for it.
    const std::string named = in_.label.value_or("unspecified");
    return outcome("cutoff_abrupt_cancel", "warn", kAbruptCancel,
                   {{"spokenSuffix", spoken_suffix}, {"label", named}},
                   {{"spokenSuffixVi", spoken_suffix_vi}, {"label", named}});
  }

  // Words the chosen cause of a cut-off; `c_.cause` must not be null. The three categories share
  // the code and severity and differ in the template and in what is measured.
  Outcome cause_text(const std::string& spoken_suffix, const std::string& spoken_suffix_vi) const {
    const WindowAction& w = *c_.cause;
    const std::string age = std::to_string(w.age);
    const std::string_view action = w.event->action;
    if (w.category == Category::cell_switch) {
      const std::string count = std::to_string(std::max<std::size_t>(c_.switch_count, 1));
      return outcome(
          "cutoff_pointer_bounce_or_reanchor", "warn", kSwitchCause,
          {{"spokenSuffix", spoken_suffix}, {"count", count}, {"action", action}, {"age", age}},
          {{"spokenSuffixVi", spoken_suffix_vi},
           {"count", count},
           {"action", action},
           {"age", age}});
    }
    const bool pointer = w.category == Category::pointer;
    // Reads the measurement that belongs to the category, so a re-anchor is not described by a
    // pointer jump.
    const auto measured = finite(pointer ? w.event->pointer_jump_mm : w.event->reanchor_shift_px);
    std::string magnitude_en(kUnmeasuredMagnitude.en), magnitude_vi(kUnmeasuredMagnitude.vi);
    // A cause found by name may have no number and then keeps the word set above. Otherwise both
    // languages show the same figure, such as "12.3 mm" for 12.34.
    if (measured)
      magnitude_en = magnitude_vi =
          format_one_decimal(round2(*measured)) + (pointer ? " mm" : " px");
    return outcome("cutoff_pointer_bounce_or_reanchor", "warn",
                   pointer ? kPointerCause : kReAnchorCause,
                   {{"spokenSuffix", spoken_suffix},
                    {"magnitude", magnitude_en},
                    {"action", action},
                    {"age", age}},
                   {{"spokenSuffixVi", spoken_suffix_vi},
                    {"magnitude", magnitude_vi},
                    {"action", action},
                    {"age", age}});
  }

  // References, not copies. The members are views of the caller's locals and are read throughout
  // `run()`.
  const Inputs& in_;
  const Correlation& c_;
  const std::optional<std::string> zone_;
  const std::optional<std::uint64_t> delta_;
  const std::string cpu_;
};

}  // namespace

// Writes exactly one decimal regardless of locale, so 150 gives "150.0". The buffer holds the
// longest finite double in this form, which has a little over 300 characters.
std::string format_one_decimal(double value) {
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, 1);
  if (ec != std::errc()) return "0.0";
  return std::string(buffer.data(), end);
}

// Gives the fewest digits that read back as the same double, without an exponent: 480 gives "480",
// 480.25 gives "480.25" and a million gives "1000000".
std::string format_plain_shortest(double value) {
  std::array<char, 400> buffer{};
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// Entry point of the classifier. It cleans the request once, so the rules see scrubbed text and
// rounded numbers, then correlates, dispatches and copies the result into an owned record.
// `actions` must stay valid throughout, which the ingest route ensures by holding the hub's lock.
SoundRootCauseDiagnosis diagnose_sound_event(const AudioDiagnosticIngestRequest& request,
                                             std::uint64_t at_ms, ActionSequence actions,
                                             std::optional<std::uint64_t> last_tts_start,
                                             std::string_view thermal_state,
                                             double process_cpu_pct) {
  Inputs in;
  in.kind_label = sanitize_stored_field(request.event_kind, 96);
  // Lowercased before the fallback label is set, so an empty kind stays empty for the rules while
  // the text still has a word to show.
  in.kind = to_ascii_lower(in.kind_label);
  if (in.kind_label.empty()) in.kind_label = "audio_event";
  const auto session = present_field(request.session_id, 128);
  const auto sheet = present_field(request.sheet_id, 128);
  const auto zone = present_field(request.zone_id, 128);
  in.label = present_field(request.interrupted_by, 128);
  in.reason = in.label ? to_ascii_lower(*in.label) : "";
  in.device = present_field(request.output_device, 128);
  in.voice = present_field(request.voice_name, 128);
  in.thermal = sanitize_stored_field(thermal_state, 64);
  if (in.thermal.empty()) in.thermal = "unknown";
  // A load that is not finite, or is negative, becomes 0, which reads as an idle machine and not
  // as throttling.
  in.cpu = std::isfinite(process_cpu_pct) ? round2(std::max(process_cpu_pct, 0.0)) : 0.0;
  in.trig = rounded(request.trigger_to_start_ms);
  in.spoken = rounded(request.spoken_duration_ms);
  in.expected = rounded(request.expected_duration_ms);
  in.rms = rounded(request.mic_rms_dbfs);
  in.snr = rounded(request.mic_snr_db);
  in.clip = rounded(request.mic_clipping_pct);
  in.tts_active = request.tts_active;
  in.muted = request.muted;

  const Correlation c = correlate(actions, at_ms, session, sheet, zone);
  std::optional<std::uint64_t> delta;
  // The page supplies the time, so a report may be older than the latest start. The test keeps the
  // unsigned difference from wrapping, and the gap then counts as unknown.
  if (last_tts_start && *last_tts_start <= at_ms) delta = at_ms - *last_tts_start;
  Outcome result = Dispatch(in, c, zone, delta).run();

  SoundRootCauseDiagnosis d;
  d.severity = result.severity;
  d.root_cause_code = result.code;
  d.explanation_en = std::move(result.en);
  d.explanation_vi = std::move(result.vi);
  // Filled in whatever the verdict, so even a nominal playback can name the closest action.
  if (c.correlated != nullptr) {
    d.correlated_action_id = c.correlated->event->id;
    if (auto jump = finite(c.correlated->event->pointer_jump_mm))
      d.correlated_pointer_jump_mm = round2(*jump);
  }
  // Moved out just now because the rules read it by reference; the texts already contain their own
  // copies.
  d.thermal_state = std::move(in.thermal);
  d.process_cpu_pct = in.cpu;
  return d;
}

}  // namespace sorvik::lab
