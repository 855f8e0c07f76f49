// Self-test check 20, silent: the speech hub's cleaning, validation and stop
// watermark on dry runs and refusals, no English voice for Vietnamese, the
// accented Vietnamese guided-capture scenarios and the voice-sync markers of
// the two web scripts.

#include <fmt/format.h>

#include <memory>

#include "lan_test_fleet/self_test_checks.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
using namespace std::string_view_literals;
namespace {

constexpr const char* kSpeechFailurePrefix =
    "Guided Capture Bilingual TTS & Voice Sync probe failed: ";
// Blanks, a tab, BEL, CR LF and NUL around "Đặt ngón trỏ chạm mặt giấy.".
constexpr std::string_view kRawViPrompt =
    "  \u0110\u1eb7t\tng\u00f3n\a tr\u1ecf\r\nch\u1ea1m\0 m\u1eb7t gi\u1ea5y. "sv;
// What the raw prompt must become: the tab and the CR LF each turn into one blank, BEL and NUL
// vanish without leaving a second blank, and the outer blanks go.
constexpr std::string_view kCleanViPrompt =
    "\u0110\u1eb7t ng\u00f3n tr\u1ecf ch\u1ea1m m\u1eb7t gi\u1ea5y.";
// Counts characters, not bytes. The cleaned prompt takes 39 bytes in UTF-8, so a hub that reported
// its byte length would fail the comparison.
constexpr std::uint64_t kCleanViPromptChars = 27;
constexpr std::string_view kEnPrompt = "Place your index finger on the paper.";
// Nothing speakable is left after cleaning. The sv suffix takes the length from the literal; built
// from a plain char pointer, the view would end at the NUL and lose the BEL.
constexpr std::string_view kControlOnlyText = "  \r\n\t\0\a  "sv;
// The scoped stop and the two operations after it must share this id, because the watermark is
// tested for one client session.
constexpr const char* kScopedSession = "selftest-s1";
// The number is also spelled out in the mismatch message and in the "10/10" of the success text,
// so all three have to change together.
constexpr std::size_t kGuidedScenarioCount = 10;

// A missing key or a value of another type gives false instead of throwing. Asking for false is
// therefore stricter than negating a test for true: the field has to be present.
bool has_bool(const Json& doc, const char* key, bool value) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>() == value;
}

bool has_text(const Json& doc, const char* key, std::string_view value) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A negative number is turned away before the unsigned conversion, which would make -1 a huge
// count. Floating-point values fail as well, so 27.0 does not match 27.
bool has_count(const Json& doc, const char* key, std::uint64_t value) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() &&
         (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) &&
         it->get<std::uint64_t>() == value;
}

NativeTtsSpeakRequest speak_request(std::string_view text, std::string_view lang,
                                    std::optional<float> rate, bool dry_run) {
  NativeTtsSpeakRequest request;
  request.text = std::string(text);
  request.lang = std::string(lang);
  request.rate = rate;
  request.dry_run = dry_run;
  return request;
}

// Made as a dry run, so an operation that gets past the watermark still makes no sound.
NativeTtsSpeakRequest scoped_op(std::string_view text, std::uint64_t op_seq) {
  NativeTtsSpeakRequest request = speak_request(text, "vi", 1.0f, true);
  request.client_session_id = kScopedSession;
  request.client_op_seq = op_seq;
  return request;
}

// Some("Linh") for a named voice, None otherwise.
std::string voice_debug(const Json& status, const char* key) {
  const auto it = status.find(key);
  if (it == status.end() || !it->is_string()) return "None";
  return fmt::format("Some(\"{}\")", it->get<std::string>());
}

bool has_non_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

using StepFault = std::optional<std::string>;

// Reports the first scenario that fails. Texts are trimmed before the comparison, so an
// instruction that merely repeats the English one with extra blanks is still caught.
StepFault scenario_fault(std::span<const HitlScenarioSpec> scenarios) {
  if (scenarios.size() != kGuidedScenarioCount)
    return fmt::format("expected 10 HITL guided scenarios, got {}", scenarios.size());
  for (const HitlScenarioSpec& scenario : scenarios) {
    const std::string_view title = trim_unicode(scenario.title_vi);
    if (title.empty() || !has_non_ascii(title))
      return fmt::format("HITL scenario '{}' missing accented Vietnamese title_vi: '{}'",
                         scenario.scenario_id, scenario.title_vi);
    const std::string_view instruction = trim_unicode(scenario.instruction_vi);
    if (instruction.empty() || !has_non_ascii(instruction) ||
        instruction == trim_unicode(scenario.instruction_en))
      return fmt::format("HITL scenario '{}' missing distinct accented Vietnamese instruction_vi",
                         scenario.scenario_id);
  }
  return std::nullopt;
}

// Runs the steps in a fixed order and returns the first fault. `status` is filled before anything
// else, so the caller can name the voices once all steps have passed.
StepFault speech_fault(const GuidedSpeechHubs& hubs, std::span<const HitlScenarioSpec> scenarios,
                       const fs::path& web_folder, Json& status) {
  status = hubs.status();
  if (!has_bool(status, "ok", true))
    return "NativeTtsHub::status() returned non-ok: " + dump_json(status);

  auto vi = hubs.speak(speak_request(kRawViPrompt, "vi-VN", 1.0f, true));
  if (!vi) return "NativeTtsHub dryRun vi failed: " + vi.error();
  if (!has_bool(*vi, "ok", true) || !has_bool(*vi, "spoken", false) ||
      !has_bool(*vi, "dryRun", true) || !has_text(*vi, "lang", "vi") ||
      !has_count(*vi, "sanitizedTextLen", kCleanViPromptChars))
    return "NativeTtsHub dryRun vi unexpected response: " + dump_json(*vi);

  auto en = hubs.speak(speak_request(kEnPrompt, "en-US", 1.0f, true));
  if (!en) return "NativeTtsHub dryRun en failed: " + en.error();
  if (!has_bool(*en, "ok", true) || !has_bool(*en, "spoken", false) ||
      !has_bool(*en, "dryRun", true) || !has_text(*en, "lang", "en"))
    return "NativeTtsHub dryRun en unexpected response: " + dump_json(*en);

  // A refusal arrives as an error string and must match exactly. An accepted request and a refusal
  // with another code both count as faults.
  auto bad_lang = hubs.speak(speak_request("Test invalid language", "xx", std::nullopt, true));
  if (bad_lang || bad_lang.error() != "invalid_tts_lang")
    return "NativeTtsHub did not reject invalid lang 'xx'";
  auto control = hubs.speak(speak_request(kControlOnlyText, "vi", std::nullopt, true));
  if (control || control.error() != "empty_tts_text")
    return "NativeTtsHub did not reject control-only text";

  // Up to here there were only dry runs and refusals, so there should be nothing to stop and
  // "stopped" has to be false.
  const Json unscoped = hubs.stop(std::nullopt);
  if (!has_bool(unscoped, "ok", true) || !has_bool(unscoped, "stopped", false))
    return "NativeTtsHub::stop(None) unexpected response: " + dump_json(unscoped);
  NativeTtsStopRequest scoped;
  scoped.client_session_id = kScopedSession;
  // Sets the watermark that the next two requests depend on, so this stop must come before them:
  // operation 1 is at or below it, operation 2 is above it.
  scoped.cancel_up_to_op_seq = 1;
  const Json scoped_stop = hubs.stop(scoped);
  if (!has_bool(scoped_stop, "ok", true))
    return "NativeTtsHub scoped stop unexpected response: " + dump_json(scoped_stop);

  // A cancelled operation is an ordinary reply with accepted=false, not an error, so an error here
  // is a fault of its own.
  auto stale = hubs.speak(scoped_op("Stale op 1", 1));
  if (!stale) return "NativeTtsHub stale op probe errored: " + stale.error();
  if (!has_bool(*stale, "accepted", false) || !has_bool(*stale, "spoken", false) ||
      !has_bool(*stale, "canceled", true) || !has_text(*stale, "reason", "canceled_before_start"))
    return "NativeTtsHub did not reject stale op <= watermark: " + dump_json(*stale);
  auto fresh = hubs.speak(scoped_op("Fresh op 2", 2));
  if (!fresh) return "NativeTtsHub fresh op probe errored: " + fresh.error();
  // The key must be absent altogether; even "canceled": false would fail this step.
  if (!has_bool(*fresh, "ok", true) || !has_bool(*fresh, "dryRun", true) ||
      fresh->contains("canceled"))
    return "NativeTtsHub unexpectedly canceled newer op > watermark: " + dump_json(*fresh);

  // The one request that is not a dry run, so the hub has to look for a real voice. It stays
  // silent only if the hub refuses to read Vietnamese with the English voice.
  auto english_only = hubs.speak_english_only(speak_request(kCleanViPrompt, "vi", 1.0f, false));
  if (!english_only) return "en-only vi speak probe errored: " + english_only.error();
  const auto voice = english_only->find("voice");
  // "voice" may be missing or null. Any other value means that a voice was picked although none
  // fits the language.
  if (!has_bool(*english_only, "spoken", false) || !has_bool(*english_only, "available", false) ||
      !has_text(*english_only, "reason", "no_native_vi_voice") ||
      (voice != english_only->end() && !voice->is_null()))
    return "Vietnamese TTS must never fall back to English voice: " + dump_json(*english_only);

  if (auto fault = scenario_fault(scenarios)) return fault;
  return check_web_asset_set(web_folder, guided_speech_web_markers(), "v2.10");
}

}  // namespace

// Each lambda holds its own shared pointer, so the hubs stay alive as long as the returned
// functions do.
GuidedSpeechHubs guided_speech_hubs(std::shared_ptr<NativeTtsHub> hub_a) {
  // The inventory is fixed with an English voice and no Vietnamese one, so the fallback step gives
  // the same answer whatever voices the machine has installed.
  std::shared_ptr<NativeTtsHub> hub_b = NativeTtsHub::with_inventory(
      NativeVoiceInventory{.available = true, .vi_voice = std::nullopt, .en_voice = "Samantha"});
  GuidedSpeechHubs hubs;
  hubs.status = [hub_a] { return hub_a->status(); };
  hubs.speak = [hub_a](const NativeTtsSpeakRequest& request) { return hub_a->speak(request); };
  hubs.stop = [hub_a](const std::optional<NativeTtsStopRequest>& request) {
    return hub_a->stop(request);
  };
  hubs.speak_english_only = [hub_b](const NativeTtsSpeakRequest& request) {
    return hub_b->speak(request);
  };
  return hubs;
}

// Takes hubs, scenarios and folder as parameters, so each can be replaced by one that should fail.
// A fault is returned behind the common prefix.
CheckVerdict guided_speech_verdict(const GuidedSpeechHubs& hubs,
                                   std::span<const HitlScenarioSpec> scenarios,
                                   const fs::path& web_folder) {
  Json status;
  if (auto fault = speech_fault(hubs, scenarios, web_folder, status))
    return {false, kSpeechFailurePrefix + *fault};
  return {true,
          fmt::format("Verified NativeTtsHub silent dry-run (vi/en), invalid lang & control-char "
                      "guards, strict zero-EN-fallback for missing VI voice, 10/10 accented "
                      "Vietnamese HITL scenarios, and v2.10 vizu-riride.js/sorvik-i18n.js "
                      "voice-sync contracts (viVoice={}, enVoice={})",
                      voice_debug(status, "viVoice"), voice_debug(status, "enVoice"))};
}

CheckVerdict check_guided_capture_speech(const fs::path& engine_root) {
  // Kept in a local because the verdict function receives only a span, which does not own the
  // scenarios it points to.
  const std::vector<HitlScenarioSpec> scenarios = scenarios_catalog();
  return guided_speech_verdict(guided_speech_hubs(NativeTtsHub::create()), scenarios,
                               web_asset_folder(engine_root));
}

}  // namespace sorvik::lab
