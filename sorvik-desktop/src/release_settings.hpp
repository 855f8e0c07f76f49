#pragma once
// Build-time settings of the release tooling (CMake cache variables with
// placeholder defaults; a release build sets its own).

namespace sorvik::desktop {

// The pinned Apple team of releases, used when SORVIK_APPLE_TEAM_ID is
// unset or blank, and the team the self-test requires.
inline constexpr const char* kDefaultTeamId = SORVIK_DEFAULT_TEAM_ID;
// The notarytool keychain profile used when SORVIK_NOTARY_PROFILE is unset.
inline constexpr const char* kDefaultNotaryProfile = SORVIK_DEFAULT_NOTARY_PROFILE;
// The developer's name in the testers' README.
inline constexpr const char* kDeveloperDisplayName = SORVIK_DEVELOPER_DISPLAY_NAME;

}  // namespace sorvik::desktop
