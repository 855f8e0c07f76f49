#pragma once
// What happens to the speech already playing when the learner asks for new
// speech: stop it, let it finish, switch at once, or wait briefly and speak
// only the latest target of a burst. A pure decision from the page's player
// state and the learner's chosen policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab::learner_workflow {

// The latest-wins delay for a burst of taps.
inline constexpr std::uint64_t kCoalesceSettleMs = 170;
// A repeated tap on the target being spoken lets it finish within this time.
inline constexpr std::uint64_t kSameTargetFinishGuardMs = 1100;
// Minimum gap between click sounds.
inline constexpr std::uint64_t kSfxCooldownMs = 140;

// "smart_coalesce".
std::string default_speech_overlap_policy();

// Trimmed and lower-cased, one of "smart_coalesce", "let_finish" or
// "instant_switch"; any other text is refused with a message that quotes the
// trimmed input as given.
Result<std::string> normalize_speech_overlap_policy(std::string_view text);

struct SpeechArbitrateRequest {
  std::string policy;
  bool is_currently_speaking = false;
  bool coalesce_pending = false;
  std::optional<std::string> active_target_id;
  std::optional<std::string> next_target_id;
  std::uint64_t active_spoken_elapsed_ms = 0;
  std::uint64_t since_last_sfx_ms = 0;
  bool is_explicit_stop_toggle = false;
  bool is_urgent_system_prompt = false;

  static constexpr const char* json_name = "SpeechArbitrateRequest";
  static constexpr auto json_fields() {
    using R = SpeechArbitrateRequest;
    return std::tuple{json_field_default("policy", &R::policy),
                      json_field_default("isCurrentlySpeaking", &R::is_currently_speaking),
                      json_field_default("coalescePending", &R::coalesce_pending),
                      json_field_default("activeTargetId", &R::active_target_id),
                      json_field_default("nextTargetId", &R::next_target_id),
                      json_field_default("activeSpokenElapsedMs", &R::active_spoken_elapsed_ms),
                      json_field_default("sinceLastSfxMs", &R::since_last_sfx_ms),
                      json_field_default("isExplicitStopToggle", &R::is_explicit_stop_toggle),
                      json_field_default("isUrgentSystemPrompt", &R::is_urgent_system_prompt)};
  }
};

struct SpeechArbitrateResponse {
  bool ok = true;
  std::string policy;
  std::string action;
  std::uint64_t delay_ms = 0;
  bool cancel_active = false;
  std::optional<std::string> interrupt_reason;
  bool update_visual_immediately = false;
  bool allow_sfx = false;

  static constexpr const char* json_name = "SpeechArbitrateResponse";
  static constexpr auto json_fields() {
    using R = SpeechArbitrateResponse;
    return std::tuple{json_field("ok", &R::ok),
                      json_field("policy", &R::policy),
                      json_field("action", &R::action),
                      json_field("delayMs", &R::delay_ms),
                      json_field("cancelActive", &R::cancel_active),
                      json_field("interruptReason", &R::interrupt_reason),
                      json_field("updateVisualImmediately", &R::update_visual_immediately),
                      json_field("allowSfx", &R::allow_sfx)};
  }
};

// Never fails: a policy that normalisation refuses counts as "smart_coalesce".
SpeechArbitrateResponse arbitrate_speech_overlap(const SpeechArbitrateRequest& request);

}  // namespace sorvik::lab::learner_workflow
