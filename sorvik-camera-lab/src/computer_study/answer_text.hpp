#pragma once
// Text machinery shared by the typed-answer graders: character classes,
// lower-case forms, Vietnamese folding, stopwords and signed numbers. Every
// position counts Unicode scalar values, never bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::lab {

struct SignedNumberToken {
  double value = 0;            // a parsed zero is always +0
  std::size_t char_index = 0;  // where the sign (or sign word, or first digit) starts
};

// One char per char: the first char of each lower-case mapping, U+2019 as "'".
std::u32string positional_lower(std::u32string_view text);
// U+2019 as "'", then the full lower-case mapping.
std::string apostrophe_normal_form(std::string_view text);

bool has_vietnamese_diacritics(std::string_view text);
std::string fold_vietnamese_diacritics(std::string_view text);

bool is_english_stopword(std::string_view word);
bool is_generic_rubric_filler(std::string_view word);
bool is_vietnamese_exact_stopword(std::string_view word);
bool is_rubric_stopword(std::string_view word, bool vietnamese_mode, bool has_diacritics);

// End (exclusive) of the last occurrence of marker that starts at a word start.
std::optional<std::size_t> find_last_marker_end_char_idx(std::u32string_view text,
                                                         std::u32string_view marker);

std::vector<SignedNumberToken> extract_signed_numbers(std::string_view text);
bool is_number_negated(std::string_view text, std::size_t char_index);
// The same over positional_lower of the text, for callers testing many numbers.
bool is_number_negated_in_lower(std::u32string_view lower, std::size_t char_index);
// tokens must be extract_signed_numbers of the same text.
std::optional<double> extract_explicit_conclusion_number(
    std::string_view text, const std::vector<SignedNumberToken>& tokens, bool allow_x_marker);

}  // namespace sorvik::lab
