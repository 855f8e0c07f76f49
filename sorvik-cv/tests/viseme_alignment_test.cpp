#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik_cv {
namespace {

// "V4 V6 V4" to classes and back, so cases read as the codes they check.
std::vector<VisemeClass> parse(std::string_view text) {
  std::vector<VisemeClass> out;
  std::istringstream in{std::string(text)};
  for (std::string code; in >> code;) out.push_back(*VisemeClass::from_code(code));
  return out;
}

std::string join(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : " ") + c;
  return out;
}

std::string join(const std::vector<VisemeClass>& visemes) {
  std::vector<std::string> codes;
  for (VisemeClass v : visemes) codes.emplace_back(v.code());
  return join(codes);
}

constexpr std::string_view kNoLips =
    "No active lip articulation detected; face the camera and pronounce the phrase clearly.";
constexpr std::string_view kUnmute =
    "Unmute the microphone to disambiguate voiced/voiceless/nasal homophenes and tones.";
constexpr std::string_view kWellAligned =
    "Clear lip articulation aligned well with the target viseme sequence.";

TEST(VisemeAlignment, PhraseLetterRules) {
  struct Case {
    std::string_view phrase, lang, expected;
  };
  const std::vector<Case> cases = {
      {"cake", "en", "V4 V6 V4"},  // final e after a consonant is silent
      {"CAKE", "en", "V4 V6 V4"},
      {"tea", "en", "V4 V7"},
      {"me", "en", "V1 V6"},  // two letters: the e is kept
      {"the", "en", "V3"},
      {"the", "vi-VN", "V4 V6"},
      {"hope", "en", "V8 V1"},
      {"hop'e", "en", "V8 V1 V6"},  // the apostrophe ends the word, so e is a word of its own
      {"mom map", "en", "V1 V8 V1 V6 V1"},  // no repeat across the space
      {"school", "en", "V5 V8 V4"},
      {"quick when", "en", "V8 V7 V4 V8 V6 V4"},
      {"\u0130t", "en", "V7 V4"},  // İ lowers to i and a dropped dot above
      {"ngh\u0129a", "vi", "V4 V7 V6"},
      {"gi\u00f3", "vi", "V5 V8"},  // gi before a vowel
      {"gin", "vi", "V4 V7 V4"},
      {"gi", "vi", "V4 V7"},
      {"ph\u1edf \u0111i", "Vietnamese", "V2 V7 V4 V7"},
      {"m\u01a1", "vi", "V1 V7"},
      {"mo\u031b", "vi", "V1 V7"},    // decomposed ơ
      {"\u1ea7", "vi", "V6"},         // ầ
      {"a\u0302\u0300", "vi", "V6"},  // decomposed ầ
      {"te\u0302", "vi", "V4 V7"},    // circumflex makes ê
      {"TE\u0302\u0301", "vi", "V4 V7"},
      {"\u031bo", "vi", "V8"},      // a mark before any letter changes nothing
      {"mo\u0306", "vi", "V1 V8"},  // breve does not apply to o
      {"", "en", ""},
      {"42 ?! \xff", "en", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join(target_phrase_to_visemes(c.phrase, c.lang)), c.expected)
        << c.phrase << " / " << c.lang;
}

TEST(VisemeAlignment, CollapsesRuns) {
  EXPECT_EQ(join(collapse_consecutive_visemes(parse("V1 V1 V0 V0 V1 V8"))), "V1 V0 V1 V8");
  EXPECT_TRUE(collapse_consecutive_visemes({}).empty());
}

TEST(VisemeAlignment, PerfectMatchWithAndWithoutAcoustics) {
  const auto observed = parse("V0 V4 V4 V6 V4 V0");
  auto visual = align_viseme_sequence(observed, "cake", "en");
  EXPECT_EQ(join(visual.expected_visemes), "V4 V6 V4");
  EXPECT_EQ(join(visual.observed_visemes), "V0 V4 V4 V6 V4 V0");  // raw input echoed
  EXPECT_EQ(visual.visual_match, 1.0);
  EXPECT_EQ(visual.dtw_similarity, 1.0);
  EXPECT_EQ(visual.combined_score, 1.0);
  EXPECT_TRUE(visual.visual_only_estimate);
  EXPECT_FALSE(visual.acoustic_score);
  EXPECT_EQ(visual.homophene_warning,
            "Visual-only estimate: homophene groups (t/d/n/l/s/z) share identical lip shapes and "
            "require microphone audio to verify voicing and nasality.");
  // The unmute request counts as a hint, so the praise is held back.
  EXPECT_EQ(visual.coaching_hints, std::vector<std::string>{std::string(kUnmute)});

  for (double nan_like : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = align_viseme_sequence(observed, "cake", "en", nan_like);
    EXPECT_TRUE(r.visual_only_estimate);
    EXPECT_FALSE(r.acoustic_score);
    EXPECT_EQ(r.coaching_hints, visual.coaching_hints);
  }

  auto heard = align_viseme_sequence(observed, "cake", "en", 0.9);
  EXPECT_FALSE(heard.visual_only_estimate);
  EXPECT_EQ(heard.acoustic_score, 0.9);
  EXPECT_EQ(heard.combined_score, 0.955);
  EXPECT_FALSE(heard.homophene_warning);
  EXPECT_EQ(heard.coaching_hints, std::vector<std::string>{std::string(kWellAligned)});

  auto loud = align_viseme_sequence(observed, "cake", "en", 1.7);
  EXPECT_EQ(loud.acoustic_score, 1.0);
  EXPECT_EQ(loud.combined_score, 1.0);
  auto negative = align_viseme_sequence(observed, "cake", "en", -0.4);
  EXPECT_EQ(negative.acoustic_score, 0.0);
  EXPECT_EQ(negative.combined_score, 0.55);
}

TEST(VisemeAlignment, WorkedMismatchScores) {
  // me = V1 V6 against V1 V7 V7: the warp pairs V6 with both V7s, the hint comes once.
  auto en = align_viseme_sequence(parse("V1 V7 V7"), "me", "en");
  EXPECT_EQ(en.dtw_similarity, 0.767);  // 1 - 0.7 / 3
  EXPECT_EQ(en.visual_match, 0.825);    // 1 - 0.35 / 2
  EXPECT_EQ(en.combined_score, 0.805);
  EXPECT_EQ(en.coaching_hints,
            (std::vector<std::string>{"Drop your jaw wider for open unrounded vowels (a/e).",
                                      std::string(kUnmute)}));
  EXPECT_EQ(en.homophene_warning,
            "Visual-only estimate: homophene groups (p/b/m) share identical lip shapes and require "
            "microphone audio to verify voicing and nasality.");

  auto vi = align_viseme_sequence(parse("V1 V7 V7"), "me", "vi");
  EXPECT_EQ(vi.coaching_hints,
            (std::vector<std::string>{
                "Open your jaw wider for unrounded open vowels (a/\u0103/\u00e2/e).",
                std::string(kUnmute)}));
  EXPECT_EQ(vi.homophene_warning,
            "Visual-only estimate: homophene groups (p/b/m) and Vietnamese lexical tones cannot be "
            "separated without microphone acoustics.");

  // mph = V1 V2 against V1 V1: the tie at the last cell goes to the diagonal
  // (path of 2, not 3), which gives 1 - 0.35 / 2.
  auto tie = align_viseme_sequence(parse("V1 V1"), "mph", "en");
  EXPECT_EQ(tie.dtw_similarity, 0.825);
  EXPECT_EQ(tie.visual_match, 0.575);
  EXPECT_EQ(tie.homophene_warning,
            "Visual-only estimate: homophene groups (p/b/m, f/v) share identical lip shapes and "
            "require microphone audio to verify voicing and nasality.");
  EXPECT_EQ(tie.coaching_hints.front(),
            "Tuck the lower lip gently under the upper front teeth for f/v.");
}

TEST(VisemeAlignment, LengthPenaltyUsesCollapsedRuns) {
  // Three V4 frames are one shape: 2·1 < 3 shortens the warp score by 0.7.
  auto r = align_viseme_sequence(parse("V4 V4 V4"), "cake", "en");
  EXPECT_EQ(r.dtw_similarity, 0.525);  // (1 - 0.75 / 3) · 0.7
  EXPECT_EQ(r.visual_match, 0.433);    // 1 - 1.7 / 3
  EXPECT_EQ(r.combined_score, 0.465);
  EXPECT_EQ(join(r.observed_visemes), "V4 V4 V4");
}

TEST(VisemeAlignment, NoActiveLipsAndEmptyPhrase) {
  for (std::string_view raw : {"", "V0 V0"}) {
    auto r = align_viseme_sequence(parse(raw), "cake", "en");
    EXPECT_EQ(r.dtw_similarity, 0.0) << raw;
    EXPECT_EQ(r.visual_match, 0.0) << raw;
    EXPECT_EQ(r.combined_score, 0.0) << raw;
    EXPECT_EQ(join(r.observed_visemes), raw);
    EXPECT_EQ(r.coaching_hints,
              (std::vector<std::string>{std::string(kNoLips), std::string(kUnmute)}));
  }

  auto empty = align_viseme_sequence({}, "", "en");
  EXPECT_EQ(empty.visual_match, 1.0);
  EXPECT_EQ(empty.dtw_similarity, 0.0);
  EXPECT_EQ(empty.combined_score, 0.65);
  EXPECT_FALSE(empty.homophene_warning);
  EXPECT_EQ(empty.coaching_hints, std::vector<std::string>{std::string(kNoLips)});

  auto vi = align_viseme_sequence(parse("V6"), "?", " VI ");
  EXPECT_EQ(vi.language, " VI ");
  EXPECT_EQ(vi.target_phrase, "?");
  EXPECT_EQ(vi.visual_match, 0.0);
  EXPECT_EQ(vi.homophene_warning,
            "Visual-only estimate: Vietnamese lexical tones require microphone audio to verify "
            "pitch contour.");
  EXPECT_TRUE(vi.coaching_hints.empty());
}

TEST(VisemeAlignment, MismatchHints) {
  // An acoustic score keeps the unmute hint and the warning out of the way.
  struct Case {
    std::string_view phrase, lang, observed, hint;
  };
  const std::vector<Case> cases = {
      {"b", "en", "V2", "Bring both lips into full bilabial closure before release for p/b/m."},
      {"v", "en", "V1", "Tuck the lower lip gently under the upper front teeth for f/v."},
      {"v", "vi", "V1", "Lightly touch upper front teeth to the lower lip for ph/v."},
      {"th", "en", "V4", "Place the tongue tip lightly between the upper and lower teeth for th."},
      {"sh", "en", "V4", "Flare your lips gently forward for sh/ch/r articulation."},
      {"tr", "vi", "V4", "Flare your lips slightly forward for tr/ch articulation."},
      {"i", "en", "V8", "Spread your mouth corners gently without rounding for ee/ih/ey vowels."},
      {"\u01a1", "vi", "V8",
       "Relax and unround your lips for Vietnamese \u01a1/\u01b0/\u00ea/i instead of rounding "
       "like o/\u00f4/u."},
      {"o", "en", "V7",
       "Round your lips more tightly into an O-shape for o/oo/w sounds instead of spreading "
       "them."},
      {"\u00f4", "vi", "V6",
       "Round and protrude your lips forward for Vietnamese o/\u00f4/u (keep distinct from "
       "unrounded \u01a1/\u01b0)."},
      {"i", "en", "V6", ""},  // spread expected, open seen: no hint
      {"o", "en", "V1", ""},
      {"t", "en", "V3", ""},  // coronal mismatches carry no hint
  };
  for (const auto& c : cases) {
    auto r = align_viseme_sequence(parse(c.observed), c.phrase, c.lang, 0.0);
    std::vector<std::string> expected;
    if (!c.hint.empty()) expected.emplace_back(c.hint);
    EXPECT_EQ(r.coaching_hints, expected) << c.phrase << " / " << c.lang << " / " << c.observed;
  }
}

// The virtual memory size of this process, in bytes.
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(VisemeAlignment, LongInputsAreCutAndStayInBoundedMemory) {
  std::string phrase;
  for (int i = 0; i < 10000; ++i) phrase += "ba ";  // alternating V1 V6, 20000 classes
  std::vector<VisemeClass> observed;
  for (int i = 0; i < 20000; ++i) observed.push_back(i % 2 ? VisemeClass::V6 : VisemeClass::V1);
  observed.push_back(VisemeClass::V0);

  // Whole tables of 20000 × 20000 would need gigabytes; the cut ones fit in 64 MiB more.
  EXPECT_EXIT(
      {
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = address_space_in_use() + (64u << 20);
        ::setrlimit(RLIMIT_AS, &cap);
        auto r = align_viseme_sequence(observed, phrase, "en");
        bool ok = r.expected_visemes.size() == kMaxAlignedVisemes &&
                  r.observed_visemes.size() == observed.size() &&
                  r.observed_visemes.back() == "V0" && r.dtw_similarity == 1.0 &&
                  r.visual_match == 1.0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvik_cv
