// Answer text helpers: folding, stopwords, markers, signed numbers, negation
// and the conclusion number.
#include "computer_study/answer_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Decoding first makes each index count code points rather than UTF-8 bytes, which is the unit the
// marker search returns.
std::u32string u32(std::string_view text) {
  return decode_utf8(text);
}

TEST(AnswerText, DiacriticsAndFolding) {
  EXPECT_FALSE(has_vietnamese_diacritics("tieng viet"));
  EXPECT_TRUE(has_vietnamese_diacritics("Tiếng Việt"));
  EXPECT_TRUE(has_vietnamese_diacritics("ñandú"));  // the ú
  EXPECT_FALSE(has_vietnamese_diacritics("ä ñ ÿ"));
  EXPECT_EQ(fold_vietnamese_diacritics("Tiếng Việt"), "tieng viet");
  EXPECT_EQ(fold_vietnamese_diacritics("ĐƯỜNG"), "duong");
  // Folding also lowercases, but it strips only Vietnamese marks: Ú becomes u, while Ñ becomes ñ
  // and keeps its tilde.
  EXPECT_EQ(fold_vietnamese_diacritics("ÑANDÚ"), "ñandu");
  EXPECT_EQ(fold_vietnamese_diacritics("ß ä"), "ß ä");
}

TEST(AnswerText, LowerCaseForms) {
  // Positional keeps one char per char; the full form may grow.
  EXPECT_EQ(positional_lower(U"\u0130X\u2019S"), U"ix's");
  // U+0130 lowercases to two code points, i and a combining dot. The positional form yields a
  // single i instead, so an index into the lowered text still fits the original. Both forms turn
  // the curly apostrophe into a plain one.
  EXPECT_EQ(apostrophe_normal_form("\u0130T\u2019S"), "i\u0307t's");
}

TEST(AnswerText, RubricStopwords) {
  // The result for "toi" needs the second argument true and the third false; the accented "tôi"
  // passes with the second false. The loop below uses one value for both flags, so its words are
  // checked only where the two agree.
  EXPECT_TRUE(is_rubric_stopword("toi", true, false));
  EXPECT_FALSE(is_rubric_stopword("toi", true, true));
  EXPECT_FALSE(is_rubric_stopword("toi", false, false));
  EXPECT_TRUE(is_rubric_stopword("tôi", false, true));  // also a filler
  EXPECT_FALSE(is_rubric_stopword("không", false, true));
  EXPECT_TRUE(is_rubric_stopword("không", true, true));
  for (bool vi : {false, true})
    for (const char* word : {"the", "ba", "introducing", "learner's", "sentences"})
      EXPECT_TRUE(is_rubric_stopword(word, vi, vi)) << word;
  EXPECT_FALSE(is_rubric_stopword("jobs", true, false));
}

TEST(AnswerText, MarkerSearch) {
  // A marker glued to a preceding letter does not count, but one after a bracket does. The result
  // is the index just past the marker: in "(answer is 5" it starts at 1 and is 9 chars long,
  // giving 10.
  EXPECT_FALSE(find_last_marker_end_char_idx(u32("finalanswer is 5"), U"answer is"));
  EXPECT_EQ(find_last_marker_end_char_idx(u32("(answer is 5"), U"answer is"), 10u);
  EXPECT_EQ(find_last_marker_end_char_idx(u32("answer is4 answer is 5"), U"answer is"), 20u);
  EXPECT_FALSE(find_last_marker_end_char_idx(u32("ans"), U"answer"));
  EXPECT_FALSE(find_last_marker_end_char_idx(u32("ans"), U""));
  // Positions are chars: the accented letters are one each.
  EXPECT_EQ(find_last_marker_end_char_idx(u32("đáp án: answer is 3"), U"answer is"), 17u);
}

TEST(AnswerText, SignedNumbers) {
  using Tokens = std::vector<std::pair<double, std::size_t>>;
  const std::pair<const char*, Tokens> cases[] = {
      {"3x + 7 = 22", {{3, 0}, {7, 5}, {22, 9}}},
      {"x = -5", {{-5, 4}}},
      {"x minus 5", {{5, 8}}},
      {"is minus 2", {{-2, 3}}},
      {"a minus 2", {{-2, 2}}},
      {"so am 5", {{-5, 0}}},
      {"I am 5", {{5, 5}}},
      {"5-3", {{5, 0}, {3, 2}}},
      {"1,000", {{1, 0}, {0, 2}}},
      {"2.5.1", {{2.5, 0}, {1, 4}}},
      {".5", {{5, 1}}},
      {"10 x 6 x 5 = 300", {{10, 0}, {6, 5}, {5, 9}, {300, 13}}},
      {"x^2 = 4", {{4, 6}}},
      {"h2o 3", {{3, 4}}},
      {"ab-3", {{3, 3}}},
      {"ab -3", {{-3, 3}}},
      {"a -3", {{3, 3}}},
      {"negative-5", {{-5, 0}}},
      {"5) minus 3", {{5, 0}, {3, 9}}},
      {"số âm 4", {{-4, 3}}},
      {"x = \u2212 7", {{-7, 4}}},
      {"- \t8", {{-8, 0}}},
      {"- x", {}},
      {"1e999", {{1, 0}}},
  };
  for (const auto& [text, want] : cases) {
    Tokens got;
    for (const auto& t : extract_signed_numbers(text)) got.emplace_back(t.value, t.char_index);
    EXPECT_EQ(got, want) << text;
  }
  // -0.0 compares equal to 0.0, so an equality check could not tell them apart; only the sign bit
  // shows that the zero was normalised.
  const auto zero = extract_signed_numbers("-0");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_FALSE(std::signbit(zero[0].value));
  // A number too large for a double is dropped.
  EXPECT_TRUE(extract_signed_numbers(std::string(400, '9')).empty());
}

TEST(AnswerText, Negation) {
  // Negation reaches the number from words, contractions and symbols before it, with or without
  // Vietnamese accents. A full stop ends that reach: in "not 4. x = 5" the 5 is not negated.
  const std::pair<const char*, bool> cases[] = {
      {"x != 5", true},          {"x \u2260 5", true},
      {"x (!= 5", true},         {"it isn't 5", true},
      {"it isn\u2019t 5", true}, {"never 5", true},
      {"cannot be 5", true},     {"doesn't equal 5", true},
      {"không phải 5", true},    {"KHONG 5", true},
      {"x = 5", false},          {"I think 5", false},
      {"not 4. x = 5", false},   {"5", false},
  };
  for (const auto& [text, want] : cases) {
    const std::string s = text;
    // The index must come from the decoded text: in "x ≠ 5" the 5 is char 4 but byte 6, because ≠
    // takes three bytes in UTF-8.
    const std::size_t at = decode_utf8(s).rfind(U'5') == std::u32string::npos
                               ? decode_utf8(s).size()
                               : decode_utf8(s).rfind(U'5');
    EXPECT_EQ(is_number_negated(s, at), want) << text;
  }
}

TEST(AnswerText, ConclusionNumber) {
  // The flag decides whether a bare "x =" counts as a conclusion marker: "x = 3, x = 5" gives
  // nothing without it and the last value, 5, with it. A plain "180" has no marker and gives
  // nothing either way the number is read. After a marker, a chain such as "3x = 15 so x = 5"
  // resolves to 5, not to the leading 3. A trailing marker with no number after it falls back to
  // the earlier one, so "result is 4. the answer is" gives 4.
  const std::tuple<const char*, bool, std::optional<double>> cases[] = {
      {"180", true, std::nullopt},
      {"answer is not 180", true, std::nullopt},
      {"answer is 180, not -180", false, 180},
      {"answer is 4 but not 5", false, 4},
      {"answer is 5 butter 6", false, 5},
      {"x = 3, x = 5", false, std::nullopt},
      {"x = 3, x = 5", true, 5},
      {"ANSWER IS 4", false, 4},
      {"answer: [2] 3", false, 2},
      {"answer: 3x = 15 so x = 5", false, 5},
      {"answer is 7 and 8", false, 7},
      {"result is 4. the answer is", false, 4},
      {"answer is 3.5 now", false, 3.5},
      {"đáp án: answer is 9", false, 9},
  };
  // The tokens must be extracted from the same text that is searched, since their char indexes are
  // positions in it.
  for (const auto& [text, allow_x, want] : cases)
    EXPECT_EQ(extract_explicit_conclusion_number(text, extract_signed_numbers(text), allow_x), want)
        << text;
}

}  // namespace
}  // namespace sorvik::lab
