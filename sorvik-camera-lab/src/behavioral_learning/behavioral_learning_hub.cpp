#include "behavioral_learning/behavioral_learning_hub.hpp"

#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// The profile is a few hundred bytes per zone; anything past this is not one.
constexpr std::size_t kMaxCalibrationFileBytes = 4u << 20;

}  // namespace

std::shared_ptr<BehavioralLearningHub> BehavioralLearningHub::create(
    const fs::path& lab_sessions_dir) {
  std::shared_ptr<BehavioralLearningHub> hub(
      new BehavioralLearningHub(lab_sessions_dir / kUserCalibrationName));
  if (auto text = read_file_bounded(hub->calibration_path_, kMaxCalibrationFileBytes))
    if (auto profile = parse_user_calibration(*text)) hub->calibration_ = std::move(*profile);
  return hub;
}

UserCalibrationProfile BehavioralLearningHub::calibration() const {
  std::lock_guard lock(mutex_);
  return calibration_;
}

void BehavioralLearningHub::set_calibration(UserCalibrationProfile profile) {
  std::lock_guard lock(mutex_);
  calibration_ = std::move(profile);
  persist_calibration_locked(calibration_path_, calibration_);
}

void BehavioralLearningHub::persist_calibration_locked(const fs::path& path,
                                                       const UserCalibrationProfile& profile) {
  // A leftover temporary file names its target: "user_calibration.json.tmp.<hex>".
  auto suffix = runtime_paths::random_hex(6);
  AtomicWriteOptions options;
  options.parent_dir_0700 = true;
  options.temp_name = path.filename().string() + ".tmp." +
                      (suffix ? *suffix : std::to_string(now_unix_ms_or_zero()));
  (void)write_file_atomic(path, user_calibration_file_text(profile), options);
}

}  // namespace sorvik::lab
