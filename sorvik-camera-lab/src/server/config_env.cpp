#include "server/config_env.hpp"

#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Removes every leading and trailing occurrence of one quote character.
std::string_view strip_quote(std::string_view value, char quote) {
  while (!value.empty() && value.front() == quote) value.remove_prefix(1);
  while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  return value;
}

// A settings file, not a data file: anything larger is not ours.
constexpr std::size_t kMaxConfigEnvBytes = 1 << 20;

}  // namespace

ConfigEnvTable parse_config_env(std::string_view text) {
  ConfigEnvTable table;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = strip_quote(strip_quote(trim(line.substr(eq + 1)), '"'), '\'');
    table.insert_or_assign(std::string(key), std::string(value));
  }
  return table;
}

ConfigEnvTable read_config_env(const std::filesystem::path& path) {
  auto text = read_file_bounded(path, kMaxConfigEnvBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_config_env(*text);
}

}  // namespace sorvik::lab
