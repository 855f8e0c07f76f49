#include "lesson_intelligence/lesson_intelligence_hub.hpp"

namespace sorvik::lab {

std::shared_ptr<LessonIntelligenceHub> LessonIntelligenceHub::create(
    const std::filesystem::path& data_dir) {
  return std::shared_ptr<LessonIntelligenceHub>(new LessonIntelligenceHub(data_dir / "lab-sessions"));
}

LessonIntelligenceHub::LessonIntelligenceHub(std::filesystem::path lab_sessions_dir)
    : lab_sessions_dir_(std::move(lab_sessions_dir)) {}

std::filesystem::path LessonIntelligenceHub::segments_path() const {
  return lab_sessions_dir_ / "lesson-intelligence-segments.jsonl";
}
std::filesystem::path LessonIntelligenceHub::kinematic_samples_path() const {
  return lab_sessions_dir_ / "presence-kinematic-samples.jsonl";
}
std::filesystem::path LessonIntelligenceHub::learned_model_path() const {
  return lab_sessions_dir_ / "presence-learned-model.json";
}

}  // namespace sorvik::lab
