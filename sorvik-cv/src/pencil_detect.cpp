/*
 * Evens out the lighting of a photographed page in place, dividing each colour channel by an
 * estimate of the local paper brightness. The estimate is a coarse grid of cells, sampled from the
 * image, smoothed twice and interpolated back to pixel resolution. The quotient indexes a tone
 * curve that makes near-white pure white and darkens the rest. The grid must be finished before
 * the first pixel is written, because it is measured from the same buffer.
 */
#include "sorvik_cv/pencil_detect.hpp"
#include "sorvik_cv/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {
namespace {

constexpr std::size_t kCell = 8;
constexpr int kPaperFloor = 120;  // a cell is never taken darker than this
constexpr double kBackgroundFloor = 110;


std::array<std::uint8_t, 256> tone_table() {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double x = static_cast<double>(i) / 255.0;
    // Inputs from 240 up reach 94% of full scale and become pure white. The exponent above 1
    // darkens midtones: 128 gives x / 0.94 = 0.534 and comes out as 103.
    const double v = x >= 0.94 ? 255 : sorvik::round_half_away(255 * std::pow(x / 0.94, 1.45));
    table[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return table;
}

}  // namespace

void enhance_pencil_rgba(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // A small image or a short buffer is left untouched. 4ull widens the product to 64 bits: 40000 x
  // 30000 pixels need 4.8 billion bytes, more than 32 bits can hold.
  if (width < 8 || height < 8 || static_cast<std::uint64_t>(rgba.size()) < 4ull * width * height)
    return;
  const std::size_t w = width, h = height;
  const std::size_t cols = (w + kCell - 1) / kCell, rows = (h + kCell - 1) / kCell;
  std::vector<int> grid(cols * rows), scratch(cols * rows);

  // Paper white per cell: the second-brightest of every second pixel of every second row.
  for (std::size_t cy = 0; cy < rows; ++cy) {
    for (std::size_t cx = 0; cx < cols; ++cx) {
      // Taking the runner-up keeps one glint from setting the paper level. Two equally bright
      // samples fill both places, and a corner cell with a single sample leaves second at -1 and
      // ends at the floor.
      int best = -1, second = -1;
      const std::size_t x_end = std::min(cx * kCell + kCell, w),
                        y_end = std::min(cy * kCell + kCell, h);
      for (std::size_t y = cy * kCell; y < y_end; y += 2) {
        for (std::size_t x = cx * kCell; x < x_end; x += 2) {
          const int g = luma(&rgba[4 * (y * w + x)]);
          if (g > best) {
            second = best;
            best = g;
          } else if (g > second) {
            second = g;
          }
        }
      }
      grid[cy * cols + cx] = std::max(std::max(second, 0), kPaperFloor);
    }
  }

  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t cy = 0; cy < rows; ++cy) {
      for (std::size_t cx = 0; cx < cols; ++cx) {
        // Edge cells repeat themselves as the missing neighbour. The row pass writes to scratch so
        // that neighbours are still read unsmoothed; 120, 200, 200 gives (120 + 400 + 200) >> 2 =
        // 180.
        const std::size_t l = cx == 0 ? 0 : cx - 1, r = std::min(cx + 1, cols - 1);
        scratch[cy * cols + cx] =
            (grid[cy * cols + l] + 2 * grid[cy * cols + cx] + grid[cy * cols + r]) >> 2;
      }
    }
    for (std::size_t cy = 0; cy < rows; ++cy) {
      const std::size_t u = cy == 0 ? 0 : cy - 1, d = std::min(cy + 1, rows - 1);
      for (std::size_t cx = 0; cx < cols; ++cx) {
        grid[cy * cols + cx] = std::max(
            (scratch[u * cols + cx] + 2 * scratch[cy * cols + cx] + scratch[d * cols + cx]) >> 2,
            kPaperFloor);
      }
    }
  }

  const auto table = tone_table();
  const double last_col = static_cast<double>(cols - 1), last_row = static_cast<double>(rows - 1);
  for (std::size_t y = 0; y < h; ++y) {
    // Grid values sit at the cells' top-left corners.
    const double fy = std::min(static_cast<double>(y) / kCell, last_row);
    const auto y0 = static_cast<std::size_t>(fy);
    const std::size_t y1 = std::min(y0 + 1, rows - 1);
    const double ty = fy - static_cast<double>(y0);
    for (std::size_t x = 0; x < w; ++x) {
      const double fx = std::min(static_cast<double>(x) / kCell, last_col);
      const auto x0 = static_cast<std::size_t>(fx);
      const std::size_t x1 = std::min(x0 + 1, cols - 1);
      const double tx = fx - static_cast<double>(x0);
      const double top = grid[y0 * cols + x0] * (1 - tx) + grid[y0 * cols + x1] * tx;
      const double bottom = grid[y1 * cols + x0] * (1 - tx) + grid[y1 * cols + x1] * tx;
      const double background = std::max(top * (1 - ty) + bottom * ty, kBackgroundFloor);
      std::uint8_t* px = &rgba[4 * (y * w + x)];
      for (int c = 0; c < 3; ++c) {
        // The cap keeps pixels brighter than the paper estimate inside the table. A channel of 90
        // on paper of 180 gives 127.5, rounds to 128 and is stored as 103.
        const double normalised =
            std::min(sorvik::round_half_away(px[c] / background * 255), 255.0);
        px[c] = table[static_cast<std::size_t>(normalised)];
      }
      px[3] = 255;
    }
  }
}

}  // namespace sorvik_cv
