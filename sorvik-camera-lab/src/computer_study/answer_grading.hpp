#pragma once
// Typed-answer grading without a model: scores learner answers to writing
// and math boxes from their words and the numbers read out of them.

#include <cstdint>
#include <string>
#include <string_view>

#include "computer_study/deck_builder.hpp"

namespace sorvik::lab {

struct AnswerGrade {
  std::string feedback_title;
  std::string feedback_speak;
  std::string feedback_sub;
  std::string feedback_lang;  // "en-US" or "vi-VN"
  bool is_correct = false;
  std::uint8_t score_pct = 0;
};

// Scores a typed answer to a writing box from 0 to 100 in the task's
// language; math boxes go to grade_math_answer. Never fails.
AnswerGrade grade_writing_answer(std::uint32_t page_tag_id, std::string_view deck_language,
                                 const InternalWritingMeta& meta, std::string_view answer);

// answer is trimmed and not empty.
AnswerGrade grade_math_answer(std::uint32_t page_tag_id, const InternalWritingMeta& task,
                              std::string_view answer);

}  // namespace sorvik::lab
