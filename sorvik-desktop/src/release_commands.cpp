/*
 * Runs the release tools through one shared, replaceable tool table and words their results. Both
 * public runners go through run_to_end, which appends the target, runs the command and turns an
 * unavailable tool, a failed start or an unsuccessful end into an error. They differ in how they
 * choose the returned text and word a failure. A mutex guards the shared table pointer, which
 * ScopedReleaseTools swaps and later puts back.
 */
#include "release_commands.hpp"

#include <mutex>

#include "sorvik_common/text.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

std::mutex& tools_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out the shared pointer itself, so callers read or replace it only while holding
// tools_mutex. The host's table is created on the first call.
std::shared_ptr<platform::ReleaseTools>& tools_slot() {
  static std::shared_ptr<platform::ReleaseTools> tools = platform::host_release_tools();
  return tools;
}

// Uses the path's own bytes, since this list is what gets executed; the messages use shown_path
// instead.
std::vector<std::string> with_target(std::vector<std::string> args, const fs::path& target) {
  args.push_back(target.string());
  return args;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// The command as the messages show it: program, arguments, target.
std::string command_line(const fs::path& program, const std::vector<std::string>& args,
                         const fs::path& target) {
  return shown_path(program) + " " + make_valid_utf8(joined(args)) + " " + shown_path(target);
}

// Runs the command; a run that did not end normally with code 0 is returned
// as an error whose message `describe_failure` words.
template <typename Describe>
Result<ProcessResult> run_to_end(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path& target, Describe describe_failure) {
  const auto argv = with_target(args, target);
  // The list with the target is kept, because release_run_status_text needs the same arguments to
  // look up the time limit.
  platform::ReleaseToolRun run = release_tools().run(program, argv);
  switch (run.outcome) {
    case platform::ReleaseToolOutcome::unavailable:
      return fail(command_line(program, args, target) + ": " + run.unavailable_reason);
    case platform::ReleaseToolOutcome::not_started:
      return fail(std::move(run.start_error).context("execute " + shown_path(program)));
    case platform::ReleaseToolOutcome::ran:
      break;
  }
  if (!run.result.succeeded())
    return fail(describe_failure(release_run_status_text(run, program, argv), run.result));
  // The move is written out because a member of a local variable is not moved implicitly on
  // return.
  return std::move(run.result);
}

}  // namespace

// The lock covers only the lookup, and the reference is used after it is released. A swap must
// therefore not happen while another thread is still running a step with the table.
platform::ReleaseTools& release_tools() {
  std::lock_guard lock(tools_mutex());
  return *tools_slot();
}

ScopedReleaseTools::ScopedReleaseTools(std::shared_ptr<platform::ReleaseTools> tools) {
  std::lock_guard lock(tools_mutex());
  // Keeps the table that was in place, which may itself be a substitute. Nested objects must
  // therefore be destroyed in reverse order, or an outer table would be put back too late.
  previous_ = std::exchange(tools_slot(), std::move(tools));
}

ScopedReleaseTools::~ScopedReleaseTools() {
  std::lock_guard lock(tools_mutex());
  tools_slot() = std::move(previous_);
}

bool release_tool_available(const fs::path& program, const std::vector<std::string>& args) {
  // The target is a placeholder: availability depends on the argument shape.
  return release_tools().available(program, with_target(args, "target"));
}

// args must be the complete list that was run, target included. The time limit is tested first, so
// a run that was stopped reads "timed out after" and not as an exit status.
std::string release_run_status_text(const platform::ReleaseToolRun& run, const fs::path& program,
                                    const std::vector<std::string>& args) {
  if (run.result.timed_out)
    return "timed out after " +
           std::to_string(platform::release_tool_time_limit(program, args).count()) + " s";
  return exit_status_text(run.result);
}

std::string shown_path(const fs::path& path) {
  return make_valid_utf8(path.string());
}

// Decodes before trimming, and copies the result within the same expression because trim gives a
// view into the decoded temporary.
std::string clean_stream(const std::string& bytes) {
  return std::string(trim(make_valid_utf8(bytes)));
}

std::string combined_output(const ProcessResult& result) {
  const std::string out = clean_stream(result.stdout_text);
  const std::string err = clean_stream(result.stderr_text);
  if (!out.empty() && !err.empty()) return out + "\n" + err;
  return out.empty() ? err : out;
}

Result<std::string> run_command_checked(const fs::path& program,
                                        const std::vector<std::string>& args,
                                        const fs::path& target) {
  // The wording is passed as a function so that the message is built only for a run that ended
  // badly. It captures by reference, which holds because run_to_end calls it before returning.
  auto ran = run_to_end(
      program, args, target, [&](const std::string& status, const ProcessResult& result) {
        return command_line(program, args, target) + " failed (" + status +
               "): " + clean_stream(result.stdout_text) + " " + clean_stream(result.stderr_text);
      });
  if (!ran) return fail(std::move(ran).error());
  std::string out = clean_stream(ran->stdout_text);
  // Tools that report on standard error, as codesign does for much of its output, still give the
  // caller some text.
  return out.empty() ? clean_stream(ran->stderr_text) : out;
}

// Suits callers that search the text and can't know which stream carries it; run_command_checked
// would leave out standard error whenever standard output has text.
Result<std::string> run_command_combined_output(const fs::path& program,
                                                const std::vector<std::string>& args,
                                                const fs::path& target) {
  auto ran = run_to_end(program, args, target,
                        [&](const std::string& status, const ProcessResult& result) {
                          return command_line(program, args, target) + " failed (" + status +
                                 "): " + combined_output(result);
                        });
  if (!ran) return fail(std::move(ran).error());
  return combined_output(*ran);
}

}  // namespace sorvik::desktop
