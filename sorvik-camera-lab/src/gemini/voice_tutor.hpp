#pragma once
// The voice tutor: one spoken turn of POST /api/sorvik/voice-chat answered by
// one of four tutor personas, through the proxy or the direct API.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "gemini/gemini_config.hpp"
#include "offline_sync/cloud_client.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct VoiceChatRequest {
  std::string transcript;
  std::string image_base64;
  std::string mime_type;
  std::string active_step;
  std::string last_hotspot;
  std::string language;
  std::string sheet_title;
  std::string sheet_context;
  std::string crop_kind;
  std::string camera_facing;
  bool is_front_camera = false;
  bool is_cropped_region = false;

  static constexpr const char* json_name = "VoiceChatRequest";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = VoiceChatRequest;
    return std::tuple{json_field("transcript", &R::transcript),
                      json_field_default("imageBase64", &R::image_base64),
                      json_field_default("mimeType", &R::mime_type),
                      json_field_default("activeStep", &R::active_step),
                      json_field_default("lastHotspot", &R::last_hotspot),
                      json_field_default("language", &R::language),
                      json_field_default("sheetTitle", &R::sheet_title),
                      json_field_default("sheetContext", &R::sheet_context),
                      json_field_default("cropKind", &R::crop_kind),
                      json_field_default("cameraFacing", &R::camera_facing),
                      json_field_default("isFrontCamera", &R::is_front_camera),
                      json_field_default("isCroppedRegion", &R::is_cropped_region)};
  }
};

struct VoiceChatResponse {
  std::string reply_vi;
  std::string reply_en;
  std::string action = "none";
  std::optional<std::string> error;
  std::uint64_t elapsed_ms = 0;
  double est_cost_vnd = 0;
  bool ok = false;

  static constexpr auto json_fields() {
    using R = VoiceChatResponse;
    return std::tuple{json_field("replyVi", &R::reply_vi),
                      json_field("replyEn", &R::reply_en),
                      json_field("action", &R::action),
                      json_field("error", &R::error),
                      json_field("elapsedMs", &R::elapsed_ms),
                      json_field("estCostVnd", &R::est_cost_vnd),
                      json_field("ok", &R::ok)};
  }
};

enum class TutorPersona { vietnamese_page, english_page, vietnamese_free_talk, english_free_talk };

// English when the language starts with "en" (ASCII case ignored); free talk
// when the step is exactly "free_talk" in any ASCII case.
TutorPersona choose_tutor_persona(const VoiceChatRequest& request);
std::string tutor_prompt(TutorPersona persona, const VoiceChatRequest& request);
Json tutor_schema(TutorPersona persona);

// Dong for a direct tutor call, to one decimal.
double tutor_cost_vnd(std::uint64_t prompt_tokens, std::uint64_t candidate_tokens);

// Answers the turn; an upstream that answered but refused gives `ok` false.
// Errors mean no usable answer arrived. `image_base64` holds the exact text
// to send (empty: no image).
Result<VoiceChatResponse> voice_chat_with_gemini(const GeminiConfig& config,
                                                 const VoiceChatRequest& request,
                                                 const CloudTransport& transport);

}  // namespace sorvik::lab
