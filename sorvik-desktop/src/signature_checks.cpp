/*
 * Judges the text that codesign and spctl print, and runs those tools on a disk image to give the
 * judges something to read. The two judges work on text alone and start no process. The disk-image
 * check strings the steps together: signature verification, signature details, Gatekeeper
 * assessment and stapled ticket, returning at the first failure. Steps that pass are noted in the
 * caller's `checks`, while a failure carries the label and the image path. Nothing is kept between
 * calls.
 */
#include "signature_checks.hpp"

#include <algorithm>
#include <cctype>

#include "release_commands.hpp"
#include "release_settings.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

// Lines split at line feeds, a carriage return before one dropped, trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Because the loop also runs at start ==
  // size, "a\n" gives "a" and an empty line, and empty text gives one empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trim(line));
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Expects a line already in lower case. The verdict must end the line or be followed by a
// parenthesis, so "x.dmg: rejected (reason)" counts, while "/tmp/rejected/x.dmg: accepted" does
// not.
bool is_rejection(std::string_view lowered) {
  return lowered == "rejected" || lowered.ends_with(": rejected") ||
         contains(lowered, ": rejected (") || lowered.starts_with("rejected (");
}

// Narrower than the rejection test: "accepted (x)" is no acceptance.
bool is_acceptance(std::string_view lowered) {
  return lowered == "accepted" || lowered.ends_with(": accepted");
}

// The trimmed text after `prefix` of the last line starting with it.
std::optional<std::string_view> last_value(const std::vector<std::string_view>& lines,
                                           std::string_view prefix) {
  // Absent means that no line has the prefix; a line with nothing after it gives a present but
  // empty view. The Timestamp check reports the two differently.
  std::optional<std::string_view> value;
  for (std::string_view line : lines) {
    if (line.starts_with(prefix)) value = trim(line.substr(prefix.size()));
  }
  return value;
}

// Whether the first token after "flags=" names the Hardened Runtime: an item
// "runtime" of its parenthesised list, or "runtime" anywhere in a token that
// has no complete list.
bool flags_name_runtime(std::string_view line) {
  // The caller must have checked that "flags=" occurs, since npos + 6 would wrap to a meaningless
  // offset. 6 is the length of "flags=".
  std::string_view rest = line.substr(line.find("flags=") + 6);
  std::size_t start = 0;
  while (start < rest.size() && std::isspace(static_cast<unsigned char>(rest[start]))) ++start;
  std::size_t end = start;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  const std::string_view token = rest.substr(start, end - start);
  const std::size_t open = token.find('(');
  const std::size_t close =
      open == std::string_view::npos ? std::string_view::npos : token.find(')', open + 1);
  if (close == std::string_view::npos) return contains(to_ascii_lower(token), "runtime");
  std::string_view list = token.substr(open + 1, close - open - 1);
  // For "0x10002(adhoc,runtime)" the list is "adhoc,runtime": the first pass compares "adhoc", the
  // second "runtime" and returns true. Items are compared whole, so "noruntime" would not count.
  // At the last item `comma` is npos and substr takes the rest.
  while (true) {
    const std::size_t comma = list.find(',');
    if (iequals_ascii(trim(list.substr(0, comma)), "runtime")) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// Runs `step` and puts "[FAIL] {label}: {what} failed for {dmg}" over its error.
template <typename T>
Result<T> step_context(Result<T> result, std::string_view label, std::string_view what,
                       const fs::path& dmg) {
  // The step has already run by now, as its result is the argument. The path is made valid UTF-8
  // because a file name may hold other bytes.
  return with_context(std::move(result), "[FAIL] " + std::string(label) + ": " + std::string(what) +
                                             " failed for " + make_valid_utf8(dmg.string()));
}

}  // namespace

// A rejection on any line wins, whether it comes before or after an acceptance: it returns at
// once, while acceptance and source are judged only after the last line.
Status verify_spctl_accepted(std::string_view output) {
  bool accepted = false;
  std::optional<std::string> source;
  bool conflicting = false;
  for (std::string_view line : trimmed_lines(output)) {
    if (line.empty()) continue;
    const std::string lowered = to_ascii_lower(line);
    if (is_rejection(lowered))
      return fail("Gatekeeper spctl rejected artifact: " + std::string(output));
    if (is_acceptance(lowered)) accepted = true;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!iequals_ascii(trim(line.substr(0, equals)), "source")) continue;
    const std::string_view value = trim(line.substr(equals + 1));
    // Repeating the same source is harmless, but two different ones set `conflicting` for good, so
    // a wrong source followed by the expected one still fails.
    if (source && !iequals_ascii(*source, value)) conflicting = true;
    source = std::string(value);
  }
  if (!accepted)
    return fail("Gatekeeper spctl output did not contain an explicit 'accepted' status line: " +
                std::string(output));
  if (!source || conflicting || !iequals_ascii(*source, "Notarized Developer ID"))
    return fail("Gatekeeper spctl output did not confirm 'source=Notarized Developer ID': " +
                std::string(output));
  return {};
}

// The checks go from the kind of signature to the chain, team, timestamp and runtime flag; the
// first that fails gives the error.
Status verify_developer_id_codesign_details(std::string_view output, std::string_view team_id,
                                            bool require_runtime) {
  const std::string team(trim(team_id));
  // An empty team would turn the leaf marker into "()" and tie the leaf to no team.
  if (team.empty()) return fail("Apple Team ID must not be empty");
  const std::string leaf_marker = "(" + team + ")";
  const std::vector<std::string_view> lines = trimmed_lines(output);

  bool ad_hoc = false;
  std::vector<std::string_view> authorities;
  for (std::string_view line : lines) {
    if (iequals_ascii(line, "Signature=adhoc")) ad_hoc = true;
    if (line.starts_with("Authority=")) authorities.push_back(trim(line.substr(10)));
  }
  if (ad_hoc)
    return fail("codesign signature is ad-hoc; expected Developer ID Application for team " + team);

  const auto has = [&](auto&& test) {
    return std::any_of(authorities.begin(), authorities.end(), test);
  };
  // The leaf is matched by its parts because the developer's name stands between them, and both
  // parts must be in the same Authority line. The other two names are fixed and must be equal in
  // full.
  const bool leaf = has([&](std::string_view a) {
    return contains(a, "Developer ID Application:") && contains(a, leaf_marker);
  });
  const bool intermediate =
      has([](std::string_view a) { return a == "Developer ID Certification Authority"; });
  const bool root = has([](std::string_view a) { return a == "Apple Root CA"; });
  if (!leaf || !intermediate || !root) {
    std::string found;
    for (std::string_view authority : authorities) {
      if (!found.empty()) found += ", ";
      found += "\"" + std::string(authority) + "\"";
    }
    return fail("codesign certificate chain incomplete for team " + team +
                "; expected 3-level Developer ID chain (leaf=" + bool_text(leaf) +
                ", intermediate=" + bool_text(intermediate) + ", root=" + bool_text(root) +
                "), found Authority=[" + found + "]");
  }

  const auto found_team = last_value(lines, "TeamIdentifier=");
  if (!found_team) return fail("codesign output missing TeamIdentifier=" + team);
  // The last TeamIdentifier line counts, compared exactly, including case.
  if (*found_team != team)
    return fail("codesign TeamIdentifier mismatch: expected " + team + ", found '" +
                std::string(*found_team) + "'");

  const auto timestamp = last_value(lines, "Timestamp=");
  if (!timestamp)
    return fail("codesign output missing Timestamp= line; secure Apple timestamp is required");
  // Any text other than these placeholders passes; it is not parsed as a date.
  if (timestamp->empty() || iequals_ascii(*timestamp, "none") ||
      iequals_ascii(*timestamp, "not set") || iequals_ascii(*timestamp, "not available"))
    return fail("codesign output has invalid Timestamp='" + std::string(*timestamp) +
                "'; secure Apple timestamp is required");

  // One line naming the runtime is enough. The test for "flags=" must come first, as
  // flags_name_runtime relies on it.
  if (require_runtime && std::none_of(lines.begin(), lines.end(), [](std::string_view line) {
        return contains(line, "flags=") && flags_name_runtime(line);
      }))
    return fail("codesign output missing Hardened Runtime flag (flags=...runtime...)");
  return {};
}

// The team comes from the build setting alone, so SORVIK_APPLE_TEAM_ID has no effect on this
// check.
Status verify_notarized_developer_id_dmg_signature(std::string_view label, const fs::path& dmg,
                                                   std::vector<std::string>& checks) {
  return verify_notarized_dmg_signature_for_team(label, dmg, kDefaultTeamId, checks);
}

// `checks` grows as steps pass, so when the stapler validation fails it already holds the codesign
// and spctl line.
Status verify_notarized_dmg_signature_for_team(std::string_view label, const fs::path& dmg,
                                               std::string_view team_id,
                                               std::vector<std::string>& checks) {
  const fs::path codesign = platform::kCodesignProgram;
  // This step has to come first: -dvvvv only displays a signature and does not verify the image
  // against it.
  SORVIK_TRY_STATUS(step_context(run_command_checked(codesign, {"--verify", "--verbose=2"}, dmg),
                                 label, "codesign --verify", dmg));
  // codesign writes this display to standard error, so standard output alone would not do.
  auto details = step_context(run_command_combined_output(codesign, {"-dvvvv"}, dmg), label,
                              "codesign -dvvvv", dmg);
  if (!details) return fail(std::move(details).error());
  SORVIK_TRY_STATUS(step_context(verify_developer_id_codesign_details(*details, team_id,
                                                                      /*require_runtime=*/false),
                                 label, "Developer ID signature check", dmg));
  auto assessment = step_context(
      run_command_combined_output(
          platform::kSpctlProgram,
          {"--assess", "--type", "open", "--context", "context:primary-signature", "--verbose=4"},
          dmg),
      label, "spctl Gatekeeper assessment", dmg);
  if (!assessment) return fail(std::move(assessment).error());
  SORVIK_TRY_STATUS(step_context(verify_spctl_accepted(*assessment), label,
                                 "spctl notarized Developer ID check", dmg));
  checks.push_back("codesign --verify, Developer ID Team " + std::string(team_id) +
                   " + timestamp, spctl accepted (Notarized Developer ID)");

  // Without the developer tools (or without xcode-select at all) there is
  // no stapler to ask.
  const platform::ReleaseToolRun probe = release_tools().run(platform::kXcodeSelectProgram, {"-p"});
  // A probe that could not run or did not succeed is no failure of the image: the check still
  // passes, and the entry in `checks` shows that the ticket was not validated.
  if (probe.outcome != platform::ReleaseToolOutcome::ran || !probe.result.succeeded()) {
    checks.push_back("stapler=skipped_no_clt");
    return {};
  }
  SORVIK_TRY_STATUS(step_context(
      run_command_combined_output(platform::kXcrunProgram, {"stapler", "validate"}, dmg), label,
      "xcrun stapler validate", dmg));
  checks.push_back("stapler=validated");
  return {};
}

}  // namespace sorvik::desktop
