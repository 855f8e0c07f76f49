/*
 * Turns the argument list into one launcher run and one exit status. run_launcher picks a mode and
 * answers help and version at once, without resolving any path. The other modes go through
 * run_mode, which resolves the paths and the port and passes them to the GUI supervisor, the
 * self-test or, once the signing options are settled, a bundle or disk image build. A failure
 * travels back as a Status, and run_launcher prints it with its causes and returns 1.
 */
#include "launcher_cli.hpp"

#include <algorithm>

#include "bundle_assembly.hpp"
#include "desktop_paths.hpp"
#include "disk_image.hpp"
#include "release_self_test.hpp"
#include "signing_options.hpp"
#include "sorvik_common/release.hpp"
#include "supervisor.hpp"

namespace sorvik::desktop {
namespace {

// Compares whole arguments, so "--bundle=x" does not count as "--bundle".
bool has(const std::vector<std::string>& args, const char* wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

// The signing choice is made once, before anything is built.
Status run_signed_mode(LaunchMode mode, const DesktopPaths& paths,
                       const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto options = resolve_macos_signing_options(args);
  if (!options) return fail(std::move(options).error());
  // The warning is written and flushed before the build starts, so the user sees which signing
  // applies ahead of the build's own messages.
  if (options->fallback_warning) {
    std::fputs((*options->fallback_warning + "\n").c_str(), err);
    std::fflush(err);
  }
  if (mode == LaunchMode::bundle) return run_bundle(paths, *options, out, err);
  return run_dmg(paths, *options, out);
}

Status run_mode(LaunchMode mode, const std::vector<std::string>& args, std::FILE* out,
                std::FILE* err) {
  const auto paths = DesktopPaths::resolve();
  if (!paths) return fail(paths.error());
  const std::uint16_t port = lab_port_from_env();
  switch (mode) {
    case LaunchMode::bundle:
    case LaunchMode::dmg:
      return run_signed_mode(mode, *paths, args, out, err);
    case LaunchMode::self_test:
      return run_release_self_test(*paths, port, args, out, err);
    // Only gui arrives here, since run_launcher has already answered help and version.
    default:
      return run_gui_supervisor(*paths, port);
  }
}

}  // namespace

// The order of the tests sets the precedence, not the order of the arguments: "--dmg --bundle"
// gives bundle.
LaunchMode choose_launch_mode(const std::vector<std::string>& args) {
  if (has(args, "-h") || has(args, "--help")) return LaunchMode::help;
  if (has(args, "-V") || has(args, "--version")) return LaunchMode::version;
  if (has(args, "--bundle")) return LaunchMode::bundle;
  if (has(args, "--dmg")) return LaunchMode::dmg;
  if (has(args, "--self-test")) return LaunchMode::self_test;
  return LaunchMode::gui;
}

std::string help_text() {
  const std::string name = release::kProductName;
  std::string text = name + " (" + release::kVersion + ")\n";
  text += "Usage:\n";
  // Takes the left part by value because it pads its own copy. The 16 characters of "
  // sorvik-desktop" grow to 42; a left part of 42 or more gets one extra space, so it stays apart
  // from its description.
  auto row = [&text](std::string left, const char* description) {
    // Descriptions start in column 43.
    left.resize(std::max<std::size_t>(left.size() + 1, 42), ' ');
    text += left + description + "\n";
  };
  row("  sorvik-desktop", "Launch native macOS Vizu Riride shell");
  row("  sorvik-desktop --bundle", "Build standalone signed .app bundle, Desktop mirror, and .dmg");
  row("  sorvik-desktop --dmg", "Build compressed .dmg and SHA-256 from dist .app bundle");
  row("  sorvik-desktop --self-test [--ad-hoc]",
      "Verify signed bundles, DMG artifact (production notarized by default), and loopback "
      "backend health");
  row("  sorvik-desktop --version", "Print version");
  text += "\n";
  text += "Signing & Notarization Flags (for --bundle, --dmg, and --self-test):\n";
  row("  --notarize",
      "Require Developer ID signing, Hardened Runtime, Apple notarization, and stapling");
  row("  --no-notarize", "Sign with Developer ID + Hardened Runtime, but skip Apple notarization");
  row("  --ad-hoc", "Force local ad-hoc signing (or allow unsigned/ad-hoc DMG in --self-test)");
  return text;
}

std::string version_line() {
  return std::string(release::kProductName) + " " + release::kVersion + "\n";
}

std::string format_fatal_error(const Error& error) {
  std::string text = "Error: " + error.message() + "\n";
  // Outermost first: the contexts newest first, then the root message.
  std::vector<std::string> causes;
  const auto& contexts = error.contexts();
  if (!contexts.empty()) {
    // The newest context is skipped because the "Error:" line already shows it. With three
    // contexts the loop adds numbers 1 and 0, then the root message follows; with one context only
    // the root message is added.
    for (std::size_t i = contexts.size() - 1; i-- > 0;) causes.push_back(contexts[i]);
    causes.push_back(error.root_message());
  }
  if (causes.empty()) return text;
  text += "\nCaused by:\n";
  // A single cause is printed without a number.
  if (causes.size() == 1) return text + "    " + causes.front() + "\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    std::string number = std::to_string(i);
    // Right-aligns the number in five columns: four spaces before "0", three before "10".
    text += std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": " +
            causes[i] + "\n";
  }
  return text;
}

int run_launcher(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const LaunchMode mode = choose_launch_mode(args);
  if (mode == LaunchMode::help || mode == LaunchMode::version) {
    const std::string text = mode == LaunchMode::help ? help_text() : version_line();
    std::fputs(text.c_str(), out);
    std::fflush(out);
    return 0;
  }
  if (auto ran = run_mode(mode, args, out, err); !ran) {
    std::fputs(format_fatal_error(ran.error()).c_str(), err);
    std::fflush(err);
    return 1;
  }
  return 0;
}

}  // namespace sorvik::desktop
