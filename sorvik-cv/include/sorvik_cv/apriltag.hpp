#pragma once
// The tag36h11 codes the printed sheets use (ids 0..45), every rotation and
// mirror image of them, and the Hamming-tolerant lookup.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sorvik_cv {

inline constexpr std::uint16_t kTagIdCount = 46;
inline constexpr int kTagCodeBits = 36;
inline constexpr std::size_t kDictionarySize = std::size_t{kTagIdCount} * 4 * 2;

// Cell (column, row) of code bit i on the 8x8 tag grid (bit 0 is the most
// significant of the 36); rows and columns 0 and 7 are the black border.
inline constexpr std::array<std::uint8_t, kTagCodeBits> kTag36h11BitX = {
    1, 2, 3, 4, 5, 2, 3, 4, 3, 6, 6, 6, 6, 6, 5, 5, 5, 4, 6, 5, 4, 3, 2, 5, 4, 3, 4, 1, 1, 1, 1, 1, 2, 2, 2, 3};
inline constexpr std::array<std::uint8_t, kTagCodeBits> kTag36h11BitY = {
    1, 1, 1, 1, 1, 2, 2, 2, 3, 1, 2, 3, 4, 5, 2, 3, 4, 3, 6, 6, 6, 6, 6, 5, 5, 5, 4, 6, 5, 4, 3, 2, 5, 4, 3, 4};

// The published tag36h11 code of `id` (0..45), upright and unmirrored.
std::uint64_t tag36h11_code(std::uint16_t id);

// 8x8 cell grid as a bit mask: bit (row * 8 + column) set for a white cell.
std::uint64_t code_to_grid(std::uint64_t code);
std::uint64_t grid_to_code(std::uint64_t grid);
// Clockwise quarter turn on a y-down grid: cell (x, y) moves to (7 - y, x).
std::uint64_t rotate_grid_cw(std::uint64_t grid);
// Left-right flip: cell (x, y) moves to (7 - x, y).
std::uint64_t mirror_grid(std::uint64_t grid);

struct DictEntry {
  std::uint64_t code = 0;
  std::uint16_t id = 0;
  std::uint8_t rot = 0;
  bool mirrored = false;
};

// All 368 entries: for each id, each rotation, plain then mirrored. Built on
// first use (thread-safe) and read-only afterwards.
std::span<const DictEntry> dictionary();

struct TagMatch {
  std::string label;
  std::uint16_t id = 0;
  std::uint8_t rot = 0;
  bool mirrored = false;
  std::uint8_t hamming = 0;
};

// The nearest entry within `max_hamming` bits; ties go to the earlier entry.
std::optional<TagMatch> match_code(std::uint64_t code, std::uint8_t max_hamming);

// The printed meaning of a tag id ("Corner TL", "Page: …", "Unknown Tag").
std::string tag_label(std::uint16_t id);

enum class TagClass { corner, token, tone, anchor, page, unknown };
TagClass tag_class(std::uint16_t id);

}  // namespace sorvik_cv
