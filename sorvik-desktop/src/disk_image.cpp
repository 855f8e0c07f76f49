/*
 * Packs the built application into a macOS disk image and records what was made. run_dmg prepares
 * an empty stage folder, and build_image fills it, has hdiutil make the image, signs and notarizes
 * it as the signing mode asks, and then measures, hashes and mirrors it. The order matters:
 * signing and stapling change the file, so size and digest are taken after them. Old sidecars go
 * before the new image is made, and the provenance file is written last, so it describes a
 * finished image.
 */
#include "disk_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle_files.hpp"
#include "info_plist.hpp"
#include "notarization.hpp"
#include "release_commands.hpp"
#include "release_settings.hpp"
#include "signature_checks.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kVolumeName = "Kavrano Sorvik Vare Beta";
constexpr const char* kReadmeName = "README-BETA-TESTERS.txt";
constexpr const char* kStageFolderName = ".dmg-stage";
constexpr const char* kMinMacosVersion = "13.0";

// The final component when it is a usable UTF-8 name.
std::optional<std::string> plain_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// In place, not atomic: the README and the sidecar are rewritten on every run.
Status write_plain_file(const fs::path& path, std::string_view bytes) {
  const std::string what = "write " + shown_path(path);
  // An existing file keeps its mode: 0644 applies to a newly created one, less the umask. O_TRUNC
  // empties the old content at once, before the new bytes are written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(errno_error(errno, what));
  SORVIK_TRY_STATUS(write_all(fd.get(), bytes, what));
  // The descriptor is released from its owner first, so it is not closed twice. close is checked
  // because some file systems report a write error that late.
  if (::close(fd.release()) != 0) return fail(errno_error(errno, what));
  return {};
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(errno_error(ec.value(), "remove " + shown_path(path)));
  return {};
}

// The names in braces are slots that testers_readme fills. The texts for the label and the first
// launch end with a newline of their own, and with the newline after the slot this makes the blank
// line that follows them.
constexpr std::string_view kReadmeTemplate = R"(Kavrano Sorvik Vare ({version})
============================================================
{label}
Thank you for testing the standalone macOS build of Kavrano Sorvik Vare.
No source repository or developer tools are required.

Quick Install and Testing Steps:

1. Install
Drag "Kavrano Sorvik Vare.app" onto the "Applications" folder shortcut
in this disk image window.

{first-launch}
3. Grant Camera and Microphone Permissions
When macOS prompts for Camera and Microphone access, click Allow so
the local vision engine can track physical Leafmark paper sheets and
provide Eyes-Free voice guidance.

4. Run Camera Stress Benchmarks and Sync Beta Feedback
- Open Tab 2 to run the All-Camera Stress Benchmark on every camera
you have available (USB webcam, built-in FaceTime camera,
Continuity iPhone camera, and 2-Cam iPhone Side-Cam bridge).
- Open Tab 4 to sync device metrics or submit bug reports to the
Kavrano Davod Ized Odi.
)";

// After the ad-hoc case std::get assumes Developer ID; a third mode in the variant would make it
// throw. A notary profile stands for notarization here. The README goes into the image before
// Apple has answered, but a refusal ends the build before the image is mirrored.
std::string readme_label(const SigningMode& mode) {
  if (std::holds_alternative<AdHocSigning>(mode))
    return "Ad-Hoc Signed Local Development Build (Not Notarized)\n";
  const auto& id = std::get<DeveloperIdSigning>(mode);
  const std::string developer =
      std::string("Developer: ") + kDeveloperDisplayName + " (Team " + id.team_id + ")\n";
  if (id.notary_profile) return "Apple Developer ID Signed, Notarized and Stapled\n" + developer;
  return "Apple Developer ID Signed (Local Evaluation - Without Apple Notarization)\n" + developer;
}

// Makes the same three-way choice as readme_label, so both must change together or the README
// would contradict itself.
std::string readme_first_launch(const SigningMode& mode) {
  if (std::holds_alternative<AdHocSigning>(mode))
    return "2. First Launch (Ad-Hoc Signed Local Development Build)\n"
           "This is an Ad-Hoc signed local development build (not notarized).\n"
           "To launch it, open your Applications folder, right-click\n"
           "\"Kavrano Sorvik Vare.app\" in Finder, select \"Open\", and confirm \"Open\"\n"
           "(or approve it under System Settings > Privacy & Security).\n";
  const auto& id = std::get<DeveloperIdSigning>(mode);
  if (!id.notary_profile)
    return "2. First Launch (Developer ID Local Evaluation - Without Apple Notarization)\n"
           "This build is signed with Apple Developer ID (Team " +
           id.team_id +
           ") for\n"
           "local evaluation without Apple notarization.\n"
           "Because this build is not notarized by Apple, macOS Gatekeeper may\n"
           "require right-click -> Open in Finder or Privacy & Security confirmation.\n";
  return std::string(
             "2. First Launch (Apple Developer ID Signed, Notarized and Stapled)\n"
             "This release is signed with Apple Developer ID\n"
             "(") +
         kDeveloperDisplayName + ", Team " + id.team_id +
         ") and\n"
         "notarized and stapled by Apple.\n"
         "Under default macOS Gatekeeper settings (App Store & Known Developers),\n"
         "open your Applications folder and double-click \"Kavrano Sorvik Vare.app\";\n"
         "macOS will display the standard downloaded-app \"Open\" confirmation once.\n"
         "Managed Macs with custom MDM or App Store-only policies may require\n"
         "approval in System Settings > Privacy & Security.\n"
         "If macOS previously cached an older unnotarized build, right-click\n"
         "\"Kavrano Sorvik Vare.app\", select \"Open\", and confirm \"Open\" once.\n";
}

// The README with the signing mode's label and first-launch section; the
// team is the one the image is signed with.
std::string testers_readme(const SigningMode& mode) {
  std::string text(kReadmeTemplate);
  const std::pair<std::string_view, std::string> slots[] = {
      {"{version}", release::kVersion},
      {"{label}", readme_label(mode)},
      {"{first-launch}", readme_first_launch(mode)},
  };
  // Slots are filled in turn, one occurrence each. A slot missing from the template would make
  // find return npos and replace throw std::out_of_range, so template and table have to agree.
  for (const auto& [slot, value] : slots) text.replace(text.find(slot), slot.size(), value);
  return text;
}

std::string disk_image_file_name(const fs::path& dmg) {
  return plain_file_name(dmg).value_or(kDiskImageName);
}

struct ReleaseProvenance {
  SigningMode mode;
  std::string dmg_filename;
  std::uint64_t dmg_size_bytes = 0;
  std::string dmg_sha256;
  std::uint64_t built_at_ms = 0;
  std::vector<std::pair<std::string, std::string>> bundle_digests;  // in hashing order
};

std::string release_provenance_json(const ReleaseProvenance& p) {
  OrderedJson doc;
  doc["version"] = release::kVersion;
  doc["buildVersion"] = release::kBuildTag;
  doc["bundleId"] = kBundleIdentifier;
  const auto* id = std::get_if<DeveloperIdSigning>(&p.mode);
  doc["signingMode"] = id ? "developer-id" : "ad-hoc";
  // An explicit null instead of a missing key, so the document has the same fields in both modes.
  doc["teamId"] = id ? OrderedJson(id->team_id) : OrderedJson(nullptr);
  // Taken from the mode, not from a result. It holds because run_dmg gets here after build_image
  // succeeded, and that includes notarize_image whenever a profile is set.
  doc["notarized"] = id != nullptr && id->notary_profile.has_value();
  doc["minMacosVersion"] = kMinMacosVersion;
  doc["dmgFilename"] = p.dmg_filename;
  doc["dmgSizeBytes"] = p.dmg_size_bytes;
  doc["dmgSha256"] = p.dmg_sha256;
  doc["builtAtMs"] = p.built_at_ms;
  // Sorted whatever order the files were hashed in.
  const std::map<std::string, std::string> sorted(p.bundle_digests.begin(), p.bundle_digests.end());
  OrderedJson digests = OrderedJson::object();
  for (const auto& [key, digest] : sorted) digests[key] = digest;
  doc["bundleDigests"] = std::move(digests);
  return dump_json_pretty(doc) + "\n";
}

struct BuiltImage {
  std::uint64_t size = 0;
  std::string sha256;
};

// Signs, then checks twice: codesign verifies the signature itself, and the printed details are
// compared with the expected team, since a valid signature could come from another identity.
Status sign_image(const DeveloperIdSigning& id, const fs::path& dmg) {
  const fs::path codesign = platform::kCodesignProgram;
  auto signed_image =
      run_command_checked(codesign, {"--force", "--sign", id.identity_hash, "--timestamp"}, dmg);
  if (!signed_image) return fail(std::move(signed_image).error());
  auto verified = run_command_checked(codesign, {"--verify", "--verbose=2"}, dmg);
  if (!verified) return fail(std::move(verified).error());
  // codesign writes its details to standard error, so both streams are collected.
  auto details = run_command_combined_output(codesign, {"-dvvvv"}, dmg);
  if (!details) return fail(std::move(details).error());
  return with_context(verify_developer_id_codesign_details(*details, id.team_id, false),
                      "verify Developer ID signature details for " + shown_path(dmg));
}

// Stapling fetches the ticket that exists once Apple has accepted the submission, hence the wait
// before it. validate then confirms the ticket in the file, and spctl judges the image as
// Gatekeeper would on opening it.
Status notarize_image(const fs::path& dmg, const std::string& profile) {
  auto accepted = submit_and_wait_notarization(dmg, profile);
  if (!accepted) return fail(std::move(accepted).error());
  for (const char* step : {"staple", "validate"}) {
    auto stapled = run_command_combined_output(platform::kXcrunProgram, {"stapler", step}, dmg);
    if (!stapled) return fail(std::move(stapled).error());
  }
  auto assessed = run_command_combined_output(
      platform::kSpctlProgram,
      {"--assess", "--type", "open", "--context", "context:primary-signature", "--verbose=4"}, dmg);
  if (!assessed) return fail(std::move(assessed).error());
  return with_context(verify_spctl_accepted(*assessed),
                      "Gatekeeper assessment failed for " + shown_path(dmg));
}

// -ov lets hdiutil replace the image of an earlier run, and UDZO is its compressed read-only
// format. The output path is left out here: run_hdiutil appends it as the last argument.
std::vector<std::string> hdiutil_create_args(const fs::path& stage) {
  return {"create",       "-volname", kVolumeName, "-srcfolder",
          stage.string(), "-ov",      "-format",   "UDZO"};
}

// Takes the arguments by value because it adds to its copy. The three failures are told apart in
// order: no such tool on this platform, a tool that did not start, and one that ran and failed.
// run.result is read after the first two are ruled out.
Status run_hdiutil(std::vector<std::string> args, const fs::path& dmg) {
  const fs::path hdiutil = platform::kHdiutilProgram;
  args.push_back(dmg.string());
  platform::ReleaseToolRun run = release_tools().run(hdiutil, args);
  if (run.outcome == platform::ReleaseToolOutcome::unavailable)
    return fail("disk image creation is " + run.unavailable_reason);
  if (run.outcome == platform::ReleaseToolOutcome::not_started)
    return fail(std::move(run.start_error).context("execute /usr/bin/hdiutil create"));
  if (!run.result.succeeded())
    return fail("hdiutil create failed (" + release_run_status_text(run, hdiutil, args) + "): " +
                clean_stream(run.result.stdout_text) + " " + clean_stream(run.result.stderr_text));
  return {};
}

// Metadata of an earlier image must not outlive it: once the new image is
// being made, the old sidecars no longer describe what lies there.
Status remove_stale_metadata(const DesktopPaths& paths) {
  // Two images with two sidecars make four files. Removing one that is not there is no error, so a
  // first build passes.
  for (const fs::path& image : {paths.dist_dmg, paths.desktop_dmg}) {
    for (const fs::path& sidecar : {sha256_sidecar_path(image), provenance_sidecar_path(image)}) {
      std::error_code ec;
      fs::remove(sidecar, ec);
      if (ec) return fail(errno_error(ec.value(), "remove stale " + shown_path(sidecar)));
    }
  }
  return {};
}

// Expects an empty stage folder and leaves it for run_dmg to remove. The returned size and digest
// describe the image after its last change, the same bytes that are copied to the mirror.
Result<BuiltImage> build_image(const DesktopPaths& paths, const SigningMode& mode,
                               const fs::path& stage) {
  SORVIK_TRY_STATUS(ditto_copy_bundle(paths.dist_app, stage / kBundleFolderName));
  const fs::path link = stage / "Applications";
  std::error_code ec;
  // Gives the window the drop target the README speaks of. The call fails if the name exists,
  // which is one reason the stage has to start out empty.
  fs::create_symlink("/Applications", link, ec);
  if (ec)
    return fail(errno_error(ec.value(), "create Applications symlink at " + shown_path(link)));
  SORVIK_TRY_STATUS(write_plain_file(stage / kReadmeName, testers_readme(mode)));

  const fs::path& dmg = paths.dist_dmg;
  const auto hdiutil_args = hdiutil_create_args(stage);
  // Asked before the old metadata is deleted, so on a platform without the tool an earlier image
  // keeps its sidecars.
  if (!release_tool_available(platform::kHdiutilProgram, hdiutil_args))
    return fail("disk image creation is " +
                platform::unavailable_on_this_platform(platform::kHdiutilProgram));
  SORVIK_TRY_STATUS(remove_stale_metadata(paths));
  SORVIK_TRY_STATUS(run_hdiutil(hdiutil_args, dmg));
  if (const auto* id = std::get_if<DeveloperIdSigning>(&mode)) {
    SORVIK_TRY_STATUS(sign_image(*id, dmg));
    if (id->notary_profile) SORVIK_TRY_STATUS(notarize_image(dmg, *id->notary_profile));
  }

  struct stat st {};
  if (::stat(dmg.c_str(), &st) != 0) return fail(errno_error(errno, "stat " + shown_path(dmg)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit itself is refused as well. An image that small is taken for a failed build even
  // though hdiutil reported success.
  if (size <= kMinDiskImageBytes)
    return fail("built DMG is unexpectedly small (" + std::to_string(size) + " bytes <= " +
                std::to_string(kMinDiskImageBytes) + " bytes) at " + shown_path(dmg));
  auto digest = compute_file_sha256(dmg);
  if (!digest) return fail(std::move(digest).error());
  const fs::path sidecar = sha256_sidecar_path(dmg);
  // The digest, two blanks and the name are the line shasum -c reads. The name has no directory,
  // so the copied sidecar also works beside the mirror as long as both images share a file name,
  // which DesktopPaths::resolve gives them.
  SORVIK_TRY_STATUS(write_plain_file(sidecar, *digest + "  " + disk_image_file_name(dmg) + "\n"));

  if (paths.desktop_dmg.has_parent_path())
    SORVIK_TRY_STATUS(create_dirs(paths.desktop_dmg.parent_path(),
                                  "create dir " + shown_path(paths.desktop_dmg.parent_path())));
  // A copy, not a second hdiutil run: that could give other bytes, and the digest would not fit
  // both.
  SORVIK_TRY_STATUS(
      copy_file_over(dmg, paths.desktop_dmg,
                     "mirror DMG " + shown_path(dmg) + " -> " + shown_path(paths.desktop_dmg)));
  const fs::path desktop_sidecar = sha256_sidecar_path(paths.desktop_dmg);
  SORVIK_TRY_STATUS(copy_file_over(
      sidecar, desktop_sidecar,
      "mirror DMG SHA-256 " + shown_path(sidecar) + " -> " + shown_path(desktop_sidecar)));
  return BuiltImage{size, std::move(*digest)};
}

}  // namespace

// shasum prints the digest, blanks and the path, and the first word is cut out. It must be 64 hex
// digits, so an error text is not stored as a digest.
Result<std::string> compute_file_sha256(const fs::path& path) {
  auto out = run_command_checked(platform::kShasumProgram, {"-a", "256"}, path);
  if (!out) return fail(std::move(out).error());
  const std::string_view text = *out;
  const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return fail("empty output from /usr/bin/shasum -a 256");
  const std::size_t end = text.find_first_of(" \t\r\n\v\f", start);
  const std::string_view token =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  bool hex = token.size() == 64;
  // isxdigit is undefined for most negative values, hence the cast.
  for (char c : token) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (!hex) return fail("unexpected SHA-256 digest from shasum: " + *out);
  return to_ascii_lower(token);
}

// Adds to the full name: "a.dmg" gives "a.dmg.sha256".
fs::path sha256_sidecar_path(const fs::path& path) {
  return fs::path(path.native() + ".sha256");
}

// Replaces the ending instead: "a.dmg" gives "a.provenance.json", while "a.img" gives
// "a.img.provenance.json". Names that are not UTF-8 take the second form.
fs::path provenance_sidecar_path(const fs::path& path) {
  constexpr std::string_view kSuffix = ".dmg";
  if (auto name = plain_file_name(path); name && name->ends_with(kSuffix))
    return path.parent_path() /
           (name->substr(0, name->size() - kSuffix.size()) + ".provenance.json");
  return fs::path(path.native() + ".provenance.json");
}

// Writes a temporary file and renames it over the target, so a reader sees the old document or the
// new one but not half of it. The temporary name is chosen here because the error for a failed
// rename has to show it.
Status write_release_file_atomic(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path())
    SORVIK_TRY_STATUS(
        create_dirs(target.parent_path(), "create parent dir " + shown_path(target.parent_path())));
  const std::string temp_name = unique_temp_name(plain_file_name(target).value_or("artifact"));
  const fs::path temp = target.parent_path() / temp_name;
  auto written = write_file_atomic_detailed(
      target, bytes, {.sync = true, .temp_name = temp_name, .temp_exclusive = true, .mode = 0644});
  if (written) return {};
  Error error = std::move(written.error().error);
  if (written.error().step == AtomicWriteFailure::Step::rename)
    return fail(std::move(error).context("atomically install " + shown_path(temp) + " -> " +
                                         shown_path(target)));
  // The writer names the step itself ("create temporary file …", "sync …").
  return fail(std::move(error));
}

Status run_dmg(const DesktopPaths& paths, const MacosSigningOptions& options, std::FILE* out) {
  std::error_code ec;
  if (!fs::is_directory(paths.dist_app, ec))
    return fail("cannot build DMG: app bundle missing at " + shown_path(paths.dist_app) +
                "; run `sorvik-desktop --bundle` first");
  if (!paths.dist_dmg.has_parent_path()) return fail("dist_dmg has no parent directory");
  const fs::path dist_dir = paths.dist_dmg.parent_path();
  SORVIK_TRY_STATUS(create_dirs(dist_dir, "create dist dir " + shown_path(dist_dir)));
  const fs::path stage = dist_dir / kStageFolderName;
  // symlink_status looks at the entry itself, so a leftover link with no target is found too.
  // remove_all then deletes the link, not what it points to.
  if (fs::symlink_status(stage, ec).type() != fs::file_type::not_found)
    if (fs::remove_all(stage, ec); ec)
      return fail(errno_error(ec.value(), "remove stale DMG stage " + shown_path(stage)));
  SORVIK_TRY_STATUS(create_dirs(stage, "create DMG stage " + shown_path(stage)));

  // The stage is cleared whether or not the build succeeded. The result of that removal is dropped
  // so that it cannot hide the build's own error, which is looked at afterwards.
  auto built = build_image(paths, options.mode, stage);
  (void)remove_tree(stage);
  if (!built) return fail(std::move(built).error());

  ReleaseProvenance provenance{
      .mode = options.mode,
      .dmg_filename = disk_image_file_name(paths.dist_dmg),
      .dmg_size_bytes = built->size,
      .dmg_sha256 = built->sha256,
      .built_at_ms = now_unix_ms_or_zero(),
      .bundle_digests = {},
  };
  const BundleLayout layout = BundleLayout::for_app_dir(paths.dist_app);
  // Keys are paths within the bundle, so they do not depend on where it was built. The files
  // hashed are those in dist_app, from which the stage was copied.
  const std::pair<std::string, fs::path> bundle_files[] = {
      {std::string("Contents/MacOS/") + release::kProductName, layout.launcher_exe},
      {"Contents/MacOS/sorvik-camera-lab", layout.backend_exe},
      {"Contents/MacOS/kavrano-desk-shell", layout.shell_exe},
      {"Contents/MacOS/kavrano-apple-vision", layout.apple_vision_exe},
      {"Contents/Resources/wasm/sorvik_cv.wasm", layout.resources_dir / "wasm/sorvik_cv.wasm"},
  };
  for (const auto& [key, file] : bundle_files) {
    auto digest = with_context(compute_file_sha256(file), "compute provenance SHA-256 for " + key +
                                                              " (" + shown_path(file) + ")");
    if (!digest) return fail(std::move(digest).error());
    provenance.bundle_digests.emplace_back(key, std::move(*digest));
  }
  const std::string document = release_provenance_json(provenance);
  const fs::path dist_provenance = provenance_sidecar_path(paths.dist_dmg);
  const fs::path desktop_provenance = provenance_sidecar_path(paths.desktop_dmg);
  // One document serves both places, so the two files are identical. If the second write fails,
  // the first stays in place and the run fails without a summary.
  SORVIK_TRY_STATUS(with_context(write_release_file_atomic(dist_provenance, document),
                                 "write " + shown_path(dist_provenance)));
  SORVIK_TRY_STATUS(with_context(write_release_file_atomic(desktop_provenance, document),
                                 "mirror " + shown_path(desktop_provenance)));

  std::string summary = "Built distributable macOS DMG successfully:\n";
  summary += "  Dist DMG:       " + shown_path(paths.dist_dmg) + "\n";
  summary += "  Desktop mirror: " + shown_path(paths.desktop_dmg) + "\n";
  summary += "  DMG size:       " + megabytes_text(built->size) + " MB (" +
             std::to_string(built->size) + " bytes)\n";
  summary += "  SHA-256:        " + built->sha256 + "\n";
  summary += "  Provenance:     " + shown_path(dist_provenance) + "\n";
  summary += "  Desktop prov.:  " + shown_path(desktop_provenance) + "\n";
  // Nothing is checked again here. The OK lines follow from the mode, since a failed signature,
  // notarization or assessment would have returned earlier.
  if (const auto* id = std::get_if<DeveloperIdSigning>(&options.mode)) {
    summary += "  Codesign:       OK (" + id->identity_name + "; Team " + id->team_id +
               "; secure timestamp)\n";
    if (id->notary_profile) {
      summary += "  Notarized:      OK (Apple Notary accepted & stapled via profile '" +
                 *id->notary_profile + "')\n";
      summary += "  Gatekeeper:     OK (spctl accepted -- primary-signature)\n";
    } else {
      summary += "  Notarized:      skipped (--no-notarize / SORVIK_NOTARIZE=0)\n";
      summary += "  Gatekeeper:     skipped (notarization disabled)\n";
    }
  } else {
    summary += "  Codesign:       unsigned DMG (ad-hoc mode)\n";
    summary += "  Notarized:      no (ad-hoc mode)\n";
    summary += "  Gatekeeper:     skipped (ad-hoc mode)\n";
  }
  std::fputs(summary.c_str(), out);
  return {};
}

}  // namespace sorvik::desktop
