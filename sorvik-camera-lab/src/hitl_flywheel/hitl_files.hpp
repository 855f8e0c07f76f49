#pragma once
// The HITL store's file helpers: the private atomic writer, the size-capped
// whole-file reader and the check of identifiers that name folders and files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// Replaces the file atomically with mode 0600 inside a 0700 folder, synced
// before and after the rename so a power cut never leaves an empty file.
// Errors read "missing parent directory for atomic write", "ensure private
// dir: …", "write temp file: …" or "atomic rename failed: …".
Status write_atomic_secret_0600(const std::filesystem::path& path, std::string_view bytes);

// The temporary file's name: ".<name>.tmp.<pid>.<counter>".
std::string hitl_temp_file_name(const std::filesystem::path& target, std::uint64_t counter);
// Whether a file name has that form (a write of this store in progress, or
// left by a killed one).
bool is_hitl_temp_file_name(std::string_view name);

struct BoundedBytes {
  std::string bytes;  // 1 to limit bytes
};
struct BoundedMissing {};  // absent, empty, or nothing read
struct BoundedTooLarge {
  std::uint64_t size = 0;
};
struct BoundedFailed {
  std::string message;
};
using BoundedFileRead = std::variant<BoundedBytes, BoundedMissing, BoundedTooLarge, BoundedFailed>;

// Never reads more than limit + 1 bytes, whatever the file's size.
BoundedFileRead read_bounded_file_checked(const std::filesystem::path& path, std::uint64_t limit);

// 1 to 80 bytes of ASCII letters, digits, "-" and "_" (so never "." or "..").
bool is_safe_id(std::string_view id);

}  // namespace sorvik::lab
