/*
 * Submits an artefact to Apple's notary service with xcrun notarytool and turns the tool's output
 * into a submission id or an error. submit_and_wait_notarization runs the tool and has its text
 * parsed into a status and an id. Success needs both an "Accepted" status and a successful run. In
 * the other cases where a status was read, a second notarytool run fetches the service's log for
 * the error text.
 */
#include "notarization.hpp"

#include <nlohmann/json.hpp>

#include "release_commands.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

// notarytool may print progress lines around its JSON object: take the
// slice from the first "{" to the last "}".
Result<Json> parse_embedded_object(std::string_view text) {
  // For 'Uploading {"id":"x"} done', open is 10 and close is 19, so the slice holds the 10
  // characters of the object. With two objects in the text the slice would span both and whatever
  // lies between them.
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos)
    return fail("notarytool output did not contain a JSON object");
  const std::size_t close = text.rfind('}');
  if (close == std::string_view::npos)
    return fail("notarytool output did not contain a closing JSON brace");
  // Covers text such as "} {", where the subtraction for the slice length would wrap around.
  if (close < open) return fail("malformed JSON braces in notarytool output");
  return with_context(parse_json_strict(text.substr(open, close - open + 1)),
                      "parse embedded notarytool JSON payload");
}

// An absent value and a blank one both become an empty string, so callers need to test for
// emptiness only.
std::string trimmed_string_member(const Json& object, const char* key) {
  const auto value = json_string(object, key);
  return value ? std::string(trim(*value)) : std::string();
}

// Returns plain text even when the log can't be fetched: the caller is already building a
// rejection error, and a second failure must not replace it. The problem is put in parentheses
// where the log would stand.
std::string notary_log(const std::string& id, std::string_view profile) {
  if (id.empty()) return "(no submission id available to fetch notarytool log)";
  const std::vector<std::string> args{"notarytool", "log", id, "--keychain-profile",
                                      std::string(profile)};
  platform::ReleaseToolRun run = release_tools().run(platform::kXcrunProgram, args);
  switch (run.outcome) {
    case platform::ReleaseToolOutcome::unavailable:
      return "(failed to run xcrun notarytool log " + id + ": " + run.unavailable_reason + ")";
    case platform::ReleaseToolOutcome::not_started:
      return "(failed to run xcrun notarytool log " + id + ": " + run.start_error.chain() + ")";
    case platform::ReleaseToolOutcome::ran:
      break;
  }
  // Output of a failed run is still returned as the log; the exit status is shown only when there
  // is no output at all.
  std::string log = combined_output(run.result);
  if (log.empty())
    return "(empty notarytool log; exit=" +
           release_run_status_text(run, platform::kXcrunProgram, args) + ")";
  return log;
}

}  // namespace

Result<NotarySubmission> parse_notarytool_submit_json(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // The whole text is tried as JSON first, and the search for braces is used only when that fails.
  auto parsed = parse_json_strict(trimmed);
  if (!parsed) {
    parsed = parse_embedded_object(trimmed);
    if (!parsed)
      return fail(std::move(parsed).error().context("parse notarytool submit JSON output: " +
                                                    make_valid_utf8(trimmed)));
  }
  // Valid JSON may also be an array or a number, which has no members; it is reported as a missing
  // status.
  const std::string status =
      parsed->is_object() ? trimmed_string_member(*parsed, "status") : std::string();
  if (status.empty())
    return fail("notarytool JSON missing 'status' field: " + make_valid_utf8(trimmed));
  return NotarySubmission{status, trimmed_string_member(*parsed, "id")};
}

Result<std::string> submit_and_wait_notarization(const fs::path& artefact,
                                                 std::string_view profile) {
  const std::string shown = make_valid_utf8(artefact.string());
  // "--wait" keeps the tool running until the service has decided, so the status read below is the
  // verdict and not just the receipt of the upload.
  const std::vector<std::string> args{
      "notarytool",         "submit", artefact.string(), "--keychain-profile",
      std::string(profile), "--wait", "--output-format", "json"};
  platform::ReleaseToolRun run = release_tools().run(platform::kXcrunProgram, args);
  switch (run.outcome) {
    case platform::ReleaseToolOutcome::unavailable:
      return fail("xcrun notarytool submit for " + shown + ": " + run.unavailable_reason);
    case platform::ReleaseToolOutcome::not_started:
      return fail(std::move(run.start_error)
                      .context("execute /usr/bin/xcrun notarytool submit for " + shown));
    case platform::ReleaseToolOutcome::ran:
      break;
  }
  // A run past its limit reports the limit where the exit status goes.
  const std::string exit = release_run_status_text(run, platform::kXcrunProgram, args);
  const std::string combined = combined_output(run.result);
  // Standard output is parsed alone first, because braces in the standard error text could widen
  // the slice and spoil it. The joined streams are the second try, for an object that appears only
  // on standard error.
  auto submission = parse_notarytool_submit_json(clean_stream(run.result.stdout_text));
  if (!submission) {
    submission = parse_notarytool_submit_json(combined);
    if (!submission)
      return fail("Apple notarization failed for " + shown + " (exit=" + exit +
                  "): " + submission.error().message() + "\nOutput: " + combined);
  }
  // The status alone is not enough: an "Accepted" from a run that did not succeed is reported as a
  // failure, with the exit text showing why.
  if (submission->status == "Accepted" && run.result.succeeded()) return submission->id;
  return fail("Apple notarization failed for " + shown + " (status=" + submission->status +
              ", id=" + submission->id + ", exit=" + exit + "):\nRaw output: " + combined +
              "\nNotary log:\n" + notary_log(submission->id, profile));
}

}  // namespace sorvik::desktop
