#pragma once
// The behavioral learning hub's pointer calibration: one profile in memory
// under the hub's lock, read from user_calibration.json once at start-up and
// saved whole after every change. The recorder writes the same file; the hub
// never reads it again while the engine runs.

#include <filesystem>
#include <memory>
#include <mutex>

#include "recorder/user_calibration.hpp"

namespace sorvik::lab {

class BehavioralLearningHub {
 public:
  // Reads lab_sessions_dir/user_calibration.json; a file that is missing or
  // does not read as a profile gives the all-zero one. Writes nothing.
  static std::shared_ptr<BehavioralLearningHub> create(
      const std::filesystem::path& lab_sessions_dir);

  const std::filesystem::path& calibration_path() const { return calibration_path_; }

  // A copy taken under the lock; callers release it before any other lock.
  UserCalibrationProfile calibration() const;
  // Replaces the profile and saves it before the lock is released.
  void set_calibration(UserCalibrationProfile profile);

  // Writes the profile through a temporary sibling and a rename; failures
  // are dropped, the profile in memory stays authoritative.
  static void persist_calibration_locked(const std::filesystem::path& path,
                                         const UserCalibrationProfile& profile);

 private:
  explicit BehavioralLearningHub(std::filesystem::path calibration_path)
      : calibration_path_(std::move(calibration_path)) {}

  std::filesystem::path calibration_path_;
  mutable std::mutex mutex_;
  UserCalibrationProfile calibration_;
};

}  // namespace sorvik::lab
