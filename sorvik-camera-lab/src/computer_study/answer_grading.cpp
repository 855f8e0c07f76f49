#include "computer_study/answer_grading.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <vector>

#include "computer_study/answer_text.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

struct Outcome {
  const char* title;
  const char* speak;
  const char* sub;
};

constexpr Outcome kLinear100{
    "Socratic Math 100%!",
    "Brilliant! Subtract 7 from both sides to get 3x equals 15, then divide by 3 to find x "
    "equals 5!",
    "Score 100%: Clear algebra steps + exact solution x = 5."};
constexpr Outcome kLinear80{
    "Correct Solution (80%)!",
    "Correct, x equals 5! Write both steps (3x = 15, then divide by 3) next time for 100 percent!",
    "Score 80%: Solution x = 5 verified; add intermediate step (3x = 15 or 22 - 7) for 100%."};
constexpr Outcome kLinear45{
    "Awesome Step 1 (45%)!",
    "Great first step getting 3x equals 15! Now divide both sides by 3 to isolate x!",
    "Socratic Hint: 3x = 15 is right — now divide 15 by 3."};
constexpr Outcome kLinear30{
    "Check Your Final Solution & Sign (30%)",
    "Watch your sign and final value! Check 3x equals 15, then divide 15 by 3 to get positive 5!",
    "Score 30%: Final stated value contradicts the expected positive solution x = 5."};
constexpr Outcome kLinear20{
    "Try Step 1 First (20%)",
    "Start by subtracting 7 from both sides of 3x plus 7 equals 22, then divide by 3!",
    "Socratic Hint: Subtract 7 from 22 first, then divide by 3."};
constexpr Outcome kTank100{
    "Math Mastery (100%)!",
    "Spot on! Full volume is 10 times 6 times 5 equals 300 cubic centimeters, and three fifths "
    "of 300 equals 180 cubic centimeters! Amazing multi-step work!",
    "Score 100%: Clear steps + exact final water volume (180 cm3)."};
constexpr Outcome kTank80{
    "Correct Answer (80%)!",
    "Correct! 180 cubic centimeters is the right water volume! Show your multiplication and "
    "fraction steps next time for a full 100 percent!",
    "Score 80%: Final answer 180 cm3 is right; show steps (e.g. 10 x 6 x 5 = 300, 3/5 x 300 = "
    "180) for 100%."};
constexpr Outcome kTank45{
    "Great Step 1 (45%) — Keep Going!",
    "Nice work finding the full volume of 300 cubic centimeters! Remember the tank is only "
    "three fifths full: divide 300 by 5, then multiply by 3!",
    "Socratic Hint: Full tank = 300 cm3. Now find 3/5 of 300."};
constexpr Outcome kTank30{
    "Check Your Final Answer & Sign (30%)",
    "Careful! Your final stated answer does not match positive 180 cubic centimeters. Recheck "
    "the sign and final conclusion!",
    "Score 30%: Final stated result contradicts the expected positive volume (check sign and "
    "final answer)."};
constexpr Outcome kTank20{
    "Let's Solve Step by Step (20%)",
    "Let's break this into two steps! Step 1: multiply 10 times 6 times 5 for the full tank "
    "volume. Step 2: find three fifths of that total!",
    "Socratic Hint: First compute 10 x 6 x 5, then take 3/5 of the result."};
constexpr Outcome kGeneric25{"Check Your Steps (25%)",
                             "Double check each calculation step and try again!",
                             "Recheck your intermediate math steps and final signed result."};

AnswerGrade make_grade(const Outcome& outcome, std::uint8_t score) {
  return {outcome.title, outcome.speak, outcome.sub, "en-US", score >= 80, score};
}

bool near(double a, double b) {
  return std::fabs(a - b) < 1e-6;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// What every math check reads from an answer once.
struct Features {
  std::vector<SignedNumberToken> tokens;
  std::vector<double> kept;
  std::vector<bool> negated;
  bool has_mul = false;
  bool has_sub = false;
  bool has_div = false;
  bool three_fifths = false;
  bool last_negated = false;
  std::optional<double> conc;

  Features(std::string_view text, bool allow_x_marker) : tokens(extract_signed_numbers(text)) {
    const std::string lower = unicode_lower(text);
    has_mul = contains_any(lower, {"*", "×", "times", "multiply", " x "});
    has_sub = contains_any(lower, {"-", "\u2212", "subtract", "minus"});
    has_div = contains_any(lower, {"/", "÷", "divide"});
    three_fifths = contains_any(lower, {"3/5", "3 / 5", "3÷5", "three fifths"});
    for (const auto& token : tokens) {
      const bool is_negated = is_number_negated(text, token.char_index);
      negated.push_back(is_negated);
      if (!is_negated) kept.push_back(token.value);
      if (near(token.value, 0.6)) three_fifths = true;
    }
    last_negated = !negated.empty() && negated.back();
    conc = extract_explicit_conclusion_number(text, tokens, allow_x_marker);
  }

  bool kept_has(double v) const {
    return std::any_of(kept.begin(), kept.end(), [&](double k) { return near(k, v); });
  }
  bool negated_has(double v) const {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (negated[i] && near(tokens[i].value, v)) return true;
    return false;
  }
  bool is_final(double t) const {
    if (conc) return near(*conc, t);
    return !kept.empty() && near(kept.back(), t);
  }
};

AnswerGrade grade_linear(std::string_view answer) {
  const Features f(answer, true);
  const bool contradiction = f.kept_has(-5) || f.negated_has(-5) || f.negated_has(5);
  const bool step = f.kept_has(15) || (f.has_sub && f.kept_has(22) && f.kept_has(7));
  const bool final = f.is_final(5);
  if (contradiction) return make_grade(kLinear30, 30);
  if (final && step) return make_grade(kLinear100, 100);
  if (final) return make_grade(kLinear80, 80);
  if (!f.kept.empty() || f.conc) {
    const double d = f.conc ? *f.conc : f.kept.back();
    if (f.kept_has(5) || f.last_negated) return make_grade(kLinear30, 30);
    if (f.conc && !near(*f.conc, 15)) return make_grade(kLinear30, 30);
    if (near(d, 15)) return make_grade(kLinear45, 45);
    return make_grade(kLinear20, 20);
  }
  return f.last_negated ? make_grade(kLinear30, 30) : make_grade(kLinear20, 20);
}

AnswerGrade grade_tank(std::string_view answer) {
  const Features f(answer, false);
  const bool contradiction = f.kept_has(-180) || f.negated_has(-180) || f.negated_has(180);
  const bool steps =
      f.kept_has(300) || f.kept_has(60) ||
      (f.has_mul && f.kept_has(10) && f.kept_has(6) && (f.kept_has(5) || f.kept_has(3)));
  const bool final = f.is_final(180);
  const bool stated_180 = f.kept_has(180) || f.last_negated;
  auto step_or_miss = [&](double d, const AnswerGrade& otherwise) {
    if (near(d, 300) || near(d, 60))
      return stated_180 ? make_grade(kTank30, 30) : make_grade(kTank45, 45);
    return otherwise;
  };
  if (contradiction) return make_grade(kTank30, 30);
  if (final && steps) return make_grade(kTank100, 100);
  if (final && f.three_fifths && f.kept.size() >= 3) return make_grade(kTank100, 100);
  if (final) return make_grade(kTank80, 80);
  if (f.conc) return step_or_miss(*f.conc, make_grade(kTank30, 30));
  if (!f.kept.empty())
    return step_or_miss(f.kept.back(),
                        stated_180 ? make_grade(kTank30, 30) : make_grade(kTank20, 20));
  return f.last_negated ? make_grade(kTank30, 30) : make_grade(kTank20, 20);
}

AnswerGrade grade_generic(const InternalWritingMeta& task, std::string_view answer) {
  const AnswerGrade fallback = make_grade(kGeneric25, 25);
  const auto expected_tokens = extract_signed_numbers(task.expected_answer);
  if (expected_tokens.empty()) return fallback;
  const double expected = expected_tokens.back().value;
  const Features f(answer, true);
  const bool has_op =
      f.has_sub || f.has_mul || f.has_div || contains_any(unicode_lower(answer), {"=", "+"});
  if (near(expected, 0)) {
    if (f.negated_has(0)) return fallback;
  } else if (f.negated_has(expected) || f.kept_has(-expected) || f.negated_has(-expected)) {
    return fallback;
  }
  if (!f.is_final(expected)) return fallback;
  const bool working = has_op && std::any_of(f.kept.begin(), f.kept.end(),
                                             [&](double k) { return !near(k, expected); });
  const std::uint8_t score = working ? 100 : 80;
  const std::string pct = std::to_string(score);
  return {"Math Correct (" + pct + "%)!",
          "Great math solution! Your final numeric answer is right!",
          "Score " + pct + "%: Numeric solution verified.",
          "en-US",
          true,
          score};
}

}  // namespace

AnswerGrade grade_math_answer(std::uint32_t page_tag_id, const InternalWritingMeta& task,
                              std::string_view answer) {
  if (page_tag_id == 20 || task.id == "hw_m5_aquarium") return grade_tank(answer);
  if (task.id == "hw_math_steps" || task.prompt_vi.find("3x + 7 = 22") != std::string::npos)
    return grade_linear(answer);
  return grade_generic(task, answer);
}

}  // namespace sorvik::lab
