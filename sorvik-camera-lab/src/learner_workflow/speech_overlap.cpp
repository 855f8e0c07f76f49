/*
 * Decides what a new speech request does to the speech playing or waiting, from the request alone
 * and with no state kept between calls. The policy text is normalised first, then the rules are
 * tried in turn and the first that fits returns. Their order is therefore the priority: a user's
 * stop, an urgent prompt, silence, a repeated tap, then the chosen policy.
 */
#include "learner_workflow/speech_overlap.hpp"

#include "sorvik_common/text.hpp"

namespace sorvik::lab::learner_workflow {

std::string default_speech_overlap_policy() {
  return "smart_coalesce";
}

Result<std::string> normalize_speech_overlap_policy(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  std::string value = to_ascii_lower(trimmed);
  if (value == "smart_coalesce" || value == "let_finish" || value == "instant_switch") return value;
  return fail("Invalid speechOverlapPolicy '" + std::string(trimmed) +
              "': expected 'smart_coalesce', 'let_finish', or 'instant_switch'.");
}

namespace {

// Both ids given, the active one not blank, equal after trimming (case kept).
bool same_target(const SpeechArbitrateRequest& r) {
  if (!r.active_target_id || !r.next_target_id) return false;
  const std::string_view active = trim_unicode(*r.active_target_id);
  return !active.empty() && active == trim_unicode(*r.next_target_id);
}

}  // namespace

SpeechArbitrateResponse arbitrate_speech_overlap(const SpeechArbitrateRequest& request) {
  auto normalized = normalize_speech_overlap_policy(request.policy);
  SpeechArbitrateResponse out;
  out.policy = normalized ? std::move(*normalized) : default_speech_overlap_policy();
  const bool speaking = request.is_currently_speaking;
  const bool pending = request.coalesce_pending;
  const bool sfx_gap = request.since_last_sfx_ms >= kSfxCooldownMs;
  // No reason is given when a coalesced request is merely waiting, since no speech is cut off.
  const auto reason_if_speaking = [&](const char* reason) -> std::optional<std::string> {
    if (speaking) return reason;
    return std::nullopt;
  };

  // With nothing playing or waiting, a stop toggle falls through and is treated as a request to
  // speak.
  if (request.is_explicit_stop_toggle && (speaking || pending)) {
    out.action = "stop_toggle";
    out.interrupt_reason = "user_stop";
    out.cancel_active = true;
    return out;
  }
  out.update_visual_immediately = true;
  if (request.is_urgent_system_prompt) {
    out.action = "speak_immediate";
    out.interrupt_reason = reason_if_speaking("system_prompt");
    out.cancel_active = speaking || pending;
    out.allow_sfx = sfx_gap;
    return out;
  }
  if (!speaking && !pending) {
    out.action = "speak_immediate";
    out.allow_sfx = sfx_gap;
    return out;
  }
  // Strictly below the guard: at 1099 ms the speech goes on, at 1100 ms the repeat falls to the
  // policy rules.
  if (speaking && same_target(request) &&
      request.active_spoken_elapsed_ms < kSameTargetFinishGuardMs) {
    out.action = "let_current_finish_same_target";
    return out;
  }
  // While a request is merely waiting, "let_finish" has no speech to protect and ends in the
  // coalesce branch below.
  if (out.policy == "let_finish" && speaking) {
    out.action = "let_current_finish_policy";
    return out;
  }
  out.cancel_active = speaking;
  out.allow_sfx = sfx_gap;
  if (out.policy == "instant_switch") {
    out.action = "speak_immediate";
    out.interrupt_reason = reason_if_speaking("next_zone_switch");
    return out;
  }
  out.action = "coalesce_latest_wins";
  out.interrupt_reason = reason_if_speaking("rapid_play_coalesce");
  out.delay_ms = kCoalesceSettleMs;
  return out;
}

}  // namespace sorvik::lab::learner_workflow
