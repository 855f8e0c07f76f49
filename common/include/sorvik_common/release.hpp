#pragma once
// The release identity, fixed at build time and shared by the engine's
// catalog documents and the launcher.

namespace sorvik::release {

inline constexpr const char* kVersion = "2.29.0-r81";
// MAJOR.MINOR of kVersion, as the release notes number releases.
inline constexpr const char* kProductVersion = "2.29";
inline constexpr const char* kPreviousVersion = "2.28.0-r80";
inline constexpr const char* kBuildTag = "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner";
inline constexpr const char* kProductName = "Kavrano Sorvik Vare";
// Also the data directory's folder name.
inline constexpr const char* kBundleIdentifier = "com.kavrano.sorvik.desk";
// The variable naming the developer builds' output folder, and the folder
// under the caches directory used without it (engine and launcher alike).
inline constexpr const char* kBuildOutputDirEnv = "SORVIK_BUILD_OUTPUT_DIR";
inline constexpr const char* kBuildOutputFolder = "build-output";
// The engine's web pages, scripts and styles, relative to the engine root
// (served from there by the engine, laid out there by the bundler).
inline constexpr const char* kEngineWebDir = "crates/sorvik-camera-lab/web";

}  // namespace sorvik::release
