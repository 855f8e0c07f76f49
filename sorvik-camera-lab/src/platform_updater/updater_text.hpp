#pragma once
// What every part of the self-updater shares: its error value, the two text
// scrubbers that keep home-directory paths out of stored and reported texts,
// the directory write probe and the rollback-bundle path rule.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sorvik_common/json.hpp"

namespace sorvik::lab::platform_updater {

inline constexpr std::size_t kUpdaterMessageMaxChars = 360;
inline constexpr std::size_t kUpdaterSaveErrorMaxChars = 180;
inline constexpr std::size_t kUpdaterVersionMaxChars = 64;
inline constexpr std::size_t kReleaseNotesMaxChars = 1024;

// Home-directory paths scrubbed, then one line: control characters dropped
// (so "a\nb" becomes "ab"), each white-space run one blank, at most max_chars
// characters, trimmed. Unlike the outbox scrubber it leaves e-mail addresses.
std::string sanitize_single_line_zero_pii(std::string_view text, std::size_t max_chars);
// The same scrub keeping tabs and line feeds (carriage returns go), at most
// 1024 characters, trimmed.
std::string sanitize_multiline_zero_pii(std::string_view text);

struct UpdaterError {
  std::uint16_t status = 500;
  std::string code;
  std::string message;  // always one scrubbed line of at most 360 characters
  std::optional<Json> status_attachment;

  // The message is scrubbed here.
  static UpdaterError make(std::uint16_t status, std::string code, std::string_view message);
  // "code: message".
  std::string display() const;
};

// The process-wide counter of the updater's fallback names (from 1).
std::uint64_t next_fallback_counter();
// 2 * n_bytes lowercase hex digits from the secure random source, or
// "<pid>_<counter>" when it fails.
std::string updater_token(std::size_t n_bytes);

// The directory exists and a probe file can be created in it (and is removed again).
bool is_dir_writable(const std::filesystem::path& dir);

// An absolute path of at most 512 bytes of valid UTF-8 without control
// characters or ".." components, whose last component is
// ".Kavrano Sorvik Vare.app.previous." or ".staging." followed by 1 to 64
// characters of [A-Za-z0-9_-].
bool is_safe_rollback_bundle_path(std::string_view path);

}  // namespace sorvik::lab::platform_updater
