#pragma once
// The Derad Oro configuration: base address and beta ingest key (plus three
// descriptive values), loaded once at start-up and kept behind a mutex.
// The key is a secret of the installation: never written, printed or returned.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorvik_common/json_fwd.hpp"

// The cloud address used where a caller needs one and none is configured. A
// reserved name, so an unconfigured build sends nothing anywhere real;
// installations set theirs at build time.
#ifndef SORVIK_BUILTIN_CLOUD_HUB_URL
#define SORVIK_BUILTIN_CLOUD_HUB_URL "https://derad-oro.invalid"
#endif

namespace sorvik::lab {

inline constexpr const char* kBuiltInCloudHubBaseUrl = SORVIK_BUILTIN_CLOUD_HUB_URL;
inline constexpr const char* kCloudBetaConfigEnv = "SORVIK_CLOUD_BETA_CONFIG";
inline constexpr const char* kCloudBetaUrlEnv = "SORVIK_CLOUD_BETA_URL";
inline constexpr const char* kBetaIngestKeyEnv = "SORVIK_BETA_INGEST_KEY";
// The header that carries the ingest key on ingest posts.
inline constexpr const char* kBetaKeyHeader = "X-Sorvik-Beta-Key";

struct CloudBetaConfig {
  std::string cloud_base_url;   // trimmed, no trailing "/"
  std::string beta_ingest_key;  // trimmed
  std::string region;
  std::string instance_name;
  double plan_monthly_usd = 0;

  // The first usable file among the candidates, then the environment
  // overrides; never fails (an unusable source is skipped).
  static CloudBetaConfig load(const std::filesystem::path& data_dir);

  // Both the address and the key are set.
  bool configured() const;
  // What may be shown: never the key, only a short hint of it.
  Json public_summary() const;
};

// The candidate files in the order they are tried.
std::vector<std::filesystem::path> cloud_beta_config_candidates(const std::filesystem::path& data_dir);

// A hint that never shows more than half of the key.
std::string beta_key_hint(const std::string& key);

// The process-wide configuration, copied out under its lock.
class CloudBetaConfigCell {
 public:
  explicit CloudBetaConfigCell(CloudBetaConfig config) : config_(std::move(config)) {}
  CloudBetaConfig get() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void set(CloudBetaConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }
  // Replaces only the base address, leaving the key and the rest as they are.
  void set_cloud_base_url(std::string url) {
    std::lock_guard lock(mutex_);
    config_.cloud_base_url = std::move(url);
  }

 private:
  mutable std::mutex mutex_;
  CloudBetaConfig config_;
};

// The base address without surrounding blanks and trailing "/", or nothing when empty.
std::optional<std::string> configured_cloud_base_url(const CloudBetaConfigCell& cell);

}  // namespace sorvik::lab
