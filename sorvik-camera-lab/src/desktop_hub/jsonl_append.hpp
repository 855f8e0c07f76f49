#pragma once
// Appending one line to a JSON Lines journal that rolls over to its ".1"
// predecessor before passing its cap; the live file is created (and kept) 0600.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::uint64_t kJournalCapBytes = 1'048'576;

// Rolls the journal over when a non-empty file would pass the cap with this
// line (a rename that fails is retried once after removing the old
// predecessor, then the live file is emptied), then appends the line and a
// line feed. The parent folder is created 0700 when missing.
Status append_jsonl_rotated(const std::filesystem::path& path, std::string_view line,
                            std::uint64_t cap = kJournalCapBytes);

}  // namespace sorvik::lab
