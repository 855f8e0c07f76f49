#pragma once
// The KEY=VALUE file config.env in the data directory, consulted after the
// environment for the cloud-AI settings.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace sorvik::lab {

using ConfigEnvTable = std::map<std::string, std::string, std::less<>>;

// One entry a line; blank and "#" lines and lines without "=" are skipped;
// key and value trimmed, the value then loses surrounding double and then
// single quotes; a later line wins.
ConfigEnvTable parse_config_env(std::string_view text);

// A missing, unreadable or non-UTF-8 file gives an empty table.
ConfigEnvTable read_config_env(const std::filesystem::path& path);

}  // namespace sorvik::lab
