#pragma once
// Live lesson intelligence: the hub over its state files in lab-sessions.
// The lesson sessions, presence ingestion and learned model arrive with the
// lesson-intelligence module; for now the hub knows only where its files live.

#include <filesystem>
#include <memory>

namespace sorvik::lab {

class LessonIntelligenceHub {
 public:
  // Builds the hub over data_dir/lab-sessions; never fails.
  static std::shared_ptr<LessonIntelligenceHub> create(const std::filesystem::path& data_dir);

  const std::filesystem::path& lab_sessions_dir() const { return lab_sessions_dir_; }
  std::filesystem::path segments_path() const;
  std::filesystem::path kinematic_samples_path() const;
  std::filesystem::path learned_model_path() const;

 private:
  explicit LessonIntelligenceHub(std::filesystem::path lab_sessions_dir);
  std::filesystem::path lab_sessions_dir_;
};

}  // namespace sorvik::lab
