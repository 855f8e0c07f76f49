#include "platform_updater/platform_updater_hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>

#include "build_info.hpp"
#include "platform_updater/bundle_install.hpp"
#include "platform_updater/install_recovery.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::platform_updater {
namespace fs = std::filesystem;
namespace {

// Ample for twelve keys with 1 KiB of release notes; a larger file is damaged.
constexpr std::size_t kStateFileMaxBytes = 1'048'576;

std::string hex8(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return out;
}

std::optional<std::string> clean_optional(const std::optional<std::string>& text,
                                          std::size_t max_chars) {
  if (!text) return std::nullopt;
  std::string cleaned = sanitize_single_line_zero_pii(*text, max_chars);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::string save_error_text(std::string_view text) {
  return sanitize_single_line_zero_pii(text, kUpdaterSaveErrorMaxChars);
}

void warn(std::string_view cleaned) {
  std::cerr << kUpdaterWarnPrefix << cleaned << '\n';
}

enum class LoadOutcome { absent, loaded, set_aside };

struct Loaded {
  LoadOutcome outcome = LoadOutcome::absent;
  PersistedUpdaterState state;
  std::string note;  // the set-aside warning
};

Loaded load_state_file(const fs::path& path) {
  Loaded out;
  std::uint64_t size = 0;
  const int raw_fd = open_regular_file_for_read(path, &size);
  if (raw_fd < 0 && errno == ENOENT) return out;  // also a folder or a FIFO in its place
  std::optional<std::string> fault;
  if (raw_fd < 0) {
    fault = "cannot be opened";
  } else {
    UniqueFd fd(raw_fd);
    auto bytes = read_open_file_bounded(fd.get(), size, path, kStateFileMaxBytes);
    if (!bytes) {
      fault = "cannot be read";
    } else if (auto json = parse_json_strict(*bytes); !json) {
      fault = "is not valid JSON";
    } else if (auto state = decode_record<PersistedUpdaterState>(*json); !state) {
      fault = "does not hold the updater state";
    } else {
      out.outcome = LoadOutcome::loaded;
      out.state = std::move(*state);
      return out;
    }
  }
  // Kept aside so that the next save does not silently drop what it held
  // (a recorded rollback bundle among it).
  out.outcome = LoadOutcome::set_aside;
  auto moved = set_aside_file(path);
  out.note = moved
                 ? "Updater state file " + *fault + "; kept aside as " + moved->filename().string()
                 : "Updater state file " + *fault +
                       " and could not be kept aside: " + moved.error().message();
  return out;
}

}  // namespace

std::string default_channel() {
  return "beta";
}

void PersistedUpdaterState::sanitize() {
  check_interval_sec = std::clamp(check_interval_sec, kMinCheckIntervalSec, kMaxCheckIntervalSec);
  channel = default_channel();
  dismissed_version = clean_optional(dismissed_version, kUpdaterVersionMaxChars);
  last_check_error = clean_optional(last_check_error, kUpdaterMessageMaxChars);
  if (latest_release) latest_release = sanitize_release_info(std::move(*latest_release));
  pending_post_update_from = clean_optional(pending_post_update_from, kUpdaterVersionMaxChars);
  last_installed_version = clean_optional(last_installed_version, kUpdaterVersionMaxChars);
  just_updated_from_version = clean_optional(just_updated_from_version, kUpdaterVersionMaxChars);
  if (pending_install && !is_consistent_install_record(*pending_install)) pending_install.reset();
  if (pending_install) {
    PendingInstallRecord& p = *pending_install;
    p.previous_pending_post_update_from =
        clean_optional(p.previous_pending_post_update_from, kUpdaterVersionMaxChars);
    p.previous_last_installed_version =
        clean_optional(p.previous_last_installed_version, kUpdaterVersionMaxChars);
    if (p.previous_rollback_bundle_path &&
        !is_safe_rollback_bundle_path(*p.previous_rollback_bundle_path))
      p.previous_rollback_bundle_path.reset();
  }
  if (rollback_bundle_path) {
    const std::string_view trimmed = trim_unicode(*rollback_bundle_path);
    if (!trimmed.empty() && is_safe_rollback_bundle_path(trimmed))
      rollback_bundle_path = std::string(trimmed);
    else
      rollback_bundle_path.reset();
  }
}

PersistResult persist_state_0600(const fs::path& path, const PersistedUpdaterState& state) {
  std::string bytes;
  try {
    bytes = dump_json_pretty(OrderedJson(state));
  } catch (const std::exception& e) {
    return std::unexpected(save_error_text(e.what()));
  }
  const std::string tail = updater_token(6);
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = kUpdaterStateFileName;
  AtomicWriteOptions options;
  options.sync = true;
  options.parent_dir_0700 = true;
  options.temp_name = "." + name + ".tmp." + tail;
  options.temp_exclusive = true;
  options.mode = 0600;
  auto written = write_file_atomic_detailed(path, bytes, options);
  if (!written) return std::unexpected(save_error_text(written.error().error.chain()));
  ::chmod(path.c_str(), 0600);
  return {};
}

std::shared_ptr<PlatformUpdaterHub> PlatformUpdaterHub::new_with_persist_fn(
    const fs::path& data_dir, PersistStateFn persist, std::shared_ptr<const Clock> clock,
    std::shared_ptr<const InstallEnvironment> install_env) {
  std::shared_ptr<PlatformUpdaterHub> hub(new PlatformUpdaterHub());
  hub->install_env_ = install_env
                          ? std::move(install_env)
                          : std::make_shared<const InstallEnvironment>(host_install_environment());
  hub->persist_ = persist ? persist : PersistStateFn(persist_state_0600);
  hub->data_dir_ = data_dir;
  hub->state_path_ = data_dir / "lab-sessions" / kUpdaterStateFileName;
  hub->updates_dir_ = data_dir / "updates";
  hub->clock_ = clock ? std::move(clock) : system_clock();
  if (auto id = runtime_paths::random_hex(8))
    hub->backend_instance_id_ = *id;
  else
    hub->backend_instance_id_ =
        hex8(static_cast<std::uint64_t>(::getpid())) + hex8(next_fallback_counter());

  // A job of another engine on this data directory holds the lock: its
  // files and its record are not leftovers. Held until the start-up save.
  UniqueFd apply_lock(try_lock_apply(hub->updates_dir_));
  const bool no_updates_dir = apply_lock.get() < 0 && errno == ENOENT;
  const bool no_job = apply_lock.get() >= 0 || no_updates_dir;

  // Temporaries of saves cut short by a crash; a fresh one may be another process's.
  remove_stale_named_temps(hub->state_path_.parent_path(),
                           std::string(".") + kUpdaterStateFileName + ".tmp.", kStaleAtomicTempAge);
  Loaded loaded = load_state_file(hub->state_path_);
  PersistedUpdaterState& state = hub->inner_.state;
  bool changed = false;
  if (loaded.outcome == LoadOutcome::loaded) {
    state = std::move(loaded.state);
    const std::string channel_read = state.channel;
    state.sanitize();
    changed = state.channel != channel_read;
  }

  // No job runs: whatever a cut-short one left is stale.
  if (apply_lock.get() >= 0) remove_job_leftovers(hub->updates_dir_, *hub->install_env_);
  if (no_job && state.pending_install) {
    resolve_unfinished_install(state);
    changed = true;
  }

  bool save_due = changed;
  const bool installed_running = state.last_installed_version == kPlatformVersion;
  if (std::optional<std::string> pending = std::exchange(state.pending_post_update_from, {})) {
    state.just_updated_from_version = installed_running ? pending : std::nullopt;
    save_due = true;
  } else if (state.last_installed_version && !installed_running &&
             state.just_updated_from_version) {
    state.just_updated_from_version.reset();
    save_due = true;
  }

  std::optional<std::string> warning;
  if (loaded.outcome == LoadOutcome::set_aside) warning = loaded.note;
  if (save_due) {
    if (auto saved = hub->persist_(hub->state_path_, state); !saved)
      warning = "Updater startup state persistence warning: " + saved.error();
  } else {
    struct stat st {};
    if (::lstat(hub->state_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ::chmod(hub->state_path_.c_str(), 0600);
  }

  if (warning) {
    const std::string cleaned = sanitize_single_line_zero_pii(*warning, kUpdaterMessageMaxChars);
    warn(cleaned);
    state.last_check_error = cleaned;
    hub->inner_.status_message = cleaned;
  } else if (state.just_updated_from_version) {
    hub->inner_.status_message = std::string("Updated to ") + kPlatformVersion + " (from " +
                                 *state.just_updated_from_version + ")";
  } else {
    hub->inner_.status_message = kReadyStatusMessage;
  }
  return hub;
}

void PlatformUpdaterHub::set_progress(std::string phase, std::uint8_t pct, std::uint64_t downloaded,
                                      std::uint64_t total, std::string_view message) {
  std::string cleaned = sanitize_single_line_zero_pii(message, kUpdaterMessageMaxChars);
  std::lock_guard lock(mutex_);
  inner_.phase = std::move(phase);
  inner_.progress_pct = pct;
  inner_.downloaded_bytes = downloaded;
  inner_.total_bytes = total;
  inner_.status_message = std::move(cleaned);
}

std::expected<Json, std::string> PlatformUpdaterHub::update_config(const UpdaterConfigPatch& patch,
                                                                   bool cloud_configured) {
  std::lock_guard lock(mutex_);
  PersistedUpdaterState next = inner_.state;
  if (patch.auto_check_enabled) next.auto_check_enabled = *patch.auto_check_enabled;
  if (patch.check_interval_sec)
    next.check_interval_sec =
        std::clamp(*patch.check_interval_sec, kMinCheckIntervalSec, kMaxCheckIntervalSec);
  if (patch.channel) {
    if (to_ascii_lower(trim_unicode(*patch.channel)) != default_channel())
      return std::unexpected(
          "Only the 'beta' release channel is currently published by Derad Oro.");
    next.channel = default_channel();
  }
  if (patch.dismiss_version)
    next.dismissed_version = clean_optional(patch.dismiss_version, kUpdaterVersionMaxChars);
  if (patch.simulate_update_preview) {
    next.simulate_update_preview = *patch.simulate_update_preview;
    if (*patch.simulate_update_preview && !patch.dismiss_version &&
        next.dismissed_version == kSimulatedReleaseVersion)
      next.dismissed_version.reset();
  }
  next.sanitize();
  if (auto saved = persist_state_0600(state_path_, next); !saved)
    return std::unexpected(saved.error());
  inner_.state = std::move(next);
  return snapshot_locked(true, cloud_configured);
}

std::pair<bool, std::uint64_t> PlatformUpdaterHub::config_snapshot() const {
  std::lock_guard lock(mutex_);
  return {inner_.state.auto_check_enabled, inner_.state.check_interval_sec};
}

Json PlatformUpdaterHub::status_snapshot(bool can_self_update, bool cloud_configured) const {
  std::lock_guard lock(mutex_);
  return snapshot_locked(can_self_update, cloud_configured);
}

Json PlatformUpdaterHub::snapshot_locked(bool can_self_update, bool cloud_configured) const {
  return build_status_snapshot(inner_, backend_instance_id_, can_self_update, cloud_configured,
                               unix_ms_or_zero(*clock_));
}

Json PlatformUpdaterHub::record_check_error(std::uint64_t now_ms, std::string_view message,
                                            bool can_self_update, bool cloud_configured) {
  std::string cleaned = sanitize_single_line_zero_pii(message, kUpdaterMessageMaxChars);
  std::lock_guard lock(mutex_);
  inner_.state.last_checked_at_ms = now_ms;
  inner_.state.last_check_error = cleaned;
  if (!inner_.in_progress) inner_.status_message = cleaned;
  (void)persist_state_0600(state_path_, inner_.state);
  return snapshot_locked(can_self_update, cloud_configured);
}

UpdaterError PlatformUpdaterHub::finalize_apply_failure(UpdaterError error, bool cloud_configured) {
  std::lock_guard lock(mutex_);
  if (error.code == "already_up_to_date") {
    inner_.phase = "idle";
    inner_.state.last_check_error.reset();
  } else {
    inner_.phase = "failed";
    inner_.state.last_check_error = error.message;
  }
  inner_.progress_pct = 0;
  inner_.status_message = error.message;
  inner_.in_progress = false;
  (void)persist_state_0600(state_path_, inner_.state);
  error.status_attachment = snapshot_locked(true, cloud_configured);
  return error;
}

std::expected<Json, std::string> PlatformUpdaterHub::acknowledge_update(bool cloud_configured) {
  std::lock_guard lock(mutex_);
  PersistedUpdaterState next = inner_.state;
  next.just_updated_from_version.reset();
  if (auto saved = persist_state_0600(state_path_, next); !saved)
    return std::unexpected(saved.error());
  inner_.state = std::move(next);
  if (inner_.phase == "idle" && inner_.status_message.starts_with("Updated to "))
    inner_.status_message = kReadyStatusMessage;
  return snapshot_locked(true, cloud_configured);
}

}  // namespace sorvik::lab::platform_updater
