#pragma once
// JPEGs of four inks made from RGB pixels, as image editors and print
// workflows write them: CMYK, and YCCK (the inks' complements as luma and
// chroma, black beside them). Adobe's files keep every ink inverted (255 is
// no ink) and say so with their APP14 marker; a plain CMYK file without that
// marker keeps the amounts of ink.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

// jpeglib.h leaves FILE to its includer.
#include <jpeglib.h>

namespace sorvik::test_support {

enum class InkJpeg { adobe_cmyk, adobe_ycck, plain_cmyk };

// Empty when the pixels do not fill width × height.
inline std::vector<std::uint8_t> ink_jpeg(std::span<const std::uint8_t> rgb, int width, int height,
                                          InkJpeg kind, int quality = 92,
                                          bool progressive = false) {
  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (width <= 0 || height <= 0 || rgb.size() < count * 3) return {};
  // Inverted inks: black's complement is the brightest channel, and each
  // colour ink's complement that channel's share of it.
  std::vector<std::uint8_t> inks(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &rgb[i * 3];
    std::uint8_t* q = &inks[i * 4];
    const unsigned k = std::max({p[0], p[1], p[2]});
    for (int c = 0; c < 3; ++c)
      q[c] = static_cast<std::uint8_t>(k == 0 ? 255 : (p[c] * 255u + k / 2) / k);
    q[3] = static_cast<std::uint8_t>(k);
    if (kind == InkJpeg::plain_cmyk)
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>(255 - q[c]);
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  // Both write Adobe's marker, YCCK's naming its transform.
  jpeg_set_colorspace(&cinfo, kind == InkJpeg::adobe_ycck ? JCS_YCCK : JCS_CMYK);
  if (kind == InkJpeg::plain_cmyk) cinfo.write_Adobe_marker = FALSE;
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &inks[static_cast<std::size_t>(cinfo.next_scanline) * width * 4];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> jpeg(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return jpeg;
}

}  // namespace sorvik::test_support
