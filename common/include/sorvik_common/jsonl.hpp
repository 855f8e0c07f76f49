#pragma once
// Appends to JSON Lines journals that roll over to one ".1" predecessor, so
// no journal grows without bound. Shared by the engine and the launcher,
// which append to the same journal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik {

// The journal's rolled-over predecessor: the same path with ".1" appended to
// its file name. Touches no file.
std::filesystem::path rotated_jsonl_path(const std::filesystem::path& path);

inline constexpr std::uint64_t kJournalCapBytes = 1'048'576;

// Rolls the journal over when a non-empty file would pass the cap with this
// line (a rename that fails is retried once after removing the old
// predecessor, then the live file is emptied and a line on standard error
// names it), then appends the line and a line feed, on a fresh line when the
// journal ends in a torn one. The parent folder is created 0700 when missing.
// Writers in other processes are kept out by an advisory lock (flock) on the
// live file from the size check to the end of the append; a lock still held
// by another after 10 s fails the append ("lock {path}: another writer held
// it for over 10000 ms").
Status append_jsonl_rotated(const std::filesystem::path& path, std::string_view line,
                            std::uint64_t cap = kJournalCapBytes);

// Tests only: how long an append waits for the lock.
void set_journal_lock_wait_for_test(std::chrono::milliseconds wait);

}  // namespace sorvik
