/*
 * These plain records carry data between the pages' JSON, the classifier, the hub's rings and the
 * journals. A request body is decoded into one of the two ingest structs. The routes copy it,
 * scrubbed and rounded, into a machine action or an audio event, and an audio event also receives
 * the diagnosis computed from the raw request. Each struct describes its JSON form through
 * `json_fields()`, a tuple that pairs a key with a member pointer, so a new member reaches the
 * JSON through an entry there.
 */
#pragma once
// The records of the audio diagnostics: machine actions and audio events as
// journaled (keys in declared order, absent options as null), their root-cause
// diagnosis, and the two ingest bodies the pages send.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

// One action of a page, as kept in the ring. The action ingest route fills it and draws the id
// under the hub's lock. The classifier later reads it in place to explain a sound that followed
// it.
struct MachineActionEvent {
  std::string id;
  // Milliseconds supplied by the page, or the server clock when the page sent none. Ring order is
  // arrival order, so neighbouring entries may have times that run backwards.
  std::uint64_t ts_ms = 0;
  // Absent when the page sent none or when scrubbing left nothing. The classifier passes over an
  // action without a session or a sheet.
  std::optional<std::string> session_id;
  std::string category;
  std::string action;
  std::string view_mode;
  std::optional<std::string> sheet_id;
  // An absent zone does not count as a different zone, so such an action cannot by itself show a
  // zone change.
  std::optional<std::string> zone_id;
  std::string detail;
  // Finite and rounded to two decimals when the route stored it. From 10 mm upward it makes the
  // action a strong pointer cause, whatever the action is called.
  std::optional<double> pointer_jump_mm;
  // From 25 px upward it makes the action a strong re-anchor cause, unless a large pointer jump
  // was found first.
  std::optional<double> reanchor_shift_px;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using E = MachineActionEvent;
    // These key strings are the journal format as well as the answer's format, so renaming one
    // also affects how journal lines written earlier are read back.
    return std::tuple{json_field("id", &E::id),
                      json_field("tsMs", &E::ts_ms),
                      json_field("sessionId", &E::session_id),
                      json_field("category", &E::category),
                      json_field("action", &E::action),
                      json_field("viewMode", &E::view_mode),
                      json_field("sheetId", &E::sheet_id),
                      json_field("zoneId", &E::zone_id),
                      json_field("detail", &E::detail),
                      json_field("pointerJumpMm", &E::pointer_jump_mm),
                      json_field("reanchorShiftPx", &E::reanchor_shift_px)};
  }
};

// The classifier's verdict, stored inside its audio event. It owns its strings and so outlives the
// locked view of the actions it was derived from.
struct SoundRootCauseDiagnosis {
  // The classifier writes "ok", "warn" or "critical". The ingest route queues an outbox entry for
  // anything other than "ok".
  std::string severity;
  // Coarser than the explanation: a measured pointer bounce, a re-anchor and rapid cell switching
  // share one code and differ in their text.
  std::string root_cause_code;
  std::string explanation_en;
  std::string explanation_vi;
  // Set whenever a matching action was found, even for an "ok" verdict, so its presence alone does
  // not prove a cause.
  std::optional<std::string> correlated_action_id;
  // Absent when the correlated action has no finite jump, as with one that carries just a
  // re-anchor shift.
  std::optional<double> correlated_pointer_jump_mm;
  std::string thermal_state;
  // Rounded to two decimals and not below 0. It is also 0 when no telemetry was available.
  double process_cpu_pct = 0;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using D = SoundRootCauseDiagnosis;
    return std::tuple{json_field("severity", &D::severity),
                      json_field("rootCauseCode", &D::root_cause_code),
                      json_field("explanationEn", &D::explanation_en),
                      json_field("explanationVi", &D::explanation_vi),
                      json_field("correlatedActionId", &D::correlated_action_id),
                      json_field("correlatedPointerJumpMm", &D::correlated_pointer_jump_mm),
                      json_field("thermalState", &D::thermal_state),
                      json_field("processCpuPct", &D::process_cpu_pct)};
  }
};

// The stored form of a sound report. The request's `interrupted_by`, `tts_active` and `muted` are
// not kept as fields, so the diagnosis cannot be fully recomputed from a stored event.
struct AudioDiagnosticEvent {
  std::string id;
  std::uint64_t ts_ms = 0;
  std::string event_kind;
  std::optional<std::string> session_id;
  std::optional<std::string> sheet_id;
  std::optional<std::string> zone_id;
  // Scrubbed and limited to 240; it may be empty, since no fallback word is put in.
  std::string utterance_preview;
  std::string trigger_reason;
  std::optional<double> trigger_to_start_ms;
  std::optional<double> spoken_duration_ms;
  std::optional<double> expected_duration_ms;
  std::optional<double> mic_rms_dbfs;
  std::optional<double> mic_snr_db;
  std::optional<double> mic_clipping_pct;
  std::optional<std::string> output_device;
  std::optional<std::string> voice_name;
  SoundRootCauseDiagnosis diagnosis;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using E = AudioDiagnosticEvent;
    return std::tuple{json_field("id", &E::id),
                      json_field("tsMs", &E::ts_ms),
                      json_field("eventKind", &E::event_kind),
                      json_field("sessionId", &E::session_id),
                      json_field("sheetId", &E::sheet_id),
                      json_field("zoneId", &E::zone_id),
                      json_field("utterancePreview", &E::utterance_preview),
                      json_field("triggerReason", &E::trigger_reason),
                      json_field("triggerToStartMs", &E::trigger_to_start_ms),
                      json_field("spokenDurationMs", &E::spoken_duration_ms),
                      json_field("expectedDurationMs", &E::expected_duration_ms),
                      json_field("micRmsDbfs", &E::mic_rms_dbfs),
                      json_field("micSnrDb", &E::mic_snr_db),
                      json_field("micClippingPct", &E::mic_clipping_pct),
                      json_field("outputDevice", &E::output_device),
                      json_field("voiceName", &E::voice_name),
                      json_field("diagnosis", &E::diagnosis)};
  }
};

// The body of POST /api/sorvik/desktop/actions/ingest; every key optional.
struct MachineActionIngestRequest {
  std::optional<std::string> session_id;
  std::string category;
  std::string action;
  std::string view_mode;
  std::optional<std::string> sheet_id;
  std::optional<std::string> zone_id;
  std::string detail;
  std::optional<double> pointer_jump_mm;
  std::optional<double> reanchor_shift_px;
  // When present it becomes the action's time as it is, 0 included; when absent the server clock
  // is used.
  std::optional<std::uint64_t> at_ms;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = MachineActionIngestRequest;
    // Plain members use the defaulting form so that a body may leave them out; optional members
    // become absent instead.
    return std::tuple{json_field("sessionId", &R::session_id),
                      json_field_default("category", &R::category),
                      json_field_default("action", &R::action),
                      json_field_default("viewMode", &R::view_mode),
                      json_field("sheetId", &R::sheet_id),
                      json_field("zoneId", &R::zone_id),
                      json_field_default("detail", &R::detail),
                      json_field("pointerJumpMm", &R::pointer_jump_mm),
                      json_field("reanchorShiftPx", &R::reanchor_shift_px),
                      json_field("atMs", &R::at_ms)};
  }
};

// The report of one sound event (POST /api/sorvik/desktop/audio-diagnostics/
// ingest); every key optional. The classifier reads it as received.
struct AudioDiagnosticIngestRequest {
  // Chooses the classifier's rule after scrubbing and lowercasing. An unknown kind is still judged
  // by its measurements.
  std::string event_kind;
  std::optional<std::string> session_id;
  std::optional<std::string> sheet_id;
  std::optional<std::string> zone_id;
  std::string utterance_preview;
  std::string trigger_reason;
  std::optional<double> trigger_to_start_ms;
  std::optional<double> spoken_duration_ms;
  std::optional<double> expected_duration_ms;
  // The reason a prompt was cut short. The cut-off rules search its lowercased text, and some
  // explanations quote it.
  std::optional<std::string> interrupted_by;
  std::optional<double> mic_rms_dbfs;
  std::optional<double> mic_snr_db;
  std::optional<double> mic_clipping_pct;
  // Lets a loud microphone level count as echo; without it the same level proves nothing.
  bool tts_active = false;
  std::optional<std::string> output_device;
  std::optional<std::string> voice_name;
  // Overrides the playback rules but not those for kinds that begin with "mic_".
  bool muted = false;
  // The reference time for the age of earlier actions and for the gap since the previous prompt
  // start.
  std::optional<std::uint64_t> at_ms;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = AudioDiagnosticIngestRequest;
    return std::tuple{json_field_default("eventKind", &R::event_kind),
                      json_field("sessionId", &R::session_id),
                      json_field("sheetId", &R::sheet_id),
                      json_field("zoneId", &R::zone_id),
                      json_field_default("utterancePreview", &R::utterance_preview),
                      json_field_default("triggerReason", &R::trigger_reason),
                      json_field("triggerToStartMs", &R::trigger_to_start_ms),
                      json_field("spokenDurationMs", &R::spoken_duration_ms),
                      json_field("expectedDurationMs", &R::expected_duration_ms),
                      json_field("interruptedBy", &R::interrupted_by),
                      json_field("micRmsDbfs", &R::mic_rms_dbfs),
                      json_field("micSnrDb", &R::mic_snr_db),
                      json_field("micClippingPct", &R::mic_clipping_pct),
                      json_field_default("ttsActive", &R::tts_active),
                      json_field("outputDevice", &R::output_device),
                      json_field("voiceName", &R::voice_name),
                      json_field_default("muted", &R::muted),
                      json_field("atMs", &R::at_ms)};
  }
};

}  // namespace sorvik::lab
