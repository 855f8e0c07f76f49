#pragma once
// What grading and the voice tutor share of an upstream call: the direct
// API's request body and address, the two pinned exchanges (the maker's proxy
// with its bearer token, the direct API with its key header), the answer's
// places read by pointer and the per-token prices.
//
// The exchanges block until they end: call them from the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gemini/gemini_config.hpp"
#include "offline_sync/cloud_client.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::uint64_t kGeminiTimeoutSec = 30;
inline constexpr double kVndPerUsd = 25'500.0;

// Light models get the light prices and no thinking setting.
bool is_lite_model(std::string_view model);

struct InlineImage {
  std::string mime_type;
  std::string data;  // base64
};

struct GenerationSettings {
  double temperature = 0;
  std::uint64_t max_output_tokens = 0;
};

// {"contents":[{"role":"user","parts":[{"text":…},{"inline_data":…}]}],
//  "generationConfig":{…}}; thinking is switched off unless the model is light.
Json direct_request_body(const std::string& model, std::string prompt,
                         const std::optional<InlineImage>& image, Json schema,
                         GenerationSettings settings);

struct DirectReply {
  std::uint16_t status = 0;
  std::optional<Json> json;  // nothing when the body was cut off or is not JSON
  std::uint64_t elapsed_ms = 0;
};

// POST to <api base>/v1beta/models/<model>:generateContent with the key header.
// Errors never carry the key.
Result<DirectReply> post_direct_generate(const GeminiConfig& config, const std::string& model,
                                         const Json& body, const CloudTransport& transport);

struct ProxyReply {
  std::uint16_t status = 0;
  std::optional<Json> json;  // a 2xx body that was JSON
  std::uint64_t elapsed_ms = 0;
};

// POST to the proxy with the bearer token. Errors never carry the token.
Result<ProxyReply> post_ai_proxy(const GeminiConfig& config, const Json& body,
                                 const CloudTransport& transport);

// The value at a JSON pointer ("/a/0/b"), or nullptr.
const Json* json_at(const Json& value, std::string_view pointer);
// A non-negative integer at the pointer, else 0.
std::uint64_t token_count_at(const Json& value, std::string_view pointer);
// The string at the pointer, or nothing.
std::optional<std::string> string_at(const Json& value, std::string_view pointer);

// Dollars for a direct call at the light or the standard per-token prices.
double direct_cost_usd(std::uint64_t prompt_tokens, std::uint64_t output_tokens, bool lite);

}  // namespace sorvik::lab
