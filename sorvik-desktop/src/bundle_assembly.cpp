/*
 * Builds the macOS app bundle from programs that are already compiled, signs it, mirrors it to the
 * desktop path, prints a summary and goes on to the disk image. run_bundle drives the steps in
 * order, and a failing step ends the run with its error. The located programs travel in Sources
 * and the destinations in BundleLayout. Sources are found before the old bundle is deleted.
 * Content must be complete before signing, because the signature seals it, and the mirror is
 * copied last so that it carries the same signature and stapled ticket.
 */
#include "bundle_assembly.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "bundle_files.hpp"
#include "disk_image.hpp"
#include "icon_set.hpp"
#include "info_plist.hpp"
#include "notarization.hpp"
#include "release_commands.hpp"
#include "signature_checks.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/executable_path.hpp"
#include "sorvik_platform/release_tools.hpp"

#ifndef KAVRANO_DESK_SHELL_BIN
#define KAVRANO_DESK_SHELL_BIN ""
#endif

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncherProgram = "sorvik-desktop";
constexpr const char* kBackendProgram = "sorvik-camera-lab";
constexpr const char* kShellProgram = "kavrano-desk-shell";
constexpr const char* kHelperProgram = "kavrano-apple-vision";
constexpr const char* kHelperBuildFolder = "sorvik-apple-vision";
constexpr const char* kAppleVisionBinEnv = "SORVIK_APPLE_VISION_BIN";
constexpr const char* kCloudBetaConfigEnv = "SORVIK_CLOUD_BETA_CONFIG";
// This file and the notarization zip are created in the dist folder beside the bundle, not in it,
// so the signature does not seal them in.
constexpr const char* kEntitlementsFileName = ".kavrano-entitlements.plist";
constexpr const char* kNotaryZipName = ".notary-app.zip";
constexpr const char* kWasmName = "sorvik_cv.wasm";
constexpr const char* kWasmDigestName = "sorvik_cv.wasm.sha256";
constexpr const char* kWasmTargetDir = "wasm32-unknown-unknown/release";
// The engine's name for the ingest key in its cloud configuration file.
constexpr const char* kIngestKeyField = "betaIngestKey";
// 1u << 20 is 1,048,576 bytes. It bounds only the read that looks for the ingest key, not the copy
// into the bundle.
constexpr std::size_t kCloudConfigReadCap = 1u << 20;

// The error_code overload makes a missing or unreadable path count as "no file" instead of
// throwing, so callers can go on to the next candidate.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The order of the arguments is the priority: the first regular file wins, however old it is.
// Helper binaries are chosen by age instead, in pick_newest_apple_vision_in_dirs.
std::optional<fs::path> first_regular(std::initializer_list<fs::path> candidates) {
  for (const auto& candidate : candidates)
    if (is_file(candidate)) return candidate;
  return std::nullopt;
}

// On POSIX systems std::filesystem reports errno values in its error codes, which is why the raw
// value can be handed to errno_error.
Error system_error(const std::error_code& ec, std::string message) {
  return errno_error(ec.value(), std::move(message));
}

// Plain range checks keep the answer independent of the locale and defined for negative char
// values, which std::isalnum is not.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The configured cloud configuration when it names a file.
std::optional<fs::path> configured_cloud_source(std::optional<std::string_view> configured) {
  if (!configured) return std::nullopt;
  // Blanks around the variable's value are dropped first, so a value of blanks alone counts as
  // unset.
  const std::string_view trimmed = trim(*configured);
  if (trimmed.empty() || !is_file(fs::path(trimmed))) return std::nullopt;
  return fs::path(trimmed);
}

// What the summary says of the ingest key, which ships in clear inside the
// bundle and the disk image: nothing when there is none.
std::string ingest_key_note(const fs::path& config) {
  // A configuration that cannot be read here does not stop the bundle; the summary only says that
  // the key was not checked.
  auto text = read_file_bounded(config, kCloudConfigReadCap);
  if (!text) return " (not checked for an ingest key: " + text.error().chain() + ")";
  auto doc = parse_json_strict(*text);
  // Text that is not a JSON object gives an empty note, the same as an object without a usable
  // key.
  if (!doc || !doc->is_object()) return {};
  const Json* key = json_member(*doc, kIngestKeyField);
  if (key && key->is_string() && !trim(key->get<std::string>()).empty())
    return " (its ingest key ships in the bundle)";
  return {};
}

// The four programs to be copied. resolve_sources fills in every path or fails, so later steps
// need not test for empty ones.
struct Sources {
  fs::path launcher;
  fs::path backend;
  fs::path shell;
  fs::path helper;
};

// The old bundle is removed before anything is copied: a program taken from
// inside it (the bundle's own launcher running --bundle) would be gone.
Status refuse_sources_inside(const fs::path& dist_app, const Sources& sources) {
  std::error_code ec;
  // weakly_canonical resolves links and dot segments but accepts a path whose tail does not exist
  // yet, so the check also works on a first build. Comparing the paths as given would miss a
  // program reached through a link.
  const fs::path bundle = fs::weakly_canonical(dist_app, ec);
  if (ec) return {};
  for (const fs::path* source :
       {&sources.launcher, &sources.backend, &sources.shell, &sources.helper}) {
    const fs::path real = fs::weakly_canonical(*source, ec);
    if (!ec && path_is_within(real, bundle))
      return fail("cannot bundle " + shown_path(*source) + ": it lies inside the bundle " +
                  shown_path(dist_app) + " that is rebuilt; run the launcher of the build instead");
  }
  return {};
}

// Finds the four programs without changing anything on disk, so a missing one fails the run while
// the previous bundle still stands. Each program has its own search order, with the build cache
// ahead of the engine's target folder.
Result<Sources> resolve_sources(const DesktopPaths& paths, const fs::path& running,
                                const BundleSeams& seams) {
  const fs::path& cache = paths.build_cache_dir;
  const fs::path& engine = paths.engine_root;
  // The launcher's own build puts all four programs in one folder.
  const fs::path beside = running.parent_path();
  Sources sources;

  // The running program comes last: a release launcher in either build folder is bundled in
  // preference to the one being executed.
  auto launcher = first_regular({cache / "release" / kLauncherProgram,
                                 engine / "target" / "release" / kLauncherProgram, running});
  if (!launcher) return fail("cannot locate sorvik-desktop executable to bundle");
  sources.launcher = *launcher;

  const fs::path cache_backend = cache / "release" / kBackendProgram;
  const fs::path engine_backend = engine / "target" / "release" / kBackendProgram;
#if defined(__APPLE__)
  auto backend = first_regular({cache_backend, engine_backend});
#else
  // This build makes no release folders; its engine lies beside the launcher.
  auto backend = first_regular({cache_backend, engine_backend, beside / kBackendProgram});
#endif
  if (!backend)
    return fail("missing release backend binary in " + shown_path(cache_backend.parent_path()) +
                " or " + shown_path(engine_backend.parent_path()) +
                "; build the whole workspace in release mode first");
  sources.backend = *backend;

  // A path given through the seams replaces the compiled-in one entirely. Whichever is used must
  // be a regular file, otherwise the shell beside the running launcher is tried.
  const fs::path built_shell = seams.built_shell.value_or(fs::path(KAVRANO_DESK_SHELL_BIN));
  std::optional<fs::path> shell;
  if (!built_shell.empty() && is_file(built_shell)) shell = built_shell;
  if (!shell && is_file(beside / kShellProgram)) shell = beside / kShellProgram;
  if (!shell)
    return fail(
        "missing compiled kavrano-desk-shell binary (KAVRANO_DESK_SHELL_BIN is empty or missing)");
  sources.shell = *shell;

  std::optional<fs::path> helper;
  // An override that names no file is passed over silently and the search goes on below.
  if (auto configured = usable_env_var(kAppleVisionBinEnv); configured && is_file(*configured))
    helper = fs::path(*configured);
  // Release and debug folders compete by file time within one call, so a newer debug helper beats
  // an older release one. The engine's target folders are consulted only when the cache has no
  // helper at all, even if theirs is newer.
  if (!helper)
    helper =
        pick_newest_apple_vision_in_dirs({cache / "release" / "build", cache / "debug" / "build"});
  if (!helper)
    helper = pick_newest_apple_vision_in_dirs(
        {engine / "target" / "release" / "build", engine / "target" / "debug" / "build"});
  if (!helper && is_file(beside / kHelperProgram)) helper = beside / kHelperProgram;
  if (!helper)
    return fail(std::string("missing compiled ") + kHelperProgram +
                " binary; build the whole workspace in release mode or set "
                "SORVIK_APPLE_VISION_BIN (searched " +
                shown_path(cache) + " and " + shown_path(engine / "target") + ")");
  sources.helper = *helper;
  return sources;
}

Status copy_executables(const Sources& sources, const BundleLayout& layout) {
  // The references point into sources and layout, which outlive the array, so the table must not
  // be built from temporaries.
  struct Step {
    const char* what;
    const fs::path& from;
    const fs::path& to;
  };
  const Step steps[] = {{"launcher", sources.launcher, layout.launcher_exe},
                        {"backend", sources.backend, layout.backend_exe},
                        {"shell", sources.shell, layout.shell_exe},
                        {"apple-vision", sources.helper, layout.apple_vision_exe}};
  for (const Step& step : steps)
    SORVIK_TRY_STATUS(copy_file_over(step.from, step.to,
                                     std::string("copy ") + step.what + " " +
                                         shown_path(step.from) + " -> " + shown_path(step.to)));
  // Modes are set in a second pass, after all four copies, so that the bundled files can be run
  // whatever mode the copy left them with.
  for (const Step& step : steps) SORVIK_TRY_STATUS(set_executable_mode(step.to));
  return {};
}

// Fills the bundle's engine folder. The data folder, the web folder and the stylesheet are
// required and their absence ends the run; contracts and docs are copied only if present.
Status copy_engine_files(const DesktopPaths& paths, const BundleLayout& layout) {
  const fs::path data = paths.engine_root / "data";
  if (!is_dir(data)) return fail("missing engine data directory at " + shown_path(data));
  SORVIK_TRY_STATUS(copy_dir_recursive(data, layout.engine_dir / "data"));

  const fs::path web = paths.engine_root / release::kEngineWebDir;
  if (!is_dir(web)) return fail("missing camera-lab web directory at " + shown_path(web));
  SORVIK_TRY_STATUS(copy_dir_recursive(web, layout.engine_dir / release::kEngineWebDir));

  auto css = resolve_sorvik_css_source(paths.workspace_root, paths.engine_root);
  if (!css)
    return fail("missing sorvik.css stylesheet (checked " +
                shown_path(paths.workspace_root / "assets/css/sorvik.css") + " and " +
                shown_path(paths.engine_root / "assets/css/sorvik.css") + ")");
  // The stylesheet lands at the same relative path in the bundle whether it came from the
  // workspace or the engine. Its parent folder is made first because nothing above creates it
  // explicitly.
  const fs::path css_dest = layout.engine_dir / "assets/css/sorvik.css";
  SORVIK_TRY_STATUS(
      create_dirs(css_dest.parent_path(), "create " + shown_path(css_dest.parent_path())));
  SORVIK_TRY_STATUS(copy_file_over(
      *css, css_dest, "copy sorvik.css " + shown_path(*css) + " -> " + shown_path(css_dest)));

  for (const char* optional_dir : {"contracts", "docs"}) {
    const fs::path src = paths.engine_root / optional_dir;
    if (is_dir(src)) SORVIK_TRY_STATUS(copy_dir_recursive(src, layout.engine_dir / optional_dir));
  }
  return {};
}

Status copy_wasm(const DesktopPaths& paths, const BundleLayout& layout) {
  const fs::path engine_wasm_dir = paths.engine_root / "dist" / "wasm";
  // A module in the engine's dist folder wins over one in the cache or target folder, even if
  // those were built later.
  auto wasm = first_regular({engine_wasm_dir / kWasmName,
                             paths.build_cache_dir / kWasmTargetDir / kWasmName,
                             paths.engine_root / "target" / kWasmTargetDir / kWasmName});
  if (!wasm)
    return fail("missing compiled sorvik_cv.wasm in " + shown_path(engine_wasm_dir) +
                " or the build cache " + shown_path(paths.build_cache_dir));
  auto digest =
      first_regular({engine_wasm_dir / kWasmDigestName, wasm->parent_path() / kWasmDigestName});
  // The module is placed twice, once under the resources and once under the engine's own dist/wasm
  // folder.
  for (const fs::path& dir : {layout.resources_dir / "wasm", layout.engine_dir / "dist" / "wasm"}) {
    SORVIK_TRY_STATUS(create_dirs(dir, "create " + shown_path(dir)));
    SORVIK_TRY_STATUS(copy_file_over(*wasm, dir / kWasmName,
                                     "copy sorvik_cv.wasm into " + shown_path(dir / kWasmName)));
    // The digest only lets the pages check the module; the bundle works without it.
    if (digest) (void)copy_file_over(*digest, dir / kWasmDigestName, "");
  }
  return {};
}

// An empty source means that no configuration was found and nothing was copied. key_note is ready
// to be appended to the path in the summary, leading blank and parentheses included.
struct CloudConfig {
  std::optional<fs::path> source;
  std::string key_note;
};

Result<CloudConfig> copy_cloud_config(const DesktopPaths& paths, const BundleLayout& layout,
                                      std::FILE* err) {
  // configured_view points into this string, so the string has to stay alive until the last use of
  // the view.
  const std::optional<std::string> configured = env_var(kCloudBetaConfigEnv);
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  CloudConfig cloud;
  cloud.source = resolve_cloud_beta_source(paths.data_dir, configured_view);
  if (!cloud.source) return cloud;
  // Reaching this with a source found means that it came from the data folder, because the
  // variable is unset, blank or names no file. That is allowed but announced on err.
  if (!configured_cloud_source(configured_view)) {
    // The developer's own client file, not a release configuration.
    std::fputs(("[sorvik-desktop] WARN: SORVIK_CLOUD_BETA_CONFIG names no release cloud beta "
                "config; bundling the developer's own " +
                shown_path(*cloud.source) + "\n")
                   .c_str(),
               err);
    std::fflush(err);
  }
  cloud.key_note = ingest_key_note(*cloud.source);
  const fs::path dest = layout.resources_dir / "cloud-beta.json";
  SORVIK_TRY_STATUS(copy_file_over(
      *cloud.source, dest,
      "copy cloud beta config " + shown_path(*cloud.source) + " -> " + shown_path(dest)));
  return cloud;
}

Status write_text_file(const fs::path& path, std::string_view text) {
  auto written = write_file_atomic(path, text, AtomicWriteOptions{.mode = 0644});
  if (!written) return fail(std::move(written).error().context("write " + shown_path(path)));
  return {};
}

// Passes on only success or the error; whatever a successful run returned is dropped. Callers that
// need the tool's text use run_command_combined_output.
Status codesign(const std::vector<std::string>& args, const fs::path& target) {
  auto ran = run_command_checked(platform::kCodesignProgram, args, target);
  if (!ran) return fail(std::move(ran).error());
  return {};
}

// Signs from the inside out. The bundle's signature covers the programs nested in it, so signing
// one of them afterwards would break the outer seal. The identity "-" asks codesign for an ad hoc
// signature.
Status sign_ad_hoc(const BundleLayout& layout) {
  for (const fs::path* exe : {&layout.backend_exe, &layout.shell_exe, &layout.apple_vision_exe})
    SORVIK_TRY_STATUS(codesign({"--force", "--sign", "-"}, *exe));
  SORVIK_TRY_STATUS(codesign({"--force", "--deep", "--sign", "-"}, layout.app_dir));
  return codesign({"--verify", "--deep", "--strict"}, layout.app_dir);
}

// "ditto -c -k" puts the zip path after the bundle, so its messages are its own.
Status zip_for_notarization(const fs::path& app_dir, const fs::path& zip) {
  const std::vector<std::string> args = {
      "-c", "-k", "--sequesterRsrc", "--keepParent", app_dir.string(), zip.string()};
  platform::ReleaseToolRun run = release_tools().run(platform::kDittoProgram, args);
  // Only a tool that really ran has an exit status to judge. The other two outcomes return here
  // with their own message, so run.result is read below for the ran case alone.
  switch (run.outcome) {
    case platform::ReleaseToolOutcome::unavailable:
      return fail(std::string(platform::kDittoProgram) +
                  " notarization zip: " + run.unavailable_reason);
    case platform::ReleaseToolOutcome::not_started:
      return fail(std::move(run.start_error)
                      .context("execute /usr/bin/ditto to zip app bundle for notarization"));
    case platform::ReleaseToolOutcome::ran:
      break;
  }
  if (!run.result.succeeded())
    return fail("/usr/bin/ditto notarization zip failed (" +
                release_run_status_text(run, platform::kDittoProgram, args) + "): " +
                clean_stream(run.result.stdout_text) + " " + clean_stream(run.result.stderr_text));
  return {};
}

// Submits a zip of the signed bundle and, once accepted, staples the ticket to the bundle itself
// and has Gatekeeper assess it. Expects a bundle whose signature already passed the checks in
// sign_developer_id.
Status notarize(const BundleLayout& layout, const fs::path& dist_dir, const std::string& profile) {
  TempFileGuard zip(dist_dir / kNotaryZipName);
  std::error_code ignored;
  // A zip left by an interrupted run is cleared first. That there is usually none is no error, so
  // the code is ignored.
  fs::remove(zip.path(), ignored);
  SORVIK_TRY_STATUS(zip_for_notarization(layout.app_dir, zip.path()));
  auto accepted = submit_and_wait_notarization(zip.path(), profile);
  if (!accepted) return fail(std::move(accepted).error());
  // The zip has served its purpose once the submission is accepted, so it goes before the
  // remaining steps rather than at the end of the function.
  fs::remove(zip.path(), ignored);
  // The order matters: validate looks for the ticket that staple has just attached to the bundle.
  for (const char* step : {"staple", "validate"}) {
    auto ran = run_command_checked(platform::kXcrunProgram, {"stapler", step}, layout.app_dir);
    if (!ran) return fail(std::move(ran).error());
  }
  auto assessed = run_command_combined_output(
      platform::kSpctlProgram, {"--assess", "--type", "execute", "--verbose=4"}, layout.app_dir);
  if (!assessed) return fail(std::move(assessed).error());
  // A successful run of spctl is not enough; its output must also be recognised as an acceptance.
  if (auto gatekeeper = verify_spctl_accepted(*assessed); !gatekeeper)
    return fail(std::move(gatekeeper)
                    .error()
                    .context("Gatekeeper assessment failed for " + shown_path(layout.app_dir)));
  return {};
}

// Signs with the given identity, then reads the signatures back and checks them before anything is
// sent for notarization. The entitlements file lives in an inner scope, because codesign reads it
// again in each signing call but no later step needs it.
Status sign_developer_id(const BundleLayout& layout, const fs::path& dist_dir,
                         const DeveloperIdSigning& identity) {
  {
    TempFileGuard entitlements(dist_dir / kEntitlementsFileName);
    const std::string entitlements_path = entitlements.path().string();
    // The path is passed to codesign as a plain argument string, so one that is not valid UTF-8 is
    // refused before the file is written.
    if (!is_valid_utf8(entitlements_path)) return fail("entitlements path is not valid UTF-8");
    SORVIK_TRY_STATUS(write_text_file(entitlements.path(), kEntitlementsPlist));
    auto linted = run_command_checked(platform::kPlutilProgram, {"-lint"}, entitlements.path());
    if (!linted) return fail(std::move(linted).error());
    const std::vector<std::string> sign_args = {
        "--force", "--sign",      identity.identity_hash, "--options",
        "runtime", "--timestamp", "--entitlements",       entitlements_path};
    // The launcher is signed as the bundle's main executable only.
    for (const fs::path* path :
         {&layout.backend_exe, &layout.shell_exe, &layout.apple_vision_exe, &layout.app_dir})
      SORVIK_TRY_STATUS(codesign(sign_args, *path));
  }
  // This checks that the seals are intact. The loop below checks who signed, for each of the four
  // targets, as a valid signature could still belong to another team.
  SORVIK_TRY_STATUS(codesign({"--verify", "--deep", "--strict", "--verbose=2"}, layout.app_dir));
  for (const fs::path* path :
       {&layout.backend_exe, &layout.shell_exe, &layout.apple_vision_exe, &layout.app_dir}) {
    // codesign writes these details to standard error, so the combined output is needed here.
    auto details = run_command_combined_output(platform::kCodesignProgram, {"-dvvvv"}, *path);
    if (!details) return fail(std::move(details).error());
    if (auto checked = verify_developer_id_codesign_details(*details, identity.team_id, true);
        !checked)
      return fail(std::move(checked).error().context(
          "verify Developer ID Hardened Runtime signature for " + shown_path(*path)));
  }
  auto requirement =
      run_command_combined_output(platform::kCodesignProgram, {"-d", "-r-"}, layout.app_dir);
  if (!requirement) return fail(std::move(requirement).error());
  if (auto pinned = verify_designated_requirement_output(*requirement, identity.team_id); !pinned)
    return fail(std::move(pinned).error().context("verify designated requirement for " +
                                                  shown_path(layout.app_dir)));
  // Without a profile the run ends here successfully: the bundle is signed but not notarized, and
  // the summary says so.
  if (identity.notary_profile)
    SORVIK_TRY_STATUS(notarize(layout, dist_dir, *identity.notary_profile));
  return {};
}

// Ad hoc signing is skipped where codesign does not exist; a Developer ID
// request is not, and fails on the unavailable tool.
bool ad_hoc_signing_available() {
  return release_tool_available(platform::kCodesignProgram, {"--force", "--sign", "-"});
}

// Copies the finished bundle to the desktop path and repeats the checks there, so that damage done
// by the copy is noticed. An unsigned bundle is copied but has nothing to verify.
Status verify_mirror(const DesktopPaths& paths, const SigningMode& mode, bool signed_bundle) {
  SORVIK_TRY_STATUS(ditto_copy_bundle(paths.dist_app, paths.desktop_app));
  if (!signed_bundle) return {};
  SORVIK_TRY_STATUS(codesign({"--verify", "--deep", "--strict"}, paths.desktop_app));
  // Only a notarized bundle carries a ticket, so stapler is asked about the mirror only when a
  // notary profile was used.
  if (const auto* identity = std::get_if<DeveloperIdSigning>(&mode);
      identity && identity->notary_profile) {
    auto ran =
        run_command_checked(platform::kXcrunProgram, {"stapler", "validate"}, paths.desktop_app);
    if (!ran) return fail(std::move(ran).error());
  }
  return {};
}

// Composes the report and checks nothing itself. Each "OK" stands for a step that would have ended
// run_bundle on failure, so it must be called only after signing and mirroring.
std::string summary_text(const DesktopPaths& paths, const Sources& sources,
                         const CloudConfig& cloud, std::uint64_t size, const SigningMode& mode,
                         bool signed_bundle) {
  std::string text = "Bundled standalone macOS app successfully:\n";
  auto line = [&text](const char* label, const std::string& value) {
    text += std::string("  ") + label + value + "\n";
  };
  line("Dist bundle:    ", shown_path(paths.dist_app));
  line("Desktop mirror: ", shown_path(paths.desktop_app));
  line("Apple Vision:   ", shown_path(sources.helper));
  std::string cloud_text = "not present (skipped)";
  if (cloud.source) {
    cloud_text = shown_path(*cloud.source);
    cloud_text += cloud.key_note;
  }
  line("Cloud Beta cfg: ", cloud_text);
  line("Bundle version: ", release::kVersion);
  line("Bundle size:    ", megabytes_text(size) + " MB (" + std::to_string(size) + " bytes)");
  line("Plist lint:     ", "OK");
  // Three cases follow: a Developer ID signature with or without notarization, an ad hoc
  // signature, and no signature because codesign is not available.
  if (const auto* identity = std::get_if<DeveloperIdSigning>(&mode)) {
    line("Codesign:       ",
         "OK (" + identity->identity_name + "; Hardened Runtime + secure timestamp)");
    line("Team ID:        ", identity->team_id);
    if (identity->notary_profile) {
      line("Notarized:      ",
           "OK (Apple Notary accepted & stapled via profile '" + *identity->notary_profile + "')");
      line("Gatekeeper:     ", "OK (spctl accepted -- Notarized Developer ID)");
    } else {
      line("Notarized:      ", "skipped (--no-notarize / SORVIK_NOTARIZE=0)");
      line("Gatekeeper:     ", "skipped (notarization disabled)");
    }
  } else if (signed_bundle) {
    line("Codesign:       ", "OK (ad-hoc deep verified on both bundles)");
    line("Team ID:        ", "none (ad-hoc)");
    line("Notarized:      ", "no (ad-hoc build)");
    line("Gatekeeper:     ", "skipped (ad-hoc build)");
  } else {
    line("Codesign:       ", platform::unavailable_on_this_platform(platform::kCodesignProgram));
    line("Team ID:        ", "none (ad-hoc)");
    line("Notarized:      ", platform::unavailable_on_this_platform(platform::kXcrunProgram));
    line("Gatekeeper:     ", platform::unavailable_on_this_platform(platform::kSpctlProgram));
  }
  return text;
}

}  // namespace

std::optional<fs::path> pick_newest_apple_vision_in_dirs(const std::vector<fs::path>& dirs) {
  // Pairs compare by time first and path second, so of two helpers with equal times the one with
  // the greater path wins and the choice does not depend on the directory order.
  std::optional<std::pair<fs::file_time_type, fs::path>> best;
  auto consider = [&best](const fs::path& candidate) {
    if (!is_file(candidate)) return;
    std::error_code ec;
    fs::file_time_type time = fs::last_write_time(candidate, ec);
    // A helper whose time cannot be read is dated 1970, so it is still usable but loses to any
    // helper with a later time.
    if (ec) time = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(0));
    std::pair<fs::file_time_type, fs::path> entry{time, candidate};
    if (!best || *best < entry) best = std::move(entry);
  };
  auto subdirectories = [](const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A missing folder or an error part way ends the loop without failing; the folders found up to
    // then are still used.
    for (; !ec && it != end; it.increment(ec))
      if (is_dir(it->path())) found.push_back(it->path());
    return found;
  };
  const std::string versioned_prefix = std::string(kHelperBuildFolder) + "-";
  for (const auto& dir : dirs) {
    for (const auto& entry : subdirectories(dir)) {
      const std::string name = entry.filename().string();
      // Two layouts are accepted. The plain folder may hold "out" directly or one level down,
      // while a folder named with a "-" suffix, such as "sorvik-apple-vision-1a2b", must hold it
      // directly.
      if (name == kHelperBuildFolder) {
        consider(entry / "out" / kHelperProgram);
        for (const auto& sub : subdirectories(entry)) consider(sub / "out" / kHelperProgram);
      } else if (name.starts_with(versioned_prefix)) {
        consider(entry / "out" / kHelperProgram);
      }
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<fs::path> resolve_sorvik_css_source(const fs::path& workspace_root,
                                                  const fs::path& engine_root) {
  return first_regular(
      {workspace_root / "assets/css/sorvik.css", engine_root / "assets/css/sorvik.css"});
}

std::optional<fs::path> resolve_cloud_beta_source(const fs::path& data_dir,
                                                  std::optional<std::string_view> configured_path) {
  // A configured file wins over the client file in the data folder. An unusable setting is not an
  // error here; copy_cloud_config warns about it.
  if (auto configured = configured_cloud_source(configured_path)) return configured;
  return first_regular({data_dir / "cloud" / "cloud-beta-client.json"});
}

// Accepts the requirement text only if it names this bundle's identifier, Apple's generic anchor
// and the given team. The identifier is matched with its closing quote, so a longer identifier
// that merely begins the same way is refused.
Status verify_designated_requirement_output(std::string_view output, std::string_view team_id) {
  const std::string_view bundle_id = trim(kBundleIdentifier);
  const std::string_view team = trim(team_id);
  // An empty team would turn the searches below into matches on the label alone, so it is refused
  // before they run.
  if (bundle_id.empty() || team.empty()) return fail("bundle_id and team_id must not be empty");
  const std::string expected = "identifier \"" + std::string(bundle_id) + "\"";
  if (output.find(expected) == std::string_view::npos)
    return fail("designated requirement missing expected " + expected + ": " + std::string(output));
  if (output.find("anchor apple generic") == std::string_view::npos)
    return fail("designated requirement missing 'anchor apple generic': " + std::string(output));
  const std::string quoted = "subject.OU] = \"" + std::string(team) + "\"";
  if (output.find(quoted) != std::string_view::npos) return {};
  // Unquoted, the team must end where the identifier ends.
  const std::string bare = "subject.OU] = " + std::string(team);
  for (std::size_t at = output.find(bare); at != std::string_view::npos;
       at = output.find(bare, at + 1)) {
    // With team "TEAM1", the text "subject.OU] = TEAM12" is passed over because "2" follows the
    // match, while a blank, a bracket or the end of the text is accepted. The search then goes on,
    // as a later occurrence may fit.
    const std::size_t after = at + bare.size();
    if (after == output.size() || !is_ascii_alnum(output[after])) return {};
  }
  return fail("designated requirement missing subject.OU] = " + std::string(team) + ": " +
              std::string(output));
}

// Runs the whole build. Steps before the removal of the old bundle leave it untouched when they
// fail; a failure after that leaves a partial bundle, which the next run removes and rebuilds.
Status run_bundle(const DesktopPaths& paths, const MacosSigningOptions& options, std::FILE* out,
                  std::FILE* err, const BundleSeams& seams) {
  std::optional<fs::path> running = seams.running_executable;
  if (!running) running = platform::current_executable_path();
  if (!running)
    return fail(Error("the system cannot tell this program's path")
                    .context("resolve current executable path"));
  auto sources = resolve_sources(paths, *running, seams);
  if (!sources) return fail(std::move(sources).error());
  SORVIK_TRY_STATUS(refuse_sources_inside(paths.dist_app, *sources));

  // The second test catches a root path, which counts as its own parent. It has to hold before
  // dist_dir is used and the bundle path is removed.
  if (!paths.dist_app.has_parent_path() || paths.dist_app.parent_path() == paths.dist_app)
    return fail("dist_app has no parent directory");
  const fs::path dist_dir = paths.dist_app.parent_path();
  SORVIK_TRY_STATUS(create_dirs(dist_dir, "create dist dir " + shown_path(dist_dir)));
  {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link also counts as present.
    // remove_all then deletes the link and not what it points to.
    if (fs::exists(fs::symlink_status(paths.dist_app, ec))) {
      fs::remove_all(paths.dist_app, ec);
      if (ec) return fail(system_error(ec, "remove previous " + shown_path(paths.dist_app)));
    }
  }

  const BundleLayout layout = BundleLayout::for_app_dir(paths.dist_app);
  for (const fs::path* dir : {&layout.macos_dir, &layout.resources_dir, &layout.engine_dir})
    SORVIK_TRY_STATUS(create_dirs(*dir, "create " + shown_path(*dir)));
  SORVIK_TRY_STATUS(copy_executables(*sources, layout));
  SORVIK_TRY_STATUS(copy_engine_files(paths, layout));
  SORVIK_TRY_STATUS(copy_wasm(paths, layout));
  auto cloud = copy_cloud_config(paths, layout, err);
  if (!cloud) return fail(std::move(cloud).error());

  SORVIK_TRY_STATUS(generate_icns(layout.app_icon, dist_dir));
  SORVIK_TRY_STATUS(write_text_file(layout.info_plist, build_info_plist()));
  if (auto linted = run_command_checked(platform::kPlutilProgram, {"-lint"}, layout.info_plist);
      !linted)
    return fail(std::move(linted).error());
  // Junk files have to go before signing: removing a sealed file later would invalidate the
  // signature.
  auto junk = remove_macos_junk_files(layout.app_dir);
  if (!junk) return fail(std::move(junk).error());

  bool signed_bundle = true;
  // A Developer ID request never falls back to an ad hoc signature; if it cannot be met, the run
  // fails.
  if (const auto* identity = std::get_if<DeveloperIdSigning>(&options.mode)) {
    SORVIK_TRY_STATUS(sign_developer_id(layout, dist_dir, *identity));
  } else if (ad_hoc_signing_available()) {
    SORVIK_TRY_STATUS(sign_ad_hoc(layout));
  } else {
    signed_bundle = false;
  }
  SORVIK_TRY_STATUS(verify_mirror(paths, options.mode, signed_bundle));

  // Measured after signing and stapling, so the size includes the signature and the ticket.
  auto size = dir_size_bytes(layout.app_dir);
  if (!size) return fail(std::move(size).error());
  std::fputs(summary_text(paths, *sources, *cloud, *size, options.mode, signed_bundle).c_str(),
             out);
  std::fflush(out);
  // The summary is already printed and flushed by now, so a failure in the disk image step is
  // returned after a report of success for the bundle.
  return run_dmg(paths, options, out);
}

}  // namespace sorvik::desktop
