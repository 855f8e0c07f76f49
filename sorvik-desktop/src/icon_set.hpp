#pragma once
// AppIcon.icns from the seven rendered sizes, through a temporary icon set
// and "/usr/bin/iconutil".

#include <filesystem>

#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

inline constexpr const char* kIconsetDirName = "KavranoSorvikDesk.iconset";

Status generate_icns(const std::filesystem::path& icns_path, const std::filesystem::path& work_dir);

}  // namespace sorvik::desktop
