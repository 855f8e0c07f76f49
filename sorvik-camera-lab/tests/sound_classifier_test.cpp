/*
 * Checks how diagnose_sound_event turns one audio report, a list of pointer actions, the previous
 * TTS start, a thermal label and a CPU figure into a root-cause code, a correlated action and an
 * explanation in English and Vietnamese. Small builders make the reports and actions around one
 * fixed event time, so the ages and gaps quoted in the expected texts are exact. A long table
 * first pins the choice of rule, the correlated id and a piece of the English text. Later tests
 * cover the other record fields, whole texts in both languages and the two number formatters.
 */
#include "audio_diagnostics/sound_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sorvik::lab {
namespace {

// Event time handed to each diagnosis here. Ages and gaps are subtracted from it in unsigned
// arithmetic, so it has to stay larger than all of them: the largest in use is 1200 ms, and a
// value above 1,000,000 would wrap round to a time far in the future.
constexpr std::uint64_t kAt = 1'000'000;

// Builds an action that happened `age` milliseconds before the event, so an age of 240 gives a
// ts_ms of 999,760. An action after the event can't sensibly be asked for through the unsigned
// age; the table makes one by overwriting ts_ms on a copy.
MachineActionEvent action(std::string id, std::uint64_t age, std::string name,
                          std::optional<double> jump = std::nullopt,
                          std::optional<double> shift = std::nullopt,
                          std::optional<std::string> zone = std::nullopt) {
  MachineActionEvent a;
  a.id = std::move(id);
  a.ts_ms = kAt - age;
  // Session and sheet must stay equal to the ones cut_off() sets. The rows that change or blank
  // either of them on the report expect no correlated action, even with a bounce well inside the
  // time window.
  a.session_id = "s1";
  a.category = "pointer";
  a.action = std::move(name);
  a.view_mode = "learner";
  a.sheet_id = "sheet-1";
  // Unset unless a row is about zones. A hop to "z2" counts against the "z1" of cut_off(), and the
  // row with two view toggles expects the older one in "z1" to be picked over the newer one in
  // "z9".
  a.zone_id = std::move(zone);
  // An omitted jump stays empty rather than becoming 0, which matters for the text: a bounce
  // without a measurement is described as "a sudden pointer bounce", one with 14.5 as "a 14.5 mm
  // pointer bounce".
  a.pointer_jump_mm = jump;
  a.reanchor_shift_px = shift;
  return a;
}

// Sets the kind and nothing else, so whatever a rule needs beyond it has to be added through
// with(). Several rows use such a bare report to check the fixed wording that stands in for a
// missing value, such as "(> 450 ms trigger-to-start)".
AudioDiagnosticIngestRequest report(std::string kind) {
  AudioDiagnosticIngestRequest r;
  r.event_kind = std::move(kind);
  return r;
}

// Builds a cut-off report that is able to correlate, since it carries the session and sheet used
// by action(). Rows testing a failed match start from this report and spoil one field, which shows
// that this field alone prevents the link.
AudioDiagnosticIngestRequest cut_off(std::optional<std::string> interrupted_by = std::nullopt) {
  AudioDiagnosticIngestRequest r = report("tts_cut_off_early");
  r.session_id = "s1";
  r.sheet_id = "sheet-1";
  r.zone_id = "z1";
  // Without a label the fallback explanation names the interrupter as 'unspecified'. With one, the
  // label can decide the code even when a bounce is in the window: "User_Barge_In" gives
  // cutoff_user_barge_in, while act_b is still reported as the correlated action.
  r.interrupted_by = std::move(interrupted_by);
  return r;
}

// One row of the rule table. Rows are filled by position, so a member inserted or moved here
// shifts the meaning of the values in the existing rows, and neighbouring members of the same type
// would swap without a compile error.
struct Case {
  std::string name;
  AudioDiagnosticIngestRequest request;
  std::vector<MachineActionEvent> actions;
  // A point in time and not a gap: a row for a repeat after 949 ms stores kAt - 949. Empty means
  // that no earlier TTS start is known, in which case a plain "tts_started" can't be judged a
  // stutter by its timing.
  std::optional<std::uint64_t> last_start;
  std::string thermal = "cool_nominal";
  // Together with "cool_nominal", 12 is the calm baseline. For a start delayed by 620 ms, changing
  // either one alone, to "hot_serious" or to 150, turns the cause from engine warm-up into thermal
  // throttling.
  double cpu = 12;
  std::string code;
  // Empty is an expectation too: the row then fails if the diagnosis links an action at all.
  std::optional<std::string> correlated;
  std::string en_part;  // a piece the English text must hold
};

// Lets a row adjust a report inside its initialiser. The request is taken by value, so the edit
// works on a separate copy and rows can't affect one another. The edit itself must take its
// argument by reference, as the lambdas here do, or its changes would be lost.
template <typename Edit>
AudioDiagnosticIngestRequest with(AudioDiagnosticIngestRequest r, Edit edit) {
  edit(r);
  return r;
}

// Most thresholds are pinned from both sides. A repeat after 949 ms is a stutter and one after 950
// ms is not; a microphone level of -28 is no echo and -27.99 is one; an action aged 600 ms
// correlates and one aged 601 ms does not. Moving a limit, or turning a strict comparison into an
// inclusive one, therefore breaks a named row.
TEST(SoundClassifier, AppliesTheRulesOnRoundedNormalisedInputs) {
  // Makes an edit for with(). The inner lambda has to capture v by value, because it runs after
  // the outer call has returned and a reference to the parameter would dangle.
  const auto trig = [](double v) { return [v](auto& r) { r.trigger_to_start_ms = v; }; };
  // The capitals in the name matter: rows using this action expect it to be recognised as a bounce
  // regardless of case, yet quoted in the text exactly as written, 'Pointer_Bounce'.
  const auto bounce = action("act_b", 240, "Pointer_Bounce", 14.5);
  auto later = bounce;
  // One millisecond after the event, so the row expects no correlation, whereas an action of age 0
  // does correlate and reads "within 0 ms". The window thus includes the event time itself and
  // ends there.
  later.ts_ms = kAt + 1;
  // Limits apply to rounded values. A trigger time of 450.004 counts as 450 and clipping of 1.004
  // as 1.0, so neither exceeds its limit and both rows stay nominal. The text may round further
  // than the comparison: -27.99 is above -28 and counts as an echo, but is printed as "-28.0
  // dBFS". For zone changes the time already spoken decides: "next_zone" after 1500 ms is
  // deliberate, after 1200 ms it is put down to a bounce.
  std::vector<Case> cases = {
      {"kind in capitals",
       report("TTS_Started"),
       {},
       {},
       "cool_nominal",
       12,
       "nominal_playback",
       {},
       "(TTS_Started) with"},
      {"stutter at 949",
       report("tts_started"),
       {},
       kAt - 949,
       "cool_nominal",
       12,
       "stutter_rapid_retrigger",
       {},
       "(949 ms after the prior TTS start)"},
      {"no stutter at 950",
       report("tts_started"),
       {},
       kAt - 950,
       "cool_nominal",
       12,
       "nominal_playback",
       {},
       "(tts_started)"},
      {"950 with trig 620 is a delay",
       with(report("tts_started"), trig(620)),
       {},
       kAt - 950,
       "cool_nominal",
       12,
       "delay_tts_engine_warmup",
       {},
       "(620 ms trigger-to-start)"},
      {"hot thermal throttles",
       with(report("tts_started"), trig(620)),
       {},
       {},
       "hot_serious",
       12,
       "delay_cpu_thermal_throttling",
       {},
       "(thermal: 'hot_serious', CPU: 12.0%)"},
      {"cpu 150 throttles",
       with(report("tts_started"), trig(620)),
       {},
       {},
       "cool_nominal",
       150,
       "delay_cpu_thermal_throttling",
       {},
       "CPU: 150.0%"},
      {"trig 450.004 is 450",
       with(report("tts_started"), trig(450.004)),
       {},
       {},
       "cool_nominal",
       12,
       "nominal_playback",
       {},
       "(tts_started (450 ms onset))"},
      {"delayed onset at any trig",
       with(report("tts_delayed_onset"), trig(300)),
       {},
       {},
       "cool_nominal",
       12,
       "delay_tts_engine_warmup",
       {},
       "(300 ms trigger-to-start)"},
      {"delayed onset without trig",
       report("tts_delayed_onset"),
       {},
       {},
       "cool_nominal",
       12,
       "delay_tts_engine_warmup",
       {},
       "(> 450 ms trigger-to-start)"},
      {"shortest trig",
       with(report("tts_completed"), trig(523.45)),
       {},
       {},
       "cool_nominal",
       12,
       "nominal_playback",
       {},
       "(tts_completed (523.45 ms onset))"},
      {"muted start",
       with(report("tts_started"), [](auto& r) { r.muted = true; }),
       {},
       {},
       "cool_nominal",
       12,
       "audio_muted_or_autoplay_blocked",
       {},
       "device 'default_output'"},
      {"muted echo kind",
       with(report("mic_echo_feedback_overlap"), [](auto& r) { r.muted = true; }),
       {},
       {},
       "cool_nominal",
       12,
       "mic_speaker_echo_leak",
       {},
       "(> -28 dBFS)"},
      {"silent is autoplay",
       report("tts_silent_or_blocked"),
       {},
       {},
       "cool_nominal",
       12,
       "audio_muted_or_autoplay_blocked",
       {},
       "autoplay/audio-context policy"},
      {"echo at -21",
       with(report("mic_echo_feedback_overlap"),
            [](auto& r) { r.tts_active = true, r.mic_rms_dbfs = -21; }),
       {},
       {},
       "cool_nominal",
       12,
       "mic_speaker_echo_leak",
       {},
       "(-21.0 dBFS)"},
      {"rms -28 is no echo",
       with(report("tts_completed"), [](auto& r) { r.tts_active = true, r.mic_rms_dbfs = -28; }),
       {},
       {},
       "cool_nominal",
       12,
       "nominal_playback",
       {},
       "(tts_completed)"},
      {"echo above -28",
       with(report("tts_completed"), [](auto& r) { r.tts_active = true, r.mic_rms_dbfs = -27.99; }),
       {},
       {},
       "cool_nominal",
       12,
       "mic_speaker_echo_leak",
       {},
       "(-28.0 dBFS)"},
      {"clipping and snr",
       with(report("mic_clipping_or_low_snr"),
            [](auto& r) { r.mic_snr_db = 5.2, r.mic_clipping_pct = 2.4; }),
       {},
       {},
       "cool_nominal",
       12,
       "mic_clipping_or_noisy_room",
       {},
       "clipping (2.4% > 1.0%) and suffering from low SNR (5.2 dB < 8.0 dB)"},
      {"ties to even",
       with(report("tts_completed"), [](auto& r) { r.mic_clipping_pct = 2.25; }),
       {},
       {},
       "cool_nominal",
       12,
       "mic_clipping_or_noisy_room",
       {},
       "(2.2% > 1.0%)"},
      {"clip 1.004 is 1.0",
       with(report("tts_completed"), [](auto& r) { r.mic_clipping_pct = 1.004; }),
       {},
       {},
       "cool_nominal",
       12,
       "nominal_playback",
       {},
       "(tts_completed)"},
      {"mic kind without values",
       report("mic_clipping_or_low_snr"),
       {},
       {},
       "cool_nominal",
       12,
       "mic_clipping_or_noisy_room",
       {},
       "degradation detected"},
      {"onset 95",
       with(report("tts_completed"), trig(95)),
       {},
       {},
       "cool_nominal",
       12,
       "nominal_playback",
       {},
       "(tts_completed (95 ms onset))"},
      {"bounce at 240",
       cut_off(),
       {bounce},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_b",
       "because a 14.5 mm pointer bounce ('Pointer_Bounce') occurred within 240 ms"},
      {"window edge 600",
       cut_off(),
       {action("act_b", 600, "pointer_bounce", 14.5)},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_b",
       "within 600 ms"},
      {"601 is outside",
       cut_off(),
       {action("act_b", 601, "pointer_bounce", 14.5)},
       {},
       "cool_nominal",
       12,
       "cutoff_abrupt_cancel",
       {},
       "(interruptedBy: 'unspecified')."},
      {"same instant",
       cut_off(),
       {action("act_b", 0, "pointer_bounce", 14.5)},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_b",
       "within 0 ms"},
      {"later action",
       cut_off(),
       {later},
       {},
       "cool_nominal",
       12,
       "cutoff_abrupt_cancel",
       {},
       "unspecified"},
      {"no sessionId",
       with(cut_off(), [](auto& r) { r.session_id.reset(); }),
       {bounce},
       {},
       "cool_nominal",
       12,
       "cutoff_abrupt_cancel",
       {},
       "unspecified"},
      {"no sheetId",
       with(cut_off(), [](auto& r) { r.sheet_id = " \t"; }),
       {bounce},
       {},
       "cool_nominal",
       12,
       "cutoff_abrupt_cancel",
       {},
       "unspecified"},
      {"other session",
       with(cut_off(), [](auto& r) { r.session_id = "s2"; }),
       {bounce},
       {},
       "cool_nominal",
       12,
       "cutoff_abrupt_cancel",
       {},
       "unspecified"},
      {"other sheet",
       with(cut_off(), [](auto& r) { r.sheet_id = "sheet-2"; }),
       {bounce},
       {},
       "cool_nominal",
       12,
       "cutoff_abrupt_cancel",
       {},
       "unspecified"},
      {"barge-in label",
       cut_off("User_Barge_In"),
       {bounce},
       {},
       "cool_nominal",
       12,
       "cutoff_user_barge_in",
       "act_b",
       "(user barge-in: 'User_Barge_In')"},
      {"paper lost",
       cut_off("page_lost"),
       {},
       {},
       "cool_nominal",
       12,
       "cutoff_paper_lock_lost",
       {},
       "lost paper lock ('page_lost')"},
      {"coalesced",
       cut_off("smart_coalesce"),
       {},
       {},
       "cool_nominal",
       12,
       "cutoff_rapid_play_coalesced",
       {},
       "cleanly coalesced"},
      {"deliberate next zone",
       with(cut_off("next_zone"), [](auto& r) { r.spoken_duration_ms = 1500; }),
       {},
       {},
       "cool_nominal",
       12,
       "cutoff_deliberate_next_zone",
       {},
       "listened for 1500 ms"},
      {"short next zone",
       with(cut_off("next_zone"), [](auto& r) { r.spoken_duration_ms = 1200; }),
       {},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       {},
       "(spoken 1200 ms before stop) due to a pointer bounce or sheet re-anchor event (next_zone)"},
      {"one zone hop",
       with(cut_off(), [](auto& r) { r.spoken_duration_ms = 1400; }),
       {action("act_z", 100, "zone_switch", 2.0, std::nullopt, "z2")},
       {},
       "cool_nominal",
       12,
       "cutoff_deliberate_next_zone",
       "act_z",
       "listened for 1400 ms"},
      {"two switches",
       cut_off(),
       {action("act_1", 300, "cell_switch"), action("act_2", 100, "cell_switch")},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_2",
       "(2 cell action(s), latest 'cell_switch' within 100 ms)"},
      {"unmeasured bounce",
       cut_off(),
       {action("act_b", 50, "dwell_bounce")},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_b",
       "because a sudden pointer bounce"},
      {"shift cause",
       cut_off(),
       {action("act_r", 50, "page_reanchor", std::nullopt, 30.25)},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_r",
       "a 30.2 px sheet re-anchor shift"},
      // Ranking: priority, then magnitude, then the smaller age, then list order.
      {"priority wins",
       cut_off(),
       {action("act_4", 500, "move", 10.0), action("act_3", 10, "pointer_bounce", 9.0)},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_4",
       "10.0 mm"},
      {"magnitude wins",
       cut_off(),
       {action("act_a", 10, "move", 12.0), action("act_b", 400, "move", 15.0)},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_b",
       "15.0 mm"},
      {"younger wins a tie",
       cut_off(),
       {action("act_a", 400, "move", 12.0), action("act_b", 100, "move", 12.0)},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_b",
       "within 100 ms"},
      {"first wins a full tie",
       cut_off(),
       {action("act_a", 100, "move", 12.0), action("act_b", 100, "move", 12.0)},
       {},
       "cool_nominal",
       12,
       "cutoff_pointer_bounce_or_reanchor",
       "act_a",
       "within 100 ms"},
      {"context prefers the zone",
       cut_off(),
       {action("act_z", 500, "view_toggle", std::nullopt, std::nullopt, "z1"),
        action("act_o", 20, "view_toggle", std::nullopt, std::nullopt, "z9")},
       {},
       "cool_nominal",
       12,
       "cutoff_abrupt_cancel",
       "act_z",
       "unspecified"},
      {"stutter alongside",
       with(cut_off(), [](auto& r) { r.event_kind = "tts_rapid_repeat_stutter"; }),
       {bounce},
       kAt - 1200,
       "cool_nominal",
       12,
       "stutter_rapid_retrigger",
       "act_b",
       "(1200 ms after the prior TTS start) alongside pointer jitter/dwell bounce "
       "('Pointer_Bounce' within 240 ms, jump 14.5 mm)"},
      {"stutter fixed timing",
       report("tts_rapid_repeat_stutter"),
       {},
       {},
       "cool_nominal",
       12,
       "stutter_rapid_retrigger",
       {},
       "(within < 950 ms of the prior utterance) with no major"},
      {"cpu not finite, thermal empty",
       report("x"),
       {},
       {},
       "",
       std::numeric_limits<double>::quiet_NaN(),
       "nominal_playback",
       {},
       "(thermal: 'unknown', CPU: 0.0%)"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages; without it a failed comparison would not tell which
    // of the many rows it came from.
    SCOPED_TRACE(c.name);
    // Thermal and CPU go in raw, so their clean-up is tested here as well: the last row passes an
    // empty label and a NaN and expects "thermal: 'unknown', CPU: 0.0%" in the text.
    const SoundRootCauseDiagnosis d =
        diagnose_sound_event(c.request, kAt, c.actions, c.last_start, c.thermal, c.cpu);
    EXPECT_EQ(d.root_cause_code, c.code);
    // Both sides are optionals, and an empty one equals only another empty one. A missing link and
    // an unexpected link are therefore both caught.
    EXPECT_EQ(d.correlated_action_id, c.correlated);
    // Searches for a fragment only, so the wording around it can change without touching the
    // table. The full text is printed on failure because the bare position check would show
    // nothing useful.
    EXPECT_NE(d.explanation_en.find(c.en_part), std::string::npos) << d.explanation_en;
  }
}

// Covers the fields that the rule table leaves unchecked: severity, the jump copied from the
// linked action, and the cleaned thermal and CPU values.
TEST(SoundClassifier, FillsTheRecordFromTheRuleAndTheCorrelation) {
  const std::vector<MachineActionEvent> actions = {action("act_b", 240, "pointer_bounce", 14.5)};
  // The tab inside the thermal label is expected to vanish without a space in its place, giving
  // "NominalState". The CPU figure keeps two decimals in the record, 12.345 becoming 12.35,
  // although the explanations print it with one.
  auto d = diagnose_sound_event(cut_off(), kAt, actions, std::nullopt, "Nominal\tState", 12.345);
  EXPECT_EQ(d.severity, "warn");
  EXPECT_EQ(d.correlated_pointer_jump_mm, 14.5);
  EXPECT_EQ(d.thermal_state, "NominalState");
  EXPECT_EQ(d.process_cpu_pct, 12.35);
  // The same bounce is passed again, but the interrupter "mic" lowers the severity from "warn" to
  // "ok" while act_b stays linked. Severity thus follows the chosen rule and not the presence of a
  // correlated action. The negative CPU figure is raised to 0.
  d = diagnose_sound_event(cut_off("mic"), kAt, actions, std::nullopt, "ok", -3);
  EXPECT_EQ(d.severity, "ok");
  EXPECT_EQ(d.correlated_action_id, "act_b");
  EXPECT_EQ(d.process_cpu_pct, 0.0);
  // With no actions, no earlier start and an empty thermal label, the event kind alone is enough
  // for the highest severity checked here.
  EXPECT_EQ(diagnose_sound_event(report("tts_silent_or_blocked"), kAt, {}, {}, "", 0).severity,
            "critical");
}

// One whole English and Vietnamese text per outcome family.
TEST(SoundClassifier, WritesWholeExplanationsInBothLanguages) {
  // Has no thermal or CPU members, since the loop below passes the same calm values for each row.
  struct Whole {
    AudioDiagnosticIngestRequest request;
    std::vector<MachineActionEvent> actions;
    std::optional<std::uint64_t> last_start;
    // Both languages come from one diagnosis, so numbers and quoted labels have to agree between
    // them, such as 812.5 ms and 'Linh' in the warm-up row.
    std::string en, vi;
  };
  // The rows also fix how numbers look inside a sentence. Durations are printed in their shortest
  // form, as in 812.5, 95 or 620, whereas CPU load and signal-to-noise ratio carry one decimal, so
  // 12 reads "12.0%" and 6.04 reads "6.0 dB".
  const std::vector<Whole> cases = {
      {with(report("tts_started"),
            [](auto& r) { r.muted = true, r.output_device = "Desk Speaker"; }),
       {},
       {},
       "Audio output is muted on device 'Desk Speaker', preventing TTS playback from being heard. "
       "Unmute the app or system speaker volume.",
       "Âm thanh đầu ra đang bị tắt tiếng trên thiết bị 'Desk Speaker', khiến giọng đọc TTS không "
       "thể phát ra loa. Hãy mở lại âm lượng ứng dụng hoặc hệ thống."},
      {report("tts_started"),
       {},
       kAt - 300,
       "TTS re-triggered rapidly (300 ms after the prior TTS start) with no major pointer bounce "
       "logged; likely caused by a rapid user double-click/re-tap or subtle dwell boundary jitter.",
       "Giọng đọc TTS bị kích hoạt lặp lại quá nhanh (chỉ sau lần phát TTS trước 300 ms) và không "
       "ghi nhận cú nhảy con trỏ lớn; nhiều khả năng do người dùng bấm đúp nhanh hoặc rung nhẹ tại "
       "mép vùng dwell."},
      {with(report("tts_delayed_onset"),
            [](auto& r) { r.trigger_to_start_ms = 812.5, r.voice_name = "Linh"; }),
       {},
       {},
       "TTS onset was delayed (812.5 ms trigger-to-start) while thermals and CPU were nominal "
       "(thermal: 'cool_nominal', CPU: 12.0%), pointing to TTS engine cold-start warm-up for voice "
       "'Linh'.",
       "Giọng đọc TTS phát chậm (độ trễ khởi phát 812.5 ms) dù nhiệt độ và CPU bình thường (nhiệt "
       "độ: 'cool_nominal', CPU: 12.0%), cho thấy bộ tổng hợp TTS đang khởi động nguội cho giọng "
       "'Linh'."},
      {report("mic_echo_feedback_overlap"),
       {},
       {},
       "Microphone picked up strong audio (> -28 dBFS) while TTS playback was active, indicating "
       "speaker-to-mic acoustic echo leakage. Lower speaker volume, enable echo cancellation, or "
       "use headphones.",
       "Micro thu phải tín hiệu lớn (trên -28 dBFS) trong khi giọng đọc TTS đang phát, cho thấy âm "
       "thanh từ loa bị lọt ngược vào micro. Hãy giảm âm lượng loa, bật khử vọng hoặc dùng tai "
       "nghe."},
      {with(report("x"), [](auto& r) { r.mic_snr_db = 6.04; }),
       {},
       {},
       "Microphone signal-to-noise ratio is low (6.0 dB < 8.0 dB), indicating high ambient room "
       "noise or weak voice pickup.",
       "Tỷ số tín hiệu trên nhiễu của micro thấp (6.0 dB < 8.0 dB), cho thấy tiếng ồn nền trong "
       "phòng cao hoặc giọng nói vào micro còn nhỏ."},
      {with(report("tts_completed"), [](auto& r) { r.trigger_to_start_ms = 95; }),
       {},
       {},
       "Sound playback behaved nominally (tts_completed (95 ms onset)) with healthy system load "
       "(thermal: 'cool_nominal', CPU: 12.0%).",
       "Âm thanh hoạt động ổn định (tts_completed (khởi phát 95 ms)) với tải hệ thống bình thường "
       "(nhiệt độ: 'cool_nominal', CPU: 12.0%)."},
      {with(cut_off(), [](auto& r) { r.spoken_duration_ms = 620, r.expected_duration_ms = 2400; }),
       {action("act_b", 240, "dwell_bounce")},
       {},
       "TTS cut off early (spoken 620 ms vs expected 2400 ms) because a sudden pointer bounce "
       "('dwell_bounce') occurred within 240 ms, preempting the active utterance.",
       "Giọng đọc TTS bị ngắt sớm (đã phát 620 ms so với dự kiến 2400 ms) do cú nhảy con trỏ đột "
       "ngột ('dwell_bounce') xảy ra trong vòng 240 ms, làm cắt ngang câu đang đọc."},
  };
  for (const Whole& c : cases) {
    const auto d =
        diagnose_sound_event(c.request, kAt, c.actions, c.last_start, "cool_nominal", 12);
    // Compares the entire text, punctuation included. A change to a template has to be repeated in
    // its row here, for each language it touches.
    EXPECT_EQ(d.explanation_en, c.en);
    EXPECT_EQ(d.explanation_vi, c.vi);
  }
}

// One formatter gives a fixed single decimal, the other as few digits as the value needs. Swapping
// them in a template would change "12.0%" to "12%" or "620 ms" to "620.0 ms".
TEST(SoundClassifier, FormatsTemplateNumbers) {
  EXPECT_EQ(format_one_decimal(-21), "-21.0");
  EXPECT_EQ(format_one_decimal(2.4), "2.4");
  // 2.25 has an exact binary form, so this is a true tie and goes to the even digit, 2.2 and not
  // 2.3. The clipping row with the same value relies on this.
  EXPECT_EQ(format_one_decimal(2.25), "2.2");
  EXPECT_EQ(format_one_decimal(0.35), "0.3");  // 0.35 is stored just below the half
  EXPECT_EQ(format_plain_shortest(620), "620");
  // 523.45 has no exact binary form; the shortest digits that read back as the same double are
  // expected, not the long stored expansion.
  EXPECT_EQ(format_plain_shortest(523.45), "523.45");
  // Large values are written out in full, here as 22 digits, instead of switching to an exponent.
  EXPECT_EQ(format_plain_shortest(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace sorvik::lab
