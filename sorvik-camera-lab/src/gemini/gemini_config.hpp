#pragma once
// Cloud-AI settings: read once at start-up from the environment, then from
// config.env. Holds secrets (the proxy token and the API key): never print them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/config_env.hpp"

namespace sorvik::lab {

enum class GeminiProvider { kv_web_proxy, local_lab_key, unconfigured };

// "kv_web_proxy", "local_lab_key" or "unconfigured".
const char* provider_name(GeminiProvider provider);

// The generative-AI API's base address. A reserved name, so a build without
// one sends nothing anywhere real; installations set theirs at build time.
#ifndef SORVIK_BUILTIN_GEMINI_API_URL
#define SORVIK_BUILTIN_GEMINI_API_URL "https://generative-ai.invalid"
#endif
inline constexpr const char* kBuiltInGeminiApiBaseUrl = SORVIK_BUILTIN_GEMINI_API_URL;

inline constexpr const char* kDefaultFlashModel = "gemini-2.5-flash";
inline constexpr const char* kDefaultLiteModel = "gemini-2.5-flash-lite";

struct GeminiConfig {
  std::string proxy_url;
  std::string proxy_auth_token;
  std::string api_key;
  GeminiProvider provider = GeminiProvider::unconfigured;
  std::string flash_model = kDefaultFlashModel;
  std::string lite_model = kDefaultLiteModel;
  std::uint32_t max_rpm = 10;
  std::uint32_t max_daily_calls = 100;
  std::filesystem::path budget_path;
  // Not a setting: the build's address (tests point it at their own server).
  std::string api_base_url = kBuiltInGeminiApiBaseUrl;

  // Never fails: missing or unusable settings take their defaults.
  static GeminiConfig load(const ConfigEnvTable& config_env, const std::filesystem::path& data_dir);
};

// A setting: the environment variable when its trimmed value is not empty
// (then used untrimmed), else the config.env entry on the same condition,
// else empty.
std::string gemini_setting(const ConfigEnvTable& config_env, const char* key);

// Unsigned decimal with one optional "+"; missing, invalid or 0 give the
// default, larger values are capped.
std::uint32_t parse_call_limit(std::string_view text, std::uint32_t fallback, std::uint32_t cap);

}  // namespace sorvik::lab
