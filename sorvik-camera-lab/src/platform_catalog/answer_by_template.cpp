// The answer-by template of one printed sheet: the channels through which a
// learner answers on it and the tokens of its answer slots.
#include <algorithm>
#include <map>
#include <string>

#include "platform_catalog/platform_catalog.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::platform_catalog {
namespace {

constexpr std::size_t kMaxChoiceSlots = 6;
constexpr std::size_t kMaxHotspotSlots = 4;

const Json* array_at(const Json& sheet, const char* key) {
  if (!sheet.is_object()) return nullptr;
  auto it = sheet.find(key);
  return it != sheet.end() && it->is_array() ? &*it : nullptr;
}

const std::string* text_id(const Json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("id");
  return it != element.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The largest quiz group, capped; a choice without a text group is in "q1".
std::size_t choice_slot_count(const Json& sheet) {
  const Json* choices = array_at(sheet, "quiz_choices");
  if (!choices || choices->empty()) return 3;
  std::map<std::string, std::size_t> groups;
  for (const Json& choice : *choices) {
    std::string group = "q1";
    if (choice.is_object())
      if (auto it = choice.find("quiz_group"); it != choice.end() && it->is_string())
        group = it->get<std::string>();
    ++groups[group];
  }
  std::size_t largest = 0;
  for (const auto& [group, count] : groups) largest = std::max(largest, count);
  return std::min(largest, kMaxChoiceSlots);
}

bool holds(const std::vector<std::string>& actions, std::string_view action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

}  // namespace

Json build_sheet_answer_by_template(const Json& sheet, std::string_view sheet_id,
                                    std::string_view language, std::uint16_t page_tag,
                                    std::size_t quiz_choice_count,
                                    std::size_t handwriting_box_count,
                                    const std::vector<std::string>& actions) {
  const std::string normalized = to_ascii_lower(trim_unicode(sheet_id));
  const bool vietnamese = language.size() >= 2 && language.starts_with("vi");
  const bool local_grading = holds(actions, "grade_pencil") || holds(actions, "retry_pencil") ||
                             handwriting_box_count > 0 ||
                             normalized.find("pencil") != std::string::npos;

  Json paper_map = Json::object();
  Json pad_map = Json::object();
  if (quiz_choice_count > 0) {
    const std::size_t slots = choice_slot_count(sheet);
    for (std::size_t i = 1; i <= slots; ++i) {
      const std::string key = std::to_string(i);
      paper_map[key] = "paper:choice:" + key;
      pad_map[key] = "pad:tap:choice_" + key;
    }
  }
  if (const Json* hotspots = array_at(sheet, "hotspots")) {
    const std::size_t n = std::min(hotspots->size(), kMaxHotspotSlots);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string* id = text_id((*hotspots)[i]);
      if (!id) continue;
      const std::string key = quiz_choice_count > 0 ? *id : std::to_string(i + 1);
      paper_map[key] = "paper:hotspot:" + *id;
      pad_map[key] = "pad:tap:" + *id;
    }
  }
  if (const Json* prompts = array_at(sheet, "quiz_prompts"); prompts && !prompts->empty())
    if (const std::string* id = text_id(prompts->front()))
      paper_map["prompt_1"] = "paper:quiz_prompt:" + *id;
  if (const Json* boxes = array_at(sheet, "handwriting_boxes"); boxes && !boxes->empty())
    if (const std::string* id = text_id(boxes->front()))
      paper_map["write_1"] = "paper:handwriting:" + *id;

  Json action_map = Json::object();
  for (const std::string& action : actions) {
    if (action == "slow")
      action_map["replay"] = "paper:action:slow";
    else if (action == "hint")
      action_map["hint"] = "paper:action:hint";
    else if (action == "grade" || action == "grade_pencil")
      action_map["submit"] = "paper:action:grade";
    else if (action == "retry" || action == "retry_pencil")
      action_map["retry"] = "paper:action:retry";
    else if (action == "roleplay")
      action_map["roleplay"] = "paper:action:roleplay";
  }

  Json answer_by = {{"actions", std::move(action_map)},
                    {"bridge", "auto"},
                    {"hints", true},
                    {"lamp",
                     {{"beam_feedback", true},
                      {"chess_board", false},
                      {"map", {{"focus", "lamp:beam_focus"}}},
                      {"pointer_kind", "led_dlp_vector"}}},
                    {"modes", Json::array({"tap", "paper", "pad", "lamp"})},
                    {"pad",
                     {{"map", std::move(pad_map)},
                      {"press_threshold_mn", 350u},
                      {"release_threshold_mn", 180u},
                      {"sheet_id", normalized},
                      {"tdoa_enabled", true}}},
                    {"paper",
                     {{"dwell_ms", 540u},
                      {"map", std::move(paper_map)},
                      {"max_touch_height_mm", 6u},
                      {"page_tag_id", page_tag},
                      {"pencil_grading", local_grading ? "local" : "none"},
                      {"reading_glide", true},
                      {"sheet_id", normalized},
                      {"touch_policy", "strict_touch"}}},
                    {"screen_language", vietnamese ? "vi" : "en"}};
  return Json{{"content", {{"answer_by", std::move(answer_by)}}}};
}

}  // namespace sorvik::lab::platform_catalog
