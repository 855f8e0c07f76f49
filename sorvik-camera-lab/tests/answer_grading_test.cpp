// Math answer checking: the two curated ladders and the generic check.
#include "computer_study/answer_grading.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace sorvik::lab {
namespace {

// Fields not set here keep their defaults, so a test varies only the id, expected answer and
// prompt, with the page passed separately.
InternalWritingMeta task(std::string id, std::string expected = "", std::string prompt_vi = "") {
  InternalWritingMeta meta;
  meta.id = std::move(id);
  meta.expected_answer = std::move(expected);
  meta.prompt_vi = std::move(prompt_vi);
  return meta;
}

void expect_scores(std::uint32_t page, const InternalWritingMeta& meta,
                   std::initializer_list<std::pair<const char*, int>> cases) {
  for (const auto& [answer, score] : cases) {
    const AnswerGrade grade = grade_math_answer(page, meta, answer);
    EXPECT_EQ(grade.score_pct, score) << meta.id << ": " << answer;
    // The pass flag is tied to the score: 80 and 100 pass, while 45, 30, 25 and 20 must come back
    // as not correct.
    EXPECT_EQ(grade.is_correct, score >= 80) << answer;
    EXPECT_EQ(grade.feedback_lang, "en-US");
  }
}

TEST(MathAnswer, LinearLadder) {
  // Naming std::pair in the first element lets auto deduce the list type, which bare braces alone
  // could not. The working is 22 - 7 = 15, then 15 / 3 = 5: 5 alone scores 80, 5 with a step 100,
  // and 15 alone 45. A wrong, negated or contradicted result scores 30, and "22 - 7" stays at 20
  // because it never states 15.
  const auto cases = {std::pair{"x = 5", 80},
                      {"5", 80},
                      {"3x = 15 so x = 5", 100},
                      {"15 / 3 = 5", 100},
                      {"22 minus 7, x = 5", 100},
                      {"3x = 15 x = 4 x = 5", 100},
                      {"15", 45},
                      {"answer is 15", 45},
                      {"x = 4", 30},
                      {"x = -5", 30},
                      {"x is not 5", 30},
                      {"x != 5", 30},
                      {"not 4", 30},
                      {"x = 5, not -5", 30},
                      {"5 and 4", 30},
                      {"hello", 20},
                      {"7", 20},
                      {"22 - 7", 20},
                      {"15 and 3", 20}};
  expect_scores(4, task("hw_math_steps"), cases);
  // Found by its prompt under another id.
  expect_scores(4, task("hw_4_1", "", "Giải 3x + 7 = 22"), cases);
  const AnswerGrade top = grade_math_answer(4, task("hw_math_steps"), "3x = 15 so x = 5");
  EXPECT_EQ(top.feedback_title, "Socratic Math 100%!");
  EXPECT_EQ(top.feedback_sub, "Score 100%: Clear algebra steps + exact solution x = 5.");
}

TEST(MathAnswer, TankLadder) {
  // The volume is 10 x 6 x 5 = 300, and three fifths of it is 180. Factors listed without
  // operators, "10 6 5 180", earn nothing for working and stay at 80. "answer: 300. 180" scores 30
  // because the stated conclusion outranks the later 180.
  const auto cases = {std::pair{"180", 80},
                      {"x = 180", 80},
                      {"10 6 5 180", 80},
                      {"10 x 6 x 5 = 300, 3/5 of 300 = 180", 100},
                      {"0.6 x 300 = 180", 100},
                      {"three fifths of 300 is 180", 100},
                      {"3/5 180", 100},
                      {"300", 45},
                      {"300 / 5 = 60", 45},
                      {"answer is 60", 45},
                      {"answer is 200", 30},
                      {"not 180", 30},
                      {"-180", 30},
                      {"180 and 120", 30},
                      {"answer: 300. 180", 30},
                      {"200", 20},
                      {"120", 20},
                      {"300 / 5", 20}};
  expect_scores(5, task("hw_m5_aquarium"), cases);
  // The expected answer of 42 has no effect here: 180 still scores 80, so the curated ladder takes
  // precedence over the generic comparison.
  expect_scores(20, task("hw_20_1", "42"), cases);  // page 20 whatever the id
  EXPECT_EQ(grade_math_answer(20, task("x"), "300").feedback_title,
            "Great Step 1 (45%) — Keep Going!");
}

TEST(MathAnswer, GenericCheck) {
  // An equals sign is not working by itself: "x = 42" stays at 80, while "6 * 7 = 42" gets 100.
  // Rejecting a different number leaves 42 standing, but "42 not -42" fails.
  expect_scores(7, task("hw_7_1", "42"),
                {{"42", 80},
                 {"x = 42", 80},
                 {"6 * 7 = 42", 100},
                 {"40 + 2 = 42", 100},
                 {"41", 25},
                 {"not 42", 25},
                 {"-42", 25},
                 {"x != 42", 25},
                 {"answer is 41. 42", 25},
                 {"42, not 41", 80},
                 {"42 not -42", 25}});
  expect_scores(7, task("hw_7_2", "0"), {{"0", 80}, {"-0", 80}, {"5 - 5 = 0", 100}, {"not 0", 25}});
  // The sign is part of the value, so 3 fails against -3, and the word "minus" counts as a sign.
  expect_scores(7, task("hw_7_3", "-3"), {{"-3", 80}, {"minus 3", 80}, {"3", 25}, {"x = 3", 25}});
  // With no digits in the expected answer there is nothing to compare, so even the identical text
  // "forty" fails.
  expect_scores(7, task("hw_7_4", "forty"), {{"40", 25}, {"forty", 25}});
  // When the expected text holds several numbers, the last one is the target.
  expect_scores(7, task("hw_7_5", "12 then 5"), {{"5", 80}, {"12", 25}});
  // Thousands separators read as separate numbers.
  expect_scores(7, task("hw_7_6", "1000"), {{"1,000", 25}});
  const AnswerGrade pass = grade_math_answer(7, task("hw", "42"), "6 * 7 = 42");
  EXPECT_EQ(pass.feedback_title, "Math Correct (100%)!");
  EXPECT_EQ(pass.feedback_sub, "Score 100%: Numeric solution verified.");
  EXPECT_EQ(grade_math_answer(7, task("hw", "42"), "41").feedback_title, "Check Your Steps (25%)");
}

}  // namespace
}  // namespace sorvik::lab
