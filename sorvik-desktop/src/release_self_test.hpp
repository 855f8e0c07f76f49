#pragma once
// --self-test: both installed bundles, the disk image under the production
// or the ad hoc policy, and the engine's health; every check runs.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_paths.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

// The details of a passed image check, or its "[FAIL] …" error.
Result<std::vector<std::string>> verify_dmg_with_policy(std::string_view label,
                                                        const std::filesystem::path& dmg,
                                                        bool ad_hoc);

// Pass lines on out, failure lines on err; fails with
// "self-test failed with {n} error(s)".
Status run_release_self_test(const DesktopPaths& paths, std::uint16_t port,
                             const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace sorvik::desktop
