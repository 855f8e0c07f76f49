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
#include "sorvik_common/jsonl.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// Read-back window of every journal.
inline constexpr std::size_t kJsonlTailWindow = 1'048'576;

// The appender is shared with the launcher, which writes the desktop journal too.
using sorvik::append_jsonl_rotated;
using sorvik::kJournalCapBytes;
using sorvik::rotated_jsonl_path;

// The last 1 MiB of the file as valid UTF-8 (invalid bytes become U+FFFD).
// A larger file loses everything up to its first line feed in the window, so
// no cut line is returned. Nothing when the file cannot be opened or read;
// the empty text for an empty file.
std::optional<std::string> read_bounded_jsonl_tail(const std::filesystem::path& path);

// Calls `take` with every line of the journal's tails (".1" first, then the
// live file) that parses as JSON; blank and unreadable lines are skipped.
void for_each_jsonl_tail_value(const std::filesystem::path& path,
                               const std::function<void(Json&&)>& take);

}  // namespace sorvik::lab
