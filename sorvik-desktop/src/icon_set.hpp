#pragma once
// AppIcon.icns from the seven rendered sizes, through a temporary icon set
// and "/usr/bin/iconutil".

#include <cstdint>
#include <filesystem>
#include <functional>

#include "sorvik_common/result.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::desktop {

inline constexpr const char* kIconsetDirName = "KavranoSorvikDesk.iconset";

Status generate_icns(const std::filesystem::path& icns_path, const std::filesystem::path& work_dir);

namespace icon_detail {
// generate_icns over another tile renderer, so tests can watch the order of
// the sizes and act between them.
using TileRenderer = std::function<sorvik_image::RgbaImage(std::uint32_t size)>;
Status generate_icns_with(const std::filesystem::path& icns_path,
                          const std::filesystem::path& work_dir, const TileRenderer& render);
}  // namespace icon_detail

}  // namespace sorvik::desktop
