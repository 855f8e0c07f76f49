#include "native_tts/native_tts_routes.hpp"

#include <cmath>
#include <limits>

#include "auth_hub/auth_errors.hpp"
#include "native_tts/native_tts_hub.hpp"
#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kTtsBodyMaxBytes = 8192;

struct SpeakBody {
  std::string text;
  std::string lang;
  std::optional<std::string> client_session_id;
  std::optional<std::uint64_t> client_op_seq;
  std::optional<double> rate;
  bool dry_run = false;

  static constexpr const char* json_name = "NativeTtsSpeakRequest";
  static constexpr auto json_fields() {
    return std::tuple{json_field("text", &SpeakBody::text),
                      json_field("lang", &SpeakBody::lang),
                      json_field("clientSessionId", &SpeakBody::client_session_id),
                      json_field("clientOpSeq", &SpeakBody::client_op_seq),
                      json_field("rate", &SpeakBody::rate),
                      json_field_default("dryRun", &SpeakBody::dry_run)};
  }
};

struct StopBody {
  std::optional<std::string> client_session_id;
  std::optional<std::uint64_t> cancel_up_to_op_seq;
  std::optional<std::uint64_t> utterance_seq;

  static constexpr const char* json_name = "NativeTtsStopRequest";
  static constexpr auto json_fields() {
    return std::tuple{json_field("clientSessionId", &StopBody::client_session_id),
                      json_field("cancelUpToOpSeq", &StopBody::cancel_up_to_op_seq),
                      json_field("utteranceSeq", &StopBody::utterance_seq)};
  }
};

HttpResponse no_store_error(int status, std::string_view code, std::string_view message) {
  return with_no_store(api_error(status, code, message));
}

// Exactly one JSON object, nothing after it, read into the record.
template <typename Body>
std::optional<Body> decode_object(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto record = decode_record<Body>(*parsed);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool is_json_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  for (char c : *content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  std::string_view media = content_type->substr(0, content_type->find(';'));
  return iequals_ascii(trim(media), "application/json");
}

// A JSON number read as a 32-bit float: one beyond its range is infinite.
float as_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Past the largest float by half a step or more rounds to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isfinite(value) && std::fabs(value) > kMax)
    return std::fabs(value) < kOverflow
               ? std::copysign(std::numeric_limits<float>::max(), value)
               : std::copysign(std::numeric_limits<float>::infinity(), value);
  return static_cast<float>(value);
}

const char* speak_error_message(std::string_view code) {
  if (code == "invalid_tts_lang") return "Unsupported TTS language; expected 'vi' or 'en'.";
  if (code == "empty_tts_text") return "TTS text must be non-empty after sanitization.";
  return "Invalid native desktop TTS request.";
}

}  // namespace

HttpResponse api_desktop_tts_speak(AppState& state, const HttpRequest& request) {
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return with_no_store(std::move(guard.error()));
  if (!is_json_media_type(request.headers.get("Content-Type")))
    return no_store_error(400, "invalid_json_content_type",
                          "Native desktop TTS requests require Content-Type: application/json.");
  if (request.body.size() > kTtsBodyMaxBytes)
    return no_store_error(413, "payload_too_large",
                          "Native desktop TTS payload exceeds maximum allowed size.");
  std::optional<SpeakBody> body = decode_object<SpeakBody>(request.body);
  if (!body)
    return no_store_error(400, "invalid_json", "Invalid JSON payload for native desktop TTS.");

  NativeTtsSpeakRequest speak{
      .text = std::move(body->text),
      .lang = std::move(body->lang),
      .client_session_id = std::move(body->client_session_id),
      .client_op_seq = body->client_op_seq,
      .rate = body->rate ? std::optional<float>(as_f32(*body->rate)) : std::nullopt,
      .dry_run = body->dry_run};
  auto outcome = state.native_tts->speak(speak);
  if (!outcome) return no_store_error(400, outcome.error(), speak_error_message(outcome.error()));
  return with_no_store(json_response(200, *outcome));
}

HttpResponse api_desktop_tts_stop(AppState& state, const HttpRequest& request) {
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return with_no_store(std::move(guard.error()));
  if (request.body.empty())
    return with_no_store(json_response(200, state.native_tts->stop(std::nullopt)));
  if (request.body.size() > kTtsBodyMaxBytes)
    return no_store_error(413, "payload_too_large",
                          "Native desktop TTS stop payload exceeds maximum allowed size.");
  std::optional<StopBody> body = decode_object<StopBody>(request.body);
  if (!body)
    return no_store_error(400, "invalid_json", "Invalid JSON payload for native desktop TTS stop.");
  NativeTtsStopRequest stop{.client_session_id = std::move(body->client_session_id),
                            .cancel_up_to_op_seq = body->cancel_up_to_op_seq,
                            .utterance_seq = body->utterance_seq};
  return with_no_store(json_response(200, state.native_tts->stop(stop)));
}

HttpResponse api_desktop_tts_status(AppState& state, const HttpRequest& request) {
  if (auto guard = verify_loopback_request_origin_and_host(
          request.peer, request.headers,
          "Native desktop TTS status is restricted to local loopback.",
          "Native desktop TTS status requires a local loopback Origin.");
      !guard)
    return with_no_store(std::move(guard.error()));
  return with_no_store(json_response(200, state.native_tts->status()));
}

}  // namespace sorvik::lab
