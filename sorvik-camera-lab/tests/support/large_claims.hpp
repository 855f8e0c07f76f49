#pragma once
// Small JPEGs whose frame headers claim 6324 × 6324 pixels, just under the
// decode cap, as a peer posting a few kilobytes to make the engine allocate
// would send them: shared by the route tests and the memory benchmark.

#include <cstdint>
#include <vector>

#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab::testing {

inline constexpr int kClaimedSide = 6324;

namespace detail {
inline void put_side(std::vector<std::uint8_t>& out, int side) {
  out.push_back(static_cast<std::uint8_t>(side >> 8));
  out.push_back(static_cast<std::uint8_t>(side));
}
}  // namespace detail

// A 160 × 120 baseline colour JPEG whose SOF0 is rewritten to the claim:
// its scan's few kilobytes cannot hold that many blocks.
inline std::vector<std::uint8_t> baseline_claim_jpeg() {
  std::vector<std::uint8_t> rgb(160u * 120 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 13 % 251);
  std::vector<std::uint8_t> jpeg =
      sorvik_image::encode_jpeg(rgb, 160, 120, sorvik_image::PixelLayout::rgb, 85)
          .value_or(std::vector<std::uint8_t>{});
  for (std::size_t at = 2; at + 9 <= jpeg.size();) {
    if (jpeg[at + 1] == 0xC0) {
      for (std::size_t k : {at + 5, at + 7}) {  // height, then width
        jpeg[k] = static_cast<std::uint8_t>(kClaimedSide >> 8);
        jpeg[k + 1] = static_cast<std::uint8_t>(kClaimedSide);
      }
      return jpeg;
    }
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return {};
}

// A grey progressive JPEG of the claimed size with one DC scan of `scan_bytes`
// zero bytes (a one-bit code a block): progressive data has no floor of bits
// a block, so nothing in the header says the bytes cannot hold the picture.
inline std::vector<std::uint8_t> progressive_claim_jpeg(std::size_t scan_bytes = 6000) {
  std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  out.insert(out.end(), 64, 0x01);  // one quantisation table of ones
  out.insert(out.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08});
  detail::put_side(out, kClaimedSide);
  detail::put_side(out, kClaimedSide);
  out.insert(out.end(), {0x01, 0x01, 0x11, 0x00});
  // A DC table with one code of one bit, for a difference of 0.
  out.insert(out.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
  out.insert(out.end(), 15, 0x00);
  out.push_back(0x00);
  // The first DC scan: Ss = Se = 0, no successive approximation.
  out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
  out.insert(out.end(), scan_bytes, 0x00);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace sorvik::lab::testing
