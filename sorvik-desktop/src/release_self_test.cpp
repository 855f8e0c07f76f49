/*
 * Checks finished release artefacts and the running backend, and reports each result.
 * run_release_self_test verifies two app bundles, the disk image and the backend's status reply,
 * gathering failures so that one run shows them all. For the image, verify_dmg_with_policy goes
 * from file type and size to the digest and then the signature, and stops at the first problem.
 * The ad_hoc choice decides whether the digest file is required and which signature rule applies.
 */
#include "release_self_test.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "bundle_verification.hpp"
#include "disk_image.hpp"
#include "release_commands.hpp"
#include "signature_checks.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "status_probe.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

// A sidecar is one line; anything much larger is not one.
constexpr std::size_t kSidecarReadCap = 64 * 1024;

std::unexpected<Error> fail_line(std::string_view label, const std::string& text) {
  return fail("[FAIL] " + std::string(label) + ": " + text);
}
// Keeps the cause beneath the "[FAIL]" line. The self-test's list prints only the outermost
// message, so a text must make sense without its cause.
std::unexpected<Error> fail_line(std::string_view label, const std::string& text, Error cause) {
  return fail(std::move(cause).context("[FAIL] " + std::string(label) + ": " + text));
}

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. The cast is needed because isxdigit is
// undefined for negative char values.
bool is_hex_digest(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// The digest the sidecar promises: the first token of its first non-blank line.
Result<std::string> sidecar_digest(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    // Takes the digest from lines of the form "digest  file name"; the name is not looked at.
    // Without a separator the whole line is the token.
    const std::string_view token = line.substr(0, line.find_first_of(" \t\v\f\r"));
    if (!is_hex_digest(token))
      return fail("SHA-256 sidecar does not start with a 64-character hex digest: '" +
                  make_valid_utf8(token) + "'");
    // Lower case, because verify_dmg_with_policy compares the digests as text.
    return to_ascii_lower(token);
  }
  return fail("SHA-256 sidecar is empty");
}

// The developers' policy: unsigned and ad hoc images pass, but an image that
// claims a Developer ID signature is held to the production check.
Status check_ad_hoc_signature(std::string_view label, const fs::path& dmg,
                              std::vector<std::string>& details) {
  const fs::path codesign = platform::kCodesignProgram;
  const std::vector<std::string> args{"-dvvvv", dmg.string()};
  platform::ReleaseToolRun run = release_tools().run(codesign, args);
  if (run.outcome == platform::ReleaseToolOutcome::unavailable)
    return fail_line(label, "codesign -dvvvv " + shown_path(dmg) + ": " + run.unavailable_reason);
  if (run.outcome == platform::ReleaseToolOutcome::not_started)
    return fail_line(label, "execute /usr/bin/codesign -dvvvv " + shown_path(dmg),
                     std::move(run.start_error));
  // Both streams are searched, since codesign writes its description of a signature to standard
  // error.
  const std::string text = combined_output(run.result);
  const auto codesign_failed = [&] {
    return fail_line(label, "codesign -dvvvv failed (" +
                                release_run_status_text(run, codesign, args) + ") for " +
                                shown_path(dmg) + ": " + text);
  };
  // The claim is looked for before the exit status, so an image naming a Developer ID can't pass
  // as merely unsigned when codesign fails.
  if (text.find("Authority=Developer ID Application:") != std::string::npos) {
    if (!run.result.succeeded()) return codesign_failed();
    return verify_notarized_developer_id_dmg_signature(label, dmg, details);
  }
  if (!run.result.succeeded()) {
    // Only the message for a missing signature excuses a failed run. Other failures, such as an
    // unreadable image, remain errors.
    if (to_ascii_lower(text).find("not signed at all") == std::string::npos)
      return codesign_failed();
    details.push_back("dev_policy=unsigned_allowed");
    return {};
  }
  // An image with some other signature, an ad hoc one for instance, is not excused from checking:
  // that signature must still verify.
  auto verified = run_command_checked(codesign, {"--verify", "--verbose=2"}, dmg);
  if (!verified)
    return fail_line(label, "codesign --verify failed for " + shown_path(dmg),
                     std::move(verified).error());
  details.push_back("dev_policy=unsigned_allowed");
  return {};
}

// Needs a real boolean: "ok": 1 or "ok": "true" does not count. The type is tested first because
// get<bool> throws on a string.
bool reports_ok(const Json& status) {
  if (!status.is_object()) return false;
  const auto ok = status.find("ok");
  return ok != status.end() && ok->is_boolean() && ok->get<bool>();
}

// The version the health line shows: buildVersion, else version, as given.
std::string reported_version(const Json& status) {
  for (const char* key : {"buildVersion", "version"}) {
    const auto found = status.find(key);
    if (found == status.end()) continue;
    // The first key present decides, even with an unusable value: a numeric buildVersion gives
    // "unknown" although version holds a string.
    return found->is_string() ? found->get<std::string>() : "unknown";
  }
  return "unknown";
}

}  // namespace

// Returns the details for the "[PASS]" line in the order of the checks. A failure discards those
// collected so far and returns a single labelled error.
Result<std::vector<std::string>> verify_dmg_with_policy(std::string_view label, const fs::path& dmg,
                                                        bool ad_hoc) {
  std::vector<std::string> details;
  std::error_code ec;
  const fs::file_status status = fs::status(dmg, ec);
  // A missing file may be reported by its type alone with ec clear; ENOENT then supplies the
  // system error for the message.
  if (ec || status.type() == fs::file_type::not_found)
    return fail_line(label, "DMG missing at " + shown_path(dmg),
                     errno_error(ec ? ec.value() : ENOENT, "stat " + shown_path(dmg)));
  if (status.type() != fs::file_type::regular)
    return fail_line(label, "DMG path is not a file at " + shown_path(dmg));
  const std::uintmax_t size = fs::file_size(dmg, ec);
  if (ec)
    return fail_line(label, "DMG missing at " + shown_path(dmg),
                     errno_error(ec.value(), "stat " + shown_path(dmg)));
  // The limit itself is still too small: the image must be larger than kMinDiskImageBytes.
  if (size <= kMinDiskImageBytes)
    return fail_line(
        label, "DMG size (" + std::to_string(size) + " bytes) is not > 1 MB at " + shown_path(dmg));
  details.push_back(megabytes_text(size) + " MB, > 1 MB");

  const fs::path sidecar = sha256_sidecar_path(dmg);
  // False both for a missing sidecar and for one that can't be examined. Under the production
  // policy either is a failure; under ad_hoc the digest check is skipped.
  if (fs::is_regular_file(sidecar, ec)) {
    auto text = read_file_bounded(sidecar, kSidecarReadCap);
    if (!text)
      return fail_line(label, "failed to read SHA-256 sidecar at " + shown_path(sidecar),
                       std::move(text).error());
    auto expected = sidecar_digest(*text);
    if (!expected)
      return fail_line(label, "invalid SHA-256 sidecar at " + shown_path(sidecar),
                       std::move(expected).error());
    auto actual = compute_file_sha256(dmg);
    if (!actual)
      return fail_line(label, "failed to compute SHA-256 for " + shown_path(dmg),
                       std::move(actual).error());
    // A wrong digest fails under both policies: ad_hoc excuses a missing sidecar, not one that
    // disagrees with the image.
    if (*actual != *expected)
      return fail_line(label, "SHA-256 mismatch for " + shown_path(dmg) + " (sidecar " +
                                  shown_path(sidecar) + " expected " + *expected + ", actual " +
                                  *actual + ")");
    details.push_back("sha256 verified (" + actual->substr(0, 12) + ")");
    // The production policy ends here or in the branch below, so the developers' signature check
    // after the branches is reached only with ad_hoc set.
    if (!ad_hoc) {
      SORVIK_TRY_STATUS(verify_notarized_developer_id_dmg_signature(label, dmg, details));
      return details;
    }
  } else if (!ad_hoc) {
    return fail_line(label, "required SHA-256 sidecar missing at " + shown_path(sidecar) +
                                " (production notarized policy)");
  } else {
    details.push_back("sha256=skipped_dev_policy");
  }
  SORVIK_TRY_STATUS(check_ad_hoc_signature(label, dmg, details));
  return details;
}

Status run_release_self_test(const DesktopPaths& paths, std::uint16_t port,
                             const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Tested before any check runs, because the two flags ask for opposite policies and neither
  // should win silently.
  if (has(args, "--ad-hoc") && has(args, "--notarize"))
    return fail("conflicting flags: --ad-hoc cannot be combined with --notarize");
  const bool ad_hoc = has(args, "--ad-hoc");

  std::vector<std::string> failures;
  // Records a failure and carries on, so a broken first bundle does not hide the state of the
  // second.
  const auto check_bundle = [&](std::string_view label, const fs::path& app) {
    if (auto verified = verify_single_bundle(label, app, out); !verified)
      failures.push_back(verified.error().message());
  };
  check_bundle("dist-bundle", paths.dist_app);
  check_bundle("desktop-bundle", paths.desktop_app);

  constexpr std::string_view kDmgLabel = "dist-dmg";
  if (auto details = verify_dmg_with_policy(kDmgLabel, paths.dist_dmg, ad_hoc); details) {
    std::string joined;
    for (const auto& detail : *details) joined += (joined.empty() ? "" : ", ") + detail;
    const std::string line = "[PASS] " + std::string(kDmgLabel) + ": " +
                             shown_path(paths.dist_dmg) + " (" + joined + ")\n";
    std::fputs(line.c_str(), out);
  } else {
    failures.push_back(details.error().message());
  }

  const std::string status_url =
      "http://127.0.0.1:" + std::to_string(port) + "/api/sorvik/desktop/status";
  const auto health = probe_backend_healthy(port);
  // Both a reply and its ok member are required. The order also matters for reported_version,
  // which relies on the status being an object.
  if (health && reports_ok(*health)) {
    const std::string line = "[PASS] backend-health: " + status_url +
                             " ok=true (version=" + reported_version(*health) + ")\n";
    std::fputs(line.c_str(), out);
  } else {
    failures.push_back("[FAIL] backend-health: " + status_url + " did not return ok=true");
  }

  if (failures.empty()) {
    std::fputs(
        "Self-test PASSED: all bundle, standalone asset, DMG, signature, plist, icon, and "
        "backend health checks succeeded.\n",
        out);
    return {};
  }
  // The individual lines go to err before the function returns its summary, which the launcher
  // prints after them. Two failures end with "self-test failed with 2 error(s)".
  for (const auto& line : failures) std::fprintf(err, "%s\n", line.c_str());
  return fail("self-test failed with " + std::to_string(failures.size()) + " error(s)");
}

}  // namespace sorvik::desktop
