/*
 * The handlers decode a request, scrub its text, round its measurements and then work with the hub
 * under one short lock. An audio report also samples the machine's load, is diagnosed against the
 * recent actions and the session's previous prompt start, and is then recorded. Verdicts other
 * than "ok" are handed to a background task for the offline outbox. Order matters: telemetry is
 * sampled before the hub is locked, and the previous start is read before the new event is
 * recorded.
 */
#include "audio_diagnostics/audio_routes.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "audio_diagnostics/audio_diagnostics_hub.hpp"
#include "audio_diagnostics/sound_classifier.hpp"
#include "behavioral_learning/zero_pii_text.hpp"
#include "machine_telemetry/machine_telemetry_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "server/escaping_failure.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace {

using behavioral_learning::sanitize_stored_field;

// The classifier scrubs session, sheet and zone ids with the same limit of 128. The two must
// agree, or a long id would be cut differently on each side and its actions would no longer match.
constexpr std::size_t kIdFieldChars = 128;

// The fallback is applied after scrubbing, so text that is missing, empty or scrubbed away
// entirely ends up the same.
std::string scrubbed_or(std::string_view text, std::size_t limit, std::string_view fallback) {
  std::string clean = sanitize_stored_field(text, limit);
  return clean.empty() ? std::string(fallback) : clean;
}

// Turns text that scrubs to nothing into an absent value, so an empty session id and a missing one
// share the default session key.
std::optional<std::string> scrubbed_present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string clean = sanitize_stored_field(*text, kIdFieldChars);
  if (clean.empty()) return std::nullopt;
  return clean;
}

// NaN and infinity become absent, since JSON has no number for them. A value such as 12.344 is
// stored as 12.34.
std::optional<double> stored_measure(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return round_half_away_or_zero(*value, 2);
}

// Failures are answered with status 200 and `ok` false, so a caller has to read `ok` and not rely
// on the status.
HttpResponse task_error(std::string_view prefix, const std::string& failure) {
  return json_response(200, Json{{"error", std::string(prefix) + failure}, {"ok", false}});
}

// The words of the pages' action categories that count as active study.
bool is_study_category(std::string_view category) {
  // The match is exact and made on the category as received: "Pointer" is not counted, nor is an
  // empty category that is later stored as "general".
  return category == "pointer" || category == "camera" || category == "study" ||
         category == "audio";
}

}  // namespace

// Builds the whole event before locking, so scrubbing does not hold up other users of the hub. The
// answer returns the stored form, with its id and cleaned fields, and not the text as sent.
HttpResponse api_desktop_actions_ingest(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<MachineActionIngestRequest>(request);
  if (!body) return std::move(body.error());
  const MachineActionIngestRequest& in = *body;
  // Counted before the work, and kept even if the work fails.
  if (is_study_category(in.category) && state.machine_telemetry)
    state.machine_telemetry->record_active_study_tick();

  auto stored = catch_escaping_failure("unknown failure", [&] {
    MachineActionEvent event;
    event.ts_ms = in.at_ms ? *in.at_ms : now_unix_ms_or_zero();
    event.session_id = scrubbed_present(in.session_id);
    event.category = scrubbed_or(in.category, 64, "general");
    event.action = scrubbed_or(in.action, 96, "unknown_action");
    event.view_mode = scrubbed_or(in.view_mode, 32, "learner");
    event.sheet_id = scrubbed_present(in.sheet_id);
    event.zone_id = scrubbed_present(in.zone_id);
    event.detail = sanitize_stored_field(in.detail, 512);
    event.pointer_jump_mm = stored_measure(in.pointer_jump_mm);
    event.reanchor_shift_px = stored_measure(in.reanchor_shift_px);
    // Drawing the id and recording share one lock, so no other ingest comes between them. The lock
    // is released when the lambda ends.
    auto hub = state.audio_diagnostics->lock();
    event.id = hub.next_event_id("act_", event.ts_ms);
    hub.record_action(event);
    return event;
  });
  if (!stored) return task_error("action ingest task error: ", stored.error());
  return json_response(200, Json{{"action", Json(*stored)}, {"ok", true}});
}

HttpResponse api_desktop_actions(AppState& state, const HttpRequest& request) {
  auto limit = read_limit(request, 40, kMaxActionEvents);
  if (!limit) return query_rejection(limit.error());
  Json actions = Json::array();
  std::uint64_t total = 0;
  {
    // The list and the total come from one lock, so they describe the same moment; the answer is
    // built after the lock is released.
    auto hub = state.audio_diagnostics->lock();
    for (const MachineActionEvent& event : hub.recent_actions(*limit)) actions.push_back(event);
    total = hub.action_timeline_count();
  }
  return json_response(
      200, Json{{"actions", std::move(actions)}, {"ok", true}, {"totalActions", total}});
}

// Stores the scrubbed copy but gives the classifier the original request, because the interruption
// reason, the mute flag and the playback flag exist just there.
HttpResponse api_desktop_audio_diagnostics_ingest(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<AudioDiagnosticIngestRequest>(request);
  if (!body) return std::move(body.error());
  const AudioDiagnosticIngestRequest& in = *body;

  auto stored = catch_escaping_failure("unknown failure", [&] {
    // Sampled before the hub's lock, so the two hubs' locks never nest.
    std::string thermal_state;
    // Without telemetry the thermal state stays empty, which the classifier reports as "unknown",
    // and a load of 0 does not count as throttling.
    double cpu_pct = 0;
    if (state.machine_telemetry) {
      const LiveMachineSnapshot snapshot = state.machine_telemetry->sample_snapshot();
      thermal_state = snapshot.thermal.thermal_state;
      cpu_pct = snapshot.thermal.process_cpu_pct;
    }
    AudioDiagnosticEvent event;
    event.ts_ms = in.at_ms ? *in.at_ms : now_unix_ms_or_zero();
    event.event_kind = scrubbed_or(in.event_kind, 96, "audio_event");
    event.session_id = scrubbed_present(in.session_id);
    event.sheet_id = scrubbed_present(in.sheet_id);
    event.zone_id = scrubbed_present(in.zone_id);
    event.utterance_preview = sanitize_stored_field(in.utterance_preview, 240);
    event.trigger_reason = sanitize_stored_field(in.trigger_reason, 160);
    event.trigger_to_start_ms = stored_measure(in.trigger_to_start_ms);
    event.spoken_duration_ms = stored_measure(in.spoken_duration_ms);
    event.expected_duration_ms = stored_measure(in.expected_duration_ms);
    event.mic_rms_dbfs = stored_measure(in.mic_rms_dbfs);
    event.mic_snr_db = stored_measure(in.mic_snr_db);
    event.mic_clipping_pct = stored_measure(in.mic_clipping_pct);
    event.output_device = scrubbed_present(in.output_device);
    event.voice_name = scrubbed_present(in.voice_name);
    // Built from the scrubbed id, so an id that scrubs to nothing falls under the default key.
    const std::string session_key = audio_session_key(event.session_id);

    auto hub = state.audio_diagnostics->lock();
    // Read before this event is recorded; otherwise a prompt start could be measured against
    // itself, giving a gap of 0 ms and a false stutter.
    const std::optional<std::uint64_t> last_start = hub.last_tts_start_for(session_key);
    // The action timeline is a view into the ring, so the classifier has to finish while the lock
    // is held.
    event.diagnosis = diagnose_sound_event(in, event.ts_ms, hub.action_timeline(), last_start,
                                           thermal_state, cpu_pct);
    event.id = hub.next_event_id("aud_", event.ts_ms);
    hub.record_audio_event(event);
    return event;
  });
  if (!stored) return task_error("audio ingest task error: ", stored.error());
  const AudioDiagnosticEvent& event = *stored;

  // Both the background runner and the outbox are optional; if either is missing the event is
  // still stored and answered, but nothing is queued.
  if (event.diagnosis.severity != "ok" && state.background && state.offline_sync) {
    const SoundRootCauseDiagnosis& d = event.diagnosis;
    // Leaves out the session id, the utterance preview and the explanations. The task takes its
    // own payload and strings, because the event may be gone when it runs. The event id in the
    // dedupe key gives separate events separate keys.
    Json payload{{"eventKind", event.event_kind},
                 {"processCpuPct", d.process_cpu_pct},
                 {"rootCauseCode", d.root_cause_code},
                 {"severity", d.severity},
                 {"sheetId", event.sheet_id ? Json(*event.sheet_id) : Json(nullptr)},
                 {"thermalState", d.thermal_state},
                 {"zoneId", event.zone_id ? Json(*event.zone_id) : Json(nullptr)}};
    // Queued without waiting: an outbox refusal is not the page's concern.
    state.background->post(
        [outbox = state.offline_sync, dedupe = "audio_glitch:" + event.id,
         summary = "Audio diagnostic (" + d.root_cause_code + ") on " + event.event_kind,
         payload = std::move(payload)]() mutable {
          (void)outbox->enqueue("audio_glitch_diagnosis", dedupe, summary, std::move(payload));
        });
  }
  return json_response(200, Json{{"event", Json(event)}, {"ok", true}});
}

HttpResponse api_desktop_audio_diagnostics(AppState& state, const HttpRequest& request) {
  auto limit = read_limit(request, 25, kMaxAudioEvents);
  if (!limit) return query_rejection(limit.error());
  // The snapshot already carries `ok`, so it is sent as the whole body.
  return json_response(200, state.audio_diagnostics->summary_snapshot(*limit));
}

}  // namespace sorvik::lab
