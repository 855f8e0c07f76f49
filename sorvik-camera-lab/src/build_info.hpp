#pragma once
// The engine's names for the release identity of sorvik_common/release.hpp.

#include "sorvik_common/release.hpp"

namespace sorvik::lab {

inline constexpr const char* kPlatformVersion = release::kVersion;
inline constexpr const char* kBuildVersion = release::kBuildTag;
// The desktop status form of the product version.
inline constexpr const char* kProductVersion = "v2.29";
inline constexpr const char* kBundleIdentifier = release::kBundleIdentifier;

}  // namespace sorvik::lab
