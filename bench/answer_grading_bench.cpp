// Typed-answer grading on answers at the 1,200-character cut: the writing
// rubric, the math checker and the signed-number reader it leans on.
#include <benchmark/benchmark.h>

#include <string>

#include "computer_study/answer_grading.hpp"
#include "computer_study/answer_text.hpp"

namespace {

using namespace sorvik::lab;

std::string long_answer(std::string_view unit) {
  std::string text;
  while (text.size() < 1200) text += unit;
  text.resize(1200);
  return text;
}

InternalWritingMeta writing_task() {
  InternalWritingMeta meta;
  meta.id = "hw_3_1";
  meta.subject = "english";
  meta.expected_answer = "I like to ride my bicycle in the park with my friends on Sunday.";
  meta.starter_chips = {"I like to ride ...", "My favourite place is ___, because ..."};
  meta.hotspot_labels = {"xe đạp", "bicycle", "công viên", "park"};
  return meta;
}

void BM_GradeWritingAnswer(benchmark::State& st) {
  const InternalWritingMeta meta = writing_task();
  const std::string answer =
      long_answer("On Sunday I ride my bicycle to the park, because I love it. ");
  for (auto _ : st)
    benchmark::DoNotOptimize(grade_writing_answer(3, "en-US", meta, answer).score_pct);
}
BENCHMARK(BM_GradeWritingAnswer)->Unit(benchmark::kMicrosecond);

void BM_GradeMathAnswer(benchmark::State& st) {
  InternalWritingMeta meta;
  meta.id = "hw_7_1";
  meta.subject = "math";
  meta.expected_answer = "x = 42";
  const std::string answer = long_answer("6 * 7 = 42, not -42, so the answer is 42; ");
  for (auto _ : st) benchmark::DoNotOptimize(grade_math_answer(7, meta, answer).score_pct);
}
BENCHMARK(BM_GradeMathAnswer)->Unit(benchmark::kMicrosecond);

// Answers without clause breaks, the worst shapes for the negation and
// conclusion checks: numbers only, and "[" after a conclusion marker.
void BM_GradeMathAnswerWithoutBreaks(benchmark::State& st) {
  InternalWritingMeta meta;
  meta.id = "hw_7_1";
  meta.subject = "math";
  meta.expected_answer = "x = 42";
  const std::string answer = st.range(0) == 0 ? long_answer("1 2 3 4 5 6 7 8 9 ")
                                              : "answer is " + long_answer("never 1 [");
  for (auto _ : st) benchmark::DoNotOptimize(grade_math_answer(7, meta, answer).score_pct);
}
BENCHMARK(BM_GradeMathAnswerWithoutBreaks)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ExtractSignedNumbers(benchmark::State& st) {
  const std::string answer = long_answer("x minus 5 = -3, so 2.5 + 10 is 12.5 and ");
  for (auto _ : st) benchmark::DoNotOptimize(extract_signed_numbers(answer).size());
}
BENCHMARK(BM_ExtractSignedNumbers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
