/*
 * Holds the text, token and path helpers of the updater. Text passes through the zero-PII scrub
 * first and is then cut to size, either as one line or with its line breaks kept, and
 * UpdaterError::make uses the one-line form for its message. Tokens come from the random source,
 * with a process id and a shared atomic counter as fallback. The two path checks differ in kind:
 * one touches the disk with a probe file, the other judges the text alone.
 */
#include "platform_updater/updater_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "behavioral_learning/zero_pii_text.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::platform_updater {
namespace {

constexpr std::string_view kPreviousPrefix = ".Kavrano Sorvik Vare.app.previous.";
constexpr std::string_view kStagingPrefix = ".Kavrano Sorvik Vare.app.staging.";

// Covers the C0 range, DEL and the C1 range. Tab and line feed count as control characters here,
// so a caller that keeps them must except them itself.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// The scrub comes before the cut: a path cut short at max_chars might no longer be recognised as
// one.
std::string sanitize_single_line_zero_pii(std::string_view text, std::size_t max_chars) {
  return sanitize_single_line(behavioral_learning::sanitize_zero_pii_text(text), max_chars);
}

std::string sanitize_multiline_zero_pii(std::string_view text) {
  const std::u32string scalars = decode_utf8(behavioral_learning::sanitize_zero_pii_text(text));
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : scalars) {
    // The limit counts characters, not UTF-8 bytes, and dropped control characters do not use it
    // up. Trimming comes afterwards, so the result can be shorter than the limit.
    if (kept >= kReleaseNotesMaxChars) break;
    if (is_control(c) && c != U'\t' && c != U'\n') continue;
    append_utf8(out, c);
    ++kept;
  }
  return std::string(trim_unicode(out));
}

std::uint64_t next_fallback_counter() {
  static std::atomic<std::uint64_t> counter{1};
  // fetch_add returns the value before the increment, so the first caller gets 1 and concurrent
  // callers get different numbers.
  return counter.fetch_add(1);
}

std::string updater_token(std::size_t n_bytes) {
  if (auto hex = runtime_paths::random_hex(n_bytes)) return *hex;
  // The process id separates processes and the counter separates calls within one, as in "4242_1"
  // followed by "4242_2".
  return std::to_string(::getpid()) + "_" + std::to_string(next_fallback_counter());
}

UpdaterError UpdaterError::make(std::uint16_t status, std::string code, std::string_view message) {
  UpdaterError e;
  e.status = status;
  e.code = std::move(code);
  e.message = sanitize_single_line_zero_pii(message, kUpdaterMessageMaxChars);
  return e;
}

std::string UpdaterError::display() const {
  return code + ": " + message;
}

bool is_dir_writable(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  auto suffix = runtime_paths::random_hex(6);
  const std::string name =
      ".kavrano-write-probe-" + (suffix ? *suffix : std::to_string(::getpid()));
  const std::filesystem::path probe = dir / name;
  // O_EXCL and O_NOFOLLOW make the open fail on a name that exists, even as a link, so the probe
  // never opens or truncates someone else's file. Such a clash is reported as not writable.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  ::close(fd);
  std::filesystem::remove(probe, ec);
  return true;
}

bool is_safe_rollback_bundle_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 512 || !is_valid_utf8(path)) return false;
  for (char32_t c : decode_utf8(path))
    if (is_control(c)) return false;
  std::string_view last;
  std::size_t start = 0;
  // The bound includes path.size() so that the empty piece after a final slash is visited too.
  // Only a whole ".." component is refused; "a..b" passes. Doubled slashes give empty parts, which
  // do not replace last.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (!part.empty()) last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A trailing "/" leaves the last component empty: not a normal name.
  if (path.back() == '/') return false;
  std::string_view rest;
  if (last.starts_with(kPreviousPrefix))
    rest = last.substr(kPreviousPrefix.size());
  else if (last.starts_with(kStagingPrefix))
    rest = last.substr(kStagingPrefix.size());
  else
    return false;
  // For "/Applications/.Kavrano Sorvik Vare.app.previous.ab12" rest is "ab12", which passes. A
  // bare prefix leaves it empty and is refused, as is a suffix with a dot or a blank.
  if (rest.empty() || rest.size() > 64) return false;
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace sorvik::lab::platform_updater
