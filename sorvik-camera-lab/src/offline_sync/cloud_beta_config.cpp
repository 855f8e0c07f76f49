#include "offline_sync/cloud_beta_config.hpp"

#include <unistd.h>

#include <cmath>
#include <system_error>

#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/executable_path.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxConfigFileBytes = 1u << 20;

// nullopt when the file is not a usable configuration.
std::optional<CloudBetaConfig> parse_config_file(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  CloudBetaConfig config;
  const std::pair<const char*, std::string CloudBetaConfig::*> texts[] = {
      {"cloudBaseUrl", &CloudBetaConfig::cloud_base_url},
      {"betaIngestKey", &CloudBetaConfig::beta_ingest_key},
      {"region", &CloudBetaConfig::region},
      {"instanceName", &CloudBetaConfig::instance_name}};
  for (const auto& [key, member] : texts) {
    const Json* v = json_member(*doc, key);
    if (!v) continue;
    if (!v->is_string()) return std::nullopt;
    config.*member = v->get<std::string>();
  }
  if (const Json* v = json_member(*doc, "planMonthlyUsd")) {
    if (!v->is_number()) return std::nullopt;
    config.plan_monthly_usd = v->get<double>();
  }
  return config;
}

}  // namespace

std::vector<fs::path> cloud_beta_config_candidates(const fs::path& data_dir) {
  std::vector<fs::path> out;
  if (auto configured = usable_env_var(kCloudBetaConfigEnv)) out.emplace_back(*configured);
  if (auto exe = platform::current_executable_path();
      exe && exe->has_parent_path() && exe->parent_path().has_parent_path())
    out.push_back(exe->parent_path().parent_path() / "Resources" / "cloud-beta.json");
  out.push_back(data_dir / "cloud" / "cloud-beta-client.json");
  return out;
}

CloudBetaConfig CloudBetaConfig::load(const fs::path& data_dir) {
  CloudBetaConfig config;
  for (const auto& candidate : cloud_beta_config_candidates(data_dir)) {
    auto text = read_file_bounded(candidate, kMaxConfigFileBytes);
    if (!text) continue;
    if (auto parsed = parse_config_file(*text)) {
      config = std::move(*parsed);
      break;
    }
  }
  if (auto url = usable_env_var(kCloudBetaUrlEnv))
    config.cloud_base_url = without_trailing_slashes(*url);
  if (auto key = usable_env_var(kBetaIngestKeyEnv)) config.beta_ingest_key = *key;
  config.cloud_base_url = without_trailing_slashes(trim(config.cloud_base_url));
  config.beta_ingest_key = std::string(trim(config.beta_ingest_key));
  return config;
}

bool CloudBetaConfig::configured() const {
  return !cloud_base_url.empty() && !beta_ingest_key.empty();
}

std::string beta_key_hint(const std::string& key) {
  const std::string valid = make_valid_utf8(key);
  const std::size_t length = utf8_length(valid);
  if (length == 0) return "";
  auto last = [&](std::size_t n) {
    return std::string(valid.substr(utf8_prefix(valid, length - n).size()));
  };
  if (length >= 16) return std::string(utf8_prefix(valid, 4)) + "..." + last(4);
  // Shorter keys: two characters at most, and never more than half of the key.
  if (length >= 4) return "\u2026" + last(2);
  return "\u2026";
}

Json CloudBetaConfig::public_summary() const {
  const bool has_base = !cloud_base_url.empty();
  return Json{
      {"betaInstallUrl", has_base ? cloud_base_url + "/beta/install" : std::string()},
      {"cloudBaseUrl", cloud_base_url},
      {"configured", configured()},
      {"instanceName", instance_name},
      {"keyHint", beta_key_hint(beta_ingest_key)},
      {"planMonthlyUsd", std::isfinite(plan_monthly_usd) ? Json(plan_monthly_usd) : Json(nullptr)},
      {"region", region},
      {"telemetryIngestUrl",
       has_base ? cloud_base_url + "/api/v1/beta/telemetry/ingest" : std::string()}};
}

std::optional<std::string> configured_cloud_base_url(const CloudBetaConfigCell& cell) {
  std::string url = without_trailing_slashes(trim(cell.get().cloud_base_url));
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace sorvik::lab
