#include "lan_test_fleet/lan_fleet_config.hpp"

#include <sys/stat.h>

#include <system_error>

#include "lan_test_fleet/collector_target.hpp"
#include "lan_test_fleet/record_array.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::lan_test_fleet {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxConfigFileBytes = 64u << 10;

// Decodes one scalar value of valid UTF-8 at text[i], advancing i.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims the characters that count as white space for the line cleaner.
std::string_view trim_unicode_space(std::string_view text) {
  auto scalar_at = [&](std::size_t i, std::size_t& next) {
    next = i;
    return next_scalar(text, next);
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = 0;
    char32_t c = scalar_at(start, next);
    if (!is_unicode_space(c) && !(c >= 0x09 && c <= 0x0D) && c != 0x85) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    std::size_t next = 0;
    char32_t c = scalar_at(back, next);
    if (!is_unicode_space(c) && !(c >= 0x09 && c <= 0x0D) && c != 0x85) break;
    end = back;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::string default_node_label() {
  return "Kavrano-Mac-Node";
}

bool is_valid_fleet_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string draw_fleet_token() {
  auto token = runtime_paths::random_hex(16);
  return token && token->size() == 32 && is_valid_fleet_token(*token) ? *token : std::string();
}

std::string normalize_collector_url(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string serialize_lan_fleet_config(const LanFleetConfig& config) {
  OrderedJson doc = config;
  return dump_json_pretty(doc);
}

Status persist_config_file(const fs::path& path, const LanFleetConfig& config) {
  if (path.has_parent_path()) SORVIK_TRY_STATUS(ensure_dir_0700(path.parent_path()));
  return write_file_atomic(path, serialize_lan_fleet_config(config), {.sync = true});
}

LanFleetConfig load_lan_fleet_config(const fs::path& lab_sessions_dir) {
  const fs::path path = lab_sessions_dir / kLanFleetConfigFileName;
  // Leftovers of writes cut short by a kill; young ones may still be in flight.
  remove_stale_atomic_temps(path, kStaleAtomicTempAge);
  std::error_code ec;
  // A link is not taken for the file: it is replaced, never followed for the chmod.
  const bool existed = fs::symlink_status(path, ec).type() == fs::file_type::regular;

  LanFleetConfig config;
  bool readable = false;
  if (existed) {
    if (auto text = read_file_bounded(path, kMaxConfigFileBytes)) {
      if (auto doc = parse_json_strict(*text)) {
        if (auto decoded = decode_fleet_record<LanFleetConfig>(*doc)) {
          config = std::move(*decoded);
          readable = true;
        }
      }
    }
  }
  if (readable) {
    if (config.lan_https_port == 0) config.lan_https_port = kLanFleetHttpsPortDefault;
    if (config.lan_http_port == 0) config.lan_http_port = kLanFleetHttpPortDefault;
    config.collector_hub_url = normalize_collector_url(config.collector_hub_url);
    if (!config.collector_hub_url.empty() &&
        !parse_and_validate_collector_target(config.collector_hub_url))
      config.collector_hub_url.clear();
    config.node_label = sanitize_single_line(config.node_label, kNodeLabelMaxChars);
    if (config.node_label.empty()) config.node_label = default_node_label();
    config.fleet_token = std::string(trim_unicode_space(config.fleet_token));
    if (!is_valid_fleet_token(config.fleet_token)) config.fleet_token.clear();
  } else {
    config = LanFleetConfig{};
  }

  if (!is_valid_fleet_token(config.fleet_token)) {
    config.fleet_token = draw_fleet_token();
    (void)persist_config_file(path, config);
  } else if (!existed) {
    (void)persist_config_file(path, config);
  } else {
    (void)::chmod(path.c_str(), 0600);
  }
  return config;
}

}  // namespace sorvik::lab::lan_test_fleet
