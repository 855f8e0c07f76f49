#pragma once
// Apple's notary service through "xcrun notarytool": submit, wait for the
// verdict, and fetch the service's log when it is not "Accepted".

#include <filesystem>
#include <string>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

struct NotarySubmission {
  std::string status;  // never empty
  std::string id;      // may be empty
};

Result<NotarySubmission> parse_notarytool_submit_json(std::string_view text);

// The submission id once accepted, or the error with status, id, output and log.
Result<std::string> submit_and_wait_notarization(const std::filesystem::path& artefact,
                                                 std::string_view profile);

}  // namespace sorvik::desktop
