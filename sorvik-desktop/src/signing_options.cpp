/*
 * Settles whether a release is signed ad hoc or with a Developer ID identity, and whether it is
 * notarized. The resolver reads the environment and the flags, refuses contradictions, and returns
 * early when ad hoc was chosen, before the keychain is queried. Otherwise it runs `security` and
 * has the parser narrow the listing to exactly one identity. When that fails, an explicit request
 * for Developer ID gives an error, and anything else gives ad hoc signing with a warning.
 */
#include "signing_options.hpp"

#include <algorithm>
#include <cctype>

#include "release_commands.hpp"
#include "release_settings.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::desktop {

namespace {

// Used in messages only. The command that runs is built in find_identities from kSecurityProgram
// and its own argument list, so the two must be changed together.
constexpr std::string_view kIdentityCommand = "/usr/bin/security find-identity -v -p codesigning";

// Unset, or not valid UTF-8, counts as unset.
std::optional<std::string> read_env(const char* name) {
  auto value = env_var(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The trimmed value, or nothing when unset or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compares whole arguments, so "--no-notarize" is not taken for "--notarize", and "--notarize=1"
// is not recognised.
bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

enum class CodesignMode { automatic, developer_id, ad_hoc };

// A blank value acts like an unset one. An unknown word is an error and not `automatic`, so a
// misspelt mode cannot slip into the soft fallback to ad hoc.
Result<CodesignMode> parse_mode(const std::optional<std::string>& raw) {
  const auto value = non_blank(raw);
  if (!value) return CodesignMode::automatic;
  const std::string word = to_ascii_lower(*value);
  if (word == "auto") return CodesignMode::automatic;
  if (word == "developer-id" || word == "developer_id" || word == "developerid")
    return CodesignMode::developer_id;
  if (word == "adhoc" || word == "ad-hoc") return CodesignMode::ad_hoc;
  return fail("invalid SORVIK_CODESIGN_MODE '" + word +
              "'; expected 'auto', 'developer-id', or 'adhoc'");
}

// These four words, trimmed and in any case, switch notarization off; unset, blank or other text
// leaves it on.
bool is_notarize_off(const std::optional<std::string>& raw) {
  if (!raw) return false;
  const std::string word = to_ascii_lower(trim(*raw));
  return word == "0" || word == "no" || word == "off" || word == "false";
}

// A SHA-1 hash is 20 bytes, hence 40 hex digits. The lambda takes unsigned char because isxdigit
// is undefined for negative values.
bool is_hex_hash(std::string_view token) {
  return token.size() == 40 && std::all_of(token.begin(), token.end(),
                                           [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The first whitespace-separated token of `text` that is a 40-hex hash.
std::optional<std::string> first_hash_token(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view token = text.substr(at, end - at);
    // In a listing line such as `1) 0a1b…`, the token "1)" fails the length test and the scan
    // moves on to the hash. Upper case gives the hash one spelling, whatever the input used.
    if (is_hex_hash(token)) return to_ascii_upper(token);
    at = end;
  }
  return std::nullopt;
}

// Picks lines like `1) <40 hex digits> "Developer ID Application: Name (TEAM)"` and passes over
// the rest without an error. `team_id` must be trimmed and not empty, which the caller ensures.
std::vector<DeveloperIdSigning> identity_candidates(std::string_view text,
                                                    std::string_view team_id) {
  const std::string marker = "(" + std::string(team_id) + ")";
  std::vector<DeveloperIdSigning> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    const std::size_t open = line.find('"');
    if (open == std::string_view::npos) continue;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(open + 1, close - open - 1));
    // `security` puts a CSSMERR_ code after the name of an identity it finds invalid, for instance
    // an expired one. Only the text behind the closing quote is searched, so the name itself
    // cannot trigger this.
    if (line.substr(close + 1).find("CSSMERR_") != std::string_view::npos) continue;
    if (name.find("Developer ID Application:") == std::string_view::npos) continue;
    if (name.find(marker) == std::string_view::npos) continue;
    // Only the text before the opening quote is searched, so a hex word in the name cannot pass
    // for the hash.
    auto hash = first_hash_token(line.substr(0, open));
    if (!hash) continue;
    found.push_back(DeveloperIdSigning{std::move(*hash), std::string(name), std::string(team_id),
                                       std::nullopt});
  }
  return found;
}

// Gives the hash beside each name because names can be alike, and the hash is what the user needs
// to copy into the variable.
std::string ambiguity_message(const std::vector<DeveloperIdSigning>& candidates,
                              std::string_view team_id) {
  std::string list;
  for (const auto& candidate : candidates) {
    if (!list.empty()) list += ", ";
    list += candidate.identity_hash + " \"" + candidate.identity_name + "\"";
  }
  return "found " + std::to_string(candidates.size()) +
         " ambiguous Developer ID Application identities for team '" + std::string(team_id) +
         "': " + list + "; set SORVIK_CODESIGN_IDENTITY to a specific 40-hex SHA-1 hash";
}

// The text `security` listed its identities in, or the cause it failed with.
Result<std::string> find_identities() {
  const std::vector<std::string> args{"find-identity", "-v", "-p", "codesigning"};
  platform::ReleaseToolRun run = release_tools().run(platform::kSecurityProgram, args);
  switch (run.outcome) {
    case platform::ReleaseToolOutcome::unavailable:
      return fail(std::string(kIdentityCommand) + ": " + run.unavailable_reason);
    case platform::ReleaseToolOutcome::not_started:
      return fail(std::move(run.start_error).context("execute " + std::string(kIdentityCommand)));
    case platform::ReleaseToolOutcome::ran:
      break;
  }
  // A failed exit discards whatever was listed; both streams go into the message.
  if (!run.result.succeeded())
    return fail(std::string(kIdentityCommand) + " failed (" +
                release_run_status_text(run, platform::kSecurityProgram, args) + "): " +
                clean_stream(run.result.stdout_text) + " " + clean_stream(run.result.stderr_text));
  // Standard error is used only when standard output is empty. If both are empty, the parser
  // reports that no identity was found.
  std::string out = clean_stream(run.result.stdout_text);
  return out.empty() ? clean_stream(run.result.stderr_text) : out;
}

}  // namespace

Result<DeveloperIdSigning> parse_developer_id_identity(std::string_view text,
                                                       std::string_view team_id,
                                                       std::optional<std::string_view> requested) {
  const std::string_view team = trim(team_id);
  if (team.empty()) return fail("Apple Team ID must not be empty");
  // The team filter runs before `requested` is looked at, so a request can narrow the choice but
  // not bring in another team's identity.
  std::vector<DeveloperIdSigning> candidates = identity_candidates(text, team);
  if (requested) {
    const std::string wanted = to_ascii_lower(*requested);
    // A candidate stays when the request equals its whole hash or occurs anywhere in its name,
    // ignoring case. Part of a hash is not enough. An empty request would occur in every name and
    // narrow nothing; the resolver passes none for a blank variable.
    std::erase_if(candidates, [&](const DeveloperIdSigning& candidate) {
      return !iequals_ascii(candidate.identity_hash, wanted) &&
             to_ascii_lower(candidate.identity_name).find(wanted) == std::string::npos;
    });
    if (candidates.empty())
      return fail("no valid Developer ID Application identity matched team '" + std::string(team) +
                  "' and requested identity '" + std::string(*requested) + "'");
  } else if (candidates.empty()) {
    return fail("no valid Developer ID Application identity found for Apple Team ID '" +
                std::string(team) + "'");
  }
  if (candidates.size() > 1) return fail(ambiguity_message(candidates, team));
  return std::move(candidates.front());
}

Result<MacosSigningOptions> resolve_macos_signing_options(const std::vector<std::string>& args) {
  const auto mode_env = read_env("SORVIK_CODESIGN_MODE");
  const auto team_env = read_env("SORVIK_APPLE_TEAM_ID");
  const auto identity_env = read_env("SORVIK_CODESIGN_IDENTITY");
  const auto notarize_env = read_env("SORVIK_NOTARIZE");
  const auto profile_env = read_env("SORVIK_NOTARY_PROFILE");
  const bool ad_hoc_flag = has_flag(args, "--ad-hoc");
  const bool notarize_flag = has_flag(args, "--notarize");
  const bool no_notarize_flag = has_flag(args, "--no-notarize");

  if (ad_hoc_flag && notarize_flag)
    return fail("conflicting flags: --ad-hoc cannot be combined with --notarize");
  if (notarize_flag && no_notarize_flag)
    return fail("conflicting flags: --notarize cannot be combined with --no-notarize");

  // The mode is parsed before --ad-hoc is acted on, so an invalid SORVIK_CODESIGN_MODE fails even
  // with that flag.
  auto mode = parse_mode(mode_env);
  if (!mode) return fail(std::move(mode).error());
  // --ad-hoc overrides any valid mode, while the mode "adhoc" gives way to --notarize. No warning
  // is set here, because ad hoc was asked for.
  if (ad_hoc_flag || (*mode == CodesignMode::ad_hoc && !notarize_flag))
    return MacosSigningOptions{AdHocSigning{}, std::nullopt};
  const bool explicit_request = *mode == CodesignMode::developer_id || notarize_flag;

  const std::string team = non_blank(team_env).value_or(kDefaultTeamId);
  const auto requested = non_blank(identity_env);
  std::optional<std::string> profile;
  // --no-notarize comes first, then --notarize, then the variable: SORVIK_NOTARIZE=off with
  // --notarize still gets a profile, and with neither flag it gets none.
  if (!no_notarize_flag && (notarize_flag || !is_notarize_off(notarize_env)))
    profile = non_blank(profile_env).value_or(kDefaultNotaryProfile);

  Result<DeveloperIdSigning> identity = [&]() -> Result<DeveloperIdSigning> {
    auto text = find_identities();
    if (!text) return fail(std::move(text).error());
    return parse_developer_id_identity(
        *text, team, requested ? std::optional<std::string_view>(*requested) : std::nullopt);
  }();
  if (identity) {
    identity->team_id = team;
    // The parser leaves the profile empty, so it is filled in here; left absent, the identity
    // signs without notarization.
    identity->notary_profile = std::move(profile);
    return MacosSigningOptions{std::move(*identity), std::nullopt};
  }
  // Refers into `identity`, which must not be moved from while `cause` is in use.
  const std::string& cause = identity.error().message();
  if (explicit_request)
    return fail(
        "Developer ID signing was explicitly requested (--notarize or "
        "SORVIK_CODESIGN_MODE=developer-id) but no valid identity could be resolved: " +
        cause);
  // One line, whatever security printed.
  std::string one_line = cause;
  std::replace_if(
      one_line.begin(), one_line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // This counts as success, so `fallback_warning` is the caller's only sign that ad hoc was not
  // chosen on purpose.
  return MacosSigningOptions{AdHocSigning{}, "[sorvik-desktop] WARN: " + one_line +
                                                 "; falling back to local ad-hoc signing "
                                                 "(un-notarized)"};
}

}  // namespace sorvik::desktop
