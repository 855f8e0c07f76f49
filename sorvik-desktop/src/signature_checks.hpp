#pragma once
// The launcher's judges of codesign and spctl output, and the self-test's
// check of a notarized Developer ID disk image. They differ on purpose from
// the engine updater's judges: authorities in any order, conflicting spctl
// sources refused.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

// An spctl assessment that accepted the artefact with the source
// "Notarized Developer ID".
Status verify_spctl_accepted(std::string_view output);

// codesign -dvvvv output: a timestamped Developer ID Application signature of
// `team_id`, with the Hardened Runtime flag when `require_runtime`.
Status verify_developer_id_codesign_details(std::string_view output, std::string_view team_id,
                                            bool require_runtime);

// The production disk-image check: each passed check is appended to `checks`;
// a failure is a "[FAIL] …" context over the cause.
Status verify_notarized_developer_id_dmg_signature(std::string_view label,
                                                   const std::filesystem::path& dmg,
                                                   std::vector<std::string>& checks);

// The same check against `team_id`; the pinned team is a build setting, so
// tests reach the paths through this one.
Status verify_notarized_dmg_signature_for_team(std::string_view label,
                                               const std::filesystem::path& dmg,
                                               std::string_view team_id,
                                               std::vector<std::string>& checks);

}  // namespace sorvik::desktop
