// Self-test check 21: the updater's signature judges hold the release pin on
// six fixed tool outputs, then, inside an application bundle, the system's
// signing tools are asked about the running bundle itself.

#include <fmt/format.h>

#include "build_info.hpp"
#include "lan_test_fleet/self_test_checks.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/executable_path.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace updater = platform_updater;
namespace {

// Only check_signing_and_notarization() without arguments reads this variable. The stages below it
// receive the resulting flag as a parameter and do not look at the environment.
constexpr const char* kAdhocSwitch = "SORVIK_ALLOW_ADHOC_SELFTEST";
// The company the release is signed by, as its certificate names it.
constexpr std::string_view kSigningCompany = "Kavrano Labs";

constexpr std::string_view kAdhocSample =
    "Executable=/tmp/Kavrano Sorvik Vare.app/Contents/MacOS/kavrano-desk-shell\n"
    "Identifier=com.kavrano.sorvik.desk\n"
    "CodeDirectory v=20400 size=512 flags=0x2(adhoc) hashes=12+7 location=embedded\n"
    "Signature=adhoc\n"
    "TeamIdentifier=not set\n";
// It has the same three authority levels, runtime flag and timestamp form as the valid sample, so
// a refusal should come from the team and not from a missing piece of the chain.
constexpr std::string_view kForeignTeamSample =
    "Executable=/Applications/Kavrano Sorvik Vare.app/Contents/MacOS/kavrano-desk-shell\n"
    "Identifier=com.kavrano.sorvik.desk\n"
    "CodeDirectory v=20500 size=1024 flags=0x10000(runtime) hashes=24+7 location=embedded\n"
    "Authority=Developer ID Application: Foreign Impostor LLC (EVIL123456)\n"
    "Authority=Developer ID Certification Authority\n"
    "Authority=Apple Root CA\n"
    "Timestamp=Dec 15, 2026 at 12:00:00 PM\n"
    "TeamIdentifier=EVIL123456\n";
constexpr std::string_view kNotarizedSample =
    "/Applications/Kavrano Sorvik Vare.app: accepted\n"
    "source=Notarized Developer ID\n";
// The verdict word is "accepted", yet the source lacks "Notarized", so a judge that read only the
// first line would let this sample through.
constexpr std::string_view kUnnotarizedSample =
    "/Applications/Kavrano Sorvik Vare.app: accepted\n"
    "source=Developer ID\n";
// "Unnotarized Developer ID" contains "notarized Developer ID" when case is ignored, so this
// sample also catches a judge that searches the source line too loosely.
constexpr std::string_view kRejectedSample =
    "/Applications/Kavrano Sorvik Vare.app: rejected\n"
    "source=Unnotarized Developer ID\n";

using SigningVerdict = std::expected<updater::BundleSigningKind, updater::UpdaterError>;
using AssessmentVerdict = std::expected<void, updater::UpdaterError>;

// The doubled braces are fmt escapes: code "x" with message "y" prints as Err(UpdaterError { code:
// "x", message: "y" }).
std::string error_debug(const updater::UpdaterError& error) {
  return fmt::format("Err(UpdaterError {{ code: \"{}\", message: \"{}\" }})", error.code,
                     error.message);
}

std::string verdict_debug(const SigningVerdict& verdict) {
  if (!verdict) return error_debug(verdict.error());
  if (verdict->kind == updater::BundleSigningKind::Kind::ad_hoc) return "Ok(AdHoc)";
  return fmt::format("Ok(DeveloperId {{ team_id: \"{}\", authority: \"{}\" }})", verdict->team_id,
                     verdict->authority);
}

std::string verdict_debug(const AssessmentVerdict& verdict) {
  return verdict ? "Ok(())" : error_debug(verdict.error());
}

// A refusal counts only with exactly the given code, so a sample turned down for some other reason
// still shows up as a fault. The verdict is tested first because error() may be read only when
// there is no value.
template <typename Verdict>
bool refused_with(const Verdict& verdict, std::string_view code) {
  return !verdict && verdict.error().code == code;
}

// The tool's outcome: how it ended, or that it timed out or never started.
enum class ToolEnd { exec_failed, timed_out, exited };
// The defaults describe a tool that did not start, which lets run_tool return {} for that case.
// exit_code and output carry meaning only when end is exited.
struct ToolRun {
  ToolEnd end = ToolEnd::exec_failed;
  int exit_code = -1;
  std::string output;  // standard output, a line feed, standard error
};

// Turns a command into one of three ends, so that the live stage can name each kind of failure. An
// error result from the runner becomes exec_failed, and a timeout drops whatever had been printed.
ToolRun run_tool(CommandRunner& runner, const fs::path& program, std::vector<std::string> args,
                 std::chrono::milliseconds timeout) {
  ProcessSpec command;
  command.program = program;
  command.args = std::move(args);
  command.env = minimal_environment();
  command.timeout = timeout;
  auto result = runner.run(command);
  if (!result) return {};
  if (result->timed_out) return {ToolEnd::timed_out, -1, {}};
  // A tool killed by a signal is still reported as exited, but with -1. Callers that test for a
  // non-zero code then treat it as a failure, and codesign would show up as codesign_exit_-1.
  const int code = result->term_signal ? -1 : result->exit_code;
  // Both streams are kept because codesign writes its description to standard error. The line feed
  // between them keeps the last line of one from running into the first line of the other.
  return {ToolEnd::exited, code,
          make_valid_utf8(result->stdout_text) + "\n" + make_valid_utf8(result->stderr_text)};
}

}  // namespace

// The team is written into both the leaf authority and TeamIdentifier, so the two agree for
// whatever pin is passed in. With ABCDE12345 the leaf ends in "(ABCDE12345)" and the identifier
// line reads TeamIdentifier=ABCDE12345.
std::string valid_developer_id_sample(std::string_view team) {
  return fmt::format(
      "Executable=/Applications/Kavrano Sorvik Vare.app/Contents/MacOS/kavrano-desk-shell\n"
      "Identifier=com.kavrano.sorvik.desk\n"
      "Format=app bundle with Mach-O thin (arm64)\n"
      "CodeDirectory v=20500 size=1024 flags=0x10000(runtime) hashes=24+7 location=embedded\n"
      "Authority=Developer ID Application: {} ({})\n"
      "Authority=Developer ID Certification Authority\n"
      "Authority=Apple Root CA\n"
      "Timestamp=Dec 15, 2026 at 12:00:00 PM\n"
      "TeamIdentifier={}\n"
      "Runtime Version=15.0.0\n",
      kSigningCompany, team, team);
}

// The results are filled in by position, and verdicts of the same type stand side by side, so
// swapping two would still compile. The false argument withholds ad-hoc permission, which keeps
// the environment switch from softening the samples.
SyntheticSigningVerdicts judge_signing_samples(std::string_view team) {
  return {updater::verify_bundle_team_identity_output(valid_developer_id_sample(team), false, team),
          updater::verify_bundle_team_identity_output(kAdhocSample, false, team),
          updater::verify_bundle_team_identity_output(kForeignTeamSample, false, team),
          updater::verify_spctl_notarized_output(kNotarizedSample),
          updater::verify_spctl_notarized_output(kUnnotarizedSample),
          updater::verify_spctl_notarized_output(kRejectedSample)};
}

// Returns the text of the first verdict that differs from what is expected, or nullopt when all
// six hold. Acceptances are tested as well as refusals, so a judge that refuses everything fails
// too.
std::optional<std::string> synthetic_signing_fault(const SyntheticSigningVerdicts& verdicts,
                                                   std::string_view team) {
  const SigningVerdict& valid = verdicts.valid;
  const std::string pinned_leaf_end = fmt::format("({})", team);
  // The failed verdict must be tested first, since the later terms dereference it. 25 is the
  // length of "Developer ID Application:", and the authority must also end with the pinned team in
  // parentheses, for example "(ABCDE12345)".
  if (!valid || valid->kind != updater::BundleSigningKind::Kind::developer_id ||
      valid->team_id != team || valid->authority.size() < 25 ||
      !valid->authority.starts_with("Developer ID Application:") ||
      !valid->authority.ends_with(pinned_leaf_end))
    return fmt::format("valid {} Developer ID synthetic probe failed: {}", team,
                       verdict_debug(valid));
  if (!refused_with(verdicts.adhoc, "adhoc_signature_rejected"))
    return "ad-hoc synthetic probe was not rejected with adhoc_signature_rejected: " +
           verdict_debug(verdicts.adhoc);
  if (!refused_with(verdicts.foreign, "foreign_developer_team_id"))
    return "foreign Team ID EVIL123456 was not rejected with foreign_developer_team_id: " +
           verdict_debug(verdicts.foreign);
  if (!verdicts.notarized)
    return "valid spctl Notarized Developer ID synthetic probe failed: " +
           verdicts.notarized.error().display();
  if (!refused_with(verdicts.unnotarized, "gatekeeper_notarization_rejected"))
    return "un-notarized spctl Developer ID was not rejected: " +
           verdict_debug(verdicts.unnotarized);
  if (!refused_with(verdicts.rejected, "gatekeeper_notarization_rejected"))
    return "rejected spctl Unnotarized Developer ID was not rejected: " +
           verdict_debug(verdicts.rejected);
  return std::nullopt;
}

// Runs codesign, spctl and stapler in that order and goes on after a failure, so the summary names
// an outcome for all three. The order matters: the codesign result settles whether the two later
// stages may be lenient.
LiveSigningOutcome run_live_signing_stage(const fs::path& bundle, std::string_view team,
                                          bool adhoc_allowed, const SigningLiveTools& tools,
                                          CommandRunner& runner) {
  // Starts as the caller's switch and is only ever lowered from there, as is `good`. No later
  // stage can win back leniency or a pass that an earlier one took away.
  bool allowed = adhoc_allowed;
  bool good = true;
  const std::string path = bundle.string();

  std::string identity;
  const ToolRun codesign = run_tool(runner, tools.codesign, {"-dvvvv", path}, tools.timeout);
  // Output from a codesign run that failed is not judged at all. Leniency is withdrawn as well,
  // because nothing has shown the bundle to be ad-hoc signed.
  if (codesign.end != ToolEnd::exited || codesign.exit_code != 0) {
    identity = codesign.end == ToolEnd::exec_failed ? "codesign_exec_failed"
               : codesign.end == ToolEnd::timed_out
                   ? "codesign_timeout"
                   : fmt::format("codesign_exit_{}", codesign.exit_code);
    allowed = false;
    good = false;
  } else if (auto kind =
                 updater::verify_bundle_team_identity_output(codesign.output, allowed, team);
             !kind) {
    identity = fmt::format("failed({})", kind.error().code);
    allowed = false;
    good = false;
  } else if (kind->kind == updater::BundleSigningKind::Kind::ad_hoc) {
    // This is the one branch that leaves `allowed` as it was, so only a bundle judged ad-hoc can
    // carry leniency into the spctl and stapler stages.
    identity = "adhoc_allowed_by_env";
  } else {
    identity = fmt::format("developer_id({})", kind->team_id);
    allowed = false;  // a Developer ID bundle gets no ad-hoc leniency
  }

  std::string gatekeeper;
  const ToolRun spctl = run_tool(
      runner, tools.spctl, {"--assess", "--type", "execute", "--verbose=4", path}, tools.timeout);
  // A tool that did not start or timed out fails the stage even with leniency, since leniency
  // covers a negative answer and not a missing one.
  if (spctl.end != ToolEnd::exited) {
    gatekeeper = spctl.end == ToolEnd::exec_failed ? "spctl_exec_failed" : "spctl_timeout";
    good = false;
  } else if (spctl.exit_code != 0 || !updater::verify_spctl_notarized_output(spctl.output)) {
    // With leniency the negative answer is recorded and `good` stays untouched. Without it, exit
    // code 3 gives rejected_exit_3, while exit code 0 with "source=Developer ID" gives the
    // notarization text.
    if (allowed) {
      gatekeeper = "not_notarized_adhoc_allowed_by_env";
    } else {
      gatekeeper = spctl.exit_code != 0 ? fmt::format("rejected_exit_{}", spctl.exit_code)
                                        : "rejected(gatekeeper_notarization_rejected)";
      allowed = false;
      good = false;
    }
  } else {
    gatekeeper = "notarized_developer_id";
  }

  std::string stapler;
  // stapler is reached through xcrun, which needs the developer tools, and xcode-select -p fails
  // when none are selected. Any outcome but exit code 0 skips this stage without touching `good`,
  // so a machine without the tools can still pass.
  const ToolRun clt = run_tool(runner, tools.xcode_select, {"-p"}, tools.timeout);
  if (clt.end != ToolEnd::exited || clt.exit_code != 0) {
    stapler = "skipped_no_clt";
  } else {
    const ToolRun xcrun =
        run_tool(runner, tools.xcrun, {"stapler", "validate", path}, tools.timeout);
    if (xcrun.end != ToolEnd::exited) {
      stapler = xcrun.end == ToolEnd::exec_failed ? "xcrun_exec_failed" : "xcrun_timeout";
      good = false;
    } else if (xcrun.exit_code != 0) {
      // Only a non-zero exit can be excused here. A start failure or timeout of xcrun has already
      // been counted as a failure above.
      if (allowed) {
        stapler = "not_stapled_adhoc_allowed_by_env";
      } else {
        stapler = fmt::format("failed_exit_{}", xcrun.exit_code);
        good = false;
      }
    } else {
      stapler = "validated";
    }
  }
  return {fmt::format("live_bundle_identity={}, live_gatekeeper_notarization={}, live_stapler={}",
                      identity, gatekeeper, stapler),
          good};
}

// An unset variable, invalid UTF-8 or any text other than a trimmed "1" leaves the switch off: " 1
// " turns it on, while "true" and "01" do not.
bool adhoc_switch_set(std::optional<std::string_view> value) {
  return value && is_valid_utf8(*value) && trim_unicode(*value) == "1";
}

// The samples are judged first and a fault there ends the check before any tool is started,
// because the live stage relies on the same judges.
CheckVerdict check_signing_and_notarization(const SigningProbeSetup& setup, CommandRunner& runner) {
  if (auto fault = synthetic_signing_fault(judge_signing_samples(setup.team), setup.team))
    return {false, kSigningProbeFailurePrefix + *fault};
  const std::optional<fs::path> bundle =
      setup.executable ? locate_app_bundle(*setup.executable) : std::nullopt;
  // This outcome stands when there is no executable path or it lies outside a bundle. It is good,
  // so such a run passes on the samples alone, and it uses the same three keys as the live
  // summary.
  LiveSigningOutcome live{
      "live_bundle_identity=skipped_outside_app_bundle, "
      "live_gatekeeper_notarization=skipped_outside_app_bundle, "
      "live_stapler=skipped_outside_app_bundle",
      true};
  if (bundle)
    live = run_live_signing_stage(*bundle, setup.team, setup.adhoc_switch, setup.tools, runner);
  if (!live.good) return {false, kSigningProbeFailurePrefix + live.summary};
  return {true, fmt::format("Verified v{} production Team-ID pin ({}), 3-level Developer ID + "
                            "Hardened Runtime + Timestamp acceptance, ad-hoc rejection, foreign "
                            "Team ID rejection, spctl Notarized Developer ID checks; {}",
                            kPlatformVersion, setup.team, live.summary)};
}

// Gathers the pinned team, the executable path and the switch from the running process, then hands
// over to the overload above, which takes them as parameters and can run with other values.
CheckVerdict check_signing_and_notarization() {
  SigningProbeSetup setup;
  setup.team = std::string(updater::expected_apple_team_id());
  setup.executable = platform::current_executable_path();
  const std::optional<std::string> raw = env_var(kAdhocSwitch);
  // `raw` has to be a named variable: the view passed on points into its string and would dangle
  // if the string were a temporary that had already ended.
  setup.adhoc_switch = adhoc_switch_set(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  return check_signing_and_notarization(setup, *system_command_runner());
}

}  // namespace sorvik::lab
