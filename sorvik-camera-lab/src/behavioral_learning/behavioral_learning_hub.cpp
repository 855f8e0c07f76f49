#include "behavioral_learning/behavioral_learning_hub.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// The profile is a few hundred bytes per zone; anything past this is not one.
constexpr std::size_t kMaxCalibrationFileBytes = 4u << 20;
// 450 records of at most a few KiB each, and the count maps.
constexpr std::size_t kMaxStateFileBytes = 32u << 20;

template <typename T>
void keep_newest(std::vector<T>& ring, std::size_t max) {
  if (ring.size() > max) ring.erase(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(max));
}

// The parsed file, or nothing. A file that exists but does not read is moved
// aside; *in_place says that the move failed, so saves must wait.
template <typename T, typename Parse>
std::optional<T> load_or_set_aside(const fs::path& path, std::size_t max_bytes, Parse&& parse,
                                   bool* in_place) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  if (auto text = read_file_bounded(path, max_bytes))
    if (auto value = parse(*text)) return std::move(*value);
  if (auto moved = set_aside_file(path); moved) {
    std::fprintf(stderr, "[behavioral] WARN: unreadable %s kept aside as %s\n",
                 path.filename().string().c_str(), moved->filename().string().c_str());
  } else {
    *in_place = true;
  }
  return std::nullopt;
}

// Written beside the target under a name that begins with the target's.
void save_text(const fs::path& path, const std::string& text) {
  auto suffix = runtime_paths::random_hex(6);
  AtomicWriteOptions options;
  options.parent_dir_0700 = true;
  options.temp_name = path.filename().string() + ".tmp." +
                      (suffix ? *suffix : std::to_string(now_unix_ms_or_zero()));
  if (auto written = write_file_atomic(path, text, options); !written)
    std::fprintf(stderr, "[behavioral] WARN: %s not saved: %s\n", path.filename().string().c_str(),
                 sanitize_single_line(written.error().chain(), 300).c_str());
}

}  // namespace

std::string behavioral_state_file_text(const PersistedBehavioralState& state) {
  return dump_json_pretty(OrderedJson(state));
}

Result<PersistedBehavioralState> parse_behavioral_state(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return fail(std::move(json.error()));
  auto state = decode_record<PersistedBehavioralState>(*json);
  if (!state) return fail(std::move(state.error()));
  keep_newest(state->recent_anomalies, kRecentAnomaliesMax);
  keep_newest(state->cloud_outbox, kCloudAnomalyOutboxMax);
  return state;
}

void BehavioralHubInner::queue_for_cloud(CloudAnomalyRecord record) {
  if (state.cloud_outbox.size() >= kCloudAnomalyOutboxMax) {
    state.cloud_outbox.erase(state.cloud_outbox.begin());
    outbox_batch_.erase(outbox_batch_.begin());
  }
  state.cloud_outbox.push_back(std::move(record));
  outbox_batch_.push_back(0);
}

BehavioralLearningHub::BehavioralLearningHub(fs::path lab_sessions_dir,
                                             std::shared_ptr<const Clock> clock)
    : state_path_(lab_sessions_dir / kBehavioralAnomaliesName),
      calibration_path_(lab_sessions_dir / kUserCalibrationName),
      clock_(std::move(clock)) {}

std::shared_ptr<BehavioralLearningHub> BehavioralLearningHub::create(
    const fs::path& lab_sessions_dir, std::shared_ptr<const Clock> clock) {
  std::shared_ptr<BehavioralLearningHub> hub(
      new BehavioralLearningHub(lab_sessions_dir, std::move(clock)));
  if (auto state = load_or_set_aside<PersistedBehavioralState>(
          hub->state_path_, kMaxStateFileBytes, parse_behavioral_state, &hub->state_file_in_place_))
    hub->inner_.state = std::move(*state);
  hub->inner_.outbox_batch_.assign(hub->inner_.state.cloud_outbox.size(), 0);
  if (auto profile = load_or_set_aside<UserCalibrationProfile>(
          hub->calibration_path_, kMaxCalibrationFileBytes, parse_user_calibration,
          &hub->calibration_file_in_place_))
    hub->inner_.calibration = std::move(*profile);
  return hub;
}

UserCalibrationProfile BehavioralLearningHub::calibration() const {
  std::lock_guard lock(mutex_);
  return inner_.calibration;
}

void BehavioralLearningHub::set_calibration(UserCalibrationProfile profile) {
  std::lock_guard lock(mutex_);
  inner_.calibration = std::move(profile);
  persist_calibration_locked(inner_.calibration);
}

void BehavioralLearningHub::persist_state_locked(const PersistedBehavioralState& state) {
  if (state_file_in_place_) {
    if (!set_aside_file(state_path_)) return;
    state_file_in_place_ = false;
  }
  save_text(state_path_, behavioral_state_file_text(state));
}

void BehavioralLearningHub::persist_calibration_locked(const UserCalibrationProfile& profile) {
  if (calibration_file_in_place_) {
    if (!set_aside_file(calibration_path_)) return;
    calibration_file_in_place_ = false;
  }
  save_text(calibration_path_, user_calibration_file_text(profile));
}

CloudAnomalyBatch BehavioralLearningHub::take_cloud_outbox() {
  std::lock_guard lock(mutex_);
  BehavioralHubInner& inner = inner_;
  CloudAnomalyBatch batch;
  for (std::size_t i = 0; i < inner.state.cloud_outbox.size(); ++i) {
    if (inner.outbox_batch_[i] != 0) continue;
    if (batch.id == 0) batch.id = ++inner.last_batch_;
    inner.outbox_batch_[i] = batch.id;
    batch.records.push_back(inner.state.cloud_outbox[i]);
  }
  return batch;
}

void BehavioralLearningHub::acknowledge_cloud_outbox(std::uint64_t batch_id) {
  if (batch_id == 0) return;
  std::lock_guard lock(mutex_);
  BehavioralHubInner& inner = inner_;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < inner.state.cloud_outbox.size(); ++i) {
    if (inner.outbox_batch_[i] == batch_id) continue;
    if (kept != i) {
      inner.state.cloud_outbox[kept] = std::move(inner.state.cloud_outbox[i]);
      inner.outbox_batch_[kept] = inner.outbox_batch_[i];
    }
    ++kept;
  }
  if (kept == inner.state.cloud_outbox.size()) return;
  inner.state.cloud_outbox.resize(kept);
  inner.outbox_batch_.resize(kept);
  persist_state_locked(inner.state);
}

void BehavioralLearningHub::restore_cloud_outbox(std::uint64_t batch_id) {
  if (batch_id == 0) return;
  std::lock_guard lock(mutex_);
  for (std::uint64_t& batch : inner_.outbox_batch_)
    if (batch == batch_id) batch = 0;
}

}  // namespace sorvik::lab
