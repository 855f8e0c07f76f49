#pragma once
// The outside check of one installed copy of the application bundle.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "bundle_files.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

// Prints "[PASS] {label}: …" on out; an error's outermost message is the
// one-line "[FAIL] {label}: …" text.
Status verify_single_bundle(std::string_view label, const std::filesystem::path& app_dir,
                            std::FILE* out);
Status verify_bundle_resources(std::string_view label, const BundleLayout& layout);
Status require_non_empty_bundle_file(std::string_view label, std::string_view description,
                                     const std::filesystem::path& path);

}  // namespace sorvik::desktop
