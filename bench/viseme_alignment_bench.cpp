// One alignment of a 200-class phrase against 200 observed frames, about a
// minute of speech: the warp, the edit distance and the hints together.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sorvik_cv/viseme_presence.hpp"

namespace {

using sorvik_cv::VisemeClass;

void BM_AlignVisemeSequence200(benchmark::State& state) {
  // Single-letter words cycling through seven shapes give one class each.
  constexpr std::string_view kLetters = "bftjaio";
  std::string phrase;
  for (int i = 0; i < 200; ++i) {
    phrase += kLetters[i % kLetters.size()];
    phrase += ' ';
  }
  const auto expected = sorvik_cv::target_phrase_to_visemes(phrase, "en");

  // The same shapes with about one frame in five misread, from a fixed generator.
  std::vector<VisemeClass> observed;
  std::uint32_t seed = 12345;
  for (VisemeClass v : expected) {
    seed = seed * 1664525u + 1013904223u;
    observed.push_back((seed >> 24) % 5 == 0 ? *VisemeClass::from_ordinal(1 + (seed >> 8) % 8) : v);
  }
  if (expected.size() != 200 || observed.size() != 200) {
    state.SkipWithError("fixture is not 200 by 200");
    return;
  }
  for (auto _ : state) {
    auto result = sorvik_cv::align_viseme_sequence(observed, phrase, "en");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AlignVisemeSequence200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
