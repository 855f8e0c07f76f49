#pragma once
// The bundle's Info.plist and the entitlements used while signing with a
// Developer ID under the Hardened Runtime: fixed texts, written by the
// launcher itself.

#include <string>
#include <string_view>

#include "sorvik_common/release.hpp"

namespace sorvik::desktop {

inline constexpr const char* kBundleIdentifier = release::kBundleIdentifier;

// "&", "<", ">", '"' and "'" as entities; everything else unchanged.
std::string escape_xml(std::string_view text);

// The CFBundleVersion of a full version: "2.29.0-r81" → "81".
std::string bundle_build_number(std::string_view version);

// The whole Info.plist text for the launcher's version, or for `version`.
std::string build_info_plist();
std::string build_info_plist(std::string_view version);

// The entitlements property list (313 bytes: camera and audio input).
extern const std::string_view kEntitlementsPlist;

}  // namespace sorvik::desktop
