#pragma once
// The release's own version texts.

namespace sorvik::lab {

inline constexpr const char* kPlatformVersion = "2.29.0-r81";
inline constexpr const char* kBuildVersion = "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner";
inline constexpr const char* kProductVersion = "v2.29";
// The application's bundle identifier, also the data directory's folder name.
inline constexpr const char* kBundleIdentifier = "com.kavrano.sorvik.desk";

}  // namespace sorvik::lab
