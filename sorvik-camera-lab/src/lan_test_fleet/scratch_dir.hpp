#pragma once
// Private scratch folders of the fleet module (screen captures, self-test
// probes) in the system temporary directory: created by mkdtemp (0700, a
// name nobody can guess or plant beforehand) and removed with everything in
// them, links never followed, whatever happened.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace sorvik::lab {

// The module's process-wide counter for temporary names; each call takes
// the next value.
std::uint64_t next_lan_fleet_temp_seq();

class PrivateScratchDir {
 public:
  // `prefix`, then "<pid>_<unix ms>_<counter>_" when `numbered`, then six
  // random characters. path() is empty when the folder could not be made.
  explicit PrivateScratchDir(std::string_view prefix, bool numbered = false);
  ~PrivateScratchDir();
  PrivateScratchDir(const PrivateScratchDir&) = delete;
  PrivateScratchDir& operator=(const PrivateScratchDir&) = delete;

  // Exactly `name` in the system temporary directory, made by one mkdir with
  // mode 0700: a name that is already taken (by anyone) is refused, never
  // reused. The error reads "temp dir already exists: <path>" or
  // "create temp dir: <system error>".
  static std::expected<std::unique_ptr<PrivateScratchDir>, std::string> create_exact(
      std::string_view name);

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; true when it is gone afterwards.
  bool remove();

 private:
  PrivateScratchDir() = default;
  std::filesystem::path path_;
};

}  // namespace sorvik::lab
