#include "platform_updater/relaunch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform_updater/bundle_install.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "sorvik_common/files.hpp"

namespace sorvik::lab::platform_updater {
namespace fs = std::filesystem;
namespace {

// The launcher writes a few short keys; anything larger is not its file.
constexpr std::size_t kSupervisorFileMaxBytes = 64 * 1024;

}  // namespace

const std::string_view kRelaunchScript = R"SH(/bin/sleep 0.65
log_file="$4"
if [ -n "$3" ]; then
  comm=$(/bin/ps -p "$3" -o comm= 2>/dev/null || true)
  case "$comm" in
    *kavrano-desk-shell*) /bin/kill -TERM "$3" 2>/dev/null || true ;;
  esac
fi
/bin/kill -TERM "$2" 2>/dev/null || true
i=0
while [ "$i" -lt 25 ]; do
  /bin/kill -0 "$2" 2>/dev/null || break
  /bin/sleep 0.1
  i=$((i + 1))
done
if [ -n "$log_file" ]; then
  if ! /usr/bin/open -n "$1" >>"$log_file" 2>&1; then
    printf '[%s] failed to launch updated app bundle via /usr/bin/open -n\n' "$(/bin/date -u '+%Y-%m-%dT%H:%M:%SZ' 2>/dev/null || echo 'unknown')" >>"$log_file" 2>/dev/null || true
  fi
else
  /usr/bin/open -n "$1" >/dev/null 2>&1 || true
fi)SH";

std::string read_supervisor_shell_pid(const fs::path& data_dir) {
  auto bytes =
      read_file_bounded(data_dir / "lab-sessions" / kSupervisorFileName, kSupervisorFileMaxBytes);
  if (!bytes) return {};
  auto json = parse_json_strict(*bytes);
  if (!json || !json->is_object()) return {};
  const auto it = json->find("shellPid");
  if (it == json->end() || !it->is_number_unsigned()) return {};
  const std::uint64_t pid = it->get<std::uint64_t>();
  if (pid < 2) return {};
  return std::to_string(pid);
}

std::expected<void, std::string> spawn_relaunch_script(const PlatformUpdaterHub& hub,
                                                       const fs::path& bundle) {
  const std::string engine_pid = std::to_string(::getpid());
  const std::string shell_pid = read_supervisor_shell_pid(hub.data_dir());
  const fs::path lab_sessions = hub.data_dir() / "lab-sessions";
  (void)ensure_dir_0700(lab_sessions);
  const fs::path log = lab_sessions / kRelaunchLogName;
  if (const int fd =
          ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      fd >= 0)
    ::close(fd);
  platform::RelaunchSpec spec;
  spec.script = std::string(kRelaunchScript);
  spec.script_name = kRelaunchScriptName;
  spec.args = {bundle.string(), engine_pid, shell_pid, log.string()};
  auto started = hub.install_environment().tools.relauncher->spawn(spec);
  if (!started)
    return std::unexpected(
        sanitize_single_line_zero_pii(started.error(), kUpdaterSaveErrorMaxChars));
  return {};
}

}  // namespace sorvik::lab::platform_updater
