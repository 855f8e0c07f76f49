#pragma once
// The release tooling's signing choice: ad hoc, or a Developer ID identity
// from the keychain with an optional notary profile, resolved once from the
// command line and the environment before --bundle or --dmg runs.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

struct AdHocSigning {
  bool operator==(const AdHocSigning&) const = default;
};

struct DeveloperIdSigning {
  std::string identity_hash;  // 40 upper-case hex digits, given to codesign --sign
  std::string identity_name;  // "Developer ID Application: … (TEAM)", for summaries
  std::string team_id;
  std::optional<std::string> notary_profile;  // absent: nothing is notarized
  bool operator==(const DeveloperIdSigning&) const = default;
};

using SigningMode = std::variant<AdHocSigning, DeveloperIdSigning>;

struct MacosSigningOptions {
  SigningMode mode;
  // Set only when Developer ID resolution failed softly and ad hoc stands in.
  std::optional<std::string> fallback_warning;
};

// The Developer ID identity of `team_id` among `security find-identity`
// output lines: exactly one candidate (narrowed by `requested` when given),
// or the error naming why none or several.
Result<DeveloperIdSigning> parse_developer_id_identity(std::string_view text,
                                                       std::string_view team_id,
                                                       std::optional<std::string_view> requested);

// Reads the five environment variables itself and runs
// "/usr/bin/security find-identity -v -p codesigning" at most once.
Result<MacosSigningOptions> resolve_macos_signing_options(const std::vector<std::string>& args);

}  // namespace sorvik::desktop
