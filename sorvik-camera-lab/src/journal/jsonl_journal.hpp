#pragma once
// JSON Lines journals that roll over to one ".1" predecessor and are read
// back from their last 1 MiB, so no journal grows or is read without bound.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// Read-back window of every journal.
inline constexpr std::size_t kJsonlTailWindow = 1'048'576;

// The journal's rolled-over predecessor: the same path with ".1" appended to
// its file name. Touches no file.
std::filesystem::path rotated_jsonl_path(const std::filesystem::path& path);

// The last 1 MiB of the file as valid UTF-8 (invalid bytes become U+FFFD).
// A larger file loses everything up to its first line feed in the window, so
// no cut line is returned. Nothing when the file cannot be opened or read;
// the empty text for an empty file.
std::optional<std::string> read_bounded_jsonl_tail(const std::filesystem::path& path);

// Calls `take` with every line of the journal's tails (".1" first, then the
// live file) that parses as JSON; blank and unreadable lines are skipped.
void for_each_jsonl_tail_value(const std::filesystem::path& path,
                               const std::function<void(Json&&)>& take);

inline constexpr std::uint64_t kJournalCapBytes = 1'048'576;

// Rolls the journal over when a non-empty file would pass the cap with this
// line (a rename that fails is retried once after removing the old
// predecessor, then the live file is emptied and a line on standard error
// names it), then appends the line and a line feed, on a fresh line when the
// journal ends in a torn one. The parent folder is created 0700 when missing.
Status append_jsonl_rotated(const std::filesystem::path& path, std::string_view line,
                            std::uint64_t cap = kJournalCapBytes);

}  // namespace sorvik::lab
